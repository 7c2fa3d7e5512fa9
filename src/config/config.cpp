/*
 * Turns build-time settings into a Config, applies JSON overrides, and derives the daemon log path
 * and the release label from a config. compiled() fills every field from build macros.
 * compiled_with starts from that, applies the overrides in order and stops at the first bad
 * member. config_of prefers the Config the app manages and otherwise builds a new compiled one.
 */
#include "config/config.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <kelvora/build_id.hpp>
#include <kelvora/settings.hpp>

#include "platform/json_describe.hpp"

namespace kelvora {

std::string_view variant_text(Variant variant) {
  switch (variant) {
    case Variant::Windows:
      return "windows";
    case Variant::Linux:
      return "linux";
    case Variant::Macos:
      return "macos";
  }
  // A value outside the enum's members is reported as "linux".
  return "linux";
}

std::optional<Variant> parse_variant(std::string_view text) {
  if (text == "windows") return Variant::Windows;
  if (text == "linux") return Variant::Linux;
  if (text == "macos") return Variant::Macos;
  return std::nullopt;
}

Config Config::compiled() {
  Config c;
  c.shell.product_name = KELVORA_PRODUCT_NAME;
  c.shell.version = KELVORA_PACKAGE_VERSION;
  c.authors = "you";
  c.description = "A desktop app";
  c.shell.bundle_identifier = KELVORA_BUNDLE_IDENTIFIER;
  // Variant text from the build that is not recognised falls back to Linux.
  c.variant = parse_variant(KELVORA_VARIANT).value_or(Variant::Linux);
  c.shell.updater_endpoint =
      std::string("https://") + KELVORA_RELEASE_HOST + "/kelvora-releases/desktop/latest.json";
  c.shell.updater_public_key = KELVORA_UPDATER_PUBLIC_KEY;
  c.crash_reporting_dsn = KELVORA_CRASH_REPORTING_DSN;
  c.user_feedback_url = std::string(KELVORA_CRASH_REPORTING_API_BASE) +
                        "/api/0/projects/dravik/kelvora-app/user-feedback/";
  c.latest_version_url = std::string("https://") + KELVORA_RELEASE_HOST +
                         "/kelvora-releases/stable/linux/latest-version";
  c.registry_tags_url = std::string("https://") + KELVORA_REGISTRY_HOST +
                        "/v2/kelvora-platform/kelvora-public/kelvora-gui/tags/list";
  c.node_gui_address = KELVORA_NODE_GUI_ADDRESS;
  c.node_version_address = KELVORA_NODE_VERSION_ADDRESS;
  c.documentation_url = KELVORA_DOCUMENTATION_URL;
  c.home_page_url = KELVORA_HOME_PAGE_URL;
  c.tracker_page_url = KELVORA_TRACKER_PAGE_URL;
  c.web_font_url = KELVORA_WEB_FONT_URL;
  c.wsl_store_link = KELVORA_WSL_STORE_LINK;
  c.wsl_share_root = KELVORA_WSL_SHARE_ROOT;
  c.placeholder_email = KELVORA_PLACEHOLDER_EMAIL;
  return c;
}

std::expected<Config, std::string> Config::compiled_with(const nlohmann::ordered_json& overrides) {
  Config c = compiled();
  if (!overrides.is_object()) {
    return std::unexpected(platform::invalid_type_message(overrides, "a map"));
  }
  // Maps each overridable text key to the field it sets. The pointers point into the local `c`, so
  // they are valid only during this call.
  const std::pair<const char*, std::string*> fields[] = {
      {"product_name", &c.shell.product_name},
      {"bundle_identifier", &c.shell.bundle_identifier},
      {"updater_endpoint", &c.shell.updater_endpoint},
      {"updater_public_key", &c.shell.updater_public_key},
      {"bridge_host", &c.shell.bridge_host},
      {"shell_open_pattern", &c.shell.shell_open_pattern},
      {"crash_reporting_dsn", &c.crash_reporting_dsn},
      {"user_feedback_url", &c.user_feedback_url},
      {"latest_version_url", &c.latest_version_url},
      {"registry_tags_url", &c.registry_tags_url},
      {"node_gui_address", &c.node_gui_address},
      {"node_version_address", &c.node_version_address},
      {"documentation_url", &c.documentation_url},
      {"home_page_url", &c.home_page_url},
      {"tracker_page_url", &c.tracker_page_url},
      {"web_font_url", &c.web_font_url},
      {"wsl_store_link", &c.wsl_store_link},
      {"wsl_share_root", &c.wsl_share_root},
      {"placeholder_email", &c.placeholder_email},
      {"elevation_tool", &c.elevation_tool},
  };
  // A configuration made for tests may point the updater at a release server on loopback
  // without TLS; the compiled one never can.
  c.shell.updater_allow_loopback_http = !overrides.empty();
  // Overrides are applied one by one; the first invalid member returns an error, and no partly
  // applied config is ever returned.
  for (const auto& [key, value] : overrides.items()) {
    // A null version clears it, so release_label then shows "unknown (<build id>)".
    if (key == "version" && value.is_null()) {
      c.shell.version.reset();
      continue;
    }
    // Time limits, in milliseconds, so that tests can shorten them.
    using Limit = std::pair<std::string_view, std::chrono::milliseconds Config::*>;
    static constexpr Limit kLimits[] = {
        {"user_feedback_timeout_ms", &Config::user_feedback_timeout},
        {"probe_time_limit_ms", &Config::probe_time_limit},
    };
    if (auto limit = std::ranges::find(kLimits, key, &Limit::first);
        limit != std::end(kLimits)) {
      // Limits must be non-negative integers. For example, 1500 sets 1.5 s, while -1 or 2.5 is
      // rejected with the "u64" message.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0)
        return std::unexpected(platform::invalid_type_message(value, "u64"));
      c.*(limit->second) = std::chrono::milliseconds(value.get<std::int64_t>());
      continue;
    }
    // Every key other than the two limits and a null version must have a string value.
    if (!value.is_string())
      return std::unexpected(platform::invalid_type_message(value, "a string"));
    const auto& text = value.get_ref<const std::string&>();
    if (key == "version") {
      c.shell.version = text;
    } else if (key == "variant") {
      auto variant = parse_variant(text);
      if (!variant) {
        return std::unexpected("unknown variant `" + text +
                               "`, expected one of `windows`, `linux`, `macos`");
      }
      c.variant = *variant;
    } else {
      auto field = std::find_if(std::begin(fields), std::end(fields),
                                [&](const auto& entry) { return key == entry.first; });
      // A key that is not listed anywhere is an error, never silently ignored.
      if (field == std::end(fields)) return std::unexpected("unknown field `" + key + "`");
      *field->second = text;
    }
  }
  return c;
}

std::shared_ptr<const Config> config_of(const shell::AppHandle& handle) {
  if (handle) {
    // The managed config is shared with the app. Without one, a new compiled config is built on
    // every call.
    if (auto managed = handle->state<Config>()) return managed;
  }
  return std::make_shared<const Config>(Config::compiled());
}

// On Windows, with share root R, the result is R/var/lib/kelvorad/log/kelvorad.log. Linux uses a
// fixed path, and macOS uses the user's Library/Logs folder.
std::filesystem::path daemon_log_path(const Config& config, const std::filesystem::path& home) {
  switch (config.variant) {
    case Variant::Windows:
      // The share's root names the distribution's "/"; each component is joined with the
      // system's own separator, so on Windows this is <root>\var\lib\kelvorad\log\kelvorad.log.
      return std::filesystem::path(config.wsl_share_root) / "var" / "lib" / "kelvorad" / "log" /
             "kelvorad.log";
    case Variant::Linux:
      return "/var/lib/kelvorad/log/kelvorad.log";
    case Variant::Macos:
      return home / "Library" / "Logs" / "Kelvora" / "kelvorad.log";
  }
  // An out-of-range variant gives an empty path.
  return {};
}

std::string_view build_id() {
  return KELVORA_BUILD_ID;
}

std::string release_label(const Config& config) {
  // For example, version 1.7.2 with build id B gives "1.7.2 (B)".
  return config.shell.version.value_or("unknown") + " (" + std::string(build_id()) + ")";
}

}  // namespace kelvora
