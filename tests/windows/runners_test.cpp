// The runners under Wine, through its real cmd.exe, against the WSL double of our own.

#include "node/runners.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless.hpp"
#include "support.hpp"

namespace kelvora::windows_test {
namespace {

// state_ is declared before the EnvVars, so its folder exists when their initialisers read it. The
// EnvVars are destroyed first, restoring both variables. PATH puts the doubles first and the
// system directory after them, so cmd.exe is still found.
class WindowsRunnersTest : public testing::Test {
 protected:
  WindowsRunnersTest()
      : state_env_(L"KELVORA_WSL_STATE", platform::widen(state_.path().string())),
        path_env_(L"PATH", platform::widen(fake_bin().string() + ";" + system_path())) {}

  // The system directory is where cmd.exe lies. n is the length without the terminator.
  static std::string system_path() {
    wchar_t buffer[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
    return platform::narrow(std::wstring_view(buffer, n));
  }
  // Files here decide how the wsl double answers later calls.
  void wsl_file(const std::string& name, const std::string& text) {
    write_text(state_.path() / name, text);
  }
  std::string calls() const { return read_text(state_.path() / "calls.log"); }

  TempDir state_;
  EnvVar state_env_;
  EnvVar path_env_;
};

// The double's UTF-16 answer comes back as UTF-8 text, with its CRLF line ends kept.
TEST_F(WindowsRunnersTest, WslAnswersAreDecodedFromUtf16WithCrlf) {
  wsl_file("version", "WSL version: 2.0.9.0\nKernel version: 5.15.133.1-1\n");
  auto output = run_wsl_command({"/C", "wsl", "--version"});
  ASSERT_TRUE(output) << format_app_error_debug(output.error());
  EXPECT_EQ(output->stdout_text, "WSL version: 2.0.9.0\r\nKernel version: 5.15.133.1-1\r\n");
  EXPECT_EQ(output->stderr_text, "");
  EXPECT_TRUE(output->success);

  // Only the "version" file has been written, so the list call gets the double's fallback text
  // with no success. calls() shows both invocations in order.
  auto unknown = run_wsl_command({"/C", "wsl", "--list", "--running"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->stdout_text, "There are no running distributions.\r\n");
  EXPECT_FALSE(unknown->success);
  EXPECT_EQ(calls(), "--version\n--list --running\n");
}

// With no double on PATH, wsl cannot be found. The result is still a value, not an error, but it
// is empty and unsuccessful.
TEST_F(WindowsRunnersTest, AMissingWslToolIsAnEmptyUnsuccessfulAnswer) {
  EnvVar no_fakes(L"PATH", platform::widen(system_path()));
  auto output = run_wsl_command({"/C", "wsl", "--version"});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stdout_text, "");
  EXPECT_FALSE(output->success);
}

// The invalid byte on standard error becomes the replacement character, and exit status 3 makes
// success false. The whole command reaches bash as the single argument after -c.
TEST_F(WindowsRunnersTest, ACommandInsideTheDistributionKeepsItsBytes) {
  wsl_file("distributions", "Ubuntu-22.04\n");
  wsl_file("exec.stdout", "CLI version: 1.4.0, commit abc\n");
  wsl_file("exec.stderr", "warning: \xff\n");
  wsl_file("exec.status", "3");
  auto output = run_in_wsl("kelvora version");
  ASSERT_TRUE(output) << format_app_error_debug(output.error());
  EXPECT_EQ(output->stdout_text, "CLI version: 1.4.0, commit abc\n");
  EXPECT_EQ(output->stderr_text, "warning: \xEF\xBF\xBD\n");
  EXPECT_FALSE(output->success);
  EXPECT_EQ(calls(),
            "--distribution Ubuntu-22.04 --user root --exec /bin/bash -c kelvora version\n");
}

// With no version file the first check stops after --version and never asks for the list. Listing
// the distribution is not enough; it must also appear in the "running" file.
TEST_F(WindowsRunnersTest, TheDistributionRunsOnlyWhenWslAnswersAndListsIt) {
  EXPECT_FALSE(is_distribution_running());
  EXPECT_EQ(calls(), "--version\n");  // no version: the list is never asked for
  wsl_file("version", "WSL version: 2.0.9.0\n");
  wsl_file("distributions", "Ubuntu-22.04\n");
  EXPECT_FALSE(is_distribution_running());
  wsl_file("running", "Ubuntu-22.04\n");
  EXPECT_TRUE(is_distribution_running());
}

// The folder name holds &, parentheses and %, all special to cmd. The script writes three lines,
// one of them to standard error, and exits with 3.
TEST_F(WindowsRunnersTest, AScriptInAFolderWithAwkwardCharactersStreamsItsLines) {
  const fs::path dir = state_.path() / "Kelvora & Co (x86) 100%" / "res";
  fs::create_directories(dir);
  const fs::path script = dir / "install-win.bat";
  write_text(script, "@echo off\r\necho first\r\n>&2 echo second\r\necho third\r\nexit /b 3\r\n");
  auto app = shell::headless::HeadlessApp::create({});
  auto output = run_streaming_command(app, "cmd", {"/C", script.string()}, true, true);
  ASSERT_FALSE(output);
  // The error text lists the output lines last first, while the journal's install-output events
  // keep the order they were written in.
  EXPECT_EQ(format_app_error(output.error()),
            "command execution failed:\n\n\nthird\nsecond\nfirst");
  EXPECT_NE(format_app_error_debug(output.error()).find("exited with code 3"), std::string::npos);
  std::vector<std::string> lines;
  for (const auto& entry : app->journal()) {
    if (entry.value("event", "") == "install-output") lines.push_back(entry["payload"]);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace kelvora::windows_test
