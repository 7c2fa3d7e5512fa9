/*
 * Builds the About box's text from the collected versions and opens the box without blocking the
 * window. open_about_box raises a process-wide count of pending boxes under its mutex and then
 * spawns a runtime task. That task collects the versions, hands the message to the shell, lowers
 * the count and wakes the condition variable. wait_for_about_boxes waits on that same variable
 * until the count is back to zero.
 */
#include "app/about.hpp"

#include <condition_variable>
#include <mutex>

#include "node/log_targets.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "versions/commands.hpp"

namespace kelvora {

namespace {

// About boxes whose versions are still being collected.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t count = 0;
};

// The state is allocated once and deliberately leaked, so a spawned task that finishes during
// static destruction still finds a live mutex and counter.
Pending& pending() {
  // Never destroyed: a collection may still finish while the process ends.
  static auto* state = new Pending();
  return *state;
}

}  // namespace

std::string about_text(const Result<VersionPayload>& versions) {
  std::string text(product_description);
  // On an error the cause goes to the log and the box shows only the product description, with no
  // version lines.
  if (!versions) {
    log::error(targets::main, "show version: " + format_app_error(versions.error()));
    return text;
  }
  text += "\n\n";
  text += "App version: " + format_app_version(versions->app) + "\n";
  text += "Daemon version: " + format_app_version(versions->daemon) + "\n";
  text += "GUI version: " + format_app_version(versions->gui) + "\n";
  return text;
}

void open_about_box(const shell::WindowHandle& window) {
  if (!window) return;
  auto app = window->app();
  if (!app) return;
  {
    std::lock_guard lock(pending().mutex);
    // The count is raised before the task is spawned, so a wait that starts right after this call
    // cannot see zero while the collection has not yet begun.
    ++pending().count;
  }
  platform::Runtime::shared().spawn([app, window] {
    std::string text;
    try {
      text = about_text(show_version(app));
    } catch (const std::exception& e) {
      text =
          about_text(fail(AnyhowError(std::string("the version collection stopped: ") + e.what())));
    }
    app->message(
        window, shell::Message{std::string(about_title), std::move(text), shell::DialogLevel::Info},
        nullptr);
    {
      std::lock_guard lock(pending().mutex);
      --pending().count;
    }
    pending().done.notify_all();
  });
}

bool wait_for_about_boxes(std::chrono::milliseconds timeout) {
  std::unique_lock lock(pending().mutex);
  // The predicate is checked again on each wake-up. The result is false only when the timeout
  // passes with boxes still pending.
  return pending().done.wait_for(lock, timeout, [] { return pending().count == 0; });
}

}  // namespace kelvora
