/*
 * Checks command dispatch. match_command maps an exact command name to a Command, and command_name
 * maps back. dispatch_command answers calls on a headless app that is built with the app menu and
 * given the configuration through manage. The app records every answer in a journal, which the
 * test reads after waiting for the expected number of answers.
 */
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

#include "../support/fake_crash_server.hpp"
#include "config/config.hpp"
#include "app/menu.hpp"
#include "shell/headless/headless.hpp"

namespace kelvora {
namespace {

using shell::Json;

// Matching is exact and case-sensitive: a different case, a trailing blank, a prefix or the empty
// name all give no command.
TEST(DispatchTest, MatchesWholeNamesOnly) {
  EXPECT_EQ(match_command("check_install"), Command::CheckInstall);
  EXPECT_EQ(match_command("report_bug"), Command::ReportBug);
  for (const char* name : {"Check_install", "check_install ", "check_instal", "", "uninstall_daemo",
                           "show_versions"}) {
    EXPECT_FALSE(match_command(name)) << name;
  }
  // Each of these seven commands survives the round trip through its name, so command_name and
  // match_command agree on all of them.
  for (auto command :
       {Command::CheckInstall, Command::CheckGui, Command::InstallDeps, Command::StopDaemon,
        Command::UninstallDaemon, Command::ShowVersion, Command::ReportBug}) {
    EXPECT_EQ(match_command(command_name(command)), command);
  }
}

// Calls made in the same moment each get their own task and their own single answer.
TEST(DispatchTest, SimultaneousCallsAreEachAnsweredOnce) {
  // The probes find nothing on this port and answer at once, whatever runs on this machine.
  testing::RefusingPort dead;
  Config config = Config::compiled();
  config.node_gui_address = "http://127.0.0.1:" + std::to_string(dead.port());
  shell::headless::Options options;
  options.menu = build_app_menu();
  auto app = shell::headless::HeadlessApp::create(std::move(options));
  app->manage(config);
  auto window = app->get_window("main");
  // The last number of each call is the callback the answer must carry. The unknown name "nope"
  // must be answered as well.
  dispatch_command(shell::headless::make_call(window, "check_gui", Json::object(), 11, 12));
  dispatch_command(shell::headless::make_call(window, "check_gui", Json::object(), 21, 22));
  dispatch_command(shell::headless::make_call(window, "nope", Json::object(), 31, 32));
  ASSERT_TRUE(app->wait_for_answers(3, std::chrono::seconds(10)));
  // The short pause leaves time for any extra answer to reach the journal after the first three,
  // so a call answered twice would show up as a duplicate in the multiset.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::multiset<std::uint32_t> callbacks;
  for (const auto& entry : app->journal()) {
    if (entry.contains("answer")) callbacks.insert(entry["callback"].get<std::uint32_t>());
  }
  EXPECT_EQ(callbacks, (std::multiset<std::uint32_t>{12, 22, 32}));
}

}  // namespace
}  // namespace kelvora
