// report_bug as the page sees it, driven through the headless tool against the fake
// crash-reporting service: the event with the log tails, the tag and its level, the user
// feedback that names it, and what each failure of the service does to the answer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/fake_crash_server.hpp"
#include "../support/files.hpp"
#include "../support/headless_tool.hpp"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::FakeCrashServer;
using testing::run_headless;
using testing::ToolRun;
using testing::write_file;
using Attachments = std::vector<std::pair<std::string, std::string>>;

// Lines "line <first>" to "line <last>", each followed by `end`.
std::string numbered(int first, int last, std::string_view end = "\n") {
  std::string out;
  for (int i = first; i <= last; ++i) out += "line " + std::to_string(i) + std::string(end);
  return out;
}

// The same lines joined with "\n", as an attachment holds them.
std::string joined(int first, int last) {
  std::string out = numbered(first, last);
  out.pop_back();
  return out;
}

// Each test gets a fresh temporary root holding logs, the WSL double's state and the share, and
// its own fake crash service in server_.
class ReportBug : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvora-report-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it is given the string's writable buffer. A failure
    // stops the test before root_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(logs());
    fs::create_directories(wsl());
  }
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing if removal fails.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path logs() const { return root_ / "logs"; }
  fs::path wsl() const { return root_ / "wsl"; }
  // The share stands for the distribution's files as seen from the host. settings() passes it with
  // a trailing slash, and the daemon log is looked up below it.
  fs::path share() const { return root_ / "share"; }

  // WSL 2 with the distribution registered, running or not.
  void distribution(bool running) {
    // The WSL double reads these files from the directory named by KELVORA_WSL_STATE. The second
    // line is ignored by the version check, as in the install tests.
    write_file(wsl() / "version", "WSL version: 2.0.9.0\nKernel version: 5.15.133.1-1\n");
    write_file(wsl() / "distributions", "Ubuntu-22.04\n");
    write_file(wsl() / "running", running ? "Ubuntu-22.04\n" : "");
  }

  ordered_json settings() const {
    return {{"variant", "windows"},
            {"crash_reporting_dsn", server_.dsn()},
            {"user_feedback_url", server_.feedback_url()},
            {"wsl_share_root", share().string() + "/"}};
  }

  // Each call rewrites settings.json from the base settings. update() replaces whole top-level
  // keys with the overrides. The fakes' bin directory is put first on PATH, so the tool finds the
  // WSL double.
  ToolRun report(const std::string& name, const std::string& description,
                 const ordered_json& overrides = ordered_json::object()) {
    ordered_json config = settings();
    config.update(overrides);
    const fs::path file = root_ / "settings.json";
    write_file(file, config.dump());
    const std::string env =
        "PATH=" + testing::shell_quote(std::string(KELVORA_FAKES_DIR) + "/bin") +
        ":/usr/bin:/bin KELVORA_WSL_STATE=" + testing::shell_quote(wsl().string());
    // The tool answers on its output. ToolRun exposes that answer, the exit status and the JSON
    // log records.
    return run_headless(
        {"--command", "report_bug", "--args",
         ordered_json{{"name", name}, {"description", description}}.dump(), "--config",
         file.string(), "--log-dir", logs().string(), "--timeout", "60"},
        env);
  }

  // The one envelope the report sent (the tool has flushed it before it ended).
  testing::ReceivedEnvelope the_envelope() {
    // Any badly framed envelope counts as a failure even if one good envelope came.
    EXPECT_TRUE(server_.framing_errors().empty());
    auto envelopes = server_.envelopes();
    EXPECT_EQ(envelopes.size(), 1u);
    // The EXPECT has already recorded the failure. Throwing stops the test instead of reading an
    // empty vector.
    if (envelopes.empty()) throw std::runtime_error("no envelope arrived");
    return envelopes.front();
  }

  // Sorting pairs by name, then by content, makes the comparison ignore sending order. For
  // example, two a.log files sort as "first" before "second".
  static Attachments attachments_of(const testing::ReceivedEnvelope& envelope) {
    Attachments out;
    for (const auto& item : envelope.items) {
      if (item.header["type"] == "attachment")
        out.emplace_back(item.header["filename"].get<std::string>(), item.payload);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  FakeCrashServer server_;
};

// Keeps only the node_installer records at one level, so messages from other targets never reach
// the checks.
std::vector<std::string> messages_at(const ToolRun& run, std::string_view level) {
  std::vector<std::string> out;
  for (const auto& log : run.logs())
    if (log["level"] == level && log["target"] == "node_installer")
      out.push_back(log["message"].get<std::string>());
  return out;
}

TEST_F(ReportBug, TheEventCarriesTheTailsAndTheTagAndTheFeedbackNamesIt) {
  distribution(true);
  write_file(logs() / "app.log", numbered(1, 3));
  // The daemon log is read through the share and attached as kelvorad-log.txt, without its final
  // newline like the other tails.
  write_file(share() / "var" / "lib" / "kelvorad" / "log" / "kelvorad.log", "daemon up\n");

  auto run = report("Ann", "It hangs");
  ASSERT_EQ(run.exit_status, 0) << run.answer().dump();
  EXPECT_EQ(run.answer(), (ordered_json{{"ok", nullptr}}));

  const auto envelope = the_envelope();
  const auto event = envelope.event();
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"], "Bug report by Ann\nIt hangs");
  EXPECT_EQ(event["tags"]["source"], "bug-report");
  EXPECT_EQ(attachments_of(envelope),
            (Attachments{{"app.log", joined(1, 3)}, {"kelvorad-log.txt", "daemon up"}}));
  for (const auto& item : envelope.items) {
    if (item.header["type"] != "attachment") continue;
    EXPECT_EQ(item.header["content_type"], "text/plain");
    EXPECT_EQ(item.header["attachment_type"], "event.attachment");
  }

  // The event id is written without dashes. The log groups its characters as 8, 4, 4, 4 and the
  // rest.
  const std::string id = event["event_id"].get<std::string>();
  const auto info = messages_at(run, "INFO");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "handle report_bug");
  EXPECT_EQ(info[1], "Bug report captured: " + id.substr(0, 8) + "-" + id.substr(8, 4) + "-" +
                         id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20));
  EXPECT_TRUE(messages_at(run, "WARN").empty());

  // One feedback post goes to the fake. Its fields come in a fixed order (name, email, comments,
  // event_id), and its authorization is "DSN " followed by the DSN.
  const auto feedback = server_.feedback();
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].content_type, "application/json");
  EXPECT_EQ(feedback[0].authorization, "DSN " + server_.dsn());
  EXPECT_EQ(feedback[0].body, R"({"name":"Ann","email":"user@kelvora.net","comments":"It hangs",)"
                              R"("event_id":")" +
                                  id + R"("})");
}

// The texts go on as typed: unchanged in the event, escaped only as JSON needs in the feedback.
TEST_F(ReportBug, TextsReachBothMessagesUnchanged) {
  struct Case {
    const char* what;
    std::string name;
    std::string description;
    std::string comments_json;  // how the description appears in the feedback body
  };
  const Case cases[] = {
      {"quotes, backslash and line breaks", "Ann", "say \"hi\" \\ now\r\nnext\ttab\x01 end",
       R"("say \"hi\" \\ now\r\nnext\ttab\u0001 end")"},
      {"empty texts", "", "", R"("")"},
      {"blanks and other scripts", "  Zoë ", " 日本 😀 ", R"(" 日本 😀 ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // server_ keeps everything from earlier cases, so only the growth is checked.
    const std::size_t before = server_.envelopes().size();
    const std::size_t feedback_before = server_.feedback().size();
    auto run = report(c.name, c.description);
    ASSERT_EQ(run.exit_status, 0) << run.answer().dump();
    auto envelopes = server_.envelopes();
    ASSERT_EQ(envelopes.size(), before + 1);
    const auto event = envelopes.back().event();
    EXPECT_EQ(event["message"], "Bug report by " + c.name + "\n" + c.description);
    auto feedback = server_.feedback();
    ASSERT_EQ(feedback.size(), feedback_before + 1);
    EXPECT_EQ(feedback.back().body,
              "{\"name\":" + ordered_json(c.name).dump() +
                  ",\"email\":\"user@kelvora.net\",\"comments\":" + c.comments_json +
                  ",\"event_id\":\"" + event["event_id"].get<std::string>() + "\"}");
  }
}

TEST_F(ReportBug, AttachesTheTailOfEveryRegularLogFileBelowTheLogDirectory) {
  // A 3 MiB line. Three of them exceed what one attachment may hold; two do not.
  const std::string long_line(3 * 1024 * 1024, 'x');
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    Attachments expected;
  };
  const Case cases[] = {
      {"10 lines",
       [](const fs::path& d) { write_file(d / "app.log", numbered(1, 10)); },
       {{"app.log", joined(1, 10)}}},
      {"600 lines: the last 500",
       [](const fs::path& d) { write_file(d / "app.log", numbered(1, 600)); },
       {{"app.log", joined(101, 600)}}},
      {"no final newline",
       [](const fs::path& d) { write_file(d / "app.log", "one\ntwo"); },
       {{"app.log", "one\ntwo"}}},
      {"CRLF",
       [](const fs::path& d) { write_file(d / "app.log", numbered(1, 3, "\r\n")); },
       {{"app.log", joined(1, 3)}}},
      {"empty lines inside",
       [](const fs::path& d) { write_file(d / "app.log", "a\n\n\nb\n"); },
       {{"app.log", "a\n\n\nb"}}},
      {"only a newline",
       [](const fs::path& d) { write_file(d / "app.log", "\n"); },
       {{"app.log", ""}}},
      {"zero bytes", [](const fs::path& d) { write_file(d / "app.log", ""); }, {}},
      {"other names and a directory",
       [](const fs::path& d) {
         write_file(d / "old.LOG", "old\n");
         write_file(d / "notes.log.txt", "notes\n");
         fs::create_directories(d / "x.log");
       },
       {}},
      {"a subdirectory's file under its bare name",
       [](const fs::path& d) { write_file(d / "sub" / "x.log", "deep\n"); },
       {{"x.log", "deep"}}},
      {"two files of one name",
       [](const fs::path& d) {
         write_file(d / "one" / "a.log", "first\n");
         write_file(d / "two" / "deeper" / "a.log", "second\n");
       },
       {{"a.log", "first"}, {"a.log", "second"}}},
      {"symbolic links",
       [](const fs::path& d) {
         // These targets sit beside the log directory, so they are reachable only through the
         // links.
         write_file(d.parent_path() / "outside.log", "secret\n");
         fs::create_symlink(d.parent_path() / "outside.log", d / "link.log");
         fs::create_directories(d.parent_path() / "elsewhere");
         write_file(d.parent_path() / "elsewhere" / "far.log", "far\n");
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d / "linked-dir");
       },
       {}},
      {"invalid UTF-8 inside the tail leaves that file out",
       [](const fs::path& d) {
         write_file(d / "bad.log", numbered(1, 5) + "broken \xff here\n" + numbered(6, 9));
         write_file(d / "good.log", "fine\n");
       },
       {{"good.log", "fine"}}},
      {"invalid UTF-8 before the tail is never read",
       [](const fs::path& d) { write_file(d / "app.log", "\xc3\x28\n" + numbered(1, 500)); },
       {{"app.log", joined(1, 500)}}},
      {"lines too long for one attachment: the newest whole lines that fit",
       [&](const fs::path& d) {
         write_file(d / "app.log",
                    "old\n" + long_line + "\n" + long_line + "\n" + long_line + "\nnew\n");
       },
       {{"app.log", long_line + "\n" + long_line + "\nnew"}}},
      {"one line longer than an attachment may be",
       [&](const fs::path& d) { write_file(d / "app.log", long_line + long_line + long_line); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // The log directory is rebuilt for each case, so no file from an earlier case is attached.
    fs::remove_all(logs(), ignored);
    fs::create_directories(logs());
    // Only the maker's files exist when the report runs.
    c.make(logs());
    const std::size_t before = server_.envelopes().size();
    auto run = report("Ann", "files");
    ASSERT_EQ(run.exit_status, 0) << run.answer().dump();
    auto envelopes = server_.envelopes();
    ASSERT_EQ(envelopes.size(), before + 1);
    const auto got = attachments_of(envelopes.back());
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].first);
      // Compared without gtest printing megabytes on a mismatch.
      EXPECT_TRUE(got[i].second == c.expected[i].second)
          << got[i].first << ": " << got[i].second.size() << " bytes, wanted "
          << c.expected[i].second.size() << ": " << got[i].second.substr(0, 200);
    }
  }
}

// The same two logs in every case; only the WSL double's state decides whether the daemon log
// comes.
TEST_F(ReportBug, TheDaemonLogComesOnlyWhileTheDistributionRuns) {
  write_file(logs() / "app.log", "ours\n");
  write_file(share() / "var" / "lib" / "kelvorad" / "log" / "kelvorad.log", "theirs\n");
  struct Case {
    const char* what;
    std::function<void()> machine;
    Attachments expected;
  };
  // The cases run in order. "no WSL" removes the version file after the stopped case but leaves
  // the distribution files.
  const Case cases[] = {
      {"running",
       [&] { distribution(true); },
       {{"app.log", "ours"}, {"kelvorad-log.txt", "theirs"}}},
      {"stopped", [&] { distribution(false); }, {{"app.log", "ours"}}},
      {"no WSL", [&] { fs::remove(wsl() / "version"); }, {{"app.log", "ours"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.machine();
    const std::size_t before = server_.envelopes().size();
    auto run = report("Ann", "daemon");
    ASSERT_EQ(run.exit_status, 0) << run.answer().dump();
    auto envelopes = server_.envelopes();
    ASSERT_EQ(envelopes.size(), before + 1);
    EXPECT_EQ(attachments_of(envelopes.back()), c.expected);
  }
  // Running but its log out of reach through the share: nothing for it.
  distribution(true);
  // The distribution runs, but its log cannot be read through the share. No attachment is made for
  // it, and the report still succeeds.
  fs::remove_all(share());
  auto run = report("Ann", "daemon");
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(attachments_of(server_.envelopes().back()), (Attachments{{"app.log", "ours"}}));
}

// Built by hand because this run needs a different variant and HOME, and takes the tool's default
// timeout.
TEST_F(ReportBug, WithoutWslTheDaemonLogComesFromWhereTheScriptsPutIt) {
  // The macOS scripts keep it below the user's home; the home is the test's.
  write_file(root_ / "Library" / "Logs" / "Kelvora" / "kelvorad.log", "mac daemon\n");
  write_file(logs() / "app.log", "ours\n");
  // The environment holds only HOME, pointing at the test root, so the log is looked for there.
  const std::string env = "HOME=" + testing::shell_quote(root_.string());
  ordered_json config = settings();
  config["variant"] = "macos";
  write_file(root_ / "mac.json", config.dump());
  auto run =
      run_headless({"--command", "report_bug", "--args", R"({"name": "Ann", "description": "mac"})",
                    "--config", (root_ / "mac.json").string(), "--log-dir", logs().string()},
                   env);
  ASSERT_EQ(run.exit_status, 0) << run.answer().dump();
  EXPECT_EQ(attachments_of(the_envelope()),
            (Attachments{{"app.log", "ours"}, {"kelvorad-log.txt", "mac daemon"}}));
}

TEST_F(ReportBug, WithoutAnActiveClientOnlyTheFeedbackGoesOut) {
  write_file(logs() / "app.log", "ours\n");
  // An empty DSN leaves no active client. No envelope is sent, but the feedback is still posted
  // with the id the check below expects.
  auto run = report("Ann", "no client", {{"crash_reporting_dsn", ""}});
  ASSERT_EQ(run.exit_status, 0) << run.answer().dump();
  EXPECT_TRUE(server_.envelopes().empty());
  const std::string zeros(32, '0');
  EXPECT_EQ(messages_at(run, "INFO").back(),
            "Bug report captured: 00000000-0000-0000-0000-000000000000");
  const auto feedback = server_.feedback();
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].body, R"({"name":"Ann","email":"user@kelvora.net","comments":"no client",)"
                              R"("event_id":")" +
                                  zeros + R"("})");
}

// Answers once with a status head and a body cut short, then closes: the body cannot be read.
class CutShortServer {
 public:
  // The thread serves at most one connection. It reads until the request holds a "}", the end of
  // the JSON body, or until the peer closes or fails.
  CutShortServer() {
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_.fd(), nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("}") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // The head promises 100 bytes but only 7 follow before the close, so the client gets the
      // status but cannot read the body.
      const std::string answer =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial";
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  // Shutting the listener down wakes a thread still blocked in accept: accept returns an error,
  // the thread returns, and join does not hang.
  ~CutShortServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) +
           "/api/0/projects/dravik/kelvora-app/user-feedback/";
  }

 private:
  testing::SilentListener listener_;
  std::thread thread_;
};

TEST_F(ReportBug, EachAnswerOfTheFeedbackServiceGivesItsOutcome) {
  struct Case {
    const char* what;
    std::function<std::string()> url;  // the feedback address
    std::function<void(const ToolRun&)> check;
  };
  testing::SilentListener silent;
  testing::RefusingPort refusing;
  // Kept empty until its case asks for the URL, so the thread starts only then. It is destroyed
  // when the test ends.
  std::optional<CutShortServer> cut_short;
  // Builds a feedback address on a local port, in the same form the error message repeats.
  const auto at = [](int port) {
    return "http://127.0.0.1:" + std::to_string(port) +
           "/api/0/projects/dravik/kelvora-app/user-feedback/";
  };
  // No answer at all: the page is told, with the address the request went to.
  const auto request_failed = [&](const ToolRun& run, int port) {
    ASSERT_TRUE(run.answer().contains("err")) << run.answer().dump();
    const std::string error = run.answer()["err"].get<std::string>();
    EXPECT_TRUE(error.starts_with("error sending request for url (" + at(port) + ")")) << error;
  };
  // Worked outcomes. Whatever the service answers, the page gets ok, and a failure status is
  // logged as a warning with the body in Ok or Err form. For a redirect, only the last answer is
  // logged. Only a request that gets no answer at all turns the page's answer into err.
  const Case cases[] = {
      {"201",
       [&] {
         server_.respond_to_feedback(201, R"({"id": 1})");
         return server_.feedback_url();
       },
       [](const ToolRun& run) {
         EXPECT_EQ(run.answer(), (ordered_json{{"ok", nullptr}}));
         EXPECT_TRUE(messages_at(run, "WARN").empty());
       }},
      {"403 with a JSON error",
       [&] {
         server_.respond_to_feedback(403, R"({"detail":"Invalid \"DSN\""})");
         return server_.feedback_url();
       },
       [](const ToolRun& run) {
         EXPECT_EQ(run.answer(), (ordered_json{{"ok", nullptr}}));
         EXPECT_EQ(
             messages_at(run, "WARN"),
             (std::vector<std::string>{
                 R"(failed to submit user feedback: 403 Forbidden, body: Ok("{\"detail\":\"Invalid \\\"DSN\\\"\"}"))"}));
       }},
      {"a refusal after a redirect",
       [&] {
         server_.respond_to_feedback(403, R"({"detail":"no"})");
         std::string url = server_.feedback_url();
         // Prefixing the path with /moved makes the fake redirect first. The check then confirms
         // that the headers survived the redirect.
         return url.insert(url.find("/api/"), "/moved");
       },
       [&](const ToolRun& run) {
         EXPECT_EQ(run.answer(), (ordered_json{{"ok", nullptr}}));
         // Only the last answer's body is shown, and the feedback arrived with its headers.
         EXPECT_EQ(
             messages_at(run, "WARN"),
             (std::vector<std::string>{
                 R"(failed to submit user feedback: 403 Forbidden, body: Ok("{\"detail\":\"no\"}"))"}));
         ASSERT_FALSE(server_.feedback().empty());
         EXPECT_EQ(server_.feedback().back().authorization, "DSN " + server_.dsn());
         EXPECT_EQ(server_.feedback().back().content_type, "application/json");
       }},
      {"a status without a standard phrase",
       [&] {
         server_.respond_to_feedback(499, "");
         return server_.feedback_url();
       },
       [](const ToolRun& run) {
         EXPECT_EQ(run.answer(), (ordered_json{{"ok", nullptr}}));
         EXPECT_EQ(
             messages_at(run, "WARN"),
             (std::vector<std::string>{
                 R"(failed to submit user feedback: 499 <unknown status code>, body: Ok(""))"}));
       }},
      {"a body that cannot be read",
       [&] {
         cut_short.emplace();
         return cut_short->url();
       },
       [](const ToolRun& run) {
         EXPECT_EQ(run.answer(), (ordered_json{{"ok", nullptr}}));
         const auto warn = messages_at(run, "WARN");
         ASSERT_EQ(warn.size(), 1u);
         EXPECT_TRUE(warn[0].starts_with(
             "failed to submit user feedback: 500 Internal Server Error, body: Err(Error { kind: "
             "decode, "))
             << warn[0];
       }},
      {"a service that never answers", [&] { return at(silent.port()); },
       [&](const ToolRun& run) { request_failed(run, silent.port()); }},
      {"no service", [&] { return at(refusing.port()); },
       [&](const ToolRun& run) { request_failed(run, refusing.port()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    // The 1500 ms limit is what ends the silent service's case, and the 10 s check below depends
    // on it.
    auto run = report("Ann", "answers",
                      {{"user_feedback_url", c.url()}, {"user_feedback_timeout_ms", 1500}});
    const auto took = std::chrono::steady_clock::now() - started;
    c.check(run);
    // The exit status follows the answer: 0 for ok, 1 for err.
    EXPECT_EQ(run.exit_status, run.answer().contains("ok") ? 0 : 1);
    // Bounded by the request's time limit (and the tool's flush), never waiting on the service.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  // A failed request leaves the event sent all the same.
  EXPECT_EQ(server_.envelopes().size(), std::size(cases));
}

}  // namespace
}  // namespace kelvora
