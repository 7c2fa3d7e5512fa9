// The logging set-up and crash capture as a user of the program sees them: the console, the log
// file and what reaches the crash-reporting service, from real child processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "../support/child_process.hpp"
#include "../support/fake_crash_server.hpp"

namespace kelvora {
namespace {

using testing::ChildResult;
using testing::crumb_messages;
using testing::EnvChanges;
using testing::FakeCrashServer;
using testing::read_file;
using testing::run_child;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every test starts this one executable and picks what it does with the first argument, such as
// app, append, signal, start or errors.
const std::string kChild = KELVORA_CRASH_CHILD;

// Proxy variables are removed so the child's requests go straight to the loopback fake server.
// NO_COLOR and SENTRY_ENVIRONMENT are removed so every run starts from the same defaults. A
// nullopt entry means the variable is unset, as the "(unset)" label in the NO_COLOR test shows.
EnvChanges quiet_env() {
  return {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
          {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
          {"NO_COLOR", std::nullopt},    {"SENTRY_ENVIRONMENT", std::nullopt}};
}

// Splits on '\n' and leaves no empty entry after a final newline: "a\nb\n" gives {"a","b"},
// "a\n\nb" gives {"a","","b"} and "" gives none. The line counts the tests compare rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Log lines start with a timestamp, so records are matched by how a line ends.
bool has_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
  for (const auto& l : lines) {
    if (l.ends_with(tail)) return true;
  }
  return false;
}

// Each test gets a fresh temporary directory, its own fake service and a log path whose folders do
// not exist yet, so the child has to create them.
class LoggingSetUp : public ::testing::Test {
 protected:
  // Runs the child in "app" mode with the log path and the fake server's DSN. The working
  // directory is the test's temporary directory.
  ChildResult run_app(EnvChanges env = quiet_env()) {
    return run_child({kChild, "app", log_file_.string(), server_.dsn()}, env, dir_.path());
  }

  TempDir dir_;
  // Declared after dir_, so dir_ is already built when this initialiser calls dir_.path(); members
  // are initialised in declaration order.
  fs::path log_file_ = dir_.path() / "data" / "network.kelvora.installer" / "logs" / "app.log";
  FakeCrashServer server_;
};

// The "app" run writes DEBUG, INFO, WARN and ERROR records, one of them from a second thread,
// under the node_installer and curl targets.
TEST_F(LoggingSetUp, EachRecordReachesTheOutputsItsLevelAndTargetAllow) {
  const ChildResult run = run_app();
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const auto file = lines_of(read_file(log_file_));
  // A microsecond UTC timestamp, then the level padded to five characters (INFO and WARN get a
  // leading space), the target, a colon and the message. Every line of the file must match this
  // shape.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: .*)");
  for (const auto& l : file) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_TRUE(has_line_ending(file, "DEBUG node_installer: program debug"));
  EXPECT_TRUE(has_line_ending(file, " INFO curl: http library info"));
  EXPECT_TRUE(has_line_ending(file, " WARN node_installer::helper: a warning attempt=2"));
  EXPECT_TRUE(has_line_ending(file, " INFO node_installer: from another thread"));
  EXPECT_TRUE(has_line_ending(
      file, "ERROR node_installer::error: Anyhow(\"it failed\") command=\"check_install\""));
  // curl records pass at INFO but not at DEBUG, while node_installer passes at DEBUG: the level
  // filter is set per target.
  for (const auto& l : file) EXPECT_EQ(l.find("http library debug"), std::string::npos) << l;
  // The file never holds ANSI escape codes, whatever the console gets.
  EXPECT_EQ(read_file(log_file_).find('\x1b'), std::string::npos);

  // The console gets the same records, coloured.
  EXPECT_NE(run.out.find(
                "\x1b[34mDEBUG\x1b[0m \x1b[2mnode_installer\x1b[0m\x1b[2m:\x1b[0m program debug"),
            std::string::npos)
      << run.out;
  // The per-target filter holds for the console as well.
  EXPECT_NE(run.out.find("http library info"), std::string::npos);
  EXPECT_EQ(run.out.find("http library debug"), std::string::npos);

  // The service gets one error event with this thread's INFO and WARN records as breadcrumbs.
  ASSERT_TRUE(server_.wait_for(1, 5s));
  const auto envelopes = server_.envelopes();
  // Only the ERROR record becomes an event. The other levels become breadcrumbs or nothing.
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_TRUE(server_.framing_errors().empty());
  const auto event = envelopes[0].event();
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "node_installer::error");
  EXPECT_EQ(event["message"], "Anyhow(\"it failed\")");
  EXPECT_EQ(event["extra"]["command"], "check_install");
  EXPECT_EQ(event["release"], "1.7.2 (abcdef0-dirty)");
  // Breadcrumbs come in record order. The DEBUG record and the record from the other thread are
  // left out.
  EXPECT_EQ(crumb_messages(event),
            (std::vector<std::string>{"http library info", "before the error", "a warning"}));
  // Index 2 is the WARN record, which appears at the service as "warning".
  EXPECT_EQ(event["breadcrumbs"]["values"][2]["level"], "warning");
  // A breadcrumb's category is the record's target.
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["category"], "curl");
}

TEST_F(LoggingSetUp, NoColorRemovesEscapesFromTheConsoleOnly) {
  // Unset and empty both keep colour, "1" turns it off, and a value that is not valid UTF-8 still
  // keeps it.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true}, {"1", false}, {"\xff", true}};
  for (const auto& [value, coloured] : cases) {
    EnvChanges env = quiet_env();
    env["NO_COLOR"] = value;
    const ChildResult run = run_app(env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Whether any escape byte is present must match the expected colouring.
    EXPECT_EQ(run.out.find('\x1b') != std::string::npos, coloured) << value.value_or("(unset)");
    EXPECT_NE(run.out.find("program debug"), std::string::npos);
    // The log file stays free of escapes in every case.
    EXPECT_EQ(read_file(log_file_).find('\x1b'), std::string::npos);
  }
}

// Every "app" run writes the same records, so the line counts show append versus recreate.
TEST_F(LoggingSetUp, DeletedLogsFolderIsCreatedAgainAndTheFileIsAppendedTo) {
  ASSERT_EQ(run_app().exit_code, 0);
  const auto first = lines_of(read_file(log_file_)).size();
  ASSERT_GT(first, 0u);
  ASSERT_EQ(run_app().exit_code, 0);
  EXPECT_EQ(lines_of(read_file(log_file_)).size(), 2 * first);  // appended, not truncated

  // Removes the logs folder together with the file, so the next run must create the folder again
  // and start with an empty file.
  fs::remove_all(log_file_.parent_path());
  ASSERT_EQ(run_app().exit_code, 0);
  // After the folder is recreated, the file holds exactly one run's records again.
  EXPECT_EQ(lines_of(read_file(log_file_)).size(), first);
}

// The child writes a record and then sends itself SIGKILL, which cannot be caught. The record is
// only present if it had already reached the file before the logging call returned.
TEST_F(LoggingSetUp, ARecordWhoseCallReturnedIsInTheFileEvenIfTheProcessIsKilledRightAfter) {
  const ChildResult run =
      run_child({kChild, "record-then-kill", log_file_.string()}, quiet_env(), dir_.path());
  ASSERT_EQ(run.signal, SIGKILL) << run.err;
  EXPECT_TRUE(
      read_file(log_file_).ends_with(" INFO node_installer: the last record before the kill\n"))
      << read_file(log_file_);
}

TEST_F(LoggingSetUp, StandardDescriptorsWithoutAConsoleAreNoObstacle) {
  // The child is started with some of its standard descriptors closed: none of the console's
  // output may end up in the log file (or anywhere else the program opens).
  const std::string closings[] = {">&-", "<&- >&-", "<&- >&- 2>&-"};
  for (const auto& closing : closings) {
    // Starting each variant from an empty folder keeps the exact line count below per run.
    fs::remove_all(log_file_.parent_path());
    // Inside sh -c, kChild becomes $0, the log path $1 and the DSN $2. exec replaces the shell, so
    // the redirections apply to the child itself.
    const ChildResult run = run_child({"/bin/sh", "-c", "exec \"$0\" app \"$1\" \"$2\" " + closing,
                                       kChild, log_file_.string(), server_.dsn()},
                                      quiet_env(), dir_.path());
    ASSERT_EQ(run.exit_code, 0) << closing << ": " << run.err;
    const std::string text = read_file(log_file_);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << closing;
    const auto lines = lines_of(text);
    // Six is one line for each record checked below; each must appear exactly once.
    EXPECT_EQ(lines.size(), 6u) << closing << "\n" << text;
    for (const std::string tail :
         {"program debug", "http library info", "before the error", "a warning attempt=2",
          "from another thread", "Anyhow(\"it failed\") command=\"check_install\""}) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.ends_with(tail); }),
                1)
          << closing << ": " << tail;
    }
  }
  // The error still reached the service from every run.
  EXPECT_TRUE(server_.wait_for(std::size(closings), 5s));
}

TEST_F(LoggingSetUp, ConsoleWhoseReaderIsGoneIsNoObstacle) {
  // Standard output is a pipe whose reading end is already closed.
  int fds[2];
  // The read end is closed before the fork, so any write to the child's stdout fails with a broken
  // pipe.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The fake server's library ignores SIGPIPE in this process; the program would not.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], 1);
    ::execl(kChild.c_str(), kChild.c_str(), "app", log_file_.c_str(), server_.dsn().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  // Polls for up to 3000 × 10 ms = 30 s. waitpid with WNOHANG returns 0 while the child is still
  // running.
  for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // A child still running after the wait is killed and reaped, so the test fails on its status
  // instead of hanging.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // A child ended by SIGPIPE would fail here. The console failing must not stop the program.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The ERROR record still reaches the file after the console writes have failed.
  EXPECT_TRUE(has_line_ending(
      lines_of(read_file(log_file_)),
      "ERROR node_installer::error: Anyhow(\"it failed\") command=\"check_install\""));
}

// Two processes append 400 records each to one file at the same time. Each line carries a
// 2000-character payload, so a split write would show up inside a line.
TEST(LogFileSharing, TwoProcessesAppendWithoutInterleavingInsideALine) {
  TempDir dir;
  const fs::path log_file = dir.path() / "logs" / "app.log";
  constexpr int kCount = 400;
  // start_child returns without waiting, so both writers run at once.
  auto first =
      testing::start_child({kChild, "append", log_file.string(), std::to_string(kCount), "one"},
                           quiet_env(), dir.path());
  auto second =
      testing::start_child({kChild, "append", log_file.string(), std::to_string(kCount), "second"},
                           quiet_env(), dir.path());
  EXPECT_EQ(testing::wait_child(first).exit_code, 0);
  EXPECT_EQ(testing::wait_child(second).exit_code, 0);

  // Two spaces before INFO because the level is padded to five characters. The payload is 2000
  // 'd's or 2000 'g's.
  const std::regex whole(R"(\S+Z  INFO node_installer: (one|second) (\d+) (d{2000}|g{2000}))");
  std::map<std::string, int> seen;
  for (const auto& l : lines_of(read_file(log_file))) {
    std::smatch m;
    // A torn or mixed line fails the full match. The message shows only the first 120 characters.
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 120);
    // "one" writes 'd's, "second" 'g's: a line mixing the two was interleaved.
    EXPECT_EQ(m[1] == "one", m[3].str()[0] == 'd');
    ++seen[m[1]];
  }
  // Each writer's 400 lines are all present: none was lost.
  EXPECT_EQ(seen["one"], kCount);
  EXPECT_EQ(seen["second"], kCount);
}

// The child gets the DSN and a crash directory. The fixture does not create that directory.
class CrashCapture : public ::testing::Test {
 protected:
  ChildResult run(const std::string& mode) {
    return run_child({kChild, mode, server_.dsn(), crash_dir_.string()}, quiet_env(), dir_.path());
  }
  // The error_code overload turns a missing directory into an empty list instead of an exception.
  std::vector<fs::path> crash_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(crash_dir_, ec)) out.push_back(e.path());
    return out;
  }

  TempDir dir_;
  fs::path crash_dir_ = dir_.path() / "crashes";
  FakeCrashServer server_;
};

// Killed by the signal; or, in a sanitizer build, ended with a failure by the sanitizer's own
// handler, which ours hands the signal on to.
bool ended_by_crash(const ChildResult& run) {
  return run.signal == SIGSEGV || (run.exit_code.has_value() && *run.exit_code != 0 &&
                                   run.err.find("Sanitizer") != std::string::npos);
}

// Matches a substring of "function" and treats a frame without one as "", so decorated names still
// match and unnamed frames are skipped.
bool has_function(const nlohmann::ordered_json& frames, const std::string& name) {
  for (const auto& frame : frames) {
    if (frame.value("function", "").find(name) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CrashCapture, FatalSignalIsWrittenToDiskAndSentAtTheNextStart) {
  const ChildResult crashed = run("signal");
  ASSERT_TRUE(ended_by_crash(crashed)) << crashed.err;
  // Nothing is sent while the process crashes: the event only goes to disk.
  EXPECT_TRUE(server_.envelopes().empty());
  const auto files = crash_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".json");

  const ChildResult next = run("start");
  ASSERT_EQ(next.exit_code, 0) << next.err;
  ASSERT_TRUE(server_.wait_for(1, 5s));
  EXPECT_TRUE(server_.framing_errors().empty());
  const auto envelope = server_.envelopes()[0];
  const auto event = envelope.event();
  // The envelope header must carry the same id as the event it wraps.
  EXPECT_EQ(envelope.header["event_id"], event["event_id"]);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "crash-child 1.0");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  const auto& frames = exception["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  // Every frame's address is hexadecimal text starting with "0x".
  for (const auto& frame : frames)
    EXPECT_TRUE(frame["instruction_addr"].get<std::string>().starts_with("0x"));
  // Innermost last: the faulting function of the crashed run, named at the next start.
  EXPECT_TRUE(frames.back().value("function", "").find("crash_child_fault") != std::string::npos)
      << frames.dump();

  // Delivered once: the file is gone, and a further start sends nothing.
  EXPECT_TRUE(crash_files().empty());
  // A third start finds no file, so the count stays at one.
  ASSERT_EQ(run("start").exit_code, 0);
  EXPECT_EQ(server_.envelopes().size(), 1u);
}

TEST_F(CrashCapture, PendingCrashStaysWhileTheServiceIsDown) {
  ASSERT_TRUE(ended_by_crash(run("signal")));
  // The second run is refused with 503. The file must survive that failed delivery.
  server_.respond_with(503);
  ASSERT_EQ(run("start").exit_code, 0);
  EXPECT_EQ(crash_files().size(), 1u);
  server_.respond_with(200);
  ASSERT_EQ(run("start").exit_code, 0);
  EXPECT_TRUE(crash_files().empty());
  // Two envelopes: the refused attempt and the accepted one both reached the server.
  EXPECT_EQ(server_.envelopes().size(), 2u);
}

// The overflow happens on a thread other than the main one. The handler still needs a stack to run
// on, and it still reports.
TEST_F(CrashCapture, StackOverflowOnAnotherThreadIsReported) {
  const ChildResult crashed = run("overflow");
  ASSERT_TRUE(ended_by_crash(crashed)) << crashed.err;
  ASSERT_EQ(crash_files().size(), 1u);

  ASSERT_EQ(run("start").exit_code, 0);
  ASSERT_TRUE(server_.wait_for(1, 5s));
  const auto event = server_.envelopes()[0].event();
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_TRUE(has_function(exception["stacktrace"]["frames"], "crash_child_recurse"))
      << exception["stacktrace"].dump();
}

TEST_F(CrashCapture, AHandlerAnotherLibraryPutOverOursGetsItsFaultsAndTheRestAreReported) {
  // The library's handler, not on the alternate stack, could not run on an overflowed stack:
  // ours, put back on top, calls it first and reports what it gives up on.
  struct Case {
    std::string how;
    bool crashes;
  };
  // "guard" is a fault the library's handler recovers from. "overflow" is one it gives up on,
  // which ours then reports.
  for (const auto& c : {Case{"guard", false}, Case{"overflow", true}}) {
    // Each case starts with no crash directory, so the file counts belong to that case.
    fs::remove_all(crash_dir_);
    const ChildResult ran = run_child(
        {kChild, "library", server_.dsn(), crash_dir_.string(), c.how}, quiet_env(), dir_.path());
    // In both cases the library's handler ran first and printed its message.
    EXPECT_NE(ran.out.find("the library handled its fault"), std::string::npos) << c.how << ran.err;
    if (!c.crashes) {
      EXPECT_EQ(ran.exit_code, 0) << c.how << ran.err;
      EXPECT_TRUE(crash_files().empty()) << c.how;
      continue;
    }
    ASSERT_TRUE(ended_by_crash(ran)) << ran.err;
    ASSERT_EQ(crash_files().size(), 1u);
    // The server keeps envelopes across cases, so the new event is the one after this count.
    const std::size_t before = server_.envelopes().size();
    ASSERT_EQ(run("start").exit_code, 0);
    ASSERT_TRUE(server_.wait_for(before + 1, 5s));
    const auto event = server_.envelopes().back().event();
    const auto& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_TRUE(has_function(exception["stacktrace"]["frames"], "crash_child_recurse"))
        << exception["stacktrace"].dump();
  }
}

TEST_F(CrashCapture, DamagedCrashFilesAreRemovedWithoutStoppingTheStart) {
  struct Case {
    std::string name;
    std::string content;
    bool delivered;  // still an event with an id: it goes out as it is
  };
  // Three distinct 32-character ids for the damaged but still deliverable files, plus one for the
  // good file.
  const std::string id_a = "0123456789abcdef0123456789abcdea";
  const std::string id_b = "0123456789abcdef0123456789abcdeb";
  const std::string id_c = "0123456789abcdef0123456789abcdec";
  const std::string good = "0123456789abcdef0123456789abcdef";
  // Non-objects, a missing or non-text id and a ".part" file are dropped unsent. Files with a
  // usable id go out even with broken contents.
  const Case cases[] = {
      {"empty.json", "", false},
      {"text.json", "not json at all", false},
      {"array.json", "[1,2,3]", false},
      {"number-id.json", R"({"event_id":5})", false},
      {"bad-id.json", R"({"event_id":"zz"})", false},
      {"unfinished.json.part", R"({"event_id":")", false},
      {"bad-addresses.json",
       R"({"event_id":")" + id_a +
           R"(","debug_meta":{"images":[{"code_file":"/x","image_addr":"zz","image_size":1}]},)"
           R"("exception":{"values":[{"stacktrace":{"frames":[{"instruction_addr":"zz"}]}}]}})",
       true},
      {"wrong-types.json",
       R"({"event_id":")" + id_b + R"(","debug_meta":"none","exception":{"values":"none"}})", true},
      {"frame-not-text.json",
       R"({"event_id":")" + id_c +
           R"(","exception":{"values":[{"stacktrace":{"frames":[{"instruction_addr":42}]}}]}})",
       true},
      {"good.json", R"({"event_id":")" + good + R"(","level":"fatal","platform":"native"})", true},
  };
  fs::create_directories(crash_dir_);
  std::set<std::string> expected;
  for (const auto& c : cases) {
    // The temporary stream writes the bytes unchanged and closes at the end of the statement,
    // before the child starts.
    std::ofstream(crash_dir_ / c.name, std::ios::binary) << c.content;
    // The id starts at offset 13, just after the 13 characters of {"event_id":", and is 32
    // characters long.
    if (c.delivered) expected.insert(c.content.substr(13, 32));
  }

  const ChildResult next = run("start");
  ASSERT_EQ(next.exit_code, 0) << next.err;
  // Waits for the four deliverable events.
  ASSERT_TRUE(server_.wait_for(expected.size(), 5s));
  EXPECT_TRUE(server_.framing_errors().empty());
  std::set<std::string> delivered;
  for (const auto& envelope : server_.envelopes()) {
    delivered.insert(envelope.header["event_id"].get<std::string>());
  }
  // Exactly the ids expected: none of the dropped files produced an event.
  EXPECT_EQ(delivered, expected);
  // Every file is removed, the undelivered ones and the ".part" file included.
  EXPECT_TRUE(crash_files().empty());
}

TEST_F(CrashCapture, UncaughtExceptionIsDeliveredBeforeTheProcessEnds) {
  const ChildResult crashed = run("throw");
  // An uncaught exception ends the process through abort, hence SIGABRT.
  EXPECT_EQ(crashed.signal, SIGABRT) << crashed.err;
  // Already at the service when the process is gone, and not written to disk as well.
  ASSERT_EQ(server_.envelopes().size(), 1u);
  EXPECT_TRUE(crash_files().empty());
  const auto event = server_.envelopes()[0].event();
  EXPECT_EQ(event["level"], "fatal");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "boom from the child");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_TRUE(has_function(exception["stacktrace"]["frames"], "crash_child_throw"))
      << exception["stacktrace"].dump();
  // Only the record made before the throw becomes a breadcrumb.
  EXPECT_EQ(crumb_messages(event), std::vector<std::string>{"before the crash"});
}

// --- undelivered events wait in the outbox for the next start ----------------------------

class Outbox : public ::testing::Test {
 protected:
  // Runs the child in "errors" mode, which raises the given number of error events against the
  // given DSN.
  ChildResult errors(const std::string& dsn, int count) {
    return run_child({kChild, "errors", dsn, crash_dir_.string(), std::to_string(count)},
                     quiet_env(), dir_.path());
  }
  ChildResult start() { return run(server_.dsn()); }
  ChildResult run(const std::string& dsn) {
    return run_child({kChild, "start", dsn, crash_dir_.string()}, quiet_env(), dir_.path());
  }
  // Counts only ".envelope" files in the outbox. A missing outbox folder counts as zero.
  std::size_t kept() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "outbox", ec))
      n += e.path().extension() == ".envelope" ? 1 : 0;
    return n;
  }
  // The distinct messages of the events the server got from the start on.
  std::set<std::string> received_since(std::size_t first) const {
    std::set<std::string> out;
    const auto all = server_.envelopes();
    // A set, so an event sent more than once counts once.
    for (std::size_t i = first; i < all.size(); ++i) out.insert(all[i].event()["message"]);
    return out;
  }

  TempDir dir_;
  fs::path crash_dir_ = dir_.path() / "crashes";
  FakeCrashServer server_;
};

// Builds "error 0" to "error count-1"; for 3 that is {"error 0","error 1","error 2"}.
std::set<std::string> messages(int count) {
  std::set<std::string> out;
  for (int i = 0; i < count; ++i) out.insert("error " + std::to_string(i));
  return out;
}

TEST_F(Outbox, EventsTheServiceDidNotTakeAreSentAtTheNextStart) {
  // One server accepts connections and never answers; the other port refuses them. The fake server
  // is not contacted at all in those two cases.
  testing::SilentListener hanging;
  testing::RefusingPort down;
  struct Case {
    std::string what;
    std::string dsn;  // of the first run; the server answers the first run with `status`
    int status;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"the service hangs", hanging.dsn(), 200, {}},
      {"the service is down", down.dsn(), 200, {}},
      {"server errors", server_.dsn(), 500, {}},
      {"rate-limited, the limit over by the next start",
       server_.dsn(),
       429,
       {{"Retry-After", "1"}}},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty outbox.
    fs::remove_all(dir_.path() / "outbox");
    server_.respond_with(c.status, c.headers);
    const auto started = std::chrono::steady_clock::now();
    const ChildResult first = errors(c.dsn, 20);
    ASSERT_EQ(first.exit_code, 0) << c.what << ": " << first.err;
    // The 2-second flush, not the 30-second request timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    // Every one of the 20 events was kept for later.
    EXPECT_EQ(kept(), 20u) << c.what;

    server_.respond_with(200);
    // Waits 1.5 s, longer than the one-second Retry-After, so the limit is over by the next start.
    if (c.status == 429) std::this_thread::sleep_for(1500ms);
    const std::size_t before = server_.envelopes().size();
    const ChildResult next = start();
    ASSERT_EQ(next.exit_code, 0) << c.what << ": " << next.err;
    // All 20 arrive at the next start.
    EXPECT_EQ(received_since(before), messages(20)) << c.what;
    EXPECT_TRUE(server_.framing_errors().empty()) << c.what;
    // The outbox is emptied once the events are delivered.
    EXPECT_EQ(kept(), 0u) << c.what;
  }
}

TEST_F(Outbox, TheNextStartHonoursTheRateLimitTheServiceGave) {
  // The header sets a 60-second limit on error events, longer than the test runs, so the next
  // start must hold back.
  server_.respond_with(429, {{"X-Sentry-Rate-Limits", "60:error:organization"}});
  ASSERT_EQ(errors(server_.dsn(), 5).exit_code, 0);
  EXPECT_EQ(kept(), 5u);
  server_.respond_with(200);
  const std::size_t before = server_.envelopes().size();
  ASSERT_EQ(start().exit_code, 0);
  // No request was made, and all five events stay kept.
  EXPECT_EQ(server_.envelopes().size(), before);
  EXPECT_EQ(kept(), 5u);
}

TEST_F(Outbox, AnEventTheServiceRefusesForGoodIsNotKept) {
  // A 400 answer is final: each event is tried once and then dropped.
  server_.respond_with(400);
  ASSERT_EQ(errors(server_.dsn(), 3).exit_code, 0);
  EXPECT_EQ(server_.envelopes().size(), 3u);
  EXPECT_EQ(kept(), 0u);
}

}  // namespace
}  // namespace kelvora
