/*
 * Implements the stop and uninstall commands as one procedure driven by a Teardown record.
 * tear_down logs the record's start text, emits its status and then branches on the configured
 * variant. On Windows it queries WSL, runs the shipped batch script, asks the user and may run a
 * WSL action. On Linux it runs the shipped script as root through run_elevated, and on macOS it
 * runs the script with bash. Both records are function-local statics built once on first use.
 */
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "node/commands.hpp"
#include "node/log_targets.hpp"
#include "node/resources.hpp"
#include "node/runners.hpp"
#include "node/script_env.hpp"
#include "node/shell_ops.hpp"
#include "platform/log/log.hpp"

namespace kelvora {
namespace {

// Stopping and removing the node differ only in these texts, scripts and WSL options.
struct Teardown {
  std::string_view start_record;
  std::string_view status;
  std::vector<std::string> probe;  // arguments of the WSL query that must list the distribution
  std::string_view absent_answer;
  std::string_view windows_script;
  std::string_view question;
  std::vector<std::string> action;  // the WSL action the user is asked about
  std::string_view action_error;
  std::string_view success;
  std::string_view macos_script;
  std::string_view linux_script;
  std::string_view linux_temp_name;
  bool removes_desktop_entry;
};

// Built on the first call and kept for the program's life, so the returned reference stays valid.
const Teardown& stopping() {
  static const Teardown teardown{
      .start_record = "handle stop_daemon",
      .status = "Stopping...",
      .probe = {"/C", "wsl", "--list", "--running"},
      .absent_answer = "WSL distribution is not running",
      .windows_script = "res/stop-win.bat",
      .question = "Terminate Ubuntu-22.04 distribution in WSL?",
      .action = {"/C", "wsl", "--terminate", std::string(wsl_distribution)},
      .action_error = "Failed to terminate WSL distribution",
      .success = "Successfully stopped",
      .macos_script = "res/stop-mac.sh",
      .linux_script = "res/stop-linux.sh",
      .linux_temp_name = "kelvora-stop.sh",
      .removes_desktop_entry = false,
  };
  return teardown;
}

const Teardown& removing() {
  static const Teardown teardown{
      .start_record = "handle uninstall_daemon",
      .status = "Removing dependencies...",
      .probe = {"/C", "wsl", "--list"},
      .absent_answer = "WSL distribution is not installed",
      .windows_script = "res/uninstall-win.bat",
      .question =
          "Unregister Ubuntu-22.04 distribution from WSL?\nCaution: Once unregistered, all "
          "data, settings, and software associated with that distribution will be "
          "permanently lost",
      .action = {"/C", "wsl", "--unregister", std::string(wsl_distribution)},
      .action_error = "Failed to unregister WSL distribution",
      .success = "Successfully uninstalled",
      .macos_script = "res/uninstall-mac.sh",
      .linux_script = "res/uninstall-linux.sh",
      .linux_temp_name = "kelvora-remove.sh",
      .removes_desktop_entry = true,
  };
  return teardown;
}

Result<std::string> tear_down_on_windows(const shell::AppHandle& handle, const Config& config,
                                         const Teardown& how) {
  const ProbeLimits limits = probe_limits(config);
  KELVORA_TRY(probe, run_wsl_command(how.probe, limits));
  // A failed query, or output that does not name the distribution, ends the teardown with the
  // absent answer as a successful result rather than an error; for example, stopping when "wsl
  // --list --running" does not name Ubuntu-22.04 returns "WSL distribution is not running".
  if (!probe->success || probe->stdout_text.find(wsl_distribution) == std::string::npos)
    return std::string(how.absent_answer);

  KELVORA_TRY(script, resolve_resource_path(handle, how.windows_script));
  // The batch script must exit with code 0 before the user is asked anything; a non-zero exit
  // fails the whole command.
  KELVORA_TRY_VOID(run_streaming_command(handle, "cmd", {"/C", *script}, true, true));

  bool yes = handle->ask_blocking(
      shell::Question{"WSL confirmation", std::string(how.question), shell::DialogLevel::Info});
  // Declining the dialog still reports success, because the script has already run by this point.
  if (!yes) return std::string(how.success);

  KELVORA_TRY(action, run_wsl_command(how.action, limits));
  if (action->success) return std::string(how.success);
  // A non-zero exit of the action is logged and turned into the Anyhow error named in the record.
  log::error(targets::main, action->stderr_text);
  return fail(AppError::anyhow(std::string(how.action_error)));
}

// The menu entry an AppImage install registered for itself goes with the node.
void remove_desktop_entry() {
  std::string appimage = env_text("APPIMAGE");
  std::string home = env_text("HOME");
  // Only an AppImage run removes the entry, and without HOME no path can be formed.
  if (appimage.empty() || home.empty()) return;
  std::filesystem::path entry = home + "/.local/share/applications/kelvora.desktop";
  std::error_code ec;
  // status follows a link, so a link that leads nowhere counts as absent and is left in place.
  auto status = std::filesystem::status(entry, ec);
  if (ec || !std::filesystem::exists(status)) return;
  // Only the file goes: whatever else stands there is not ours to delete.
  if (std::filesystem::is_directory(status))
    ec = std::make_error_code(std::errc::is_a_directory);
  else
    std::filesystem::remove(entry, ec);
  // Failures, including a directory standing at that path, are only logged and never stop the
  // uninstall.
  if (ec) log::warn(targets::main, "remove desktop entry: " + IoError::os(ec.value()).display());
}

Result<std::string> tear_down_on_linux(const shell::AppHandle& handle, const Config& config,
                                       const Teardown& how) {
  KELVORA_TRY(script, resolve_resource_path(handle, how.linux_script));
  KELVORA_TRY(temp, temp_script_path(how.linux_temp_name));
  // The entry is removed before the elevated script runs, so it is gone even when the script later
  // fails.
  if (how.removes_desktop_entry) remove_desktop_entry();
  return run_elevated(handle, *script, *temp, config.elevation_tool);
}

Result<std::string> tear_down_on_macos(const shell::AppHandle& handle, const Teardown& how) {
  KELVORA_TRY(script, resolve_resource_path(handle, how.macos_script));
  return run_streaming_command(handle, "bash", {*script}, true, true);
}

Result<std::string> tear_down(const shell::AppHandle& handle, const Teardown& how) {
  log::info(targets::main, how.start_record);
  KELVORA_TRY_VOID(emit_status(handle, how.status));
  auto config = config_of(handle);
  switch (config->variant) {
    case Variant::Windows:
      return tear_down_on_windows(handle, *config, how);
    case Variant::Linux:
      return tear_down_on_linux(handle, *config, how);
    case Variant::Macos:
      return tear_down_on_macos(handle, how);
  }
  // Reached only when the variant holds a value outside the listed enumerators; it falls back to
  // the Windows teardown.
  return tear_down_on_windows(handle, *config, how);
}

}  // namespace

Result<std::string> stop_daemon(const shell::AppHandle& handle) {
  return tear_down(handle, stopping());
}

Result<std::string> uninstall_daemon(const shell::AppHandle& handle) {
  return tear_down(handle, removing());
}

}  // namespace kelvora
