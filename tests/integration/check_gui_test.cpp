// The node web interface probe against a fake interface on loopback, through the headless shell.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../support/capture_log.hpp"
#include "../support/fake_crash_server.hpp"
#include "../support/lifecycle_fixture.hpp"
#include "app/dispatch.hpp"
#include "node/commands.hpp"

namespace kelvora {
namespace {

using testing::CapturedRecord;
using testing::LogCapture;

class CheckGuiTest : public testing::LifecycleTest {
 protected:
  static std::vector<CapturedRecord> at(const LogCapture& log, log::Level level,
                                        std::string_view target) {
    std::vector<CapturedRecord> out;
    for (const auto& r : log.records())
      if (r.level == level && r.target == target) out.push_back(r);
    return out;
  }
};

TEST_F(CheckGuiTest, TheBodyDecidesWhateverTheStatus) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<std::string> error;  // the display text, or nothing for "OK"
    std::pair<bool, bool> stop_and_uninstall;
  };
  const Case cases[] = {
      {"page naming the product", 200, "<html><title>Kelvora</title></html>", {}, {true, true}},
      {"error status, product named", 502, "Bad gateway - Kelvora node", {}, {true, true}},
      {"product only in lower case",
       200,
       "welcome to kelvora",
       "Unexpected response: welcome to kelvora",
       {false, false}},
      {"empty body", 200, "", "Unexpected response: ", {false, false}},
      {"body of several lines",
       404,
       "Not found\r\nnothing here\n",
       "Unexpected response: Not found\r\nnothing here\n",
       {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gui_.set(c.status, c.body);
    auto app = make_app();
    LogCapture log;
    auto result = check_gui(app);
    if (c.error) {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().kind(), AppError::Kind::Anyhow);
      EXPECT_EQ(format_app_error(result.error()), *c.error);
    } else {
      ASSERT_TRUE(result) << format_app_error(result.error());
      EXPECT_EQ(*result, "OK");
    }
    EXPECT_EQ(stop_and_uninstall(*app), c.stop_and_uninstall);
    EXPECT_EQ(events(*app),
              (std::vector<std::pair<std::string, std::string>>{{"status", "Checking GUI..."}}));
    auto infos = at(log, log::Level::Info, "node_installer");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].message, "handle check_gui");
    EXPECT_TRUE(at(log, log::Level::Warn, "node_installer").empty());
  }
}

// "uninstall" goes on before "stop".
TEST_F(CheckGuiTest, EnablesUninstallThenStop) {
  auto app = make_app();
  ASSERT_TRUE(check_gui(app));
  std::vector<std::string> changes;
  for (const auto& entry : app->journal())
    if (entry.contains("menu"))
      changes.push_back(entry["menu"].get<std::string>() + "=" + entry["enabled"].dump());
  EXPECT_EQ(changes, (std::vector<std::string>{"uninstall=true", "stop=true"}));
}

// A node that is not up yet is a condition for a later try: a WARN with the client's own text,
// never an ERROR. A listener that accepts and never answers must not hold the call either.
TEST_F(CheckGuiTest, AnUnreachableInterfaceIsRetryable) {
  struct Case {
    const char* what;
    std::unique_ptr<testing::DeadPort> port;
  };
  Case cases[2] = {{"nothing listening", std::make_unique<testing::RefusingPort>()},
                   {"accepts and never answers", std::make_unique<testing::SilentListener>()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    config_.node_gui_address = "http://127.0.0.1:" + std::to_string(c.port->port());
    auto app = make_app();
    LogCapture log;
    auto pending = std::async(std::launch::async, [&] { return check_gui(app); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the probe is still waiting after 20 s";
      c.port.reset();  // resets the connection, so the call ends and the test does not hang
    }
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::RetryError);
    EXPECT_EQ(format_app_error(result.error()), "GUI is not available");
    auto warns = at(log, log::Level::Warn, "node_installer");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].message.find(config_.node_gui_address), std::string::npos)
        << warns[0].message;
    EXPECT_TRUE(at(log, log::Level::Error, "node_installer::error").empty());
    EXPECT_EQ(payloads(*app, "status"), std::vector<std::string>{"Checking GUI..."});
    EXPECT_EQ(stop_and_uninstall(*app), std::make_pair(false, false));
  }
}

// The interface is on this machine: a proxy named by the environment must not be asked.
TEST_F(CheckGuiTest, IgnoresProxiesOfTheEnvironment) {
  testing::RefusingPort proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    env_.set(name, proxy_url);
  env_.unset("no_proxy");
  env_.unset("NO_PROXY");
  auto app = make_app();
  auto result = check_gui(app);
  ASSERT_TRUE(result) << format_app_error(result.error());
  EXPECT_EQ(*result, "OK");
  EXPECT_EQ(gui_.requests(), 1);
}

TEST_F(CheckGuiTest, ShellFailuresEndTheCall) {
  {
    SCOPED_TRACE("status cannot be sent");
    auto app = make_app({}, "bridge closed");
    auto result = check_gui(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Shell);
    EXPECT_EQ(format_app_error(result.error()), "bridge closed");
    EXPECT_EQ(gui_.requests(), 0) << "no request after a failed status";
  }
  {
    SCOPED_TRACE("menu cannot be changed");
    auto app = make_app({}, {}, "menu is gone");
    auto result = check_gui(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Shell);
    EXPECT_EQ(format_app_error(result.error()), "menu is gone");
  }
}

// What the page gets: "OK" as a JSON string, the display text of an error; a RetryError reaches
// the page without an ERROR record (and so without a crash report), any other error with one.
TEST_F(CheckGuiTest, ThePageGetsTheAnswerAndOnlyRealFaultsAreReported) {
  testing::RefusingPort dead;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    shell::Json answer;
    bool reported;
  };
  const Case cases[] = {
      {"interface up", [] {}, shell::Json{{"ok", "OK"}}, false},
      {"foreign page", [&] { gui_.set(200, "It works!"); },
       shell::Json{{"err", "Unexpected response: It works!"}}, true},
      {"interface down",
       [&] { config_.node_gui_address = "http://127.0.0.1:" + std::to_string(dead.port()); },
       shell::Json{{"err", "GUI is not available"}}, false},
  };
  // Each case leaves its arrangement to the next; the unreachable one comes last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto app = make_app();
    LogCapture log;
    dispatch_command(shell::headless::make_call(app->get_window("main"), "check_gui",
                                                shell::Json::object(), 7, 8));
    ASSERT_TRUE(app->wait_for_answers(1, std::chrono::seconds(20)));
    EXPECT_EQ(answers(*app), (std::vector<shell::Json>{c.answer}));
    auto errors = at(log, log::Level::Error, "node_installer::error");
    if (c.reported) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, "Anyhow(Unexpected response: It works!)");
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

}  // namespace
}  // namespace kelvora
