#pragma once
// The menu's handler, the Stop and Uninstall confirmations and the page-load hook that keeps the
// start URL
// (managed text state: the URL of the first page load of the run).

#include "shell/shell.hpp"

namespace kelvora {

void handle_menu_event(const shell::MenuEvent& event);
void on_stop_confirmed(bool yes, const shell::WindowHandle& window);
void on_uninstall_confirmed(bool yes, const shell::WindowHandle& window);
void remember_start_url(const shell::WindowHandle& window, const shell::PageLoad& load);

}  // namespace kelvora
