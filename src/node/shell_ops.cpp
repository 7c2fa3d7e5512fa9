/*
 * Thin wrappers over window-shell calls that move the shell's error message into a ShellError, so
 * callers can pass it on with the lifecycle commands' Result type.
 */
#include "node/shell_ops.hpp"

namespace kelvora {

namespace {
AppError shell_error(shell::Error error) {
  return AppError(ShellError{std::move(error.message)});
}
}  // namespace

Result<shell::WindowHandle> main_window(const shell::AppHandle& handle) {
  // A null handle also yields the "window not found" error rather than being dereferenced.
  auto window = handle ? handle->get_window("main") : nullptr;
  if (!window) return fail(AppError(ShellError{"window not found: main"}));
  return window;
}

Result<void> emit_status(const shell::AppHandle& handle, std::string_view text) {
  if (auto sent = handle->emit_all("status", shell::Json(std::string(text))); !sent)
    return fail(shell_error(std::move(sent.error())));
  return {};
}

Result<void> set_menu_item(const shell::WindowHandle& window, std::string_view id, bool enabled) {
  if (auto set = window->set_menu_item_enabled(id, enabled); !set)
    return fail(shell_error(std::move(set.error())));
  return {};
}

}  // namespace kelvora
