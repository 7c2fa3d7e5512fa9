#include "versions/version_sources.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "node/daemon_version.hpp"
#include "node/runners.hpp"
#include "versions/registry_tags.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kVersionWord = "version";
constexpr std::string_view kLatestTag = "latest";

Result<Version> parse_normalised(std::string_view text) {
  auto version = Version::parse(trim_version_text(text));
  if (!version) return fail(std::move(version.error()));
  return std::move(*version);
}

AppVersion compared(const Version& installed, const Version& latest) {
  return AppVersion{installed.to_string(), latest.to_string(), !(latest > installed)};
}

// The output of the daemon's version command, as the platform runs it.
Result<std::string> daemon_version_output(const shell::AppHandle& handle, const Config& config) {
  if (config.variant == Variant::Windows) {
    if (!is_distribution_running())
      return fail(AppError::anyhow("WSL distribution is not running"));
    KELVORA_TRY(run, run_in_wsl("kelvora version"));
    // Only standard output counts: a tool that cannot reach its daemon says so on standard error.
    return std::move(run->stdout_text);
  }
  // The tool's own version is printed whether or not its daemon runs, and the tool may then exit
  // with a failure status; only a tool that cannot be run at all fails the lookup here. Its
  // output is a probe, not install output, so the page is not sent it.
  return run_streaming_command(handle, local_daemon_tool(config.variant), {"version"},
                               /*emit_output=*/false, /*fail_on_exit_code=*/false);
}

}  // namespace

Result<AppVersion> get_app_version(const shell::AppHandle& handle) {
  auto check = shell::run_update_check(handle);
  if (!check) return fail(UpdaterError{std::move(check.error().message)});
  return AppVersion{std::move(check->current_version), std::move(check->latest_version),
                    !check->available};
}

Result<AppVersion> get_daemon_version(const shell::AppHandle& handle) {
  auto config = config_of(handle);
  KELVORA_TRY(output, daemon_version_output(handle, *config));
  if (!output->contains(kVersionWord)) return fail(AppError::anyhow("Kelvora is not installed"));
  KELVORA_TRY(installed, parse_cli_version(std::move(*output)));
  KELVORA_TRY(latest, fetch_latest_version(*config, internet_version_limits));
  return compared(*installed, *latest);
}

Result<AppVersion> get_gui_version(const Config& config) {
  KELVORA_TRY(body, http_get_text_direct(config.node_version_address, local_version_limits));
  KELVORA_TRY(current, parse_normalised(*body));

  KELVORA_TRY(reply, http_get_text(config.registry_tags_url, internet_version_limits));
  auto tags = deserialize_tags(*reply);
  if (!tags) return fail(std::move(tags.error()));

  // The reply's order decides when several manifests carry "latest": the first one wins.
  auto tagged_latest =
      std::find_if(tags->manifest.begin(), tags->manifest.end(), [](const auto& entry) {
        const auto& list = entry.second.tag;
        return std::find(list.begin(), list.end(), kLatestTag) != list.end();
      });
  if (tagged_latest == tags->manifest.end()) return AppVersion{current->to_string(), "n/a", true};

  const auto& list = tagged_latest->second.tag;
  auto release = std::find_if(list.begin(), list.end(),
                              [](const std::string& tag) { return tag.starts_with('v'); });
  if (release == list.end()) return fail(AppError::anyhow("GUI release not found in registry"));
  KELVORA_TRY(latest, parse_normalised(*release));
  return compared(*current, *latest);
}

}  // namespace kelvora
