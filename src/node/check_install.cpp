#include <string>
#include <vector>

#include "config/config.hpp"
#include "node/commands.hpp"
#include "node/daemon_version.hpp"
#include "node/log_targets.hpp"
#include "node/runners.hpp"
#include "node/shell_ops.hpp"
#include "node/wsl_version.hpp"
#include "platform/log/log.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kDaemonDown = "daemon is not running";
constexpr std::string_view kVersionWord = "version";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether the release channel holds a newer daemon than `installed`; logs the update it found.
Result<bool> update_available(const Config& config, const Version& installed) {
  KELVORA_TRY(latest, fetch_latest_version(config));
  if (!(*latest > installed)) return false;
  log::info(targets::main,
            "Update available: " + installed.to_string() + " -> " + latest->to_string());
  return true;
}

// The last probe: the node's own web interface. Its failure is a finding, not an error.
std::string web_interface_answer(const shell::AppHandle& handle) {
  auto answer = check_gui(handle);
  if (answer) return std::move(*answer);
  log::warn(targets::main, format_app_error(answer.error()));
  return "start";
}

// The node inside the WSL distribution.
Result<std::string> check_wsl_node(const shell::AppHandle& handle, const Config& config,
                                   const shell::WindowHandle& window) {
  const ProbeLimits limits = probe_limits(config);
  KELVORA_TRY(version, run_wsl_command({"/C", "wsl", "--version"}, limits));
  if (!version->success) {
    log::debug(targets::main, "WSL is not installed");
    return std::string("install");
  }
  if (!is_wsl2(version->stdout_text)) {
    log::debug(targets::main, "WSL2 is not installed " + version->stdout_text);
    return std::string("install");
  }

  KELVORA_TRY(listed, run_wsl_command({"/C", "wsl", "--list"}, limits));
  if (!listed->success || !contains(listed->stdout_text, wsl_distribution)) {
    log::debug(targets::main, std::string(wsl_distribution) + " is not installed");
    return std::string("install");
  }

  KELVORA_TRY(running, run_wsl_command({"/C", "wsl", "--list", "--running"}, limits));
  if (!running->success || !contains(running->stdout_text, wsl_distribution)) {
    log::debug(targets::main, std::string(wsl_distribution) + " is not running");
    return std::string("start");
  }
  KELVORA_TRY_VOID(set_menu_item(window, "uninstall", true));

  KELVORA_TRY(tool, run_in_wsl("kelvora version", limits));
  if (contains(tool->stderr_text, kDaemonDown)) {
    log::debug(targets::main, "Kelvora daemon is not running");
    return std::string("start");
  }
  if (!contains(tool->stdout_text, kVersionWord)) {
    log::debug(targets::main, "Kelvra is not installed");
    return std::string("install");
  }
  KELVORA_TRY(installed, parse_cli_version(tool->stdout_text));

  KELVORA_TRY(newer, update_available(config, *installed));
  if (*newer) return std::string("update");
  return web_interface_answer(handle);
}

// The node installed on this machine itself (no WSL): the daemon's tool answers directly. Its
// output is a probe, not install output, so it is not streamed to the page; and a tool that exits
// non-zero because the daemon is down still says so in its output.
Result<std::string> check_local_node(const shell::AppHandle& handle, const Config& config,
                                     const shell::WindowHandle& window) {
  StreamOptions probe;
  probe.probe = probe_limits(config);
  KELVORA_TRY(output,
              run_streaming_command(handle, local_daemon_tool(config.variant), {"version"},
                                    /*emit_output=*/false, /*fail_on_exit_code=*/false, probe));
  // The tool is there, so there is a node to remove, whatever state it is in; as on Windows once
  // the distribution runs.
  KELVORA_TRY_VOID(set_menu_item(window, "uninstall", true));
  if (contains(*output, kVersionWord)) {
    KELVORA_TRY(installed, parse_cli_version(*output));
    KELVORA_TRY(newer, update_available(config, *installed));
    if (*newer) return std::string("update");
  }
  if (contains(*output, kDaemonDown)) return std::string("start");
  return web_interface_answer(handle);
}

}  // namespace

Result<std::string> check_install(const shell::AppHandle& handle) {
  KELVORA_TRY(window, main_window(handle));
  auto url = (*window)->url();
  if (!url) return fail(AppError(ShellError{std::move(url.error().message)}));
  log::info(targets::main, "handle check_install, url: " + *url);

  KELVORA_TRY_VOID(set_menu_item(*window, "stop", false));
  KELVORA_TRY_VOID(set_menu_item(*window, "uninstall", false));
  KELVORA_TRY_VOID(emit_status(handle, "Checking components..."));

  auto config = config_of(handle);
  if (config->variant == Variant::Windows) return check_wsl_node(handle, *config, *window);
  return check_local_node(handle, *config, *window);
}

}  // namespace kelvora
