#pragma once
// The window shell of the Windows build. Its backend (a Win32 window with the Windows web view)
// is not built yet: the builder takes the same menu, hooks and state as the other backends, so
// start-up runs up to the window as it will then, and `build` fails with a message saying that
// the window is missing. Everything below the window (paths, processes, logging, crash reports,
// HTTP) is the real Windows code.

#include <functional>
#include <memory>
#include <vector>

#include "shell/shell.hpp"

namespace kelvora::shell::windows {

// What `build` would give; never made while the backend is missing.
class WindowsApp {
 public:
  int run();
};

class Builder {
 public:
  Builder& menu(Menu menu);
  Builder& on_page_load(PageLoadHook hook);
  Builder& on_menu_event(MenuEventHook hook);
  Builder& on_command(CommandHook hook);
  template <class T>
  Builder& manage(T) {
    return *this;
  }

  // Fails: "the Windows window shell is not built yet".
  ShellResult<std::shared_ptr<WindowsApp>> build(const Settings& settings);

 private:
  Menu menu_;
  Hooks hooks_;
  std::vector<MenuEventHook> menu_hooks_;
};

}  // namespace kelvora::shell::windows
