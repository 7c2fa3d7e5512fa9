#pragma once
// The bug report behind `report_bug`: the tails of the program's log files (and of the daemon's
// log) as attachments of a crash-reporting scope tagged "source" = "bug-report", the warning
// event captured inside that scope, and the user's feedback that names the event.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "node/error.hpp"

namespace kelvora {

namespace bug_report {
// Most lines taken from the end of one log file.
inline constexpr std::size_t tail_lines = 500;
// The buffer through which a file is read backwards.
inline constexpr std::size_t read_buffer = 8192;
// The most one attachment may hold: the service refuses an envelope with a larger one, and with
// it the whole report, so a tail of very long lines keeps only the newest whole lines that fit.
inline constexpr std::size_t max_attachment_bytes = 8 * 1024 * 1024;
// A file in the log directory whose name ends so is attached (case-sensitive).
inline constexpr std::string_view log_suffix = ".log";
// The attachment name of the daemon's log.
inline constexpr std::string_view daemon_log_name = "kelvorad-log.txt";
inline constexpr std::string_view tag_name = "source";
inline constexpr std::string_view tag_value = "bug-report";
}  // namespace bug_report

// What the report task needs of the configuration.
struct BugReportSettings {
  std::string crash_reporting_dsn;
  std::string user_feedback_url;
  std::string placeholder_email;
  std::chrono::milliseconds user_feedback_timeout{30'000};

  static BugReportSettings of(const Config& config);
};

// The body of the user-feedback request; members in this order.
struct UserFeedback {
  std::string name;
  std::string email;
  std::string comments;
  std::string event_id;  // 32 lower-case hex digits
};

// Appends `feedback` as compact JSON to `buffer`; fails with JsonError when a text is not UTF-8.
Result<void> serialize_user_feedback(const UserFeedback& feedback, std::string& buffer);

// Captures "Bug report by <name>\n<description>" at warning level in the calling thread's
// current scope and posts the user feedback for it. A service that answers outside 2xx is logged
// at WARN and still counts as sent; RequestError when no answer comes.
Result<void> send_bug_report(const BugReportSettings& settings, std::string name,
                             std::string description);

// The report task: with an active crash-reporting client, a pushed scope with the tail of every
// regular "*.log" file below `log_directory` and of `daemon_log` (when given) and the report's
// tag, inside which `send_bug_report` runs; without one, only `send_bug_report`.
Result<void> attach_bug_report_logs(const BugReportSettings& settings,
                                    const std::filesystem::path& log_directory,
                                    const std::optional<std::filesystem::path>& daemon_log,
                                    std::string name, std::string description);

// Adds the tail of the file at `path` to the calling thread's current scope as the attachment
// `file_name`; nothing when the file cannot be opened, has no line, or a line of its tail is
// not UTF-8. With `follow_links` false a symbolic link is not opened.
void attach_log_tail(const std::filesystem::path& path, const std::string& file_name,
                     bool follow_links = true);

// The text `attach_log_tail` attaches: the file's last lines in file order joined with "\n";
// nothing when it has none or one of them cannot be read.
std::optional<std::string> read_log_tail(const std::filesystem::path& path,
                                         bool follow_links = true);

}  // namespace kelvora
