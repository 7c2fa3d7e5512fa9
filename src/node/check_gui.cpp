#include <string>

#include "config/config.hpp"
#include "node/commands.hpp"
#include "node/http.hpp"
#include "node/log_targets.hpp"
#include "node/shell_ops.hpp"
#include "platform/log/log.hpp"

namespace kelvora {

namespace {

// The home view polls this command every 2 seconds while the node comes up, without waiting for
// the previous call. A node that accepts the connection and never answers must not pile up
// pending calls, so one probe gives up after a few seconds: the interface runs on this machine
// and answers in milliseconds once it is up.
constexpr HttpLimits kGuiProbeLimits{
    .connect = std::chrono::milliseconds(2'000),
    .total = std::chrono::milliseconds(5'000),
    .stall = std::chrono::milliseconds(5'000),
};

constexpr std::string_view kProductWord = "Kelvora";
constexpr std::string_view kGuiUnavailable = "GUI is not available";

}  // namespace

Result<std::string> check_gui(const shell::AppHandle& handle) {
  log::info(targets::main, "handle check_gui");
  KELVORA_TRY(window, main_window(handle));
  KELVORA_TRY_VOID(emit_status(handle, "Checking GUI..."));

  auto body = http_get_text_direct(config_of(handle)->node_gui_address, kGuiProbeLimits);
  if (!body) {
    log::warn(targets::main, format_app_error(body.error()));
    return fail(RetryError{std::string(kGuiUnavailable)});
  }
  if (body->find(kProductWord) == std::string::npos)
    return fail(AppError::anyhow("Unexpected response: " + *body));

  KELVORA_TRY_VOID(set_menu_item(*window, "uninstall", true));
  KELVORA_TRY_VOID(set_menu_item(*window, "stop", true));
  return std::string("OK");
}

}  // namespace kelvora
