#pragma once
// The program's three log outputs (console, the file "app.log", the crash-reporting service) and
// the start of the crash-reporting client. Both run once, during start-up; a failure is a fatal
// stop that start-up prints as "<message>: <detail>".

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kelvora::app {

struct StartupError {
  std::string message;  // "failed to set global default subscriber", ...
  std::string detail;   // the debug text of the cause
};

// Builds the console, file and crash outputs and installs them for the whole process.
std::expected<void, StartupError> setup_logging(const std::filesystem::path& log_file);

// Keeps the crash-reporting client bound to the process; releasing it flushes pending events
// (at most 2 seconds) and unbinds the client.
class CrashReportingGuard {
 public:
  virtual ~CrashReportingGuard() = default;
};

std::expected<std::unique_ptr<CrashReportingGuard>, StartupError> start_crash_reporting(
    std::string_view dsn, std::string_view release);

// Puts the crash handlers back on top where another library has replaced them since (the web
// engine does as it starts), handing on to that library the faults that are its own. Cheap; call
// it on the main thread after each step that may start such a library.
void keep_crash_handlers();

// Reports a fatal stop of start-up after the client has started, as a crash event.
void report_startup_failure(std::string_view message, std::string_view detail);

}  // namespace kelvora::app
