// The external program runners against the doubles of cmd, wsl, kelvora and the elevation tool,
// which the tests put first on PATH.

#include "node/runners.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/capture_log.hpp"
#include "../support/child_process.hpp"
#include "../support/files.hpp"
#include "shell/headless/headless.hpp"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// SetUp puts the bin directory under KELVORA_FAKES_DIR ahead of /usr/bin and /bin, so the names
// cmd, wsl, kelvora and pkexec resolve to the doubles and not to any real program.
const fs::path fakes_bin = fs::path(KELVORA_FAKES_DIR) / "bin";

using testing::read_file;
using testing::write_file;

// Waits (bounded) until the process is gone or only a zombie.
bool process_ended(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(5)) {
  // A missing stat file, meaning the process is gone, counts as ended, and so does a zombie.
  // Zombies count because a grandchild the test never started cannot be reaped by the test.
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // When the stat file cannot be opened, getline fails, and the process is treated as gone.
    if (!std::getline(stat, line)) return true;
    // The state letter comes two characters after the last ')', because the command name in
    // parentheses may itself contain ')' or spaces. For example, in "1234 (sleep) Z 1 ..." the ')'
    // is at index 11 and index 13 holds 'Z'.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits (bounded) until our own child is reaped: not even a zombie is left.
bool process_reaped(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // The /proc entry disappears only once the parent has reaped the process, so unlike
    // process_ended a zombie still counts as present here. That is the stricter check, for
    // processes the runner itself must wait for.
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Each test gets a fresh temporary root. Inside it is a state directory whose files (version,
// distributions, running, *.status, *.stderr) steer the wsl double and whose calls.log records its
// calls. Its path is passed in KELVORA_WSL_STATE.
class RunnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer in place, so afterwards pattern names the
    // directory that was created. The ASSERT ends SetUp if creation fails.
    std::string pattern = (fs::temp_directory_path() / "kelvora-runners-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    state_ = root_ / "wsl";
    // rootfs/bin has to exist before working_wsl links the daemon's tool into it.
    fs::create_directories(state_ / "rootfs" / "bin");
    saved_path_ = std::getenv("PATH");
    // /usr/bin and /bin stay on PATH after the doubles, so the scripts can still call printf,
    // sleep, head, tr, seq and stat.
    use_path(fakes_bin.string() + ":/usr/bin:/bin");
    ::setenv("KELVORA_WSL_STATE", state_.c_str(), 1);
  }
  // Restores PATH and drops the state variable so later tests start clean. The error_code overload
  // keeps a leftover or busy file from turning cleanup into a test failure.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("KELVORA_WSL_STATE");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // This overwrites PATH for the whole test process, and program lookup by the runners follows it.
  // That is how the tests hide cmd or wsl.
  void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
  void state(std::string_view name, std::string_view content) {
    write_file(state_ / name, content);
  }
  // WSL with version 2, "Ubuntu-22.04" registered and running, the daemon's tool installed.
  void working_wsl() {
    state("version", "WSL version: 2.0.9.0\nKernel version: 5.15.133.1-1\n");
    state("distributions", "Ubuntu-22.04\n");
    state("running", "Ubuntu-22.04\n");
    // Linking the kelvora double into the distribution's bin directory stands for an installed
    // daemon tool. Removing the link produces bash's "command not found".
    fs::create_symlink(fakes_bin / "kelvora", state_ / "rootfs" / "bin" / "kelvora");
  }
  // Returns one line per wsl invocation, in call order, with its arguments joined by spaces. It is
  // empty when the double was never called, because an unopened stream yields no lines.
  std::vector<std::string> wsl_calls() {
    std::vector<std::string> calls;
    std::ifstream in(state_ / "calls.log");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  // A "batch file" for the cmd double, written as a shell script.
  std::string script(std::string_view name, std::string_view body) {
    fs::path path = root_ / name;
    write_file(path, body);
    return path.string();
  }

  // emit_failure makes emission fail with the given text, as the FailedEmission test relies on.
  // on_entry is called with each journal entry, which lets a test react while the program is still
  // running.
  static std::shared_ptr<shell::headless::HeadlessApp> app(
      std::optional<std::string> emit_failure = std::nullopt,
      std::function<void(const Json&)> on_entry = {}) {
    shell::headless::Options options;
    options.emit_failure = std::move(emit_failure);
    options.on_entry = std::move(on_entry);
    return shell::headless::HeadlessApp::create(std::move(options));
  }
  // Keeps only the payloads of "install-output" events, in journal order. Any other journal entry
  // is ignored.
  static std::vector<std::string> emitted_lines(const shell::headless::HeadlessApp& app) {
    std::vector<std::string> lines;
    for (const auto& entry : app.journal()) {
      if (entry.value("event", "") == "install-output") lines.push_back(entry["payload"]);
    }
    return lines;
  }

  fs::path root_;
  fs::path state_;
  std::string saved_path_;
};

// --- run_wsl_command -----------------------------------------------------------------------

TEST_F(RunnersTest, WslAnswersAreDecodedFromUtf16WithTheirExitStatus) {
  working_wsl();
  // The cases share the double's state and run in order. --terminate stops Ubuntu, so the next
  // --list --running reports none and fails. The first --unregister removes Ubuntu, so the second
  // one fails with DISTRO_NOT_FOUND.
  state("distributions", "Ubuntu-22.04\nDebian\n");
  struct Case {
    std::vector<std::string> args;
    std::string stdout_text;
    bool success;
  };
  const Case cases[] = {
      {{"/C", "wsl", "--version"},
       "WSL version: 2.0.9.0\r\nKernel version: 5.15.133.1-1\r\n",
       true},
      {{"/C", "wsl", "--list"},
       "Windows Subsystem for Linux Distributions:\r\nUbuntu-22.04 (Default)\r\nDebian\r\n",
       true},
      {{"/C", "wsl", "--list", "--running"},
       "Windows Subsystem for Linux Distributions:\r\nUbuntu-22.04\r\n",
       true},
      {{"/C", "wsl", "--terminate", "Ubuntu-22.04"},
       "The operation completed successfully. \r\n",
       true},
      {{"/C", "wsl", "--list", "--running"}, "There are no running distributions.\r\n", false},
      {{"/C", "wsl", "--unregister", "Ubuntu-22.04"},
       "Unregistering.\r\nThe operation completed successfully. \r\n",
       true},
      {{"/C", "wsl", "--unregister", "Ubuntu-22.04"},
       "There is no distribution with the supplied name.\r\nError code: "
       "Wsl/Service/WSL_E_DISTRO_NOT_FOUND\r\n",
       false},
  };
  // For run_wsl_command, success follows the exit status alone. A nonzero exit is still an Ok
  // result, and stderr is never filled.
  for (const auto& c : cases) {
    auto output = run_wsl_command(c.args);
    ASSERT_TRUE(output) << format_app_error(output.error());
    EXPECT_EQ(output->stdout_text, c.stdout_text) << c.args.back();
    EXPECT_EQ(output->stderr_text, "");
    EXPECT_EQ(output->success, c.success) << c.args.back();
  }
}

// A user who set WSL_UTF8=1 for their own terminal would otherwise get UTF-8 answers from WSL,
// which no UTF-16 decoding reads correctly.
TEST_F(RunnersTest, WslAnswersStayUtf16WhateverTheUsersEnvironmentSays) {
  working_wsl();
  ::setenv("WSL_UTF8", "1", 1);
  auto output = run_wsl_command({"/C", "wsl", "--list"});
  ::unsetenv("WSL_UTF8");
  ASSERT_TRUE(output) << format_app_error(output.error());
  EXPECT_EQ(output->stdout_text,
            "Windows Subsystem for Linux Distributions:\r\nUbuntu-22.04 (Default)\r\n");
}

TEST_F(RunnersTest, WslStandardErrorIsNotCapturedAndChosenExitCodesCount) {
  working_wsl();
  // The double writes to stderr and exits with 4. The result is still Ok, with success false,
  // stderr empty and stdout decoded.
  state("list.stderr", "service unavailable\n");
  state("list.status", "4");
  auto output = run_wsl_command({"/C", "wsl", "--list"});
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->success);
  EXPECT_EQ(output->stderr_text, "");
  EXPECT_NE(output->stdout_text.find("Ubuntu-22.04 (Default)"), std::string::npos);
}

TEST_F(RunnersTest, RawOutputBytesDecodeAsLittleEndianPairs) {
  struct Case {
    const char* what;
    // The bytes are printf octal escapes. Each pair is read low byte first; for example "A\000" is
    // U+0041. The pair 075 330 is 0xD83D and 000 336 is 0xDE00, which combine to U+1F600, written
    // in UTF-8 as F0 9F 98 80.
    std::string bytes;  // as printf writes them
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"five bytes give two units, the fifth is dropped", R"(A\000B\000C)", "AB"},
      {"a pair above the basic plane", R"(\075\330\000\336)", "\xF0\x9F\x98\x80"},
      {"an unpaired high surrogate", R"(A\000\075\330)", std::nullopt},
      {"an unpaired low surrogate", R"(\000\336A\000)", std::nullopt},
  };
  for (const auto& c : cases) {
    // Single quotes keep the shell from touching the backslashes, so printf itself turns the
    // escapes into raw bytes.
    std::string path = script("bytes.bat", "printf '" + c.bytes + "'\n");
    auto output = run_wsl_command({"/C", path});
    if (c.text) {
      ASSERT_TRUE(output) << c.what << ": " << format_app_error(output.error());
      EXPECT_EQ(output->stdout_text, *c.text) << c.what;
      EXPECT_TRUE(output->success);
    } else {
      // A lone surrogate is not replaced but makes the whole call fail with FromUtf16Error.
      ASSERT_FALSE(output) << c.what;
      EXPECT_EQ(output.error().kind(), AppError::Kind::FromUtf16Error);
      EXPECT_EQ(format_app_error(output.error()), "invalid utf-16: lone surrogate found");
    }
  }
}

TEST_F(RunnersTest, MissingWslToolGivesEmptyUnsuccessfulOutput) {
  // The interpreter is there, the WSL tool is not.
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fakes_bin / "cmd", bin / "cmd");
  use_path(bin.string() + ":/usr/bin:/bin");
  auto output = run_wsl_command({"/C", "wsl", "--version"});
  ASSERT_TRUE(output) << format_app_error(output.error());
  EXPECT_EQ(output->stdout_text, "");
  EXPECT_FALSE(output->success);
  EXPECT_FALSE(is_distribution_running());
}

TEST_F(RunnersTest, MissingInterpreterIsAnIoError) {
  // The PATH names a directory that does not exist, so the interpreter cannot be spawned at all.
  // That spawn failure surfaces as an Io error carrying the OS message. run_in_wsl starts the same
  // interpreter and fails the same way.
  use_path((root_ / "empty").string());
  auto output = run_wsl_command({"/C", "wsl", "--version"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(format_app_error(output.error()), "No such file or directory (os error 2)");
  auto in_wsl = run_in_wsl("kelvora version");
  ASSERT_FALSE(in_wsl);
  EXPECT_EQ(format_app_error(in_wsl.error()), "No such file or directory (os error 2)");
}

// --- run_in_wsl ---------------------------------------------------------------------------

TEST_F(RunnersTest, InWslRunsTheLineAsRootThroughBashAsOneArgument) {
  working_wsl();
  // The whole line must reach bash as the single argument after -c: the double space and both
  // kinds of quote survive, stderr is captured for run_in_wsl, and exit 3 gives success false.
  auto output = run_in_wsl(R"(printf '%s|' "a  b" 'c"d'; echo oops >&2; exit 3)");
  ASSERT_TRUE(output) << format_app_error(output.error());
  EXPECT_EQ(output->stdout_text, "a  b|c\"d|");
  EXPECT_EQ(output->stderr_text, "oops\n");
  EXPECT_FALSE(output->success);
  auto calls = wsl_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0],
      R"(--distribution Ubuntu-22.04 --user root --exec /bin/bash -c printf '%s|' "a  b" 'c"d'; echo oops >&2; exit 3)");
}

TEST_F(RunnersTest, InWslReadsTheDaemonToolAndReplacesInvalidUtf8) {
  working_wsl();
  struct Case {
    const char* what;
    std::optional<std::string> version_file;
    std::string line;
    CommandOutput expected;
  };
  // The string literal is split after \xBD because a following 'b' would otherwise be read as
  // another hex digit of the same escape.
  const Case cases[] = {
      {"daemon running",
       "kelvora CLI version: v1.4.0, daemon version: v1.4.0\n",
       "kelvora version",
       {"kelvora CLI version: v1.4.0, daemon version: v1.4.0\n", "", true}},
      {"daemon not running",
       std::nullopt,
       "kelvora version",
       {"", "Error: cannot reach kelvorad: daemon is not running\n", false}},
      {"invalid bytes",
       std::nullopt,
       R"(printf 'a\377b'; printf '\300x' >&2)",
       {"a\xEF\xBF\xBD"
        "b",
        "\xEF\xBF\xBDx", true}},
  };
  for (const auto& c : cases) {
    // The version file is removed before every case, so a case never sees the file left by the one
    // before.
    fs::remove(state_ / "kelvora-version");
    if (c.version_file) state("kelvora-version", *c.version_file);
    auto output = run_in_wsl(c.line);
    ASSERT_TRUE(output) << c.what;
    EXPECT_EQ(output->stdout_text, c.expected.stdout_text) << c.what;
    EXPECT_EQ(output->stderr_text, c.expected.stderr_text) << c.what;
    EXPECT_EQ(output->success, c.expected.success) << c.what;
  }
}

TEST_F(RunnersTest, InWslWithoutTheDaemonToolOrTheDistribution) {
  working_wsl();
  // Without the linked tool, bash itself reports the missing command on stderr.
  fs::remove(state_ / "rootfs" / "bin" / "kelvora");
  auto output = run_in_wsl("kelvora version");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stdout_text, "");
  EXPECT_NE(output->stderr_text.find("kelvora: command not found"), std::string::npos);
  EXPECT_FALSE(output->success);

  // With no distribution registered, wsl's own UTF-16 complaint passes through run_in_wsl
  // undecoded. The search string is built with an explicit length of 6 because it contains NULs,
  // at which the plain char-pointer constructor would stop.
  state("distributions", "");
  output = run_in_wsl("kelvora version");
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->success);
  // WSL's own complaint is UTF-16, so it arrives with U+FFFD-free NULs between the letters.
  EXPECT_NE(output->stdout_text.find(std::string("T\0h\0e\0", 6)), std::string::npos);
}

// --- is_distribution_running --------------------------------------------------------------

TEST_F(RunnersTest, DistributionRunsOnlyWhenWslAnswersAndListsIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> removed;
    bool running;
    std::size_t calls;
  };
  // The version query always comes first. When it gives no answer or fails, the listing is never
  // asked for, which is why the count is 1. The distribution name must match exactly, including
  // case.
  const Case cases[] = {
      {"running", {}, {}, true, 2},
      {"no version answer", {}, {"version"}, false, 1},
      {"version query fails", {{"version.status", "1"}}, {}, false, 1},
      {"nothing running", {{"running", ""}}, {}, false, 2},
      {"another one running", {{"running", "Debian\n"}}, {}, false, 2},
      {"name differs in case", {{"running", "ubuntu-22.04\n"}}, {}, false, 2},
      {"listing fails", {{"list-running.status", "5"}}, {}, false, 2},
  };
  for (const auto& c : cases) {
    // Rebuilding the state directory also clears calls.log, so each case counts only its own
    // calls. rootfs/bin is recreated because working_wsl links into it.
    fs::remove_all(state_);
    fs::create_directories(state_ / "rootfs" / "bin");
    working_wsl();
    for (const auto& [name, content] : c.files) state(name, content);
    for (const auto& name : c.removed) fs::remove(state_ / name);
    EXPECT_EQ(is_distribution_running(), c.running) << c.what;
    auto calls = wsl_calls();
    EXPECT_EQ(calls.size(), c.calls) << c.what;
    if (!calls.empty()) {
      EXPECT_EQ(calls[0], "--version");
    }
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1], "--list --running");
    }
  }
}

// --- run_streaming_command ----------------------------------------------------------------

TEST_F(RunnersTest, StreamedOutputIsEmittedAndCollectedLineByLine) {
  struct Case {
    const char* what;
    std::string body;
    bool fail_on_exit_code;
    std::vector<std::string> events;
    std::optional<std::string> result;  // the collected output, or
    std::string error;                  // the display text of the failure
  };
  // A CRLF ends a line without its CR, a CR elsewhere stays in the text, and a last line without
  // an ending is still emitted and collected with a "\n" added. On failure the display text lists
  // the collected lines last first. For example, A then B with exit 1 gives "command execution
  // failed:\n\n\nB\nA".
  const Case cases[] = {
      {"no output", "exit 0\n", true, {}, "", ""},
      {"carriage returns", R"(printf 'one\r\ntwo\r\n')", true, {"one", "two"}, "one\ntwo\n", ""},
      {"a lone carriage return stays", R"(printf 'a\rb\n')", true, {"a\rb"}, "a\rb\n", ""},
      {"a carriage return ends the output", R"(printf 'a\r')", true, {"a\r"}, "a\r\n", ""},
      {"last line without a line end",
       R"(printf 'one\ntwo')",
       true,
       {"one", "two"},
       "one\ntwo\n",
       ""},
      {"empty lines", R"(printf '\n\nx\n')", true, {"", "", "x"}, "\n\nx\n", ""},
      {"standard error joined in order",
       "echo out\necho err >&2\necho out2\n",
       true,
       {"out", "err", "out2"},
       "out\nerr\nout2\n",
       ""},
      {"exit 1 after A and B",
       "echo A\necho B\nexit 1\n",
       true,
       {"A", "B"},
       std::nullopt,
       "command execution failed:\n\n\nB\nA"},
      {"exit 1 without output",
       "exit 1\n",
       true,
       {},
       std::nullopt,
       "command execution failed:\n\n"},
      {"exit code ignored", "echo A\nexit 3\n", false, {"A"}, "A\n", ""},
      {"last line without a line end before a failure",
       R"(printf 'A\nfatal: no disk'; exit 2)",
       true,
       {"A", "fatal: no disk"},
       std::nullopt,
       "command execution failed:\n\n\nfatal: no disk\nA"},
  };
  for (const auto& c : cases) {
    // A fresh app per case keeps each journal down to that case's events. The first flag turns
    // emission on; the second makes a nonzero exit a failure.
    auto shell = app();
    std::string path = script("run.bat", c.body);
    auto output = run_streaming_command(shell, "cmd", {"/C", path}, true, c.fail_on_exit_code);
    EXPECT_EQ(emitted_lines(*shell), c.events) << c.what;
    if (c.result) {
      ASSERT_TRUE(output) << c.what << ": " << format_app_error(output.error());
      EXPECT_EQ(*output, *c.result) << c.what;
    } else {
      ASSERT_FALSE(output) << c.what;
      EXPECT_EQ(output.error().kind(), AppError::Kind::Anyhow) << c.what;
      EXPECT_EQ(format_app_error(output.error()), c.error) << c.what;
    }
  }
}

TEST_F(RunnersTest, FailedRunKeepsTheOutputAndTheRunnersMessageForTheLog) {
  std::string path = script("run.bat", "echo A\necho B\nexit 1\n");
  // The chain holds three entries: the display message, the collected output in arrival order
  // ("A\nB\n", unlike the reversed display), and the runner's own message quoting the full argv
  // and the exit code.
  auto output = run_streaming_command(app(), "cmd", {"/C", path}, true, true);
  ASSERT_FALSE(output);
  const auto* chain = output.error().get_if<AnyhowError>();
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->chain.size(), 3u);
  EXPECT_EQ(chain->chain[1], "A\nB\n");
  EXPECT_EQ(chain->chain[2], "command [\"cmd\", \"/C\", \"" + path + "\"] exited with code 1");
  EXPECT_EQ(format_app_error_debug(output.error()),
            "Anyhow(command execution failed:\n\n\nB\nA\n\nCaused by:\n    0: A\n       B\n"
            "       \n    1: command [\"cmd\", \"/C\", \"" +
                path + "\"] exited with code 1)");
}

TEST_F(RunnersTest, EachLineIsLoggedAtDebugAsItArrives) {
  // Emission is off here, yet each line still goes to the debug log under the
  // node_installer::helper target, in order.
  testing::LogCapture capture;
  std::string path = script("run.bat", "echo first\necho second\n");
  ASSERT_TRUE(run_streaming_command(app(), "cmd", {"/C", path}, false, true));
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.target == "node_installer::helper" && record.level == log::Level::Debug)
      lines.push_back(record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST_F(RunnersTest, WithoutEmittingTheOutputIsStillCollected) {
  auto shell = app();
  std::string path = script("run.bat", "echo quiet\n");
  // With emission off, the output is still collected in full and the journal receives no
  // install-output events.
  auto output = run_streaming_command(shell, "cmd", {"/C", path}, false, true);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "quiet\n");
  EXPECT_TRUE(emitted_lines(*shell).empty());
}

TEST_F(RunnersTest, LongLinesAndManyLinesArriveWhole) {
  // A single 20000-byte line followed by 3000 short ones: with default options, neither a long
  // line nor many lines may be split, merged or lost, giving 3001 events.
  std::string path = script("run.bat",
                            "head -c 20000 /dev/zero | tr '\\0' x; echo\n"
                            "seq 1 3000\n");
  auto shell = app();
  auto output = run_streaming_command(shell, "cmd", {"/C", path}, true, true);
  ASSERT_TRUE(output);
  auto lines = emitted_lines(*shell);
  ASSERT_EQ(lines.size(), 3001u);
  EXPECT_EQ(lines[0], std::string(20000, 'x'));
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[3000], "3000");
}

TEST_F(RunnersTest, InvalidUtf8StopsTheProgramAfterTheEarlierLines) {
  fs::path pid_file = root_ / "sleeper.pid";
  // The script records its background sleeper's pid and then waits on it. Only the line before the
  // invalid byte reaches the UI and the error; "after" never does.
  std::string path = script("run.bat", "echo before\nsleep 60 &\necho $! > '" + pid_file.string() +
                                           "'\nprintf 'bad \\377 line\\nafter\\n'\nwait\n");
  auto shell = app();
  auto started = std::chrono::steady_clock::now();
  auto output = run_streaming_command(shell, "cmd", {"/C", path}, true, true);
  // Finishing well under 30 s despite the 60 s sleeper shows the runner stopped the script instead
  // of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(output);
  EXPECT_EQ(format_app_error(output.error()), "command execution failed:\n\n\nbefore");
  EXPECT_EQ(output.error().get_if<AnyhowError>()->chain.back(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(emitted_lines(*shell), std::vector<std::string>{"before"});
  // What the script started is stopped with it.
  pid_t sleeper = std::stoi(read_file(pid_file));
  // The sleeper's parent is the script, not the test, so process_ended's acceptance of a zombie is
  // what applies here.
  EXPECT_TRUE(process_ended(sleeper));
}

TEST_F(RunnersTest, FailedEmissionStopsTheProgramWithAShellError) {
  fs::path pid_file = root_ / "script.pid";
  // exec makes the pid written to the file become the sleeping process. Because the cmd double
  // execs the script, that process is the runner's direct child.
  std::string path =
      script("run.bat", "echo $$ > '" + pid_file.string() + "'\necho line\nexec sleep 60\n");
  auto started = std::chrono::steady_clock::now();
  // The first emission fails with this text. The run must stop at once and report a Shell error
  // instead of waiting out the 60 s sleep.
  auto output = run_streaming_command(app("the window is gone"), "cmd", {"/C", path}, true, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), AppError::Kind::Shell);
  EXPECT_EQ(format_app_error(output.error()), "the window is gone");
  // The script is our own child (the cmd double execs it), so it must also have been waited for.
  EXPECT_TRUE(process_reaped(std::stoi(read_file(pid_file))));
}

TEST_F(RunnersTest, ProgramThatCannotStartIsAnIoErrorAndEmitsNothing) {
  auto shell = app();
  // A program path that does not exist fails at spawn with an Io error, before any event or
  // journal entry is produced.
  auto output = run_streaming_command(shell, (root_ / "missing").string(), {}, true, true);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(format_app_error(output.error()), "No such file or directory (os error 2)");
  EXPECT_TRUE(shell->journal().empty());
}

TEST_F(RunnersTest, LineReachesTheUiWhileTheProgramStillRuns) {
  // The script prints a line, then waits until the test has seen that line as an event; had the
  // lines been delivered at the end, it would give up and say so.
  fs::path go = root_ / "go";
  // The script polls for the go file up to 200 times at 0.05 s, about 10 s in all. If lines were
  // delivered only at the end, the file would never appear in time and the output would read
  // "first\ngave up\n".
  std::string path = script("run.bat", "echo first\ni=0\nwhile [ ! -e '" + go.string() +
                                           "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); "
                                           "done\n[ -e '" +
                                           go.string() + "' ] && echo second || echo gave up\n");
  // This callback runs as each journal entry arrives; the payload "first" is the signal to create
  // the go file.
  auto shell = app(std::nullopt, [&](const Json& entry) {
    if (entry.value("payload", Json()) == "first") write_file(go, "");
  });
  auto output = run_streaming_command(shell, "cmd", {"/C", path}, true, true);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "first\nsecond\n");
}

// --- run_elevated -------------------------------------------------------------------------

TEST_F(RunnersTest, ElevatedScriptRunsFromAPrivateDirectoryThatIsRemovedAfterwards) {
  fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  fs::path info = root_ / "info";
  // The script records its own path and the permission bits of its directory, so the test can see
  // where the elevated copy ran from.
  std::string source = script("install-linux.sh", "echo \"$0\" > '" + info.string() +
                                                      "'\nstat -c %a \"$(dirname \"$0\")\" >> '" +
                                                      info.string() + "'\necho installed\n");
  auto shell = app();
  auto output =
      run_elevated(shell, source, tmp / "kelvora-install.sh", (fakes_bin / "pkexec").string());
  ASSERT_TRUE(output) << format_app_error(output.error());
  EXPECT_EQ(*output, "installed\n");
  EXPECT_EQ(emitted_lines(*shell), std::vector<std::string>{"installed"});

  std::istringstream lines(read_file(info));
  std::string ran_from, mode;
  std::getline(lines, ran_from);
  std::getline(lines, mode);
  // The copy ran inside a new directory named kelvora-something, created under the parent of the
  // requested path, with mode 700. It did not run at the requested path itself.
  fs::path copy(ran_from);
  EXPECT_EQ(copy.filename(), "kelvora-install.sh");
  EXPECT_EQ(copy.parent_path().parent_path(), tmp);
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with("kelvora-"));
  EXPECT_EQ(mode, "700");
  // Nothing was left behind, and nothing went to the fixed name.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(RunnersTest, ElevatedScriptOutcomes) {
  fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  // The elevation tool is passed explicitly as the pkexec double rather than found through PATH.
  std::string pkexec = (fakes_bin / "pkexec").string();
  struct Case {
    const char* what;
    std::optional<std::string> body;  // no script at all when empty
    AppError::Kind kind;
    std::string error;
  };
  // Exit 126 through the elevation tool means a dismissed prompt and maps to RetryError. Any other
  // failure keeps the script's output in an Anyhow error. A missing source file fails as Io. In
  // every case tmp must be left empty.
  const Case cases[] = {
      {"prompt dismissed", "exit 126\n", AppError::Kind::RetryError,
       "permission denied: please try again with elevated permissions"},
      {"script fails", "echo nope\nexit 2\n", AppError::Kind::Anyhow,
       "command execution failed:\n\n\nnope"},
      {"no script", std::nullopt, AppError::Kind::Io, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    fs::path source = root_ / "script.sh";
    fs::remove(source);
    if (c.body) write_file(source, *c.body);
    auto output = run_elevated(app(), source, tmp / "kelvora-stop.sh", pkexec);
    ASSERT_FALSE(output) << c.what;
    EXPECT_EQ(output.error().kind(), c.kind) << c.what;
    EXPECT_EQ(format_app_error(output.error()), c.error) << c.what;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.what;
  }
}

// --- bounds: probes that never end, children left behind, output without end --------------

// The id written into `file` by a test program, once it is there.
std::optional<pid_t> pid_in(const fs::path& file,
                            std::chrono::seconds bound = std::chrono::seconds(5)) {
  // The file is polled every 10 ms until a positive number can be read from it, which covers a
  // program that has not written it yet. After the bound, nullopt is returned.
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool alive(pid_t pid) {
  return !process_ended(pid, std::chrono::seconds(0));
}

// A 300 ms time limit and an output cap of 1 << 20 bytes, i.e. 1048576.
constexpr ProbeLimits kShortProbe{std::chrono::milliseconds(300), std::size_t{1} << 20};

// Closing stdout does not count as ending, so the second case is still stopped at the time limit.
// In the third case the probe ends on its own while its child keeps the pipe open, and the answer
// is the UTF-16 "d\0" decoded to "d".
TEST_F(RunnersTest, ProbesAreBoundedAndEndEverythingTheyStarted) {
  const std::string grandchild = (root_ / "grandchild").string();
  struct Case {
    const char* what;
    std::string body;
    bool answers;  // ends in time with its output; otherwise stopped at the time limit
  };
  const Case cases[] = {
      {"never ends", "sleep 30 & echo $! > " + grandchild + "; wait\n", false},
      {"closes its output and keeps running",
       "exec >&-; sleep 30 & echo $! > " + grandchild + "; wait\n", false},
      {"ends, leaving a child that holds the output",
       "sleep 30 & echo $! > " + grandchild + "; printf 'd\\000'\n", true},
  };
  for (const auto& c : cases) {
    fs::remove(grandchild);
    const std::string path = script("probe.bat", c.body);
    const auto started = std::chrono::steady_clock::now();
    // One that ends in time may take the grace after its end, longer than the short limit.
    const ProbeLimits limits = c.answers ? ProbeLimits{std::chrono::seconds(5)} : kShortProbe;
    auto output = run_wsl_command({"/C", path}, limits);
    // Bounded by the limit and the grace after the end, far below the sleeper's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
    if (c.answers) {
      ASSERT_TRUE(output) << c.what << ": " << format_app_error(output.error());
      EXPECT_EQ(output->stdout_text, "d") << c.what;
      EXPECT_TRUE(output->success) << c.what;
    } else {
      ASSERT_FALSE(output) << c.what;
      EXPECT_EQ(output.error().kind(), AppError::Kind::Io) << c.what;
      EXPECT_EQ(
          format_app_error(output.error()),
          "command [\"cmd\", \"/C\", \"" + path + "\"] did not end within 300 ms and was stopped")
          << c.what;
    }
    // In every case, including the one that answered, the grandchild the probe started must have
    // been ended too.
    auto left = pid_in(grandchild);
    ASSERT_TRUE(left) << c.what;
    EXPECT_TRUE(process_ended(*left)) << c.what << ": the probe's child outlived it";
  }

  // The daemon's version inside WSL, and the local daemon's version read as a streamed probe.
  working_wsl();
  // run_in_wsl obeys the same probe limit, and its message quotes the full interpreter argv,
  // including the bash -c line.
  auto in_wsl = run_in_wsl("sleep 30", kShortProbe);
  ASSERT_FALSE(in_wsl);
  EXPECT_EQ(format_app_error(in_wsl.error()),
            "command [\"cmd\", \"/C\", \"wsl\", \"--distribution\", \"Ubuntu-22.04\", \"--user\", "
            "\"root\", \"--exec\", \"/bin/bash\", \"-c\", \"sleep 30\"] did not end within 300 ms "
            "and was stopped");
  StreamOptions probe;
  // With probe limits set, a streamed run is stopped at 300 ms even after printing a line. Exit
  // codes are not failures here, yet the run still errors on the time limit.
  probe.probe = kShortProbe;
  const std::string tool = script("kelvora.bat", "echo 'CLI version: 1.0.0'\nsleep 30\n");
  auto streamed = run_streaming_command(app(), "cmd", {"/C", tool}, false, false, probe);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(
      format_app_error(streamed.error()),
      "command [\"cmd\", \"/C\", \"" + tool + "\"] did not end within 300 ms and was stopped");
}

TEST_F(RunnersTest, ScriptEndsWithItsOwnEndAndWhatItStartedStays) {
  // An install that starts a service in the background: the run ends with the script, and the
  // service (holding the output pipe) is the user's to keep.
  const std::string grandchild = (root_ / "service").string();
  // This is the contrast with probes: an ordinary streamed run ends when the script ends, even
  // though the background sleeper still holds the output pipe, and the sleeper is left running.
  const std::string path =
      script("install.bat", "sleep 30 & echo $! > " + grandchild + "\necho done\n");
  auto shell = app();
  const auto started = std::chrono::steady_clock::now();
  auto output = run_streaming_command(shell, "cmd", {"/C", path}, true, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(output) << format_app_error(output.error());
  EXPECT_EQ(*output, "done\n");
  auto service = pid_in(grandchild);
  ASSERT_TRUE(service);
  EXPECT_TRUE(alive(*service));
  ::kill(*service, SIGKILL);
}

TEST_F(RunnersTest, ProbeOutputIsKeptUpToTheLimitWithAMarkerOfTheRest) {
  struct Case {
    const char* what;
    std::string body;
    std::size_t kept;
    bool in_wsl;  // through run_in_wsl (UTF-8, both outputs), else run_wsl_command (UTF-16LE)
    std::string out;
    std::string err;
  };
  // The byte counts work like this. 600 UTF-16 'a' units are 1200 bytes; keeping 1000 gives 500
  // characters and 200 left out. Of 8 bytes with 6 kept, only the first pair (4 bytes) survives,
  // so 4 are reported left out. Ten 'é' are 20 bytes; a cap of 5 keeps two whole characters (4
  // bytes) and reports 16. Output of exactly the limit gets no marker.
  const Case cases[] = {
      {"UTF-16: the first code units",
       "i=0; while [ $i -lt 600 ]; do printf 'a\\000'; i=$((i+1)); done\n", 1000, false,
       std::string(500, 'a') + "\n[... 200 more bytes left out]", ""},
      {"UTF-16: a cut inside a surrogate pair drops its first half",
       R"(printf '\075\330\000\336\075\330\000\336')", 6, false,
       "\xF0\x9F\x98\x80\n[... 4 more bytes left out]", ""},
      {"UTF-8: whole characters on both outputs", R"(printf 'éééééééééé'; printf 'abcdefgh' >&2)",
       5, true, "éé\n[... 16 more bytes left out]", "abcde\n[... 3 more bytes left out]"},
      {"within the limit nothing is cut", R"(printf 'short')", 5, true, "short", ""},
  };
  working_wsl();
  for (const auto& c : cases) {
    // The 20 s time limit is generous so that only the byte cap decides the result.
    const ProbeLimits limits{std::chrono::seconds(20), c.kept};
    Result<CommandOutput> output = c.in_wsl
                                       ? run_in_wsl(c.body, limits)
                                       : run_wsl_command({"/C", script("big.bat", c.body)}, limits);
    ASSERT_TRUE(output) << c.what << ": " << format_app_error(output.error());
    EXPECT_EQ(output->stdout_text, c.out) << c.what;
    EXPECT_EQ(output->stderr_text, c.err) << c.what;
  }
}

TEST_F(RunnersTest, StreamedLineLongerThanTheLimitArrivesInPiecesInOrder) {
  // 4 + 2 x 9 bytes: cut between characters, never inside one.
  std::string accented = "abcd";
  for (int i = 0; i < 9; ++i) accented += "é";
  const std::string path = script("long.bat", "printf 'first\\n" + accented + "\\nlast'\n");
  StreamOptions options;
  options.max_line = 7;
  auto shell = app();
  // Each piece is emitted and collected as its own line, so the collected output gains a "\n"
  // after every piece.
  auto output = run_streaming_command(shell, "cmd", {"/C", path}, true, true, options);
  ASSERT_TRUE(output) << format_app_error(output.error());
  const std::vector<std::string> pieces{"first", "abcdé", "ééé", "ééé", "éé", "last"};
  EXPECT_EQ(emitted_lines(*shell), pieces);
  EXPECT_EQ(*output, "first\nabcdé\nééé\nééé\néé\nlast\n");
}

TEST(RunnerChildren, AtTheEndProbesGoWithUsAndScriptsGoOnToTheirEnd) {
  struct Case {
    const char* how;
    bool script_finishes;  // a killed program leaves its script without a reader
  };
  for (const Case c : {Case{"exit", true}, Case{"killed", false}}) {
    testing::TempDir dir;
    // The helper runs a probe and a script in "children" mode, writes their pids to files in dir,
    // and then ends either by exiting or by being killed, as c.how chooses.
    auto run = testing::run_child({KELVORA_CRASH_CHILD, "children", dir.path().string(), c.how}, {},
                                  dir.path());
    ASSERT_FALSE(run.timed_out) << c.how;
    auto probe = pid_in(dir.path() / "probe");
    auto grandchild = pid_in(dir.path() / "probe-grandchild");
    auto script = pid_in(dir.path() / "script");
    ASSERT_TRUE(probe && grandchild && script) << c.how << run.err;
    // In both ways of ending, the probe must not outlive the program that started it.
    EXPECT_TRUE(process_ended(*probe)) << c.how << ": the probe outlived the program";
    if (std::string_view(c.how) == "exit") {
      EXPECT_TRUE(process_ended(*grandchild)) << "the probe's child outlived the program";
    } else {
      // The kernel ends the probe itself; what the probe started is beyond its reach.
      ::kill(*grandchild, SIGKILL);
    }
    if (c.script_finishes) {
      // It goes on writing after the program has gone, and gets to its end.
      bool done = false;
      // The test polls for the done file up to 500 times at 10 ms, about 5 s in all.
      for (int i = 0; i < 500 && !done; ++i) {
        done = fs::exists(dir.path() / "script-done");
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(done) << "the script did not get to its end";
    }
    ::kill(*script, SIGKILL);
  }
}

}  // namespace
}  // namespace kelvora
