#include "versions/commands.hpp"

namespace kelvora {

Result<VersionPayload> show_version(const shell::AppHandle& /*handle*/) {
  return fail(AppError::anyhow("show_version is not built yet"));
}

}  // namespace kelvora
