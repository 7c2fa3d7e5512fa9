#include "app/menu_events.hpp"

namespace kelvora {

void handle_menu_event(const shell::MenuEvent&) {}
void on_stop_confirmed(bool, const shell::WindowHandle&) {}
void on_uninstall_confirmed(bool, const shell::WindowHandle&) {}
void remember_start_url(const shell::WindowHandle&, const shell::PageLoad&) {}

}  // namespace kelvora
