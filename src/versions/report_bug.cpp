#include "versions/commands.hpp"

namespace kelvora {

Result<void> report_bug(const shell::AppHandle& /*handle*/, std::string /*name*/,
                        std::string /*description*/) {
  return fail(AppError::anyhow("report_bug is not built yet"));
}

}  // namespace kelvora
