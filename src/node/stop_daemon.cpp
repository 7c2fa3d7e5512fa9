#include "node/commands.hpp"

namespace kelvora {

Result<std::string> stop_daemon(const shell::AppHandle& /*handle*/) {
  return fail(AppError::anyhow("stop_daemon is not built yet"));
}

Result<std::string> uninstall_daemon(const shell::AppHandle& /*handle*/) {
  return fail(AppError::anyhow("uninstall_daemon is not built yet"));
}

}  // namespace kelvora
