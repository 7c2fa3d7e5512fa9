/*
 * Stores the menu and hooks given to the Windows builder, and each setter returns the builder so
 * calls can be chained. Menu event hooks accumulate, while a page-load or command hook replaces
 * the previous one. build always fails with its message, and WindowsApp::run returns 1.
 */
#if defined(_WIN32)

#include "shell/windows/windows_shell.hpp"

namespace kelvora::shell::windows {

int WindowsApp::run() {
  return 1;
}

Builder& Builder::menu(Menu menu) {
  menu_ = std::move(menu);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  hooks_.on_page_load = std::move(hook);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHook hook) {
  menu_hooks_.push_back(std::move(hook));
  return *this;
}

Builder& Builder::on_command(CommandHook hook) {
  hooks_.on_command = std::move(hook);
  return *this;
}

ShellResult<std::shared_ptr<WindowsApp>> Builder::build(const Settings&) {
  return std::unexpected(Error{"the Windows window shell is not built yet"});
}

}  // namespace kelvora::shell::windows

#endif
