#include "node/commands.hpp"

namespace kelvora {

Result<std::string> check_install(const shell::AppHandle& /*handle*/) {
  return fail(AppError::anyhow("check_install is not built yet"));
}

}  // namespace kelvora
