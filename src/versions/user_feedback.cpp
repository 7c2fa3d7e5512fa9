/*
 * Files a bug report in two steps: a warning-level event carrying the reporter's name and
 * description is captured first, then a JSON feedback record naming that event's id is posted to
 * the feedback address with the DSN as authorization. A failure to serialize or to send the
 * request is returned as an error. A reply outside 2xx is only logged, so the report still counts
 * as sent.
 */
#include <nlohmann/json.hpp>

#include "node/http.hpp"
#include "node/log_targets.hpp"
#include "platform/debug_text.hpp"
#include "platform/log/log.hpp"
#include "platform/sentry/client.hpp"
#include "versions/bug_report.hpp"

namespace kelvora {

// Appends rather than replaces, with the keys always in this order because the object is ordered.
Result<void> serialize_user_feedback(const UserFeedback& feedback, std::string& buffer) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["name"] = feedback.name;
  body["email"] = feedback.email;
  body["comments"] = feedback.comments;
  body["event_id"] = feedback.event_id;
  try {
    // Compact, with quotation marks, backslashes and control characters escaped and every other
    // character written as it is.
    buffer += body.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    std::string message = e.what();
    // The library's "[json.exception.type_error.316] " says nothing to a reader of the log.
    if (auto end = message.find("] "); message.starts_with("[json.") && end != std::string::npos)
      message.erase(0, end + 2);
    return fail(JsonError{std::move(message)});
  }
  return {};
}

Result<void> send_bug_report(const BugReportSettings& settings, std::string name,
                             std::string description) {
  const sentry::EventId id =
      sentry::capture_message("Bug report by " + name + "\n" + description, sentry::Level::Warning);
  log::info(targets::main, "Bug report captured: " + id.hyphenated());

  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Authorization", "DSN " + settings.crash_reporting_dsn},
  };
  // The event id goes in its simple form here, while the log line above shows the hyphenated one.
  const UserFeedback feedback{std::move(name), settings.placeholder_email, std::move(description),
                              id.simple()};
  std::string body;
  KELVORA_TRY_VOID(serialize_user_feedback(feedback, body));

  KELVORA_TRY(response,
              http_post(settings.user_feedback_url, headers, body, settings.user_feedback_timeout));
  // For example, 201 returns here; 404 or 500 falls through to the warning below and still returns
  // success.
  if (response->status >= 200 && response->status < 300) return {};

  // Describes the reply body in a debug form: Ok with the quoted text when it was read and is not
  // empty, Err with the request's own description when reading failed, Ok("") when there is no
  // text.
  std::string read;
  if (response->body && *response->body) {
    read = "Ok(" + platform::debug_quote(**response->body) + ")";
  } else if (response->body) {
    const AppError& error = response->body->error();
    const auto* request = error.get_if<RequestError>();
    read = "Err(" + (request != nullptr ? request->debug() : format_app_error(error)) + ")";
  } else {
    read = "Ok(\"\")";
  }
  log::warn(targets::main,
            "failed to submit user feedback: " + status_text(response->status) + ", body: " + read);
  return {};
}

}  // namespace kelvora
