/*
 * Tests what the app does for each menu choice, in a headless app built with the app's real menu.
 * MenuFixture queues the answers that question dialogs receive in turn, sends a MenuEvent for the
 * main window, then waits for dialog work, so the app's journal (dialogs, window actions, script
 * evals, opened URLs) and the captured log are complete when checked. Stop and uninstall ask first
 * and, on yes, navigate the window to the remembered start page with an action query. The About
 * tests check both the text built from version data and the boxes shown when no version source
 * answers.
 */
#include "app/menu_events.hpp"

#include <gtest/gtest.h>

#include "../support/capture_log.hpp"
#include "../support/scoped_env.hpp"
#include "app/about.hpp"
#include "app/menu.hpp"
#include "config/config.hpp"
#include "shell/headless/headless.hpp"

namespace kelvora {
namespace {

using shell::Json;

// answers are consumed in order by question dialogs. start_url is the main window's own address.
struct MenuFixture {
  explicit MenuFixture(std::deque<bool> answers = {},
                       std::string start_url = "kelvora://localhost/index.html") {
    shell::headless::Options options;
    options.menu = build_app_menu();
    options.answers = std::move(answers);
    options.start_url = std::move(start_url);
    app = shell::headless::HeadlessApp::create(std::move(options));
    window = app->get_window("main");
  }

  // join_dialogs waits for dialogs opened by the handler, so the journal is complete when read.
  void choose(const std::string& id) {
    handle_menu_event(shell::MenuEvent{id, window});
    app->join_dialogs();
  }

  // Messages of every captured record, in the order they were logged.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log.records()) out.push_back(record.message);
    return out;
  }

  testing::LogCapture log;
  std::shared_ptr<shell::headless::HeadlessApp> app;
  shell::WindowHandle window;
};

// The journal entry of an info-level question owned by the main window, with the reply it got.
Json question(const char* title, const char* text, const char* reply) {
  return Json{{"dialog", "question"}, {"title", title},  {"text", text},
              {"level", "info"},      {"owner", "main"}, {"reply", reply}};
}

// Reload is an eval of location.reload, whatever page is shown.
TEST(MenuEventsTest, ReloadReloadsWhateverPageTheWindowShows) {
  MenuFixture f;
  f.choose("reload");
  EXPECT_EQ(f.messages(), std::vector<std::string>{"menu event: reload"});
  EXPECT_EQ(f.app->journal(),
            (std::vector<Json>{{{"eval", "window.location.reload()"}, {"window", "main"}}}));
}

TEST(MenuEventsTest, ConfirmedStopAndUninstallRestoreTheWindowAndReturnToTheStartPage) {
  struct Case {
    const char* id;
    const char* title;
    const char* text;
    const char* start_url;
    const char* script;
  };
  const Case cases[] = {
      {"stop", "Stop Kelvora", "Are you sure you want to stop Kelvora?",
       "kelvora://localhost/index.html",
       "window.location.href = 'kelvora://localhost/index.html?action=stop'"},
      {"uninstall", "Uninstall Kelvora", "Are you sure you want to uninstall Kelvora?",
       "http://localhost/", "window.location.href = 'http://localhost/?action=uninstall'"},
      // An address holding a quote, a backslash or "</script>" still makes one string literal
      // that reads back as the address (checked by a script engine in the e2e tests).
      {"stop", "Stop Kelvora", "Are you sure you want to stop Kelvora?",
       "http://localhost:44004/it's/a\\b</script>",
       "window.location.href = 'http://localhost:44004/it\\'s/a\\\\b\\x3C/script>?action=stop'"},
      {"uninstall", "Uninstall Kelvora", "Are you sure you want to uninstall Kelvora?",
       "http://localhost/\u2028x",
       "window.location.href = 'http://localhost/\\u2028x?action=uninstall'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    MenuFixture f({true}, c.start_url);
    // The start page must be remembered before the menu choice, or there is nowhere to return to.
    remember_start_url(f.window, shell::PageLoad{c.start_url});
    f.choose(c.id);
    EXPECT_EQ(f.messages(), (std::vector<std::string>{std::string("menu event: ") + c.id,
                                                      std::string("code: ") + c.script}));
    EXPECT_EQ(f.app->journal(), (std::vector<Json>{question(c.title, c.text, "yes"),
                                                   {{"window", "main"}, {"action", "unmaximize"}},
                                                   {{"eval", c.script}, {"window", "main"}}}));
  }
}

// A "no" answer leaves only the question: no window action, no eval, no "code:" log line.
TEST(MenuEventsTest, AnsweringNoChangesNothing) {
  MenuFixture f({false});
  remember_start_url(f.window, {});
  f.choose("stop");
  EXPECT_EQ(f.messages(), std::vector<std::string>{"menu event: stop"});
  EXPECT_EQ(f.app->journal(),
            (std::vector<Json>{
                question("Stop Kelvora", "Are you sure you want to stop Kelvora?", "no")}));
}

// Without a remembered start page, yes still shows the question but navigates nowhere. The second
// log record is a warning about the missing start page.
TEST(MenuEventsTest, YesBeforeAnyPageLoadNavigatesNowhere) {
  MenuFixture f({true});
  f.choose("uninstall");
  const auto journal = f.app->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["dialog"], "question");
  const auto records = f.log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_NE(records[1].message.find("no start page"), std::string::npos);
}

// If a start URL is already managed, the later page load leaves it as it was.
TEST(MenuEventsTest, OnlyTheFirstPageLoadIsTheStartPage) {
  MenuFixture f({}, "kelvora://localhost/index.html");
  f.app->manage<std::string>(std::string("kelvora://localhost/"));
  remember_start_url(f.window, shell::PageLoad{"http://localhost:44004/"});
  EXPECT_EQ(*f.app->state<std::string>(), "kelvora://localhost/");

  MenuFixture fresh({}, "kelvora://localhost/index.html");
  // On a fresh app, the window's own address is stored, not the PageLoad's text.
  remember_start_url(fresh.window, shell::PageLoad{"ignored: the window's own address counts"});
  EXPECT_EQ(*fresh.app->state<std::string>(), "kelvora://localhost/index.html");
}

// docs opens the configured documentation URL. An id with no action, such as about-us, is only
// logged.
TEST(MenuEventsTest, DocumentationOpensInTheBrowserAndOtherIdsOnlyLog) {
  MenuFixture f;
  Config config = Config::compiled();
  config.documentation_url = "https://docs.kelvora.example/start";
  f.app->manage(config);
  f.choose("docs");
  f.choose("about-us");
  EXPECT_EQ(f.messages(), (std::vector<std::string>{"menu event: docs", "menu event: about-us"}));
  EXPECT_EQ(f.app->journal(),
            (std::vector<Json>{{{"open", "https://docs.kelvora.example/start"}}}));
}

const std::string kDescription =
    "The Kelvora AI node can be deployed in one click and automates the deployment and "
    "management of any blockchain node.";

TEST(AboutText, ListsAppDaemonAndGuiEachOnALineOfItsOwn) {
  // Per the expected text, the first entry is the daemon, the second the GUI and the third the
  // app. An up-to-date flag prints "(up to date)" instead of the latest version.
  VersionPayload payload{unavailable_version(), {"1.4.0", "n/a", true}, {"1.7.2", "1.8.0", false}};
  EXPECT_EQ(about_text(payload), kDescription +
                                     "\n\nApp version: 1.7.2 (latest: 1.8.0)\n"
                                     "Daemon version: n/a\n"
                                     "GUI version: 1.4.0 (up to date)\n");
  // Pins the description's length, so a change to its text is noticed here.
  EXPECT_EQ(kDescription.size(), 116u);
}

TEST(AboutText, AnErrorInsteadOfVersionsGivesTheDescriptionAloneAndIsLoggedAsAnError) {
  testing::LogCapture log;
  // A failed payload gives the description alone and logs "show version: …" at Error under
  // node_installer.
  EXPECT_EQ(about_text(fail(AppError::anyhow("broken"))), kDescription);
  EXPECT_EQ(log.messages(log::Level::Error, "node_installer"),
            std::vector<std::string>{"show version: broken"});
}

// Nothing answers on this machine (no WSL tool, every service a refusing port), so every line is
// n/a; the handler returns before the versions are in, and each press opens a box of its own.
TEST(MenuEventsTest, AboutOpensOneBoxPerPressWithTheVersionsOwnedByTheWindow) {
  // Every version source points at a refusing local port, and PATH holds no tools, so each line
  // falls back to n/a.
  MenuFixture f;
  Config config = Config::compiled();
  config.variant = Variant::Windows;
  const std::string refused = "http://127.0.0.1:1";
  config.shell.updater_endpoint = refused + "/latest.json";
  config.latest_version_url = refused + "/latest-version";
  config.node_version_address = refused + "/version";
  config.registry_tags_url = refused + "/tags/list";
  f.app->manage(config);
  testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");

  handle_menu_event(shell::MenuEvent{"about", f.window});
  handle_menu_event(shell::MenuEvent{"about", f.window});
  // The handler returns before the versions are in, so the test waits up to 60 s for both boxes.
  ASSERT_TRUE(wait_for_about_boxes(std::chrono::seconds(60)));
  f.app->join_dialogs();

  const Json box{
      {"dialog", "message"},
      {"title", "Kelvora AI Node"},
      {"text", kDescription + "\n\nApp version: n/a\nDaemon version: n/a\nGUI version: n/a\n"},
      {"level", "info"},
      {"owner", "main"}};
  std::vector<Json> dialogs;
  // Only dialog entries are compared, since the journal may hold other actions.
  for (const auto& entry : f.app->journal())
    if (entry.contains("dialog")) dialogs.push_back(entry);
  EXPECT_EQ(dialogs, (std::vector<Json>{box, box}));
  EXPECT_EQ(f.log.messages(log::Level::Info, "node_installer"),
            (std::vector<std::string>{"menu event: about", "menu event: about"}));
}

}  // namespace
}  // namespace kelvora
