#include <string>
#include <string_view>

#include "config/config.hpp"
#include "node/log_targets.hpp"
#include "platform/log/log.hpp"
#include "versions/collect_versions.hpp"
#include "versions/commands.hpp"
#include "versions/version_sources.hpp"

namespace kelvora {

namespace {

// A failed lookup is noted and shown as "n/a"; it never fails the command.
AppVersion or_unavailable(Result<AppVersion>& result, std::string_view prefix) {
  if (result) return std::move(*result);
  log::warn(targets::version, std::string(prefix) + format_app_error(result.error()));
  return unavailable_version();
}

}  // namespace

Result<VersionPayload> show_version(const shell::AppHandle& handle) {
  log::info(targets::version, "handle show_version");
  auto config = config_of(handle);
  VersionResults results = collect_versions([handle] { return get_app_version(handle); },
                                            [handle] { return get_daemon_version(handle); },
                                            [config] { return get_gui_version(*config); });
  // The warnings follow the order of collection, after the slowest lookup.
  AppVersion app = or_unavailable(results.app, "get app version: ");
  AppVersion daemon = or_unavailable(results.daemon, "get daemon version: ");
  AppVersion gui = or_unavailable(results.gui, "get gui version: ");
  return VersionPayload{std::move(daemon), std::move(gui), std::move(app)};
}

}  // namespace kelvora
