// The Windows process layer under Wine: command lines through the real cmd.exe, the joined
// output's order, unsigned exit codes, and the job object that stops a whole tree.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/error.hpp"
#include "platform/os_error.hpp"
#include "support.hpp"

namespace kelvora::windows_test {
namespace {

namespace process = platform::process;

// Arguments that cmd.exe treats specially (&, |, <, >, ^, parentheses, % and ! expansion, quotes,
// commas and semicolons), plus an empty string and a trailing backslash that quoting must keep.
const std::vector<std::string> kAwkwardArguments = {
    "plain",
    "with blank",
    R"(C:\Program Files (x86)\Kelvora & Co\res/install-win.bat)",
    "a&b|c<d>e",
    "x^y",
    "(parenthesised)",
    "50%",
    "%PATH%",
    "%~dp0",
    "!bang!",
    R"(say "hi")",
    R"(C:\trailing\)",
    "",
    "comma,semicolon;equals=",
};

// show_args prints its arguments as a JSON array. The extra "after" shows that the awkward
// argument neither split nor swallowed the one that follows it.
TEST(WindowsProcessTest, EveryArgumentReachesTheProgramBehindCmdAsGiven) {
  for (const auto& arg : kAwkwardArguments) {
    auto output = run("cmd", {"/C", show_args(), "args", arg, "after"});
    EXPECT_TRUE(output.status.success()) << arg << ": " << output.err;
    EXPECT_EQ(output.out, nlohmann::json::array({arg, "after"}).dump() + "\n") << arg;
  }
}

// All arguments go in one direct start, without cmd, and must come back as the JSON of the whole
// list.
TEST(WindowsProcessTest, EveryArgumentReachesAProgramStartedDirectlyAsGiven) {
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  auto output = run(show_args(), args);
  EXPECT_EQ(output.out, nlohmann::json(kAwkwardArguments).dump() + "\n");
}

// Standard error is joined into the standard-output pipe. With 40 rounds the text must be "out
// 0\nerr 0\nout 1\n…" in strict alternation. A read of 0 bytes marks the end.
TEST(WindowsProcessTest, JoinedOutputArrivesInTheOrderWritten) {
  process::Command command;
  command.program = "cmd";
  command.args = {"/C", show_args(), "interleave", "40"};
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Stdout;
  command.creation_flags = process::create_no_window;
  auto reader = process::PipelineReader::start(std::move(command), true);
  ASSERT_TRUE(reader);
  std::string joined;
  char buffer[8192];
  for (;;) {
    auto n = reader->read(buffer);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    joined.append(buffer, *n);
  }
  std::string expected;
  for (int i = 0; i < 40; ++i)
    expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
  EXPECT_EQ(joined, expected);
}

// 3221225477 equals 0xC0000005. It must read back as that unsigned value and be described in
// decimal, not as a negative number.
TEST(WindowsProcessTest, ExitCodesAreReadAsUnsignedNumbers) {
  struct Case {
    const char* code;
    std::uint32_t value;
  };
  for (const Case c : {Case{"0", 0}, Case{"3", 3}, Case{"3221225477", 0xC0000005u}}) {
    auto output = run(show_args(), {"exit", c.code});
    ASSERT_TRUE(output.status.code) << c.code;
    EXPECT_EQ(static_cast<std::uint32_t>(*output.status.code), c.value);
    EXPECT_EQ(output.status.describe(), std::string("exited with code ") + c.code);
  }
}

// The read that reaches the end of output fails instead of returning 0, and its message names the
// code in unsigned decimal.
TEST(WindowsProcessTest, ACheckedRunNamesTheUnsignedCodeInItsFailure) {
  process::Command command;
  command.program = show_args();
  command.args = {"exit", "3221225477"};
  command.out = process::Stdio::Pipe;
  auto reader = process::PipelineReader::start(std::move(command), true);
  ASSERT_TRUE(reader);
  char buffer[64];
  auto n = reader->read(buffer);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message.find("exited with code 3221225477"), std::string::npos)
      << n.error().message;
}

// If the process cannot be opened, it counts as ended. Otherwise this waits up to 10 s for the
// process to signal its end.
bool process_has_ended(DWORD pid) {
  HANDLE handle = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (handle == nullptr) return true;
  const bool ended = ::WaitForSingleObject(handle, 10000) == WAIT_OBJECT_0;
  ::CloseHandle(handle);
  return ended;
}

// Polls the pid file up to 200 times at 50 ms, about 10 s in all. read_text gives "" until the
// file exists, and 0 means the pid never appeared.
DWORD wait_for_grandchild(const fs::path& pid_file) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = read_text(pid_file);
    if (!text.empty()) return static_cast<DWORD>(std::stoul(text));
    ::Sleep(50);
  }
  return 0;
}

// In "tree" mode show_args starts a grandchild and writes that grandchild's pid to the file.
// Killing a child that has its own process group must end the grandchild as well.
TEST(WindowsProcessTest, StoppingAGroupStopsWhatItStarted) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "grandchild.pid";
  process::Command command;
  command.program = show_args();
  command.args = {"tree", pid_file.string()};
  command.own_process_group = true;
  auto child = process::Child::spawn(std::move(command));
  ASSERT_TRUE(child);
  const DWORD grandchild = wait_for_grandchild(pid_file);
  ASSERT_NE(grandchild, 0u);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_TRUE(process_has_ended(grandchild));
}

// The child handle is dropped at the end of the scope with no kill or wait. Its grandchild must
// still be ended.
TEST(WindowsProcessTest, NoProgramOutlivesItsDroppedHandle) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "grandchild.pid";
  DWORD grandchild = 0;
  {
    process::Command command;
    command.program = show_args();
    command.args = {"tree", pid_file.string()};
    auto child = process::Child::spawn(std::move(command));
    ASSERT_TRUE(child);
    grandchild = wait_for_grandchild(pid_file);
    ASSERT_NE(grandchild, 0u);
  }
  EXPECT_TRUE(process_has_ended(grandchild));
}

// With a 1500 ms limit, the read fails with timed_out and a message naming the limit. The 20 s
// bound shows the stop did not wait for the tree to end on its own. The grandchild's pid is read
// after the fact to check it was stopped too.
TEST(WindowsProcessTest, ARunPastItsTimeLimitIsStoppedWithItsTree) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "grandchild.pid";
  process::Command command;
  command.program = show_args();
  command.args = {"tree", pid_file.string()};
  command.out = process::Stdio::Pipe;
  command.own_process_group = true;
  process::RunBounds bounds;
  bounds.time_limit = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  auto reader = process::PipelineReader::start(std::move(command), true, bounds);
  ASSERT_TRUE(reader);
  char buffer[64];
  auto n = reader->read(buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().timed_out);
  EXPECT_NE(n.error().message.find("did not end within 1500 ms and was stopped"), std::string::npos)
      << n.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const DWORD grandchild = wait_for_grandchild(pid_file);
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(process_has_ended(grandchild));
}

// ERROR_FILE_NOT_FOUND is 2, so the displayed error is the system's message followed by "(os error
// 2)", and its kind is "NotFound".
TEST(WindowsProcessTest, AMissingProgramFailsWithTheSystemsError) {
  process::Command command;
  command.program = "no-such-program-anywhere";
  auto child = process::Child::spawn(std::move(command));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ERROR_FILE_NOT_FOUND);
  const std::string display = IoError::os(child.error().code).display();
  EXPECT_EQ(display, platform::os_error_message(ERROR_FILE_NOT_FOUND) + " (os error 2)");
  EXPECT_FALSE(platform::os_error_message(ERROR_FILE_NOT_FOUND).empty());
  EXPECT_EQ(platform::os_error_kind(ERROR_FILE_NOT_FOUND), "NotFound");
}

// PATH is changed only in the child's environment. The bare name must resolve to the wsl double in
// fake_bin, which records its arguments in calls.log under the folder that KELVORA_WSL_STATE
// names.
TEST(WindowsProcessTest, ABareNameIsLookedUpInTheChildsPath) {
  TempDir dir;
  process::Command command;
  command.program = "wsl";
  command.args = {"--version"};
  command.env["PATH"] = fake_bin().string();
  command.env["KELVORA_WSL_STATE"] = dir.path().string();
  command.out = process::Stdio::Pipe;
  auto child = process::Child::spawn(std::move(command));
  ASSERT_TRUE(child) << child.error().code;
  auto output = child->wait_with_output();
  ASSERT_TRUE(output);
  EXPECT_EQ(read_text(dir.path() / "calls.log"), "--version\n");
}

}  // namespace
}  // namespace kelvora::windows_test
