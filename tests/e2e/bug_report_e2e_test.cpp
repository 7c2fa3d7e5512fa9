// The bug-report panel of the real window, driven through WebKitWebDriver as a user would: open
// it from the navigation bar, type, send, see the success toast, while the fake
// crash-reporting service receives the event with the log's tail and the feedback that names it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../support/fake_crash_server.hpp"
#include "../support/files.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Polls `done` every 100 ms until the deadline, then asks once more after it, so a condition that
// turns true during the last sleep still counts; a zero timeout still calls `done` once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Binding to port 0 on loopback lets the kernel pick an ephemeral port, which getsockname reads
// back before the socket closes; when socket, bind or getsockname fails the result is 0.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

#ifdef KELVORA_WEBDRIVER
// WebKitWebDriver in a process group of its own, with the environment of a machine made for the
// test: its own home and data folders, the doubles first on PATH, an empty WSL (so the page's
// check answers "install" and needs nothing real), and every other service a refusing port.
class Session {
 public:
  // client_ is built from port_, which works because port_ is declared before client_ and so is
  // initialised first; reordering the fields would hand the client an unset port.
  explicit Session(const Json& config) : port_(free_port()), client_("127.0.0.1", port_) {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the string must be writable
    // and end in exactly that pattern.
    std::string pattern = (fs::temp_directory_path() / "kelvora-e2e-report-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ / "wsl");
    kelvora::testing::write_file(dir_ / "test-config.json", config.dump());

    // Every proxy variable points here, so any host other than loopback gets its connection
    // refused at once instead of reaching a real network.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(refusing_.port());
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env = {
        {"KELVORA_TEST_CONFIG", (dir_ / "test-config.json").string()},
        {"KELVORA_WSL_STATE", (dir_ / "wsl").string()},
        {"PATH", std::string(KELVORA_FAKES_DIR) + "/bin:" + (path ? path : "/usr/bin:/bin")},
        {"HOME", dir_.string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"NO_AT_BRIDGE", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"NO_COLOR", "1"},
        // The web font's host and every other one go to the refusing port; loopback goes direct.
        {"http_proxy", proxy},
        {"https_proxy", proxy},
        {"HTTP_PROXY", proxy},
        {"HTTPS_PROXY", proxy},
        {"no_proxy", "localhost,127.0.0.1,::1"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"},
    };
    // Made before the fork: the child may only call async-signal-safe functions until it runs.
    std::vector<std::string> entries;
    // Copies the inherited environment except the names set below; a name is the text before the
    // first '=', and an entry with no '=' is compared whole.
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      if (!env.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
    }
    // The overrides come after the copied entries, and because the loop above dropped their
    // inherited forms, each name occurs once in the child's environment.
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the buffers of `entries`, so `entries` must not grow or change from here
    // until execve has run.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = KELVORA_WEBDRIVER;
    std::string port_option = "--port=" + std::to_string(port_);
    char* argv[] = {program.data(), port_option.data(), nullptr};
    const std::string out = (dir_ / "out.txt").string();

    // setpgid is called in both the child and the parent, so whichever runs first puts the driver
    // in its own group; the destructor's kill(-pid_) relies on that group to reach the driver and
    // the program it starts.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Both stdout and stderr go to out.txt for output(); exit code 126 means the redirect failed
      // and 127 means execve failed.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // Short connect timeout so start()'s polling of /status keeps moving; the longer read timeout
    // leaves room for slow commands.
    client_.set_connection_timeout(2s);
    client_.set_read_timeout(10s);
  }

  // Deletes the WebDriver session first so the driver can close the program, then sends SIGTERM to
  // the whole group, waits up to 30 × 100 ms = 3 s, and sends SIGKILL to the group whether or not
  // it ended.
  ~Session() {
    if (!base_.empty()) client_.Delete(base_);
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 30; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the program through the driver; false when either did not come up.
  bool start() {
    // The driver answers /status with 200 once it listens; 10 s of refusals or failures makes
    // start() return false.
    if (!wait_until(
            [&] {
              auto res = client_.Get("/status");
              return res && res->status == 200;
            },
            10s))
      return false;
    // The webkitgtk browser options make the driver launch the program itself with --automation,
    // in place of a browser.
    Json capabilities{
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", KELVORA_E2E_PROGRAM}, {"args", Json::array({"--automation"})}}}}}}}};
    auto session = post("/session", capabilities);
    if (!session.contains("value") || !session["value"].contains("sessionId")) return false;
    // base_ is set only after a session id came back, which is what lets the destructor skip the
    // DELETE when start() failed.
    base_ = "/session/" + session["value"]["sessionId"].get<std::string>();
    return true;
  }

  // The element that `value` finds by `strategy`; "" when there is none.
  std::string element(const std::string& strategy, const std::string& value) {
    auto found = post(base_ + "/element", {{"using", strategy}, {"value", value}});
    // The key under which W3C WebDriver returns an element reference.
    constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
    if (!found.is_object() || !found["value"].is_object() || !found["value"].contains(kElement))
      return "";
    return found["value"][kElement].get<std::string>();
  }

  bool click(const std::string& element) {
    if (element.empty()) return false;
    auto clicked = post(base_ + "/element/" + element + "/click", Json::object());
    // A W3C command with no result answers {"value": null}; an error answers with an object in
    // value, so null marks success.
    return clicked.is_object() && clicked.contains("value") && clicked["value"].is_null();
  }

  bool type(const std::string& element, const std::string& text) {
    if (element.empty()) return false;
    auto typed = post(base_ + "/element/" + element + "/value", {{"text", text}});
    return typed.is_object() && typed.contains("value") && typed["value"].is_null();
  }

  // The value of `body` run as a function in the page (null when the call failed).
  Json script(const std::string& body) {
    auto answer = post(base_ + "/execute/sync", {{"script", body}, {"args", Json::array()}});
    // Yields null both when the driver gave no answer and when the answer had no "value".
    return answer.is_object() ? answer.value("value", Json()) : Json();
  }

  std::string output() const { return kelvora::testing::read_file(dir_ / "out.txt"); }
  fs::path log_file() const {
    return dir_ / "data" / "network.kelvora.installer" / "logs" / "app.log";
  }

 private:
  // A missing response gives null, and a malformed body parses to a discarded value because
  // exceptions are off; neither is an object, so the callers' checks fail instead of throwing.
  Json post(const std::string& path, const Json& body) {
    auto res = client_.Post(path, body.dump(), "application/json");
    if (!res) return Json();
    return Json::parse(res->body, nullptr, false);
  }

  kelvora::testing::RefusingPort refusing_;
  int port_;
  fs::path dir_;
  pid_t pid_ = -1;
  httplib::Client client_;
  std::string base_;
};

// The selector is passed through Json::dump so that it reaches the script as a quoted, escaped
// JavaScript string; entries that are not strings are skipped, and a failed script gives an empty
// list.
std::vector<std::string> texts(Session& session, const std::string& css) {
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
  kelvora::testing::RefusingPort dead;
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead.port());
  // Every endpoint besides the fake crash service points at a port that refuses, so update,
  // registry and node checks fail fast without outside traffic.
  Session session(Json{{"variant", "windows"},
                       {"crash_reporting_dsn", service.dsn()},
                       {"user_feedback_url", service.feedback_url()},
                       {"latest_version_url", dead_url + "/latest-version"},
                       {"registry_tags_url", dead_url + "/v2/tags/list"},
                       {"node_gui_address", dead_url},
                       {"node_version_address", dead_url + "/version"},
                       {"updater_endpoint", dead_url + "/latest.json"}});
  ASSERT_TRUE(session.start()) << session.output();

  // The page's first check has run (its record is in the log the report attaches).
  ASSERT_TRUE(wait_until(
      [&] {
        // The report attaches the log's tail, so the test waits for the first check's record to be
        // in the file before opening the panel.
        return kelvora::testing::read_file(session.log_file()).find("handle check_install") !=
               std::string::npos;
      },
      15s))
      << session.output();

  // normalize-space trims and collapses whitespace, so the button matches by its visible label
  // whatever spacing the markup has.
  ASSERT_TRUE(
      session.click(session.element("xpath", "//nav//button[normalize-space(.)='Report a bug']")))
      << session.output();
  ASSERT_TRUE(
      wait_until([&] { return !session.element("css selector", "#report-bug").empty(); }, 5s));
  ASSERT_TRUE(session.type(session.element("css selector", "#report-bug input[name=name]"), "Ann"));
  ASSERT_TRUE(session.type(session.element("css selector", "#description"), "It hangs"));
  ASSERT_TRUE(session.click(session.element("css selector", "#send-bug-report")));

  std::vector<std::string> toasts;
  EXPECT_TRUE(wait_until(
      [&] {
        // toasts is assigned on each poll, so the assertions below check what the last poll saw.
        toasts = texts(session, ".vue-notification.success .notification-content");
        return !toasts.empty();
      },
      20s))
      << session.output();
  EXPECT_EQ(toasts, (std::vector<std::string>{"Bug report sent successfully"}));
  EXPECT_TRUE(texts(session, ".vue-notification.error").empty());
  // A sent report closes the panel.
  EXPECT_TRUE(
      wait_until([&] { return session.element("css selector", "#report-bug").empty(); }, 5s));

  // The event left through the client's own thread, perhaps after the feedback.
  ASSERT_TRUE(service.wait_for(1, 10s));
  // report points into this local copy and stays valid only while `envelopes` lives; when several
  // envelopes carry the message, the last one is kept.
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
  // The payload has to contain the log record of this very report, which shows the log was read
  // after the report command had been logged.
  EXPECT_NE(attachment->payload.find("handle report_bug"), std::string::npos)
      << attachment->payload;

  const auto feedback = service.feedback();
  ASSERT_EQ(feedback.size(), 1u);
  // event_id must equal the event's own id; that is what ties the feedback to the report.
  EXPECT_EQ(Json::parse(feedback[0].body), (Json{{"name", "Ann"},
                                                 {"email", "user@kelvora.net"},
                                                 {"comments", "It hangs"},
                                                 {"event_id", event["event_id"]}}));
}
#endif

}  // namespace

// Each case runs on a display of its own: without one, the test program starts itself again
// under xvfb-run.
int main(int argc, char** argv) {
  // Listing tests needs no display, so a --gtest_list run goes straight to gtest without xvfb-run.
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]).starts_with("--gtest_list");
  // The variable is set before execv, so the copy started under xvfb-run inherits it and runs the
  // tests instead of starting itself again.
  if (!listing && !std::getenv("KELVORA_E2E_XVFB")) {
    ::setenv("KELVORA_E2E_XVFB", "1", 1);
    // -a makes xvfb-run pick a free server number; the original argv follows, so the program and
    // its gtest flags run unchanged.
    std::vector<char*> args{const_cast<char*>(KELVORA_XVFB_RUN), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x1024x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(KELVORA_XVFB_RUN, args.data());
    // execv returns only when it failed.
    std::perror("xvfb-run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
