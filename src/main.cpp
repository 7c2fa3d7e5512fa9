// Start-up of the installer, in its fixed order: the compiled-in configuration, the log file,
// logging, the two start-up records, crash reporting, the menu, the window shell with its hooks,
// and the event loop, whose end is the end of the process. A failure before the loop runs is a
// fatal stop: "<message>: <detail>" on standard error, a failure status, and no window.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "app/logging.hpp"
#include "app/menu.hpp"
#include "app/menu_events.hpp"
#include "config/config.hpp"
#include "node/error.hpp"
#include "node/log_targets.hpp"
#include "platform/bounded_json.hpp"
#include "platform/debug_text.hpp"
#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "shell/paths.hpp"
#if defined(_WIN32)
#include "shell/windows/windows_shell.hpp"
namespace backend = kelvora::shell::windows;
#else
#include "shell/gtk/glib_log_bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
namespace backend = kelvora::shell::gtk;
#endif

#ifdef KELVORA_TEST_PROGRAM
#include <fstream>
#include <iterator>
#include <sstream>
#endif

namespace {

// Returns the failure status, so that main unwinds (and the crash-reporting guard flushes) on
// its way out.
int fatal_stop(std::string_view message, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(detail.size()), detail.data());
  return EXIT_FAILURE;
}

#ifdef KELVORA_TEST_PROGRAM
// The test-configured program: the end-to-end tests point its services at loopback with a JSON
// file of overrides (KELVORA_TEST_CONFIG), may start it on another page (KELVORA_TEST_START_URL)
// and may enable menu items that only later commands would (KELVORA_TEST_ENABLE_MENU, ids
// separated by commas).
const char* test_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

kelvora::Config test_config() {
  kelvora::Config config = kelvora::Config::compiled();
  if (const char* file = test_env("KELVORA_TEST_CONFIG")) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in)
      std::exit(fatal_stop("failed to read the test configuration",
                           kelvora::platform::debug_quote(file)));
    auto overrides = kelvora::platform::parse_bounded_json(text);
    if (!overrides)
      std::exit(fatal_stop("failed to read the test configuration",
                           kelvora::platform::debug_quote(file) + ": " + overrides.error()));
    auto result = kelvora::Config::compiled_with(*overrides);
    if (!result)
      std::exit(fatal_stop("failed to read the test configuration",
                           kelvora::format_app_error_debug(kelvora::JsonError{result.error()})));
    config = std::move(*result);
  }
  if (const char* url = test_env("KELVORA_TEST_START_URL")) config.shell.windows.front().url = url;
  return config;
}

// KELVORA_TEST_CRASH=stack-overflow: the first page load overflows the main thread's stack by
// endless recursion, the way a real fault there would end the program.
volatile int g_test_depth_limit = 0;  // never set: keeps the compiler from seeing an endless loop

[[gnu::noinline]] int test_recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_test_depth_limit != 0 && depth > g_test_depth_limit) return 0;
  return test_recurse(depth + 1) + frame[0];
}

void crash_if_asked() {
  const char* how = test_env("KELVORA_TEST_CRASH");
  if (how && std::string_view(how) == "stack-overflow") {
    kelvora::log::info(kelvora::targets::main, "test crash: overflowing the main thread's stack");
    test_recurse(0);
  }
}

void enable_test_menu_items(const kelvora::shell::AppHandle& app) {
  const char* ids = test_env("KELVORA_TEST_ENABLE_MENU");
  if (!ids) return;
  std::stringstream list(ids);
  for (std::string id; std::getline(list, id, ',');) {
    for (const auto& window : app->windows()) (void)window->set_menu_item_enabled(id, true);
  }
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  namespace log = kelvora::log;
  using kelvora::targets::main;

  // 1. The compiled-in configuration (the embedded assets are part of the executable).
#ifdef KELVORA_TEST_PROGRAM
  const kelvora::Config config = test_config();
#else
  const kelvora::Config config = kelvora::Config::compiled();
#endif

  // 2. The log file.
  auto log_dir = kelvora::shell::app_log_dir(config.shell.bundle_identifier);
  if (!log_dir) {
    return fatal_stop("failed to resolve path",
                      "Anyhow(\"no home directory is known for the application log directory\")");
  }
  const auto log_path = *log_dir / "app.log";

  // 3. Logging, then GLib's own log (GTK, WebKit) turned into our records.
  if (auto logging = kelvora::app::setup_logging(log_path); !logging)
    return fatal_stop(logging.error().message, logging.error().detail);
#if !defined(_WIN32)
  if (auto bridge = kelvora::shell::gtk::install_glib_log_bridge(); !bridge)
    return fatal_stop(bridge.error().message, bridge.error().detail);
#endif

  // 4 to 6. What this run writes to and which build it is.
  log::info(main, "log path: " + kelvora::platform::debug_quote(log_path.string()));
  const std::string label = kelvora::release_label(config);
  log::info(main, "app version: " + label);

  // 7. Crash reporting, bound to the process until it ends.
  auto crash_reporting = kelvora::app::start_crash_reporting(config.crash_reporting_dsn, label);
  if (!crash_reporting)
    return fatal_stop(crash_reporting.error().message, crash_reporting.error().detail);
  std::unique_ptr<kelvora::app::CrashReportingGuard> crash_guard = std::move(*crash_reporting);

  // 8. The menu, "stop" and "uninstall" disabled until the page's checks enable them.
  kelvora::shell::Menu menu = kelvora::build_app_menu();

  // 9. The window shell's builder with the menu and the three hooks.
  backend::Builder builder;
  builder.menu(std::move(menu))
      .on_page_load(
          [](const kelvora::shell::WindowHandle& window, const kelvora::shell::PageLoad& load) {
            // The web engine puts signal handlers of its own in place as it starts; ours go back
            // on top (handing on what is the engine's own), or its crashes would go unreported.
            kelvora::app::keep_crash_handlers();
            kelvora::remember_start_url(window, load);
          })
      .on_menu_event(kelvora::handle_menu_event)
      .on_command([](kelvora::shell::Call call) {
        kelvora::app::keep_crash_handlers();
#ifdef KELVORA_TEST_PROGRAM
        crash_if_asked();
#endif
        kelvora::dispatch_command(std::move(call));
      })
      // Commands read the configuration from the application's state.
      .manage(config);
#ifdef KELVORA_TEST_PROGRAM
  builder.console_to_stdout(true);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") builder.allow_automation(true);
  }
#endif

  // 10. The application and its window.
  auto app = builder.build(config.shell);
  if (!app) {
    const std::string detail = kelvora::format_app_error_debug(
        kelvora::AppError(kelvora::ShellError{app.error().message}));
    const std::string_view message = "error while running the application";
    kelvora::app::report_startup_failure(message, detail);
    return fatal_stop(message, detail);
  }
#ifdef KELVORA_TEST_PROGRAM
  enable_test_menu_items(*app);
#endif

  // 11. The event loop (ended by the window, Quit, or SIGTERM, SIGINT or SIGHUP, which end it the
  // way Quit does). When it ends, so does the process, right here: command tasks and dialog
  // threads may still be running and logging, so nothing of main's or any static object's may be
  // destroyed under them. The probes still running end with us, a script the user started goes
  // on to its end; the crash reports still pending get their flush (at most 2 s), and what is
  // still undelivered after it waits in the outbox for the next start.
  const int status = (*app)->run();
  kelvora::platform::process::end_children_at_exit();
  std::fflush(nullptr);
  crash_guard.reset();
  std::_Exit(status);
}
