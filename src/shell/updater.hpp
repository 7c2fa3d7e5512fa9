#pragma once
// The self-updater of the window shell.

#include "shell/shell.hpp"

namespace kelvora::shell {

// The start-up check for a newer release: building the application calls it once when the
// updater is active. It does nothing yet; the release-manifest check, its dialog and the verified
// download come in a later step.
void start_update_check(const AppHandle& app);

}  // namespace kelvora::shell
