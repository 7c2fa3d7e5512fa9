// The log file and crash reports of the Windows build, through the crash child of the POSIX
// tests built as a Windows program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support.hpp"

namespace kelvora::windows_test {
namespace {

// Path of the crash helper program, which the build places in tests/windows beside this test.
std::string crash_child() {
  return (build_dir() / "tests" / "windows" / "kelvora_crash_child.exe").string();
}

// std::getline drops each '\n', and a final newline adds no empty line, so 300 records give 300
// entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Both children are spawned before either is waited for, so they can append at the same time. The
// log's parent folders do not exist yet, so the first write must create them.
TEST(WindowsLogFileTest, TwoProcessesAppendWholeRecordsToOneFileInANewFolder) {
  TempDir dir;
  const fs::path log = dir.path() / "missing" / "logs" / "app.log";
  std::vector<platform::process::Child> children;
  for (const char* tag : {"first", "second-run"}) {
    platform::process::Command command;
    command.program = crash_child();
    command.args = {"append", log.string(), "150", tag};
    command.out = platform::process::Stdio::Null;
    auto child = platform::process::Child::spawn(std::move(command));
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  for (auto& child : children) ASSERT_TRUE(child.wait()->success());
  const auto lines = lines_of(read_text(log));
  // 150 records from each of two children gives 300 lines. A torn or merged write would change the
  // count or a line's ending.
  ASSERT_EQ(lines.size(), 300u);
  for (const auto& line : lines) {
    const bool first = line.find(" first ") != std::string::npos;
    // The first child's filler is 2000 copies of 'a'+5 ('f') and the second's is 'a'+10 ('k'). A
    // line ending in the wrong filler holds pieces of two records.
    const std::string filler(2000,
                             first ? static_cast<char>('a' + 5) : static_cast<char>('a' + 10));
    EXPECT_TRUE(line.ends_with(" " + filler)) << line.substr(0, 80);
    EXPECT_NE(line.find("Z  INFO node_installer: "), std::string::npos) << line.substr(0, 80);
    // Records end in a bare LF even on Windows, with no CR before it.
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

// Each test gets its own report folder and server. reports() passes an error_code, so a crashes
// folder that does not exist yet gives an empty list rather than throwing.
class WindowsCrashTest : public testing::Test {
 protected:
  // The address carries the server's ephemeral port. Its trailing 42 is expected to reappear in
  // the path the report is posted to.
  std::string dsn() const {
    return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server_.port()) +
           "/42";
  }
  fs::path crashes() const { return dir_.path() / "crashes"; }
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(crashes(), ec)) out.push_back(entry.path());
    return out;
  }

  TempDir dir_;
  LoopbackServer server_;
};

TEST_F(WindowsCrashTest, ACrashIsWrittenToCrashesAndSentAtTheNextStart) {
  struct Case {
    const char* mode;
    std::uint32_t exit_code;
    const char* type;
  };
  // Each mode must end with the listed unsigned exception code and leave exactly one JSON report
  // of that exception type.
  for (const Case c : {Case{"signal", 0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
                       Case{"overflow", 0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"}}) {
    server_.set(200, "{}", "application/json");
    // The server keeps requests across loop turns, so the count taken here lets wait_for look for
    // this turn's new request only.
    const std::size_t before = server_.received().size();
    auto crashed = run(crash_child(), {c.mode, dsn(), crashes().string()});
    ASSERT_TRUE(crashed.status.code) << c.mode;
    EXPECT_EQ(static_cast<std::uint32_t>(*crashed.status.code), c.exit_code) << c.mode;
    const auto left = reports();
    ASSERT_EQ(left.size(), 1u) << c.mode;
    EXPECT_EQ(left.front().extension(), ".json");
    const auto report = nlohmann::json::parse(read_text(left.front()), nullptr, false);
    ASSERT_TRUE(report.is_object()) << read_text(left.front());
    EXPECT_EQ(report["level"], "fatal");
    EXPECT_EQ(report["exception"]["values"][0]["type"], c.type);
    EXPECT_FALSE(report["exception"]["values"][0]["stacktrace"]["frames"].empty());

    // A second run in "start" mode must post the saved report and then delete it from the folder.
    auto next = run(crash_child(), {"start", dsn(), crashes().string()});
    EXPECT_TRUE(next.status.success()) << next.err;
    ASSERT_TRUE(server_.wait_for(before + 1, std::chrono::seconds(10))) << c.mode;
    const auto sent = server_.received().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/42/envelope/");
    EXPECT_NE(sent.body.find(c.type), std::string::npos);
    EXPECT_TRUE(reports().empty()) << "a sent report is removed";
  }
}

// An uncaught C++ exception is posted by the crashing run itself, so no second start is needed
// before the request arrives.
TEST_F(WindowsCrashTest, AnUncaughtExceptionIsSentAtOnce) {
  server_.set(200, "{}", "application/json");
  auto crashed = run(crash_child(), {"throw", dsn(), crashes().string()});
  EXPECT_FALSE(crashed.status.success());
  ASSERT_TRUE(server_.wait_for(1, std::chrono::seconds(10)));
  const auto sent = server_.received().back();
  EXPECT_NE(sent.body.find("boom from the child"), std::string::npos);
  EXPECT_NE(sent.body.find("std::runtime_error"), std::string::npos);
}

}  // namespace
}  // namespace kelvora::windows_test
