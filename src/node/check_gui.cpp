#include "node/commands.hpp"

namespace kelvora {

Result<std::string> check_gui(const shell::AppHandle& /*handle*/) {
  return fail(AppError::anyhow("check_gui is not built yet"));
}

}  // namespace kelvora
