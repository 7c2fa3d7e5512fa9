/*
 * Tests HeadlessApp, built from Options that carry the app menu, a queue of scripted answers and
 * optional scripted failures. Calls that reach outside the app are written to a journal of JSON
 * records, which the tests read back to see what was opened, refused, enabled or answered. Other
 * tests cover the shell-open pattern of default Settings, listeners added with listen and once,
 * and state stored once per type.
 */
#include <gtest/gtest.h>

#include "app/menu.hpp"
#include "shell/headless/headless.hpp"

namespace kelvora::shell {
namespace {

// answers is the queue of scripted replies; it is empty by default, so every question gets the
// default reply, false.
std::shared_ptr<headless::HeadlessApp> make_app(std::deque<bool> answers = {}) {
  headless::Options options;
  options.menu = build_app_menu();
  options.answers = std::move(answers);
  return headless::HeadlessApp::create(std::move(options));
}

TEST(ShellOpenScopeTest, OnlyWebMailAndPhoneAddressesOpen) {
  const std::pair<const char*, bool> cases[] = {
      {"https://docs.kelvora.network", true},
      {"http://kelvora.network/tracker", true},
      {"mailto:support@kelvora.network", true},
      {"tel:0123456", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"HTTPS://docs.kelvora.network", false},
      {" https://docs.kelvora.network", false},
      {"", false},
  };
  const std::string pattern = Settings{}.shell_open_pattern;
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(shell_open_allowed(pattern, url), allowed) << url;
}

TEST(HeadlessShellTest, RefusedAddressIsRecordedAndReported) {
  auto app = make_app();
  // A refused address comes back as an error naming it, and it is still journaled, with refused
  // set to true.
  auto refused = app->shell_open("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("file:///etc/passwd"), std::string::npos);
  ASSERT_TRUE(app->shell_open("https://docs.kelvora.network"));
  auto journal = app->journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0], (Json{{"open", "file:///etc/passwd"}, {"refused", true}}));
  EXPECT_EQ(journal[1], (Json{{"open", "https://docs.kelvora.network"}}));
}

TEST(NativeListenerTest, ListenersRunInOrderAndOnceListenersOnlyOnce) {
  auto app = make_app();
  std::vector<std::string> seen;
  // listen returns a handle that unlisten takes later.
  auto kept =
      app->listen("updater-check", [&](const Json& p) { seen.push_back("kept " + p.dump()); });
  app->once("updater-check", [&](const Json& p) { seen.push_back("once " + p.dump()); });
  app->listen("other", [&](const Json&) { seen.push_back("other"); });
  // A listener may add another while it runs; the new one waits for the next event.
  app->once("updater-check", [&](const Json&) {
    app->once("updater-check", [&](const Json&) { seen.push_back("added"); });
  });
  // Three listeners: kept, the first once, and the adding once. trigger returns how many ran:
  // three for event 1; for event 2, kept plus the one added during event 1; none once kept is
  // removed.
  EXPECT_EQ(app->listener_count("updater-check"), 3u);
  EXPECT_EQ(app->trigger("updater-check", 1), 3u);
  EXPECT_EQ(app->trigger("updater-check", 2), 2u);
  EXPECT_TRUE(app->unlisten(kept));
  // A second unlisten of the same handle finds nothing and returns false.
  EXPECT_FALSE(app->unlisten(kept));
  EXPECT_EQ(app->trigger("updater-check", 3), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"kept 1", "once 1", "kept 2", "added"}));
  EXPECT_EQ(app->listener_count("other"), 1u);
}

TEST(HeadlessShellTest, MenuStartsAsBuiltAndUnknownItemsFail) {
  auto app = make_app();
  // The starting enabled states come from build_app_menu.
  EXPECT_EQ(app->menu_item_enabled("reload"), true);
  EXPECT_EQ(app->menu_item_enabled("stop"), false);
  EXPECT_EQ(app->menu_item_enabled("uninstall"), false);
  auto window = app->get_window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->set_menu_item_enabled("stop", true));
  EXPECT_EQ(app->menu_item_enabled("stop"), true);
  // Only items in the menu can change; "restart" fails and adds no journal entry.
  EXPECT_FALSE(window->set_menu_item_enabled("restart", true));
  EXPECT_EQ(app->journal(), (std::vector<Json>{Json{{"menu", "stop"}, {"enabled", true}}}));
}

TEST(HeadlessShellTest, QuestionsTakeScriptedAnswersInOrderThenTheDefault) {
  auto app = make_app({true, false});
  // Answers are taken in order, true then false; once the queue is empty the default, false, is
  // returned.
  EXPECT_TRUE(app->ask_blocking({"WSL confirmation", "Terminate?"}));
  EXPECT_FALSE(app->ask_blocking({"WSL confirmation", "Terminate?"}));
  EXPECT_FALSE(app->ask_blocking({"WSL confirmation", "Terminate?"}));

  auto with_yes = make_app({true});
  std::atomic<bool> answered{false};
  // The callback may run later, so join_dialogs waits for it before answered is read. The journal
  // records the owner window and the reply.
  with_yes->ask(with_yes->get_window("main"), {"Stop Kelvora", "Sure?"},
                [&](bool yes) { answered = yes; });
  with_yes->join_dialogs();
  EXPECT_TRUE(answered);
  auto journal = with_yes->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["owner"], "main");
  EXPECT_EQ(journal[0]["reply"], "yes");
}

TEST(HeadlessShellTest, ManagedStateKeepsTheFirstValueOfEachType) {
  auto app = make_app();
  EXPECT_EQ(app->state<std::string>(), nullptr);
  // manage stores a value only when none of its type is held yet, so the second string is refused
  // and the first stays.
  EXPECT_TRUE(app->manage(std::string("http://localhost/index.html")));
  EXPECT_FALSE(app->manage(std::string("http://localhost:44004/")));
  EXPECT_EQ(*app->state<std::string>(), "http://localhost/index.html");
  EXPECT_TRUE(app->manage(42));
  EXPECT_EQ(*app->state<int>(), 42);
}

TEST(HeadlessShellTest, FailuresCanBeScriptedForEmissionAndMenu) {
  headless::Options options;
  options.menu = build_app_menu();
  // With these set, emit_all and set_menu_item_enabled fail with exactly these messages.
  options.emit_failure = "bridge closed";
  options.menu_failure = "menu gone";
  auto app = headless::HeadlessApp::create(std::move(options));
  auto emitted = app->emit_all("status", "Checking components...");
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error().message, "bridge closed");
  auto changed = app->get_window("main")->set_menu_item_enabled("stop", true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "menu gone");
}

}  // namespace
}  // namespace kelvora::shell
