#include "shell/updater.hpp"

namespace kelvora::shell {

void start_update_check(const AppHandle&) {}

}  // namespace kelvora::shell
