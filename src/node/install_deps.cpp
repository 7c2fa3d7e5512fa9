#include <string>
#include <utility>

#include "config/config.hpp"
#include "node/commands.hpp"
#include "node/log_targets.hpp"
#include "node/resources.hpp"
#include "node/runners.hpp"
#include "node/script_env.hpp"
#include "node/shell_ops.hpp"
#include "node/wsl_version.hpp"
#include "platform/log/log.hpp"

namespace kelvora {
namespace {

// Makes sure WSL 2 is there, then leaves the rest to the shipped script.
Result<std::string> install_on_windows(const shell::AppHandle& handle, const Config& config) {
  KELVORA_TRY(version, run_wsl_command({"/C", "wsl", "--version"}, probe_limits(config)));
  if (!version->success) {
    log::debug(targets::main, "WSL is not installed");
    return fail(AppError::anyhow(
        "It looks like WSL is not installed. Please install WSL from Microsoft Store (" +
        config.wsl_store_link + ") and try again."));
  }
  if (!is_wsl2(version->stdout_text)) {
    log::debug(targets::main, "WSL2 is not installed " + version->stdout_text);
    return fail(AppError::anyhow("It looks like you are using WSL 1. Please upgrade to WSL 2 (" +
                                 config.wsl_store_link + ") and try again."));
  }
  KELVORA_TRY(script, resolve_resource_path(handle, "res/install-win.bat"));
  return run_streaming_command(handle, "cmd", {"/C", *script}, true, true);
}

Result<std::string> install_on_linux(const shell::AppHandle& handle, const Config& config) {
  KELVORA_TRY(script, resolve_resource_path(handle, "res/install-linux.sh"));
  KELVORA_TRY(temp, temp_script_path("kelvora-install.sh"));
  // An AppImage has no package manager to put it into the user's menu; a missing entry is no
  // reason to stop the installation.
  if (std::string appimage = env_text("APPIMAGE"); !appimage.empty()) {
    if (auto entry = create_desktop_entry(handle, std::move(appimage)); !entry)
      log::warn(targets::main, "create desktop entry: " + format_app_error(entry.error()));
  }
  return run_elevated(handle, *script, *temp, config.elevation_tool);
}

Result<std::string> install_on_macos(const shell::AppHandle& handle) {
  KELVORA_TRY(window, main_window(handle));
  KELVORA_TRY(script, resolve_resource_path(handle, "res/install-mac.sh"));
  auto output = run_streaming_command(handle, "bash", {*script}, true, true);
  if (output) return output;
  // A half-done installation may have left something behind that the user will want to remove.
  KELVORA_TRY_VOID(set_menu_item(*window, "uninstall", true));
  return output;
}

}  // namespace

Result<std::string> install_deps(const shell::AppHandle& handle) {
  log::info(targets::main, "handle install_deps");
  KELVORA_TRY_VOID(emit_status(handle, "Installing dependencies..."));
  auto config = config_of(handle);
  switch (config->variant) {
    case Variant::Windows:
      return install_on_windows(handle, *config);
    case Variant::Linux:
      return install_on_linux(handle, *config);
    case Variant::Macos:
      return install_on_macos(handle);
  }
  return install_on_windows(handle, *config);
}

}  // namespace kelvora
