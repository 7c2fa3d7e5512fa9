#include "app/menu_events.hpp"

#include <fmt/format.h>

#include "app/about.hpp"
#include "config/config.hpp"
#include "node/log_targets.hpp"
#include "platform/log/log.hpp"
#include "platform/script_literal.hpp"

namespace kelvora {
namespace {

// A window operation that the shell cannot carry out (the window has closed, say) has nobody to
// report to: the menu was the user's last action. Note it in the log and go on.
void note_failure(std::string_view what, const shell::ShellResult<>& result) {
  if (!result) log::warn(targets::main, fmt::format("{} failed: {}", what, result.error().message));
}

void confirm_action(const shell::MenuEvent& event, shell::Question question,
                    void (*on_answer)(bool, const shell::WindowHandle&)) {
  if (!event.window) return;
  auto app = event.window->app();
  if (!app) return;
  app->ask(event.window, std::move(question),
           [window = event.window, on_answer](bool yes) { on_answer(yes, window); });
}

void navigate_to_action(bool yes, const shell::WindowHandle& window, std::string_view action) {
  if (!yes || !window) return;
  auto app = window->app();
  if (!app) return;
  auto start_url = app->state<std::string>();
  if (!start_url) {
    // Stop and Uninstall are enabled only by commands the start page runs, so this takes a
    // page that never finished loading; there is no page to send the action to.
    log::warn(targets::main,
              fmt::format("no start page has loaded yet; the confirmed {} is dropped", action));
    return;
  }
  // The address goes in as a string literal of its own: one holding a quote or a backslash
  // would otherwise end the literal early, or make the script a syntax error.
  const std::string script =
      "window.location.href = " +
      platform::single_quoted_script_literal(*start_url + "?action=" + std::string(action));
  log::info(targets::main, "code: " + script);
  note_failure("restoring the window size", window->unmaximize());
  note_failure("returning to the start page", window->eval(script));
}

}  // namespace

void handle_menu_event(const shell::MenuEvent& event) {
  log::info(targets::main, "menu event: " + event.id);
  if (event.id == "reload") {
    if (event.window)
      note_failure("reloading the page", event.window->eval("window.location.reload()"));
  } else if (event.id == "stop") {
    confirm_action(
        event, {"Stop Kelvora", "Are you sure you want to stop Kelvora?", shell::DialogLevel::Info},
        on_stop_confirmed);
  } else if (event.id == "uninstall") {
    confirm_action(event,
                   {"Uninstall Kelvora", "Are you sure you want to uninstall Kelvora?",
                    shell::DialogLevel::Info},
                   on_uninstall_confirmed);
  } else if (event.id == "about") {
    open_about_box(event.window);
  } else if (event.id == "docs") {
    if (!event.window) return;
    auto app = event.window->app();
    if (!app) return;
    note_failure("opening the documentation", app->shell_open(config_of(app)->documentation_url));
  }
}

void on_stop_confirmed(bool yes, const shell::WindowHandle& window) {
  navigate_to_action(yes, window, "stop");
}

void on_uninstall_confirmed(bool yes, const shell::WindowHandle& window) {
  navigate_to_action(yes, window, "uninstall");
}

void remember_start_url(const shell::WindowHandle& window, const shell::PageLoad&) {
  if (!window) return;
  auto app = window->app();
  if (!app) return;
  auto url = window->url();
  if (!url) {
    log::warn(targets::main, "the loaded page's address is unknown: " + url.error().message);
    return;
  }
  app->manage<std::string>(*url);
}

}  // namespace kelvora
