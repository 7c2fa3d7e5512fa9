#include <cstdlib>
#include <exception>

#include "node/log_targets.hpp"
#include "node/runners.hpp"
#include "platform/log/log.hpp"
#include "platform/reverse_lines.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sentry/client.hpp"
#include "platform/utf.hpp"
#include "platform/walk_dir.hpp"
#include "versions/bug_report.hpp"
#include "versions/commands.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// Where the daemon's log is looked for: inside the distribution only while it runs; elsewhere
// where the install scripts put it, if it is there at all.
std::optional<fs::path> daemon_log_to_attach(const Config& config) {
  if (config.variant == Variant::Windows) {
    if (!is_distribution_running()) return std::nullopt;
    return daemon_log_path(config);
  }
  const char* home = std::getenv("HOME");
  if (config.variant == Variant::Macos && (home == nullptr || *home == '\0')) return std::nullopt;
  return daemon_log_path(config, home != nullptr ? fs::path(home) : fs::path());
}

// A file name as text, with U+FFFD for whatever does not decode.
std::string name_text(const fs::path& name) {
#ifdef _WIN32
  const std::wstring& wide = name.native();
  return platform::utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
#else
  return platform::utf8_lossy(name.native());
#endif
}

}  // namespace

BugReportSettings BugReportSettings::of(const Config& config) {
  return {config.crash_reporting_dsn, config.user_feedback_url, config.placeholder_email,
          config.user_feedback_timeout};
}

std::optional<std::string> read_log_tail(const fs::path& path, bool follow_links) {
  std::FILE* file = platform::open_for_reading(path, follow_links);
  if (file == nullptr) return std::nullopt;
  struct Closer {
    std::FILE* file;
    ~Closer() { std::fclose(file); }
  } closer{file};

  auto reader = platform::ReverseLines::at_end(file, bug_report::read_buffer);
  if (!reader) return std::nullopt;
  // The lines that collect_lines would take, reversed and joined, in one read of their bytes.
  auto tail = reader->tail(bug_report::tail_lines, bug_report::max_attachment_bytes);
  if (!tail || tail->lines == 0) return std::nullopt;
  return std::move(tail->text);
}

void attach_log_tail(const fs::path& path, const std::string& file_name, bool follow_links) {
  auto text = read_log_tail(path, follow_links);
  if (!text) return;
  sentry::add_attachment(sentry::Attachment{
      .bytes = std::move(*text), .filename = file_name, .content_type = "text/plain"});
}

Result<void> attach_bug_report_logs(const BugReportSettings& settings,
                                    const fs::path& log_directory,
                                    const std::optional<fs::path>& daemon_log, std::string name,
                                    std::string description) {
  if (!sentry::is_enabled())
    return send_bug_report(settings, std::move(name), std::move(description));

  // The attachments and the tag go with the report's event only: the scope is popped however
  // the report ends.
  sentry::ScopeGuard scope;
  platform::walk_dir(log_directory, [](const platform::WalkStep& step) {
    if (!step || step->depth == 0) return;
    const std::string file_name = name_text(step->file_name);
    if (!fs::is_regular_file(step->status) || !file_name.ends_with(bug_report::log_suffix)) return;
    // The walk saw a file; whatever may stand in its place by now is not followed.
    attach_log_tail(step->path, file_name, false);
  });
  if (daemon_log) attach_log_tail(*daemon_log, std::string(bug_report::daemon_log_name));
  sentry::set_tag(std::string(bug_report::tag_name), std::string(bug_report::tag_value));
  return send_bug_report(settings, std::move(name), std::move(description));
}

Result<void> report_bug(const shell::AppHandle& handle, std::string name, std::string description) {
  log::info(targets::main, "handle report_bug");
  const auto config = config_of(handle);
  fs::path log_directory;
  if (handle) {
    if (auto dir = handle->app_log_dir()) log_directory = std::move(*dir);
  }
  std::optional<fs::path> daemon_log = daemon_log_to_attach(*config);

  auto task = platform::Runtime::shared().spawn_blocking(
      [settings = BugReportSettings::of(*config), log_directory = std::move(log_directory),
       daemon_log = std::move(daemon_log), name = std::move(name),
       description = std::move(description)]() mutable {
        return attach_bug_report_logs(settings, log_directory, daemon_log, std::move(name),
                                      std::move(description));
      });
  try {
    return task.get();
  } catch (const std::exception& e) {
    return fail(AppError::anyhow(std::string("the bug report ended abnormally: ") + e.what()));
  } catch (...) {
    return fail(AppError::anyhow("the bug report ended abnormally"));
  }
}

}  // namespace kelvora
