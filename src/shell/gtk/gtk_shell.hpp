#pragma once
// The window shell on GTK 3 and WebKitGTK: one native window per window setting with the
// application menu and a web view that shows the embedded web UI under the shell's own scheme
// ("kelvora://localhost/index.html"), the bridge between its pages and the command hook, native
// dialogs, and the GTK main loop as the event loop.
//
// Every GTK and WebKit call happens on the thread that built the application (the main thread).
// Requests from other threads (scripts, answers, events, menu and window changes, dialogs) are
// queued and carried out on the main loop in the order they were made.
//
//   auto app = gtk::Builder()
//                  .menu(build_app_menu())
//                  .on_page_load(remember_start_url)
//                  .on_menu_event(handle_menu_event)
//                  .on_command(dispatch_command)
//                  .manage(config)
//                  .build(config.shell);
//   if (!app) ...;
//   const int status = (*app)->run();
//   std::_Exit(status);  // command and dialog threads may still hold windows

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace kelvora::shell::gtk {

// The scheme the embedded web UI is served under, at host "localhost".
inline constexpr std::string_view kScheme = "kelvora";

class GtkApp : public App {
 public:
  ~GtkApp() override;

  // Runs the main loop until the last window has closed or Quit was chosen; gives the process's
  // exit status. Call on the thread that built the application. Windows stay safe to use from
  // other threads afterwards (their requests are dropped), also once the application is gone.
  int run();

  WindowHandle get_window(std::string_view label) override;
  std::vector<WindowHandle> windows() override;
  ShellResult<> emit_all(std::string_view event, const Json& payload) override;
  void ask(WindowHandle parent, Question question, std::function<void(bool)> on_answer) override;
  bool ask_blocking(Question question) override;
  void message(WindowHandle parent, Message message, std::function<void()> on_close) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::optional<std::filesystem::path> app_config_dir() override;
  std::optional<std::filesystem::path> app_log_dir() override;
  ShellResult<> shell_open(std::string_view url) override;
  std::shared_ptr<Progress> show_progress(WindowHandle parent, std::string title, std::string text,
                                          std::function<void()> on_cancel) override;
  void exit(int status) override;

  struct Impl;
  explicit GtkApp(Settings settings);

 private:
  friend class Builder;
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  // The shell's defaults: no menu, no hooks, nothing managed.
  Builder();

  Builder& menu(Menu menu);
  // Called on the main thread after each finished page load of a window.
  Builder& on_page_load(PageLoadHook hook);
  // Called on the main thread for each use of an enabled custom menu item (click or
  // accelerator); hooks run in the order added.
  Builder& on_menu_event(MenuEventHook hook);
  // Called on the main thread for each accepted call of a page that is not one of the shell's
  // own services.
  Builder& on_command(CommandHook hook);

  // Managed state, stored before any window starts loading.
  template <class T>
  Builder& manage(T value) {
    setup_.push_back(
        [value = std::move(value)](App& app) mutable { app.manage(std::move(value)); });
    return *this;
  }

#ifdef KELVORA_SHELL_AUTOMATION
  // Lets WebKitWebDriver drive the windows. Only the test-configured program is built with it.
  Builder& allow_automation(bool allow);
#endif
  // Copies the pages' console messages to standard output.
  Builder& console_to_stdout(bool enable);

  // Opens the display, creates the windows (each starts loading its start page) and starts the
  // self-updater's check. Call on the thread that will run the main loop.
  ShellResult<std::shared_ptr<GtkApp>> build(Settings settings);

 private:
  Menu menu_;
  Hooks hooks_;
  std::vector<MenuEventHook> menu_hooks_;
  std::vector<std::function<void(App&)>> setup_;
  bool automation_ = false;
  bool console_to_stdout_ = false;
};

}  // namespace kelvora::shell::gtk
