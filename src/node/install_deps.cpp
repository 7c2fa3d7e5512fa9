#include "node/commands.hpp"

namespace kelvora {

Result<std::string> install_deps(const shell::AppHandle& /*handle*/) {
  return fail(AppError::anyhow("install_deps is not built yet"));
}

}  // namespace kelvora
