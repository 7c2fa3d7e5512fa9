#pragma once
// The few window-shell requests the lifecycle commands make, with the shell's failures turned
// into the commands' Shell error.

#include <string_view>

#include "node/error.hpp"
#include "shell/shell.hpp"

namespace kelvora {

// The window the web UI lives in. A missing window is a Shell error (calls from the web UI always
// come from it, so only a closing application can see one).
Result<shell::WindowHandle> main_window(const shell::AppHandle& handle);

// Emits "status" with `text` to every window.
Result<void> emit_status(const shell::AppHandle& handle, std::string_view text);

// Enables or disables the menu item `id` of `window`'s menu.
Result<void> set_menu_item(const shell::WindowHandle& window, std::string_view id, bool enabled);

}  // namespace kelvora
