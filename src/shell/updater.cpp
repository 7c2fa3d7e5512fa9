#include "shell/updater.hpp"

namespace kelvora::shell {

void start_update_check(const AppHandle&) {}

ShellResult<UpdateCheck> run_update_check(const AppHandle&) {
  return std::unexpected(Error{"the update check is not built yet"});
}

}  // namespace kelvora::shell
