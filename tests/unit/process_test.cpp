/*
 * Exercises child-process spawning. A Command describes the program, its arguments, changes to the
 * environment, working folder, standard streams and pre-start hooks. Child::spawn starts it and
 * wait_with_output collects its output and exit status. The sh helper wraps a shell script with a
 * piped stdout, and run spawns and waits, recording failures without stopping the test. Further
 * tests cover PipelineReader's checked reading and windows_command_line's quoting.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "node/runners.hpp"

namespace kelvora::platform::process {
namespace {

namespace fs = std::filesystem;

// Only stdout is piped; stderr keeps its default unless a test sets err.
Command sh(std::string script) {
  Command command;
  command.program = "sh";
  command.args = {"-c", std::move(script)};
  command.out = Stdio::Pipe;
  return command;
}

// On failure an empty Output is returned, so the caller's comparison also fails and shows what was
// missing.
Output run(Command command) {
  auto child = Child::spawn(std::move(command));
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  if (!child) return {};
  auto output = child->wait_with_output();
  EXPECT_TRUE(output);
  return output ? *output : Output{};
}

TEST(ProcessTest, EnvironmentChangesAndWorkingDirectoryReachTheChild) {
  ::setenv("KELVORA_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("KELVORA_PROCESS_TEST_DROP", "dropped", 1);
  // ${VAR-unset} prints "unset" only when the variable is not set at all, which is how a removed
  // variable is told apart from an empty one.
  Command command = sh(
      R"(echo "$KELVORA_PROCESS_TEST_KEEP|${KELVORA_PROCESS_TEST_DROP-unset}|$KELVORA_PROCESS_TEST_NEW"; pwd)");
  // A nullopt value removes the variable from what the child inherits; a string value adds or
  // replaces it.
  command.env["KELVORA_PROCESS_TEST_DROP"] = std::nullopt;
  command.env["KELVORA_PROCESS_TEST_NEW"] = "new value";
  command.cwd = fs::temp_directory_path();
  auto output = run(std::move(command));
  // pwd prints the resolved folder, so the expectation is canonicalised in case the temp path goes
  // through a symlink.
  EXPECT_EQ(output.out,
            "kept|unset|new value\n" + fs::canonical(fs::temp_directory_path()).string() + "\n");

  Command cleared = sh(R"(echo "${KELVORA_PROCESS_TEST_KEEP-unset}")");
  // With the environment cleared, the program is named by absolute path so the run does not depend
  // on a PATH lookup.
  cleared.program = "/bin/sh";
  cleared.clear_env = true;
  EXPECT_EQ(run(std::move(cleared)).out, "unset\n");
}

TEST(ProcessTest, BareNamesAreFoundOnTheChildsPath) {
  std::string dir = (fs::temp_directory_path() / "kelvora-process-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  fs::path tool = fs::path(dir) / "kelvora-path-probe";
  {
    // The file is written with default permissions and no execute bit, so the first spawn is
    // refused with EACCES.
    std::FILE* f = std::fopen(tool.c_str(), "w");
    std::fputs("#!/bin/sh\necho found\n", f);
    std::fclose(f);
  }
  Command command;
  command.program = "kelvora-path-probe";
  command.out = Stdio::Pipe;
  // The lookup uses PATH from command.env, the child's environment, not the test process's own.
  command.env["PATH"] = dir + ":/usr/bin:/bin";
  // Present but not executable yet.
  auto denied = Child::spawn(command);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, EACCES);
  // owner_all adds read, write and execute for the owner, after which the same Command runs.
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(run(command).out, "found\n");
  // With the folder gone from PATH, the bare name is not found at all and the error is ENOENT.
  command.env["PATH"] = "/usr/bin:/bin";
  auto missing = Child::spawn(command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  fs::remove_all(dir);
}

TEST(ProcessTest, StandardErrorJoinsStandardOutputInOrderOrHasItsOwnPipe) {
  Command joined = sh("echo 1; echo 2 >&2; echo 3");
  // Stdio::Stdout points stderr at the same pipe as stdout, so the lines arrive in the order they
  // were written.
  joined.err = Stdio::Stdout;
  EXPECT_EQ(run(std::move(joined)).out, "1\n2\n3\n");

  // Both pipes read at once: a program filling one while we wait on the other must not block.
  Command both = sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo done >&2");
  both.err = Stdio::Pipe;
  auto output = run(std::move(both));
  EXPECT_EQ(output.out.size(), 300000u);
  // 300000 zero bytes plus "done\n" makes 300005.
  EXPECT_EQ(output.err.size(), 300005u);
}

TEST(ProcessTest, ExitStatusTellsCodeAndSignal) {
  auto exited = run(sh("exit 7"));
  EXPECT_EQ(exited.status.code, 7);
  EXPECT_FALSE(exited.status.success());
  EXPECT_EQ(exited.status.describe(), "exited with code 7");
  // The shell kills itself with signal 9, so the status has no exit code and reports only the
  // signal.
  auto killed = run(sh("kill -9 $$"));
  EXPECT_FALSE(killed.status.code);
  EXPECT_EQ(killed.status.signal, 9);
  EXPECT_EQ(killed.status.describe(), "was terminated by signal 9");
  EXPECT_TRUE(run(sh("true")).status.success());
}

TEST(ProcessTest, OnlyTheStandardStreamsAreInherited) {
  // A descriptor opened without close-on-exec, as another library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // ls lists its own open descriptors; any inherited descriptor, such as leaked, would show as an
  // extra number.
  auto output = run(sh("ls /proc/self/fd"));
  ::close(leaked);
  // 0, 1, 2 and the descriptor ls opens on the directory it lists.
  EXPECT_EQ(output.out, "0\n1\n2\n3\n");
}

TEST(ProcessTest, HooksSeeAndChangeTheDescriptionBeforeTheStart) {
  Command command = sh("echo \"$0\"");
  std::uint32_t seen_flags = 1;
  // Hooks run in the order they were pushed and get the Command to change; the second hook sees
  // the flags the first set.
  command.before_start.push_back(kelvora::no_window_hook);
  command.before_start.push_back([&](Command& c) -> ProcessResult<> {
    seen_flags = c.creation_flags;
    // With sh -c the first argument after the script becomes $0, so the script echoes what the
    // hook appended.
    c.args.push_back("from-hook");
    return {};
  });
  EXPECT_EQ(run(command).out, "from-hook\n");
  EXPECT_EQ(seen_flags, 0x08000000u);

  command.before_start.push_back(
      [](Command&) -> ProcessResult<> { return std::unexpected(Error::custom("refused")); });
  auto refused = Child::spawn(command);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused");
}

TEST(ProcessTest, StoppingAProgramWithItsOwnGroupEndsWhatItStarted) {
  // The shell starts sleep in the background, prints its pid and waits, so killing only the shell
  // would leave sleep running.
  Command command = sh("sleep 60 & echo $!; wait");
  command.own_process_group = true;
  auto child = Child::spawn(std::move(command));
  ASSERT_TRUE(child);
  char buffer[64];
  auto n = child->read(buffer);
  ASSERT_TRUE(n);
  // One read is taken to hold the whole pid line; stoi ignores the trailing line feed.
  pid_t sleeper = std::stoi(std::string(buffer, *n));
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, 9);
  // The sleeper got the same signal; it is gone or about to be reaped by init.
  bool gone = false;
  // Polls up to 250 times at 20 ms, about five seconds. The sleeper counts as gone when kill
  // fails, when its /proc entry is missing, or when its state is Z.
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = ::kill(sleeper, 0) != 0 || fs::exists("/proc/" + std::to_string(sleeper)) == false;
    if (!gone) {
      std::FILE* stat = std::fopen(("/proc/" + std::to_string(sleeper) + "/stat").c_str(), "r");
      char text[256] = {};
      if (stat != nullptr) {
        std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
      }
      std::string_view view(text);
      // The state letter follows ") " after the command name; rfind is used because the name
      // itself may contain a bracket.
      auto close = view.rfind(')');
      gone = close != std::string_view::npos && view.substr(close + 2, 1) == "Z";
      if (!gone) ::usleep(20'000);
    }
  }
  EXPECT_TRUE(gone);
  // A finished program is left alone.
  EXPECT_TRUE(child->kill());
}

TEST(ProcessTest, DroppedHandleStopsAndReapsTheProgram) {
  long pid = 0;
  {
    auto child = Child::spawn(sh("exec sleep 60"));
    ASSERT_TRUE(child);
    // Leaving the block destroys the handle while sleep still runs.
    pid = child->id();
  }
  // kill with signal 0 only fails once the process is reaped, so this shows the handle both
  // stopped and waited for it.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST(PipelineReaderTest, CheckedReaderFailsAtTheEndOnANonZeroExit) {
  struct Case {
    std::string script;
    bool checked;
    std::string output;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"echo a; exit 3", true, "a\n",
       R"(command ["sh", "-c", "echo a; exit 3"] exited with code 3)"},
      {"echo a; exit 3", false, "a\n", std::nullopt},
      {"echo a", true, "a\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A checked reader gives all output first and reports a non-zero exit as an error on the read
    // that meets the end; an unchecked one just returns 0 there.
    auto reader = PipelineReader::start(sh(c.script), c.checked);
    ASSERT_TRUE(reader);
    std::string output;
    // The 16-byte buffer makes the loop take several reads before the end.
    char buffer[16];
    std::optional<std::string> error;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n) {
        error = n.error().message;
        break;
      }
      if (*n == 0) break;
      output.append(buffer, *n);
    }
    EXPECT_EQ(output, c.output) << c.script;
    EXPECT_EQ(error, c.error) << c.script;
    ASSERT_TRUE(reader->status());
    // The bool from find turns into 0 or 1, so the expected code is 3 for the exiting scripts and
    // 0 otherwise.
    EXPECT_EQ(reader->status()->code, 3 * (c.script.find("exit 3") != std::string::npos));
    // Reads after the end stay at the end.
    auto again = reader->read(buffer);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
}

TEST(WindowsCommandLineTest, ArgumentsStayWholeUnderTheStandardQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Arguments are quoted only when empty or holding spaces or quotes. A quote becomes \", and
  // backslashes are doubled only before a quote or the closing quote: a\\"b gives a\\\\\"b, and a
  // trailing backslash before the closing quote is doubled, while one before a space is kept as
  // is.
  const Case cases[] = {
      {{"/C", "wsl", "--version"}, "cmd /C wsl --version"},
      {{"/C", R"(C:\Program Files\Kelvora\res/install-win.bat)"},
       R"(cmd /C "C:\Program Files\Kelvora\res/install-win.bat")"},
      {{""}, R"(cmd "")"},
      {{R"(say "hi")"}, R"(cmd "say \"hi\"")"},
      {{R"(C:\dir\ )"}, R"(cmd "C:\dir\ ")"},
      {{R"(C:\dir with space\)"}, R"(cmd "C:\dir with space\\")"},
      {{R"(a\\"b)"}, R"(cmd "a\\\\\"b")"},
      {{R"(no\quotes\here)"}, R"(cmd no\quotes\here)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line("cmd", c.args), c.line);
}

}  // namespace
}  // namespace kelvora::platform::process
