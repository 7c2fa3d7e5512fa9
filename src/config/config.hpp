#pragma once
// The compiled-in configuration: one record, complete at build time. The program reads no file,
// registry value or environment variable for it; tests build their own values and point every
// service at the loopback address.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace kelvora {

enum class Variant { Windows, Linux, Macos };

std::string_view variant_text(Variant variant);  // "windows" | "linux" | "macos"
std::optional<Variant> parse_variant(std::string_view text);

struct Config {
  // What the window shell takes: product name, package version (absent in a configuration
  // without one), window, bundle identifier, self-updater, bridge and shell-open scopes.
  shell::Settings shell;
  std::string authors;
  std::string description;
  Variant variant = Variant::Linux;
  std::string resource_scope = "$RESOURCE/res/*";

  // Services.
  std::string crash_reporting_dsn;
  std::string user_feedback_url;
  std::string latest_version_url;
  std::string registry_tags_url;
  std::string node_gui_address;
  std::string node_version_address;
  std::string documentation_url;
  std::string home_page_url;
  std::string tracker_page_url;
  std::string web_font_url;
  std::string wsl_store_link;
  std::string wsl_share_root;
  std::string placeholder_email;
  // The whole of one user-feedback request, from connecting to its answer.
  std::chrono::milliseconds user_feedback_timeout{30'000};
  // The elevation tool the Linux variant runs its scripts through, by absolute path so that
  // nothing on PATH can stand in for it (tests point it at a stand-in).
  std::string elevation_tool = "/usr/bin/pkexec";
  // How long a probe (a WSL query, the daemon's version) may run before it is ended and its
  // command fails. Overrides give it in milliseconds as "probe_time_limit_ms".
  std::chrono::milliseconds probe_time_limit{std::chrono::seconds(60)};

  // The configuration this build was made with.
  static Config compiled();

  // `compiled()` with the members of `overrides` (same names as the fields, texts; "variant" as
  // its text; "version" may be null; "user_feedback_timeout_ms" a whole number of milliseconds;
  // the shell's settings by their own names) put in their place.
  // Unknown members are an error, so a typo in a test configuration cannot go unnoticed. The
  // error is the reason as the JSON reader words it ("unknown field `x`"); the configuration
  // sits below the commands and their error type, so callers wrap it as they report it.
  static std::expected<Config, std::string> compiled_with(const nlohmann::ordered_json& overrides);
};

// The configuration the application runs with: the one managed by the window shell, or the
// compiled one when none is managed (tools that build an application of their own).
std::shared_ptr<const Config> config_of(const shell::AppHandle& handle);

// The daemon's log as this machine sees it: inside the WSL distribution through WSL's file
// share (Windows), or where the install scripts have the daemon write it (Linux, macOS; the
// latter below `home`).
std::filesystem::path daemon_log_path(const Config& config, const std::filesystem::path& home = {});

// Seven hex digits of the source revision, with "-dirty" when the tree differed from it.
std::string_view build_id();

// The package version (or "unknown"), a blank, and the build identifier in parentheses.
std::string release_label(const Config& config);

}  // namespace kelvora
