// stop_daemon and uninstall_daemon on a machine of doubles: the WSL listing decides whether the
// script runs, the user's answer whether the distribution is terminated or unregistered.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/capture_log.hpp"
#include "../support/lifecycle_fixture.hpp"
#include "app/dispatch.hpp"
#include "node/commands.hpp"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::pair<std::string, std::string>>;
using shell::Json;

// What tells the two commands apart, as the user and the WSL double see it.
struct Teardown {
  // Used as the call's name through the dispatch glue and in the test traces.
  const char* name;
  Command command;
  // The command function itself, called directly without the dispatch glue.
  Result<std::string> (*run)(const shell::AppHandle&);
  // The status event each command sends first.
  std::string status;
  std::string listing;  // the WSL state file the presence probe reads
  // Without Yes, only this probe reaches WSL.
  std::string probe_call;
  // Writing "1" here makes the probe fail, which is answered like an absent distribution.
  std::string probe_status_file;
  // Returned as a successful answer, not as an error.
  std::string absent_answer;
  std::string windows_script;
  std::string question;
  std::string action_call;
  std::string action_status_file;
  std::string action_error;
  // The fixed Windows answer; the script's output is not part of it.
  std::string success;
  std::string linux_script;
  // File name of the private copy the Linux runner executes.
  std::string linux_copy;
  std::string macos_script;
  // The WSL state after Yes.
  std::string running_after_yes;
  std::string distributions_after_yes;
  std::string start_record;
};

// Index 0 is stop and 1 is uninstall; the desktop-entry test takes them by position.
const Teardown kTeardowns[] = {
    {"stop_daemon",
     Command::StopDaemon,
     &stop_daemon,
     "Stopping...",
     "running",
     "--list --running",
     "list-running.status",
     "WSL distribution is not running",
     "stop-win.bat",
     "Terminate Ubuntu-22.04 distribution in WSL?",
     "--terminate Ubuntu-22.04",
     "terminate.status",
     "Failed to terminate WSL distribution",
     "Successfully stopped",
     "stop-linux.sh",
     "kelvora-stop.sh",
     "stop-mac.sh",
     "",
     "Ubuntu-22.04\n",
     "handle stop_daemon"},
    {"uninstall_daemon",
     Command::UninstallDaemon,
     &uninstall_daemon,
     "Removing dependencies...",
     "distributions",
     "--list",
     "list.status",
     "WSL distribution is not installed",
     "uninstall-win.bat",
     "Unregister Ubuntu-22.04 distribution from WSL?\n"
     "Caution: Once unregistered, all data, settings, and software associated with that "
     "distribution will be permanently lost",
     "--unregister Ubuntu-22.04",
     "unregister.status",
     "Failed to unregister WSL distribution",
     "Successfully uninstalled",
     "uninstall-linux.sh",
     "kelvora-remove.sh",
     "uninstall-mac.sh",
     "",
     "",
     "handle uninstall_daemon"},
};

class StopDaemonTest : public testing::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    // Unset so the desktop entry is only ever removed in cases that set APPIMAGE.
    env_.unset("APPIMAGE");
  }

  // A fresh machine: WSL 2 with the distribution registered and running.
  void reset_machine() {
    fs::remove_all(wsl_state_);
    fs::create_directories(wsl_state_ / "rootfs" / "bin");
    working_node();
    for (const auto& how : kTeardowns) fs::remove(root_ / (how.windows_script + ".ran"));
  }

  // The whole call as the web UI makes it: dispatch glue, error serializer and answer.
  static Json call_through_glue(const std::shared_ptr<shell::headless::HeadlessApp>& app,
                                const Teardown& how) {
    // The call goes on the main window with empty arguments. The answer is read from the last
    // journal entry, or is null Json when the journal is empty.
    command_task(how.command,
                 shell::headless::make_call(app->get_window("main"), how.name, Json::object()));
    auto journal = app->journal();
    return journal.empty() ? Json() : journal.back().value("answer", Json());
  }

  // Target and message of every ERROR record, in logging order.
  static std::vector<std::pair<std::string, std::string>> errors(
      const testing::LogCapture& capture) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : capture.records())
      if (record.level == log::Level::Error) out.emplace_back(record.target, record.message);
    return out;
  }
};

TEST_F(StopDaemonTest, MissingDistributionIsAnAnswerAndNothingRuns) {
  struct Case {
    const char* what;
    std::string listed;  // the content of the listing the probe reads
    bool probe_fails;
  };
  // The name must match exactly, including case, and a failing probe counts as absent even when
  // the name is listed.
  const Case cases[] = {
      {"nothing listed", "", false},
      {"another distribution", "Debian\n", false},
      {"the name in other case", "ubuntu-22.04\n", false},
      {"listed, but the probe fails", "Ubuntu-22.04\n", true},
  };
  for (const auto& how : kTeardowns) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(how.name) + ": " + c.what);
      reset_machine();
      noting_script(how.windows_script);
      wsl_file(how.listing, c.listed);
      if (c.probe_fails) wsl_file(how.probe_status_file, "1");
      // Yes is scripted, yet no question is asked because the distribution is absent.
      auto app = make_app({true});
      auto answer = how.run(app);
      ASSERT_TRUE(answer) << format_app_error(answer.error());
      EXPECT_EQ(*answer, how.absent_answer);
      EXPECT_EQ(events(*app), (Events{{"status", how.status}}));
      EXPECT_TRUE(questions(*app).empty());
      EXPECT_FALSE(script_ran(how.windows_script));
      EXPECT_EQ(wsl_calls(), std::vector<std::string>{how.probe_call});
    }
  }
}

TEST_F(StopDaemonTest, NoKeepsTheDistributionAfterTheScript) {
  // A longer name that holds the distribution's counts as the distribution.
  for (std::string listed : {"Ubuntu-22.04\n", "Ubuntu-22.04-Preview\n"}) {
    for (const auto& how : kTeardowns) {
      SCOPED_TRACE(std::string(how.name) + ": " + listed);
      reset_machine();
      wsl_file(how.listing, listed);
      // Snapshots for checking that No leaves both listings untouched.
      std::string running = wsl_listing("running");
      std::string distributions = wsl_listing("distributions");
      noting_script(how.windows_script, "echo 'script done'\n");

      auto app = make_app({false});
      testing::LogCapture capture;
      auto answer = how.run(app);
      ASSERT_TRUE(answer) << format_app_error(answer.error());
      EXPECT_EQ(*answer, how.success) << "the script's output is not the answer";
      EXPECT_EQ(capture.messages(log::Level::Info, "node_installer"),
                std::vector<std::string>{how.start_record});
      EXPECT_TRUE(script_ran(how.windows_script));

      // The status, the script's line, then the question with no window as its owner.
      auto journal = app->journal();
      // Exactly three entries, in order: the status, the script's output line, and the question.
      ASSERT_EQ(journal.size(), 3u);
      EXPECT_EQ(journal[0], (Json{{"event", "status"}, {"payload", how.status}}));
      EXPECT_EQ(journal[1], (Json{{"event", "install-output"}, {"payload", "script done"}}));
      // The question has no owner window, and the scripted reply is recorded in the journal.
      EXPECT_EQ(journal[2], (Json{{"dialog", "question"},
                                  {"title", "WSL confirmation"},
                                  {"text", how.question},
                                  {"level", "info"},
                                  {"owner", nullptr},
                                  {"reply", "no"}}));

      EXPECT_EQ(wsl_calls(), std::vector<std::string>{how.probe_call});
      EXPECT_EQ(wsl_listing("running"), running);
      EXPECT_EQ(wsl_listing("distributions"), distributions);
    }
  }
}

TEST_F(StopDaemonTest, YesTerminatesOrUnregisters) {
  for (const auto& how : kTeardowns) {
    SCOPED_TRACE(how.name);
    reset_machine();
    noting_script(how.windows_script);
    auto app = make_app({true});
    auto answer = how.run(app);
    ASSERT_TRUE(answer) << format_app_error(answer.error());
    EXPECT_EQ(*answer, how.success);
    // Yes adds exactly one action call after the probe.
    EXPECT_EQ(wsl_calls(), (std::vector<std::string>{how.probe_call, how.action_call}));
    EXPECT_EQ(wsl_listing("running"), how.running_after_yes);
    EXPECT_EQ(wsl_listing("distributions"), how.distributions_after_yes);
    ASSERT_EQ(questions(*app).size(), 1u);
    EXPECT_EQ(questions(*app)[0]["reply"], "yes");
  }
}

TEST_F(StopDaemonTest, FailingScriptAsksNothingAndTouchesNothing) {
  for (const auto& how : kTeardowns) {
    SCOPED_TRACE(how.name);
    reset_machine();
    resource_script(how.windows_script, "echo 'service busy'\nexit 1\n");
    auto app = make_app({true});
    auto answer = how.run(app);
    ASSERT_FALSE(answer);
    // The error joins a fixed heading, blank lines and the script's output; no question or WSL
    // action follows.
    EXPECT_EQ(format_app_error(answer.error()), "command execution failed:\n\n\nservice busy");
    EXPECT_TRUE(questions(*app).empty());
    EXPECT_EQ(wsl_calls(), std::vector<std::string>{how.probe_call});
    EXPECT_EQ(wsl_listing("running"), "Ubuntu-22.04\n");
    EXPECT_EQ(wsl_listing("distributions"), "Ubuntu-22.04\n");
  }
}

TEST_F(StopDaemonTest, FailedWslActionLogsAnEmptyErrorThenTheSerializersOne) {
  for (const auto& how : kTeardowns) {
    SCOPED_TRACE(how.name);
    reset_machine();
    noting_script(how.windows_script);
    // Makes the terminate or unregister call fail.
    wsl_file(how.action_status_file, "1");
    auto app = make_app({true});
    testing::LogCapture capture;
    EXPECT_EQ(call_through_glue(app, how), (Json{{"err", how.action_error}}));
    // Two ERROR records: an empty one under node_installer, then the serializer's Anyhow text.
    EXPECT_EQ(errors(capture), (std::vector<std::pair<std::string, std::string>>{
                                   {"node_installer", ""},
                                   {"node_installer::error", "Anyhow(" + how.action_error + ")"}}));
  }
}

TEST_F(StopDaemonTest, FailedStatusEndsTheCommandBeforeWslIsAsked) {
  working_node();
  for (const auto& how : kTeardowns) {
    // Every script is noted on every variant, so script_ran can show that none of them ran.
    noting_script(how.windows_script);
    noting_script(how.linux_script);
    noting_script(how.macos_script);
  }
  for (Variant variant : {Variant::Windows, Variant::Linux, Variant::Macos}) {
    if (variant == Variant::Linux) use_linux_variant();
    config_.variant = variant;
    for (const auto& how : kTeardowns) {
      SCOPED_TRACE(std::string(variant_text(variant)) + ": " + how.name);
      // The second argument makes the status event fail with this text; the Shell error ends the
      // command before any script or WSL call.
      auto answer = how.run(make_app({true}, "the bridge is gone"));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind(), AppError::Kind::Shell);
      EXPECT_EQ(format_app_error(answer.error()), "the bridge is gone");
    }
  }
  EXPECT_TRUE(wsl_calls().empty());
  for (const auto& how : kTeardowns) {
    EXPECT_FALSE(script_ran(how.windows_script));
    EXPECT_FALSE(script_ran(how.linux_script));
    EXPECT_FALSE(script_ran(how.macos_script));
  }
}

// --- Linux -----------------------------------------------------------------------------------

TEST_F(StopDaemonTest, LinuxRunsAPrivateElevatedCopyAndAnswersItsOutput) {
  use_linux_variant();
  working_node();
  fs::path ran_from = root_ / "ran-from";
  for (const auto& how : kTeardowns) {
    SCOPED_TRACE(how.name);
    // The script writes its own path, so the test can see where the runner placed the copy.
    resource_script(how.linux_script,
                    "echo \"$0\" > '" + ran_from.string() + "'\necho 'node stopped'\n");
    auto app = make_app({true});
    auto answer = how.run(app);
    ASSERT_TRUE(answer) << format_app_error(answer.error());
    // On Linux the answer is the script's output, unlike the fixed Windows answer.
    EXPECT_EQ(*answer, "node stopped\n");
    EXPECT_EQ(events(*app), (Events{{"status", how.status}, {"install-output", "node stopped"}}));
    EXPECT_TRUE(questions(*app).empty());

    std::string ran = testing::read_file(ran_from);
    ASSERT_TRUE(ran.ends_with('\n'));
    // Removes the line break echo added.
    fs::path copy = ran.substr(0, ran.size() - 1);
    EXPECT_EQ(copy.filename(), how.linux_copy);
    // The copy lives in its own directory directly under temp_dir, and both are removed after the
    // run.
    EXPECT_EQ(copy.parent_path().parent_path(), temp_dir());
    EXPECT_TRUE(fs::is_empty(temp_dir())) << "the copy and its directory are gone";
  }
  EXPECT_TRUE(wsl_calls().empty());
}

TEST_F(StopDaemonTest, LinuxUninstallRemovesTheAppImagesDesktopEntry) {
  enum class Entry { None, File, Directory };
  struct Case {
    const char* what;
    const Teardown& how;
    std::optional<std::string> appimage;
    bool home;
    Entry entry;
    bool removed;
    std::vector<std::string> warnings;
  };
  const Teardown& stop = kTeardowns[0];
  const Teardown& uninstall = kTeardowns[1];
  // Only uninstall removes the entry, and only with a non-empty APPIMAGE, a non-empty HOME and a
  // file there. A directory in its place gives a warning, and the command still succeeds.
  const Case cases[] = {
      {"AppImage", uninstall, "/opt/Kelvora.AppImage", true, Entry::File, true, {}},
      {"not an AppImage", uninstall, std::nullopt, true, Entry::File, false, {}},
      {"empty AppImage value", uninstall, "", true, Entry::File, false, {}},
      {"empty home", uninstall, "/opt/Kelvora.AppImage", false, Entry::File, false, {}},
      {"no entry", uninstall, "/opt/Kelvora.AppImage", true, Entry::None, false, {}},
      {"a directory in its place",
       uninstall,
       "/opt/Kelvora.AppImage",
       true,
       Entry::Directory,
       false,
       {"remove desktop entry: Is a directory (os error 21)"}},
      {"stop leaves it", stop, "/opt/Kelvora.AppImage", true, Entry::File, false, {}},
  };
  use_linux_variant();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears whatever the previous case left at the entry's path.
    fs::remove_all(desktop_entry());
    if (c.entry == Entry::File) testing::write_file(desktop_entry(), "[Desktop Entry]\n");
    if (c.entry == Entry::Directory) fs::create_directories(desktop_entry() / "inside");
    if (c.appimage)
      env_.set("APPIMAGE", *c.appimage);
    else
      env_.unset("APPIMAGE");
    // HOME is set to an empty value rather than unset.
    env_.set("HOME", c.home ? home_dir().string() : "");
    noting_script(c.how.linux_script);

    testing::LogCapture capture;
    auto answer = c.how.run(make_app());
    ASSERT_TRUE(answer) << format_app_error(answer.error());
    EXPECT_TRUE(script_ran(c.how.linux_script)) << "the removal goes on either way";
    // The entry exists afterwards only when one was created and not removed.
    EXPECT_EQ(fs::exists(desktop_entry()), c.entry != Entry::None && !c.removed);
    EXPECT_EQ(capture.messages(log::Level::Warn), c.warnings);
  }
}

// The runner's error is the command's, unchanged; only a dismissed prompt goes unreported.
TEST_F(StopDaemonTest, LinuxFailingScriptEndsWithTheRunnersError) {
  struct Case {
    const char* what;
    std::string body;
    AppError::Kind kind;
    std::string error;
    bool reported;  // logged at ERROR by the serializer on its way to the page
  };
  // Exit 126 maps to a RetryError asking for elevation and is not logged; any other failure is an
  // Anyhow error carrying the output.
  const Case cases[] = {
      {"prompt dismissed", "exit 126\n", AppError::Kind::RetryError,
       "permission denied: please try again with elevated permissions", false},
      {"script fails", "echo 'service busy'\nexit 1\n", AppError::Kind::Anyhow,
       "command execution failed:\n\n\nservice busy", true},
  };
  use_linux_variant();
  working_node();
  for (const auto& how : kTeardowns) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(how.name) + ": " + c.what);
      resource_script(how.linux_script, c.body);

      auto app = make_app({true});
      auto answer = how.run(app);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind(), c.kind);
      EXPECT_EQ(format_app_error(answer.error()), c.error);
      EXPECT_TRUE(questions(*app).empty());
      // The private copy is removed even when the script fails.
      EXPECT_TRUE(fs::is_empty(temp_dir())) << "the copy and its directory are gone";

      // A second call through the glue with a fresh app; only its log records are captured.
      testing::LogCapture capture;
      EXPECT_EQ(call_through_glue(make_app({true}), how), (Json{{"err", c.error}}));
      auto logged = errors(capture);
      if (c.reported) {
        ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
        EXPECT_EQ(logged[0].first, "node_installer::error");
        EXPECT_TRUE(logged[0].second.starts_with("Anyhow(" + c.error)) << logged[0].second;
      } else {
        EXPECT_TRUE(logged.empty()) << ::testing::PrintToString(logged);
      }
    }
  }
  EXPECT_TRUE(wsl_calls().empty());
  EXPECT_EQ(wsl_listing("running"), "Ubuntu-22.04\n");
}

// --- macOS -----------------------------------------------------------------------------------

TEST_F(StopDaemonTest, MacosRunsTheScriptThroughBashAndAnswersItsOutput) {
  config_.variant = Variant::Macos;
  working_node();
  for (const auto& how : kTeardowns) {
    SCOPED_TRACE(how.name);
    // Prints its path, plus "in bash" only when BASH_VERSION is set, showing bash ran the resource
    // in place without a copy.
    resource_script(how.macos_script, "echo \"$0 ${BASH_VERSION:+in bash}\"\n");
    auto app = make_app({true});
    auto answer = how.run(app);
    ASSERT_TRUE(answer) << format_app_error(answer.error());
    EXPECT_EQ(*answer, (resource_dir_ / "res" / how.macos_script).string() + " in bash\n");
    EXPECT_TRUE(questions(*app).empty());
    // The status event still comes first on macOS.
    EXPECT_EQ(events(*app).front(), (std::pair<std::string, std::string>{"status", how.status}));
  }
  EXPECT_TRUE(wsl_calls().empty());
}

}  // namespace
}  // namespace kelvora
