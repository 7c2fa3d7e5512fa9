// The installation check against the doubles of cmd, wsl and the daemon's tool, a fake node web
// interface and a fake release channel, through the headless shell.

#include <gtest/gtest.h>

#include <functional>

#include "../support/capture_log.hpp"
#include "../support/fake_crash_server.hpp"
#include "../support/lifecycle_fixture.hpp"
#include "app/dispatch.hpp"
#include "node/commands.hpp"

namespace kelvora {
namespace {

using testing::CapturedRecord;
using testing::LogCapture;
using Events = std::vector<std::pair<std::string, std::string>>;

// The argument strings as wsl_calls() reports them from the WSL double; kTool is the call that
// runs the daemon's tool inside the distribution as root.
const std::string kVersion = "--version";
const std::string kList = "--list";
const std::string kRunning = "--list --running";
const std::string kTool =
    "--distribution Ubuntu-22.04 --user root --exec /bin/bash -c kelvora version";

// kThenGui is expected only when the check goes on to the GUI probe, which sends its own status.
const Events kComponentsOnly{{"status", "Checking components..."}};
const Events kThenGui{{"status", "Checking components..."}, {"status", "Checking GUI..."}};

class CheckInstallTest : public testing::LifecycleTest {
 protected:
  // The configuration is saved once after the base setup so fresh_machine can undo what a case
  // changed, such as node_gui_address, latest_version_url or probe_time_limit.
  void SetUp() override {
    LifecycleTest::SetUp();
    base_config_ = config_;
  }

  // A machine with nothing on it, for the next case of a table.
  void fresh_machine(Variant variant) {
    // Deleting and recreating the WSL double's state leaves no files from the previous case; with
    // no version file the double reports no WSL, as the first Windows row expects.
    std::filesystem::remove_all(wsl_state_);
    std::filesystem::create_directories(wsl_state_ / "rootfs" / "bin");
    // Defaults for a healthy machine: the interface names the product and the release channel
    // serves 1.4.0, so a node at 1.4.0 counts as up to date.
    gui_.set(200, "<html><title>Kelvora</title></html>");
    release_.set(200, "1.4.0\n");
    config_ = base_config_;
    config_.variant = variant;
    // The doubles come first on PATH; the macOS case and the missing-tool case replace PATH to
    // take them away.
    env_.set("PATH", fakes_bin().string() + ":/usr/bin:/bin");
  }
  // WSL 2 with the distribution of kTool registered but not running, since no running file is
  // written.
  void wsl2_with_distribution() {
    wsl_file("version", "WSL version: 2.0.9.0\nKernel version: 5.15.133.1-1\n");
    wsl_file("distributions", "Ubuntu-22.04\n");
  }
  // dead_ lives as long as the fixture, so this address refuses connections in every case that
  // uses it.
  std::string dead_address() const { return "http://127.0.0.1:" + std::to_string(dead_.port()); }

  // Rows may stop after events; the defaulted debug, info and warn lists then expect no such
  // records.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string answer;
    std::pair<bool, bool> stop_and_uninstall;
    std::vector<std::string> wsl_calls;
    Events events;
    std::vector<std::string> debug = {};  // this command's own DEBUG records
    std::vector<std::string> info = {};   // after "handle check_install, url: ..."
    std::vector<std::string> warn = {};
  };

  void run_cases(Variant variant, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // fresh_machine runs before arrange, so each arrange only adds to an empty machine.
      fresh_machine(variant);
      c.arrange();
      auto app = make_app();
      LogCapture log;
      // Every row of these tables succeeds; the answer is one of install, start, update or OK.
      auto result = check_install(app);
      ASSERT_TRUE(result) << format_app_error(result.error());
      EXPECT_EQ(*result, c.answer);
      // Both items go off, then the page is told, before anything on the machine is asked.
      auto journal = app->journal();
      ASSERT_GE(journal.size(), 3u);
      EXPECT_EQ(journal[0], (shell::Json{{"menu", "stop"}, {"enabled", false}}));
      EXPECT_EQ(journal[1], (shell::Json{{"menu", "uninstall"}, {"enabled", false}}));
      EXPECT_EQ(journal[2],
                (shell::Json{{"event", "status"}, {"payload", "Checking components..."}}));
      // The pair reads stop first, then uninstall; rows where the daemon's tool was asked expect
      // uninstall enabled.
      EXPECT_EQ(stop_and_uninstall(*app), c.stop_and_uninstall);
      EXPECT_EQ(wsl_calls(), c.wsl_calls);
      EXPECT_EQ(events(*app), c.events);
      // The seventh field of a row is matched against DEBUG records; in the Windows table it holds
      // the reason the check stopped before reaching the interface.
      EXPECT_EQ(log.messages(log::Level::Debug, "node_installer"), c.debug);
      auto info = log.messages(log::Level::Info, "node_installer");
      ASSERT_FALSE(info.empty());
      // The first INFO record names the page's URL and is the same in every row, so it is checked
      // here and removed before comparing with the row's info list.
      EXPECT_EQ(info.front(), "handle check_install, url: http://localhost/index.html");
      info.erase(info.begin());
      EXPECT_EQ(info, c.info);
      auto warn = log.messages(log::Level::Warn, "node_installer");
      // The count is asserted before the loop indexes both lists; PrintToString shows every
      // warning on failure.
      ASSERT_EQ(warn.size(), c.warn.size()) << ::testing::PrintToString(warn);
      // For refused, the expected prefix ends just after "): ", so any detail the client adds
      // after it still matches.
      for (std::size_t i = 0; i < warn.size(); ++i) {
        // A trailing "*" stands for the HTTP client's own detail, which names timings.
        if (c.warn[i].ends_with('*'))
          EXPECT_TRUE(warn[i].starts_with(c.warn[i].substr(0, c.warn[i].size() - 1))) << warn[i];
        else
          EXPECT_EQ(warn[i], c.warn[i]);
      }
    }
  }

  Config base_config_;
  testing::RefusingPort dead_;
};

// wsl_calls shows how far each row got. Uninstall turns on once the daemon's tool has been asked,
// and stop turns on only when the final answer is OK.
TEST_F(CheckInstallTest, WindowsAnswersWithTheFirstDecisiveFinding) {
  const std::vector<std::string> all_wsl{kVersion, kList, kRunning, kTool};
  // The refused connection's own message, matched by prefix because of the trailing '*'.
  const std::string refused = "error sending request for url (" + dead_address() + "): *";
  // The DEBUG record shows the version output with CRLF line ends, though the file given to the
  // double below uses LF.
  const std::string wsl1_output = "WSL version: 1.2.5.0\r\nKernel version: 5.15.90.1\r\n";
  run_cases(Variant::Windows,
            {
                {"no WSL",
                 [] {},
                 "install",
                 {false, false},
                 {kVersion},
                 kComponentsOnly,
                 {"WSL is not installed"}},
                {"WSL 1",
                 [&] { wsl_file("version", "WSL version: 1.2.5.0\nKernel version: 5.15.90.1\n"); },
                 "install",
                 {false, false},
                 {kVersion},
                 kComponentsOnly,
                 {"WSL2 is not installed " + wsl1_output}},
                {"version output starts with an empty line",
                 [&] { wsl_file("version", "\nWSL version: 2.0.9.0\n"); },
                 "install",
                 {false, false},
                 {kVersion},
                 kComponentsOnly,
                 {"WSL2 is not installed \r\nWSL version: 2.0.9.0\r\n"}},
                {"no distribution registered",
                 [&] { wsl_file("version", "WSL version: 2.0.9.0\n"); },
                 "install",
                 {false, false},
                 {kVersion, kList},
                 kComponentsOnly,
                 {"Ubuntu-22.04 is not installed"}},
                {"only another distribution",
                 [&] {
                   // WSL 2 but no Ubuntu-22.04 in the list: other names, including another Ubuntu
                   // release, do not count.
                   wsl_file("version", "WSL version: 2.0.9.0\n");
                   wsl_file("distributions", "Debian\nUbuntu-20.04\n");
                 },
                 "install",
                 {false, false},
                 {kVersion, kList},
                 kComponentsOnly,
                 {"Ubuntu-22.04 is not installed"}},
                {"registered, not running",
                 [&] { wsl2_with_distribution(); },
                 "start",
                 {false, false},
                 {kVersion, kList, kRunning},
                 kComponentsOnly,
                 {"Ubuntu-22.04 is not running"}},
                {"running listing fails though it names the distribution",
                 [&] {
                   wsl2_with_distribution();
                   wsl_file("running", "Ubuntu-22.04\n");
                   // An exit status of 1 outweighs the name in the listing's output, so the answer
                   // is start.
                   wsl_file("list-running.status", "1");
                 },
                 "start",
                 {false, false},
                 {kVersion, kList, kRunning},
                 kComponentsOnly,
                 {"Ubuntu-22.04 is not running"}},
                {"daemon's tool missing",
                 [&] {
                   // The distribution runs, but nothing is put into the empty rootfs/bin left by
                   // fresh_machine; uninstall is still enabled.
                   wsl2_with_distribution();
                   wsl_file("running", "Ubuntu-22.04\n");
                 },
                 "install",
                 {false, true},
                 all_wsl,
                 kComponentsOnly,
                 {"Kelvra is not installed"}},
                {"daemon down",
                 [&] {
                   // working_node sets up a running node; daemon_stops then makes the tool report
                   // the daemon down.
                   working_node();
                   daemon_stops();
                 },
                 "start",
                 {false, true},
                 all_wsl,
                 kComponentsOnly,
                 {"Kelvora daemon is not running"}},
                {"version printed, daemon down on standard error",
                 [&] {
                   working_node();
                   // The version line alone is not enough: a daemon error on standard error still
                   // gives start.
                   wsl_file("exec.stderr", "Error: daemon is not running\n");
                 },
                 "start",
                 {false, true},
                 all_wsl,
                 kComponentsOnly,
                 {"Kelvora daemon is not running"}},
                {"newer release",
                 [&] {
                   working_node("v1.4.0");
                   // A leading blank and an extra v are tolerated in the release text, as the
                   // logged 1.4.0 -> 1.5.0 shows; the installed v1.4.0 is logged without its v.
                   release_.set(200, " vv1.5.0\n");
                 },
                 "update",
                 {false, true},
                 all_wsl,
                 kComponentsOnly,
                 {},
                 {"Update available: 1.4.0 -> 1.5.0"}},
                {"release of an installed pre-release",
                 [&] {
                   working_node("1.5.0-rc.1");
                   // A pre-release ranks below its release, so 1.5.0-rc.1 against 1.5.0 gives
                   // update.
                   release_.set(200, "1.5.0");
                 },
                 "update",
                 {false, true},
                 all_wsl,
                 kComponentsOnly,
                 {},
                 {"Update available: 1.5.0-rc.1 -> 1.5.0"}},
                {"up to date, interface up",
                 [&] { working_node("1.4.0"); },
                 "OK",
                 {true, true},
                 all_wsl,
                 kThenGui,
                 {},
                 {"handle check_gui"}},
                {"installed newer than released, interface up",
                 [&] {
                   working_node("1.5.0");
                   // An installed version newer than the release is not an update, and the check
                   // goes on to the interface.
                   release_.set(200, "1.4.0");
                 },
                 "OK",
                 {true, true},
                 all_wsl,
                 kThenGui,
                 {},
                 {"handle check_gui"}},
                {"interface shows a foreign page",
                 [&] {
                   working_node();
                   // The interface answers but does not name the product: the answer is start and
                   // the message becomes a WARN.
                   gui_.set(200, "It works!");
                 },
                 "start",
                 {false, true},
                 all_wsl,
                 kThenGui,
                 {},
                 {"handle check_gui"},
                 {"Unexpected response: It works!"}},
                {"interface down",
                 [&] {
                   working_node();
                   // Two WARN records follow: the client's refused message, then the retryable GUI
                   // error's own text.
                   config_.node_gui_address = dead_address();
                 },
                 "start",
                 {false, true},
                 all_wsl,
                 kThenGui,
                 {},
                 {"handle check_gui"},
                 {refused, "GUI is not available"}},
            });
}

// The variant without WSL asks the daemon's tool on this machine and never answers "install";
// once the tool has answered there is a node to remove.
TEST_F(CheckInstallTest, LinuxAndMacosAskTheDaemonToolDirectly) {
  // Both variants run the same table; wsl_calls stays empty in every row, since WSL is never
  // asked.
  for (Variant variant : {Variant::Linux, Variant::Macos}) {
    SCOPED_TRACE(std::string(variant_text(variant)));
    const std::string refused = "error sending request for url (" + dead_address() + "): *";
    // Output with a version line followed by a daemon error: alone it gives start, with a newer
    // release it gives update.
    const std::string version_then_down =
        "CLI version: 1.4.0, commit: 1a2b3c4\nError: daemon is not running\n";
    run_cases(variant, {
                           {"daemon down: the tool exits non-zero",
                            [] {},
                            "start",
                            {false, true},
                            {},
                            kComponentsOnly},
                           {"newer release",
                            [&] {
                              // The tool reports this version, which the update message below
                              // repeats.
                              daemon_runs("1.4.0");
                              release_.set(200, "1.4.1");
                            },
                            "update",
                            {false, true},
                            {},
                            kComponentsOnly,
                            {},
                            {"Update available: 1.4.0 -> 1.4.1"}},
                           {"up to date, interface up",
                            [&] { daemon_runs("1.4.0"); },
                            "OK",
                            {true, true},
                            {},
                            kThenGui,
                            {},
                            {"handle check_gui"}},
                           {"version printed, daemon down",
                            [&] { wsl_file("kelvora-version", version_then_down); },
                            "start",
                            {false, true},
                            {},
                            kComponentsOnly},
                           {"version printed, daemon down, newer release",
                            [&] {
                              // wsl_file writes the tool's output here too, though no WSL is
                              // involved.
                              wsl_file("kelvora-version", version_then_down);
                              // The newer release wins over the stopped daemon: update rather than
                              // start.
                              release_.set(200, "1.5.0");
                            },
                            "update",
                            {false, true},
                            {},
                            kComponentsOnly,
                            {},
                            {"Update available: 1.4.0 -> 1.5.0"}},
                           {"no version in the output",
                            [&] { wsl_file("kelvora-version", "ready\n"); },
                            "OK",
                            {true, true},
                            {},
                            kThenGui,
                            {},
                            {"handle check_gui"}},
                           {"interface down",
                            [&] {
                              daemon_runs("1.4.0");
                              config_.node_gui_address = dead_address();
                            },
                            "start",
                            {false, true},
                            {},
                            kThenGui,
                            {},
                            {"handle check_gui"},
                            {refused, "GUI is not available"}},
                       });
  }
}

// A failed probe ends the call with its error: nothing later runs and the menu stays as the
// steps before left it.
TEST_F(CheckInstallTest, AProbeThatNeverEndsFailsTheCheckNamingIt) {
  // hanging names a file prefix in the WSL double's state; command is the text the error quotes
  // the call with, as a JSON-style array.
  struct Case {
    const char* hanging;  // the WSL double's action that never ends
    std::string command;  // how the error names it
  };
  const Case cases[] = {
      {"version", R"(["cmd", "/C", "wsl", "--version"])"},
      {"list", R"(["cmd", "/C", "wsl", "--list"])"},
      {"list-running", R"(["cmd", "/C", "wsl", "--list", "--running"])"},
      {"exec",
       R"(["cmd", "/C", "wsl", "--distribution", "Ubuntu-22.04", "--user", "root", "--exec", )"
       R"("/bin/bash", "-c", "kelvora version"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hanging);
    fresh_machine(Variant::Windows);
    working_node();
    // An empty .hang file makes that action never end; working_node lets every earlier step
    // succeed so the hanging one is reached.
    wsl_file(std::string(c.hanging) + ".hang", "");
    // A short limit keeps the test fast; the value reappears as 300 ms in the error text.
    config_.probe_time_limit = std::chrono::milliseconds(300);
    auto result = check_install(make_app());
    ASSERT_FALSE(result);
    // A stopped probe surfaces as an Io error rather than as any of the answers.
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(format_app_error(result.error()),
              "command " + c.command + " did not end within 300 ms and was stopped");
  }
}

// Each row makes one step fail; the call returns that error, and the menu pair and wsl_calls show
// which steps ran before it.
TEST_F(CheckInstallTest, ErrorsEndTheCall) {
  struct Case {
    const char* what;
    Variant variant;
    std::function<void()> arrange;
    // These two go to make_app as its second and third arguments, making the shell's event send or
    // menu change fail.
    std::optional<std::string> emit_failure;
    std::optional<std::string> menu_failure;
    AppError::Kind kind;
    std::string display;  // a trailing "*": the HTTP client's own detail follows
    std::pair<bool, bool> stop_and_uninstall;
    std::vector<std::string> wsl_calls;
  };
  const std::vector<std::string> all_wsl{kVersion, kList, kRunning, kTool};
  // The HTTP client's error names the full URL; the rest is matched by prefix.
  const std::string unreachable =
      "error sending request for url (" + dead_address() + "/latest-version): *";
  // Shell failures come before any WSL call, so their rows expect no calls and both menu items
  // off.
  const Case cases[] = {
      {"release channel unreachable",
       Variant::Windows,
       [&] {
         working_node();
         // The tool has answered, so uninstall is on; the failure comes from fetching the latest
         // version.
         config_.latest_version_url = dead_address() + "/latest-version";
       },
       {},
       {},
       AppError::Kind::RequestError,
       unreachable,
       {false, true},
       all_wsl},
      {"release channel serves an error page",
       Variant::Windows,
       [&] {
         working_node();
         // A 404 body is not a version: the error is a SemverError, and the lone '*' accepts any
         // display text.
         release_.set(404, "<html>Not found</html>");
       },
       {},
       {},
       AppError::Kind::SemverError,
       "*",
       {false, true},
       all_wsl},
      {"tool output without the version marker",
       Variant::Windows,
       [&] {
         working_node();
         // Output that names a version but lacks the marker the check looks for; the tool
         // answered, so uninstall is on.
         wsl_file("kelvora-version", "kelvora version 1.4.0\n");
       },
       {},
       {},
       AppError::Kind::Anyhow,
       "Version start not found",
       {false, true},
       all_wsl},
      {"status cannot be sent",
       Variant::Windows,
       [&] { working_node(); },
       "bridge closed",
       {},
       AppError::Kind::Shell,
       "bridge closed",
       {false, false},
       {}},
      {"menu cannot be changed",
       Variant::Windows,
       [&] { working_node(); },
       {},
       "menu is gone",
       AppError::Kind::Shell,
       "menu is gone",
       {false, false},
       {}},
      {"without WSL: tool output without the version marker",
       Variant::Linux,
       [&] { wsl_file("kelvora-version", "kelvora version 1.4.0\n"); },
       {},
       {},
       AppError::Kind::Anyhow,
       "Version start not found",
       {false, true},
       {}},
      {"without WSL: no daemon tool on this machine",
       Variant::Linux,
       [&] { env_.set("PATH", (root_ / "nothing-here").string()); },
       {},
       {},
       AppError::Kind::Io,
       "No such file or directory (os error 2)",
       {false, false},
       {}},
      {"without WSL: release channel unreachable",
       Variant::Linux,
       [&] {
         daemon_runs("1.4.0");
         // Without WSL, the same unreachable release channel gives the same RequestError.
         config_.latest_version_url = dead_address() + "/latest-version";
       },
       {},
       {},
       AppError::Kind::RequestError,
       unreachable,
       {false, true},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_machine(c.variant);
    c.arrange();
    auto app = make_app({}, c.emit_failure, c.menu_failure);
    auto result = check_install(app);
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().kind(), c.kind);
    // Same prefix rule as run_cases: a trailing '*' matches any detail after it.
    auto display = format_app_error(result.error());
    if (c.display.ends_with('*'))
      EXPECT_TRUE(display.starts_with(c.display.substr(0, c.display.size() - 1))) << display;
    else
      EXPECT_EQ(display, c.display);
    EXPECT_EQ(stop_and_uninstall(*app), c.stop_and_uninstall);
    EXPECT_EQ(wsl_calls(), c.wsl_calls);
    EXPECT_EQ(gui_.requests(), 0) << "the interface is not asked after an error";
  }
}

// An application started from the Finder has no PATH to the tool the macOS installer put into
// the user's Application Support folder; the check finds it there.
TEST_F(CheckInstallTest, MacosFindsTheToolTheInstallerPutInApplicationSupport) {
  fresh_machine(Variant::Macos);
  auto home = root_ / "home";
  auto bin = home / "Library" / "Application Support" / "Kelvora" / "bin";
  std::filesystem::create_directories(bin);
  // The fake tool is copied to where the installer puts it.
  std::filesystem::copy_file(fakes_bin() / "kelvora", bin / "kelvora");
  env_.set("HOME", home.string());
  // PATH holds only system folders, so the check can find the tool only through HOME.
  env_.set("PATH", "/usr/bin:/bin");
  daemon_runs("1.4.0");
  release_.set(200, "1.5.0");
  LogCapture log;
  auto result = check_install(make_app());
  ASSERT_TRUE(result) << format_app_error(result.error());
  EXPECT_EQ(*result, "update");
  // The last INFO record is the update line, which shows the copied tool answered with 1.4.0.
  EXPECT_EQ(log.messages(log::Level::Info, "node_installer").back(),
            "Update available: 1.4.0 -> 1.5.0");
}

// The page gets the answer as a JSON string.
TEST_F(CheckInstallTest, ThePageGetsTheAnswer) {
  // The same check through dispatch_command, as the page would call it.
  working_node();
  auto app = make_app();
  dispatch_command(shell::headless::make_call(app->get_window("main"), "check_install",
                                              shell::Json::object(), 3, 4));
  // The answer comes back through the shell rather than as a return value, so the test waits up to
  // 30 s for one.
  ASSERT_TRUE(app->wait_for_answers(1, std::chrono::seconds(30)));
  EXPECT_EQ(answers(*app), (std::vector<shell::Json>{shell::Json{{"ok", "OK"}}}));
  EXPECT_EQ(stop_and_uninstall(*app), std::make_pair(true, true));
}

}  // namespace
}  // namespace kelvora
