#include "app/logging.hpp"

#include <mutex>

#include "node/error.hpp"
#include "platform/log/filter.hpp"
#include "platform/log/sinks.hpp"
#include "platform/sentry/client.hpp"
#include "platform/sentry/context.hpp"
#include "platform/sentry/log_sink.hpp"

namespace kelvora::app {
namespace {

std::mutex g_mutex;
std::filesystem::path g_log_file;  // remembered for the crash directory beside the logs

class ClientGuardHolder : public CrashReportingGuard {
 public:
  explicit ClientGuardHolder(std::unique_ptr<sentry::ClientGuard> guard)
      : guard_(std::move(guard)) {}

 private:
  std::unique_ptr<sentry::ClientGuard> guard_;
};

}  // namespace

std::expected<void, StartupError> setup_logging(const std::filesystem::path& log_file) {
  // A default installed before us (by a test or a tool) must stay, so check before opening.
  if (log::has_global_default()) {
    return std::unexpected(StartupError{"failed to set global default subscriber",
                                        "SetGlobalDefaultError(\"a global default subscriber "
                                        "has already been set\")"});
  }

  // The console is judged as the program was started; only then may the standard descriptors
  // it lacked be filled, before the log file (or anything else) could take their numbers.
  auto console = std::make_shared<log::FormatSink>(
      std::make_shared<log::ConsoleWriter>(), log::colours_from_environment(), log::log_filter());
  log::reserve_standard_descriptors();
  auto writer = log::FileWriter::open(log_file);
  if (!writer) {
    return std::unexpected(StartupError{"failed to open the log file " + log_file.string(),
                                        IoError::os(writer.error().value()).debug()});
  }
  auto file = std::make_shared<log::FormatSink>(*writer, false, log::log_filter());
  auto crash = std::make_shared<sentry::CrashSink>();
  auto stack = std::make_shared<log::Stack>(
      std::vector<std::shared_ptr<log::Subscriber>>{console, file, crash});

  if (!log::set_global_default(stack)) {
    return std::unexpected(StartupError{"failed to set global default subscriber",
                                        "SetGlobalDefaultError(\"a global default subscriber "
                                        "has already been set\")"});
  }
  // The libraries under the window (GLib, GTK, WebKit) log through GLib's own interface; the
  // window backend bridges that into this stack right after this returns.
  std::lock_guard lock(g_mutex);
  g_log_file = log_file;
  return {};
}

std::filesystem::path crash_directory() {
  std::lock_guard lock(g_mutex);
  // <data>/<bundle>/logs/app.log -> <data>/<bundle>/crashes, out of the folder the bug report
  // reads log files from.
  if (g_log_file.has_parent_path() && g_log_file.parent_path().has_parent_path()) {
    return g_log_file.parent_path().parent_path() / "crashes";
  }
  return {};
}

std::expected<std::unique_ptr<CrashReportingGuard>, StartupError> start_crash_reporting(
    std::string_view dsn, std::string_view release) {
  auto parsed = sentry::parse_dsn(dsn);
  if (!parsed) {
    return std::unexpected(StartupError{"failed to parse the crash-reporting DSN",
                                        "InvalidDsn(\"" + parsed.error() + "\")"});
  }
  sentry::ClientOptions options;
  options.dsn = std::move(*parsed);
  options.release = std::string(release);
  options.crash_directory = crash_directory();
  if (!options.crash_directory.empty())
    options.outbox_directory = options.crash_directory.parent_path() / "outbox";
  return std::make_unique<ClientGuardHolder>(sentry::init(std::move(options)));
}

void keep_crash_handlers() {
  sentry::keep_crash_handlers();
}

void report_startup_failure(std::string_view message, std::string_view detail) {
  if (!sentry::is_enabled()) return;
  std::vector<std::uintptr_t> frames;
  for (void* frame : sentry::capture_backtrace(0)) {
    frames.push_back(reinterpret_cast<std::uintptr_t>(frame));
  }
  sentry::Json value = sentry::Json::object();
  value["type"] = std::string(message);
  value["value"] = std::string(detail);
  value["mechanism"] = sentry::Json{{"type", "fatal_stop"}, {"handled", false}};
  value["stacktrace"] = sentry::stacktrace_json(frames, sentry::loaded_modules());
  sentry::Event event;
  event.level = sentry::Level::Fatal;
  event.message = std::string(message) + ": " + std::string(detail);
  event.exception = sentry::Json{{"values", sentry::Json::array({value})}};
  sentry::capture_event(std::move(event));
}

}  // namespace kelvora::app
