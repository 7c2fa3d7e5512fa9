#pragma once
// The versions and bug-report commands.

#include <string>

#include "node/error.hpp"
#include "shell/shell.hpp"
#include "versions/version_payload.hpp"

namespace kelvora {

// The installer's, the daemon's and the node web interface's versions against their latest
// releases.
Result<VersionPayload> show_version(const shell::AppHandle& handle);
// Sends the user's report with the log tails to the crash-reporting service.
Result<void> report_bug(const shell::AppHandle& handle, std::string name, std::string description);

}  // namespace kelvora
