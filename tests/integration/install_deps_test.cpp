// install_deps on a machine of doubles: WSL's answers decide whether the installation script
// runs; the script's lines reach the UI as they come and make up the answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/capture_log.hpp"
#include "../support/lifecycle_fixture.hpp"
#include "node/commands.hpp"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::pair<std::string, std::string>>;

// Both hint texts embed this link, and SetUp puts the same value into config_.wsl_store_link, so
// the expected error messages match the ones the command builds word for word.
const std::string store_link = "https://store.test/wsl";
const std::string wsl_missing_hint =
    "It looks like WSL is not installed. Please install WSL from Microsoft Store (" + store_link +
    ") and try again.";
const std::string wsl1_hint = "It looks like you are using WSL 1. Please upgrade to WSL 2 (" +
                              store_link + ") and try again.";
// The status event comes before any WSL check: every case of the first test expects it, even the
// ones that fail at the version check.
const std::pair<std::string, std::string> installing{"status", "Installing dependencies..."};

// Builds on LifecycleTest, which provides config_, env_, root_ and the doubles. Each test starts
// with the fixture's store link and without APPIMAGE.
class InstallDepsTest : public testing::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    config_.wsl_store_link = store_link;
    // With APPIMAGE unset, no desktop entry is expected from the Linux runs; only the AppImage
    // test sets it again.
    env_.unset("APPIMAGE");
  }
};

// Each case shapes what the WSL double answers to `--version`, then checks whether the Windows
// script ran, which events and logs came out, and the exact error.
TEST_F(InstallDepsTest, OnlyTheFirstLineOfAnAnsweringWsl2LetsTheScriptRun) {
  struct Case {
    const char* what;
    std::optional<std::string> version;  // the lines `wsl --version` prints; none: no WSL
    bool query_fails;
    std::string error;  // empty: the script runs
    // The single Debug message node_installer logs when the check rejects WSL. It carries the raw
    // answer with the double's CRLF endings, which is why these expectations hold "\r\n" where the
    // version texts hold "\n".
    std::string debug;
  };
  const Case cases[] = {
      {"no WSL", std::nullopt, false, wsl_missing_hint, "WSL is not installed"},
      {"WSL 2 answers but fails", "WSL version: 2.0.14.0\n", true, wsl_missing_hint,
       "WSL is not installed"},
      // The double ends every line with a carriage return and a line feed, as WSL does.
      {"WSL 2", "WSL version: 2.0.14.0\nKernel version: 5.15.133.1-1\n", false, "", ""},
      {"WSL 1", "WSL version: 1.2.5.0\n", false, wsl1_hint,
       "WSL2 is not installed WSL version: 1.2.5.0\r\n"},
      {"12 is no 2", "WSL version: 12.0.1\n", false, wsl1_hint,
       "WSL2 is not installed WSL version: 12.0.1\r\n"},
      {"a later line would match", "WSL version: 1.2.5.0\nKernel version: 2.0.14.0\n", false,
       wsl1_hint, "WSL2 is not installed WSL version: 1.2.5.0\r\nKernel version: 2.0.14.0\r\n"},
      {"empty answer", "", false, wsl1_hint, "WSL2 is not installed "},
  };
  // One script serves all cases. Only its marker is reset below, so a case that must not run it
  // cannot pass on a marker left from an earlier case.
  noting_script("install-win.bat", "echo installed\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the marker, the call log and the status file from the
    // previous case are removed before this one is set up.
    fs::remove(root_ / "install-win.bat.ran");
    remove_wsl_file("calls.log");
    remove_wsl_file("version.status");
    // With no version file, the double behaves as a machine without WSL.
    if (c.version)
      wsl_file("version", *c.version);
    else
      remove_wsl_file("version");
    // A status of 1 makes the query fail even though it still prints a WSL 2 text.
    if (c.query_fails) wsl_file("version.status", "1");

    // A capture per case, so the Info and Debug checks see only this run's messages.
    testing::LogCapture capture;
    auto app = make_app();
    auto answer = install_deps(app);
    // WSL is asked exactly once, and with `--version` only, whatever the case.
    EXPECT_EQ(wsl_calls(), std::vector<std::string>{"--version"});
    EXPECT_EQ(capture.messages(log::Level::Info, "node_installer"),
              std::vector<std::string>{"handle install_deps"});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << format_app_error(answer.error());
      EXPECT_EQ(*answer, "installed\n");
      // The script's line arrives as an install-output event without its newline, while the answer
      // keeps it.
      EXPECT_EQ(events(*app), (Events{installing, {"install-output", "installed"}}));
      EXPECT_TRUE(script_ran("install-win.bat"));
      EXPECT_TRUE(capture.messages(log::Level::Debug, "node_installer").empty());
    } else {
      ASSERT_FALSE(answer);
      // WSL rejections come back as Anyhow errors. A failing shell comes back as Shell, as in the
      // status test below.
      EXPECT_EQ(answer.error().kind(), AppError::Kind::Anyhow);
      EXPECT_EQ(format_app_error(answer.error()), c.error);
      // Only the status event: nothing was run, so there is no output.
      EXPECT_EQ(events(*app), Events{installing});
      EXPECT_FALSE(script_ran("install-win.bat"));
      EXPECT_EQ(capture.messages(log::Level::Debug, "node_installer"),
                std::vector<std::string>{c.debug});
    }
  }
}

TEST_F(InstallDepsTest, ScriptLinesReachTheUiAndMakeTheAnswer) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> lines;
    std::optional<std::string> answer;
    std::string error;
  };
  // Example: printf writes "three\r\n", yet the event is "three" and the answer ends "three\n", so
  // lines are split at CRLF and joined with "\n". In the failing case the line still reaches the
  // UI before the error, and the error shows the output after "command execution failed:" and
  // three newlines.
  const Case cases[] = {
      {"three lines",
       "echo one\necho 'two, with blanks'\nprintf 'three\\r\\n'\n",
       {"one", "two, with blanks", "three"},
       "one\ntwo, with blanks\nthree\n",
       ""},
      {"exit 1 after a line",
       "echo 'no disk space'\nexit 1\n",
       {"no disk space"},
       std::nullopt,
       "command execution failed:\n\n\nno disk space"},
  };
  working_node();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script body is rewritten for each case on the same resource path.
    resource_script("install-win.bat", c.body);
    auto app = make_app();
    auto answer = install_deps(app);
    // The expected events are the status event, then one install-output per script line, in order.
    Events expected{installing};
    for (const auto& line : c.lines) expected.emplace_back("install-output", line);
    EXPECT_EQ(events(*app), expected);
    if (c.answer) {
      ASSERT_TRUE(answer) << format_app_error(answer.error());
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(format_app_error(answer.error()), c.error);
    }
  }
}

// The second make_app argument makes the status event fail. The command must then return that
// Shell error before it asks WSL or runs any variant's script.
TEST_F(InstallDepsTest, FailedStatusEndsEveryVariantBeforeAnythingRuns) {
  working_node();
  noting_script("install-win.bat");
  noting_script("install-linux.sh");
  noting_script("install-mac.sh");
  for (Variant variant : {Variant::Windows, Variant::Linux, Variant::Macos}) {
    SCOPED_TRACE(std::string(variant_text(variant)));
    // The Linux variant needs this setup step as well as the config value. The macOS run that
    // follows keeps it.
    if (variant == Variant::Linux) use_linux_variant();
    config_.variant = variant;
    auto app = make_app({}, "the bridge is gone");
    auto answer = install_deps(app);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppError::Kind::Shell);
    EXPECT_EQ(format_app_error(answer.error()), "the bridge is gone");
  }
  // Checked once after the loop, so it covers all three variants together.
  EXPECT_TRUE(wsl_calls().empty());
  EXPECT_FALSE(script_ran("install-win.bat"));
  EXPECT_FALSE(script_ran("install-linux.sh"));
  EXPECT_FALSE(script_ran("install-mac.sh"));
}

// --- Linux -----------------------------------------------------------------------------------

TEST_F(InstallDepsTest, LinuxRunsAPrivateElevatedCopyWithoutAskingWsl) {
  // The script records its own path in `$0`, so the test can see that a copy ran, not the resource
  // file.
  use_linux_variant();
  fs::path ran_from = root_ / "ran-from";
  resource_script("install-linux.sh",
                  "echo \"$0\" > '" + ran_from.string() + "'\necho 'node installed'\n");
  auto app = make_app();
  auto answer = install_deps(app);
  ASSERT_TRUE(answer) << format_app_error(answer.error());
  EXPECT_EQ(*answer, "node installed\n");
  EXPECT_EQ(events(*app), (Events{installing, {"install-output", "node installed"}}));
  EXPECT_TRUE(wsl_calls().empty());

  std::string ran = testing::read_file(ran_from);
  // The script's echo ends with a newline, which is stripped before the path is used.
  ASSERT_TRUE(ran.ends_with('\n'));
  fs::path copy = ran.substr(0, ran.size() - 1);
  EXPECT_EQ(copy.filename(), "kelvora-install.sh");
  // The copy sits in its own subdirectory of the temp directory, two levels down.
  EXPECT_EQ(copy.parent_path().parent_path(), temp_dir());
  // After a successful run, both the copy and that subdirectory are removed.
  EXPECT_TRUE(fs::is_empty(temp_dir())) << "the copy and its directory are gone";
  EXPECT_FALSE(fs::exists(desktop_entry())) << "not an AppImage";
}

TEST_F(InstallDepsTest, LinuxAppImageGetsADesktopEntryAndAFailureOnlyWarns) {
  struct Case {
    const char* what;
    bool icon;
    std::optional<std::string> entry;  // the file written, if any
    std::vector<std::string> warnings;
  };
  // On success, the icon from the resources is copied to the config directory and named in the
  // entry, and Exec holds the APPIMAGE value. Without an icon there is no entry, only a warning,
  // and the install still succeeds.
  const Case cases[] = {
      {"entry written",
       true,
       "[Desktop Entry]\nName=Kelvora\nExec=/opt/apps/Kelvora.AppImage\nIcon=" +
           (root_ / "config" / "icon.png").string() + "\nType=Application\nCategories=",
       {}},
      {"no icon to copy",
       false,
       std::nullopt,
       {"create desktop entry: No such file or directory (os error 2)"}},
  };
  use_linux_variant();
  env_.set("APPIMAGE", "/opt/apps/Kelvora.AppImage");
  // The config directory exists, so the second case's failure comes from the missing icon.
  fs::create_directories(root_ / "config");
  resource_script("install-linux.sh", "echo installed\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Entry and icon are reset per case, since the cases share the fixture.
    fs::remove(desktop_entry());
    fs::remove(resource_dir_ / "res" / "icon.png");
    if (c.icon) testing::write_file(resource_dir_ / "res" / "icon.png", "PNG");

    testing::LogCapture capture;
    auto answer = install_deps(make_app());
    ASSERT_TRUE(answer) << format_app_error(answer.error());
    EXPECT_EQ(*answer, "installed\n");
    if (c.entry)
      EXPECT_EQ(testing::read_file(desktop_entry()), *c.entry);
    else
      EXPECT_FALSE(fs::exists(desktop_entry()));
    // All Warn messages are compared, whatever their target.
    EXPECT_EQ(capture.messages(log::Level::Warn), c.warnings);
  }
}

TEST_F(InstallDepsTest, LinuxFailures) {
  use_linux_variant();
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> temp_dir;  // TMPDIR, when not the fixture's
    AppError::Kind kind;
    std::string error;
  };
  // Exit 126 becomes a RetryError asking for elevated permissions, and any other failing exit
  // becomes Anyhow with the output. A TMPDIR that is not UTF-8 fails as "Invalid temp path" even
  // though the script itself would succeed.
  const Case cases[] = {
      {"prompt dismissed", "exit 126\n", std::nullopt, AppError::Kind::RetryError,
       "permission denied: please try again with elevated permissions"},
      {"script fails", "echo 'no network'\nexit 3\n", std::nullopt, AppError::Kind::Anyhow,
       "command execution failed:\n\n\nno network"},
      {"temporary directory is not UTF-8", "echo installed\n", "tmp-\xff", AppError::Kind::Anyhow,
       "Invalid temp path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resource_script("install-linux.sh", c.body);
    // TMPDIR is set on every pass, because a value from an earlier case would otherwise remain.
    if (c.temp_dir) {
      fs::create_directories(root_ / *c.temp_dir);
      env_.set("TMPDIR", (root_ / *c.temp_dir).string());
    } else {
      env_.set("TMPDIR", temp_dir().string());
    }
    auto answer = install_deps(make_app());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), c.kind);
    EXPECT_EQ(format_app_error(answer.error()), c.error);
    // Whatever the failure, nothing is left in the fixture's temp directory.
    EXPECT_TRUE(fs::is_empty(temp_dir()));
  }
}

// --- macOS -----------------------------------------------------------------------------------

TEST_F(InstallDepsTest, MacosRunsTheScriptThroughBash) {
  // macOS needs only the config value, with no extra setup like use_linux_variant.
  config_.variant = Variant::Macos;
  // No interpreter line: only bash itself sets BASH_VERSION.
  resource_script("install-mac.sh", "echo \"$0 ${BASH_VERSION:+in bash}\"\n");
  auto app = make_app();
  auto answer = install_deps(app);
  ASSERT_TRUE(answer) << format_app_error(answer.error());
  // `$0` is the resource path itself, so on macOS the original script runs, not a copy.
  std::string script = (resource_dir_ / "res" / "install-mac.sh").string();
  EXPECT_EQ(*answer, script + " in bash\n");
  EXPECT_EQ(events(*app), (Events{installing, {"install-output", script + " in bash"}}));
  // After a success, neither flag is set.
  EXPECT_EQ(stop_and_uninstall(*app), std::make_pair(false, false));
  EXPECT_TRUE(wsl_calls().empty());
}

TEST_F(InstallDepsTest, MacosFailureEnablesUninstallFirst) {
  config_.variant = Variant::Macos;
  resource_script("install-mac.sh", "echo half done\nexit 1\n");

  auto app = make_app();
  auto answer = install_deps(app);
  ASSERT_FALSE(answer);
  EXPECT_EQ(format_app_error(answer.error()), "command execution failed:\n\n\nhalf done");
  // A failed script sets the second flag and, as the journal shows, enables the uninstall menu
  // entry.
  EXPECT_EQ(stop_and_uninstall(*app), std::make_pair(false, true));
  auto journal = app->journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), (shell::Json{{"menu", "uninstall"}, {"enabled", true}}));

  // A menu that cannot be changed replaces the script's error.
  auto broken = make_app({}, std::nullopt, "the menu is gone");
  // The third make_app argument makes the menu change fail. That Shell error is returned instead
  // of the script's Anyhow error.
  answer = install_deps(broken);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), AppError::Kind::Shell);
  EXPECT_EQ(format_app_error(answer.error()), "the menu is gone");
}

}  // namespace
}  // namespace kelvora
