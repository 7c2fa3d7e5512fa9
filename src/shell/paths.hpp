#pragma once
// Per-user folders of the application, derived from its bundle identifier the way each
// platform expects them.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvora::shell {

// Windows: the roaming application-data folder; Linux: XDG_DATA_HOME or ~/.local/share;
// macOS: ~/Library/Application Support. Empty when the platform tells none.
std::optional<std::filesystem::path> user_data_dir();
// Windows: the roaming application-data folder; Linux: XDG_CONFIG_HOME or ~/.config;
// macOS: ~/Library/Application Support.
std::optional<std::filesystem::path> user_config_dir();

// <user data folder>/<bundle identifier>/logs (macOS: ~/Library/Logs/<bundle identifier>)
std::optional<std::filesystem::path> app_log_dir(std::string_view bundle_identifier);
// <user config folder>/<bundle identifier>
std::optional<std::filesystem::path> app_config_dir(std::string_view bundle_identifier);

// The folder the program's shipped files ("res/...") are found in: the executable's own folder
// (Linux packages: <prefix>/lib/<product> when the executable lies in <prefix>/bin and that
// folder exists).
std::optional<std::filesystem::path> resource_dir(std::string_view product_name);

}  // namespace kelvora::shell
