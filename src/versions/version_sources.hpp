#pragma once
// Where the three version records come from: the self-updater's check (this application), the
// daemon's tool and the release channel (the node daemon), and the node's own version endpoint
// and the container registry's tag list (the node's web interface).

#include <chrono>

#include "config/config.hpp"
#include "node/error.hpp"
#include "node/http.hpp"
#include "shell/shell.hpp"
#include "versions/version_payload.hpp"

namespace kelvora {

// The node on this machine answers in milliseconds when it is up; the release host and the
// registry may be slow, but not for ever.
inline constexpr HttpLimits local_version_limits{
    .connect = std::chrono::milliseconds(2'000),
    .total = std::chrono::milliseconds(5'000),
    .stall = std::chrono::milliseconds(5'000),
};
inline constexpr HttpLimits internet_version_limits{
    .connect = std::chrono::milliseconds(10'000),
    .total = std::chrono::milliseconds(30'000),
    .stall = std::chrono::milliseconds(30'000),
};

// The running package version against the release manifest of the updater's endpoint. Fails with
// UpdaterError (the updater's own text), its "no update" answer included.
Result<AppVersion> get_app_version(const shell::AppHandle& handle);

// The installed daemon against the release channel's latest version. On Windows: "WSL
// distribution is not running" unless the distribution runs, then "kelvora version" inside it;
// elsewhere the daemon's tool on this machine. Fails with Anyhow, Io, or the errors of
// parse_cli_version and fetch_latest_version.
Result<AppVersion> get_daemon_version(const shell::AppHandle& handle);

// The node web interface's version endpoint (proxies bypassed) against the release tagged
// "latest" in the registry's tag list (system proxies). The registry is asked only once the
// endpoint has given a version. Fails with RequestError, SemverError, JsonError or Anyhow "GUI
// release not found in registry".
Result<AppVersion> get_gui_version(const Config& config);

}  // namespace kelvora
