// The bug-report panel of the real window, driven through WebKitWebDriver as a user would: open
// it from the navigation bar, type, send, see the success toast, while the fake crash-reporting
// service receives the event with the log's tail and the feedback that names it.

#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

#ifdef KELVORA_WEBDRIVER
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// The element that `value` finds by `strategy`; "" when there is none.
std::string element(Driver& session, const std::string& strategy, const std::string& value) {
  auto found = session.post(session.base + "/element", {{"using", strategy}, {"value", value}});
  if (!found.is_object() || !found["value"].is_object() || !found["value"].contains(kElement))
    return "";
  return found["value"][kElement].get<std::string>();
}

bool click(Driver& session, const std::string& id) {
  if (id.empty()) return false;
  auto clicked = session.post(session.base + "/element/" + id + "/click", Json::object());
  return clicked.is_object() && clicked.contains("value") && clicked["value"].is_null();
}

// Types `text` into the element as keystrokes.
bool type(Driver& session, const std::string& id, const std::string& text) {
  if (id.empty()) return false;
  auto typed = session.post(session.base + "/element/" + id + "/value", {{"text", text}});
  return typed.is_object() && typed.contains("value") && typed["value"].is_null();
}

std::vector<std::string> texts(Driver& session, const std::string& css) {
  auto value = session.script("return Array.from(document.querySelectorAll(" + Json(css).dump() +
                              "), (e) => e.textContent.trim());");
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& text : value)
      if (text.is_string()) out.push_back(text.get<std::string>());
  return out;
}

TEST(BugReport, ThePanelSendsTheReportAndShowsTheSuccessToast) {
  kelvora::testing::FakeCrashServer service;
  Driver session(Program::Env{}, Json{{"crash_reporting_dsn", service.dsn()},
                                      {"user_feedback_url", service.feedback_url()}});
  Program& program = session.program();
  ASSERT_TRUE(session.start()) << program.output();

  // The page's first check has run (its record is in the log the report attaches).
  ASSERT_TRUE(wait_until(
      [&] {
        return read_file(program.log_file()).find("handle check_install") != std::string::npos;
      },
      15s))
      << program.output();

  ASSERT_TRUE(
      click(session, element(session, "xpath", "//nav//button[normalize-space(.)='Report a bug']")))
      << program.output();
  ASSERT_TRUE(
      wait_until([&] { return !element(session, "css selector", "#report-bug").empty(); }, 5s));
  ASSERT_TRUE(
      type(session, element(session, "css selector", "#report-bug input[name=name]"), "Ann"));
  ASSERT_TRUE(type(session, element(session, "css selector", "#description"), "It hangs"));
  ASSERT_TRUE(click(session, element(session, "css selector", "#send-bug-report")));

  std::vector<std::string> toasts;
  EXPECT_TRUE(wait_until(
      [&] {
        toasts = texts(session, ".vue-notification.success .notification-content");
        return !toasts.empty();
      },
      20s))
      << program.output();
  EXPECT_EQ(toasts, (std::vector<std::string>{"Bug report sent successfully"}));
  EXPECT_TRUE(texts(session, ".vue-notification.error").empty());
  // A sent report closes the panel.
  EXPECT_TRUE(
      wait_until([&] { return element(session, "css selector", "#report-bug").empty(); }, 5s));

  // The event leaves through the client's own thread, perhaps after the feedback.
  ASSERT_TRUE(service.wait_for(1, 10s));
  const auto envelopes = service.envelopes();
  const kelvora::testing::ReceivedEnvelope* report = nullptr;
  for (const auto& envelope : envelopes) {
    const auto* item = envelope.item("event");
    if (item && item->json().value("message", "") == "Bug report by Ann\nIt hangs")
      report = &envelope;
  }
  ASSERT_NE(report, nullptr) << "no report among " << envelopes.size() << " envelopes";
  const auto event = report->event();
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["tags"]["source"], "bug-report");
  const auto* attachment = report->item("attachment");
  ASSERT_NE(attachment, nullptr);
  EXPECT_EQ(attachment->header["filename"], "app.log");
  EXPECT_EQ(attachment->header["content_type"], "text/plain");
  EXPECT_NE(attachment->payload.find("handle report_bug"), std::string::npos)
      << attachment->payload;

  const auto feedback = service.feedback();
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(Json::parse(feedback[0].body), (Json{{"name", "Ann"},
                                                 {"email", "user@kelvora.net"},
                                                 {"comments", "It hangs"},
                                                 {"event_id", event["event_id"]}}));
  session.client().Delete(session.base);
}
#endif

}  // namespace
}  // namespace kelvora::e2e
