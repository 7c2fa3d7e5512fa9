#include "app/logging.hpp"

// Placeholder until the real outputs land: records go nowhere and no client starts.
namespace kelvora::app {

std::expected<void, StartupError> setup_logging(const std::filesystem::path&) { return {}; }

std::expected<std::unique_ptr<CrashReportingGuard>, StartupError> start_crash_reporting(
    std::string_view, std::string_view) {
  return std::make_unique<CrashReportingGuard>();
}

void report_startup_failure(std::string_view, std::string_view) {}

}  // namespace kelvora::app
