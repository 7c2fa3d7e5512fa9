// The window and its menu: what opens, what the menu items do, the confirmations of Stop and
// Uninstall, and Quit.

#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

// Lines of the program's own records after `marker`, in order.
std::vector<std::string> program_lines_after(const std::string& output, std::string_view marker) {
  std::vector<std::string> lines;
  auto pos = output.find(marker);
  if (pos == std::string::npos) return lines;
  auto line_start = output.rfind('\n', pos);
  std::istringstream rest(output.substr(line_start == std::string::npos ? 0 : line_start + 1));
  for (std::string line; std::getline(rest, line);) {
    if (line.find(" node_installer") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(Window, OpensOneKelvoraWindowWithTheMenusAndTheRenderedPage) {
  Program program;
  ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();

  auto found = run("xdotool search --onlyvisible --name '^Kelvora$'");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::count(found->begin(), found->end(), '\n'), 1) << *found;
  auto window = program.window("Kelvora");
  ASSERT_TRUE(window);
  auto geometry = run("xdotool getwindowgeometry " + *window);
  ASSERT_TRUE(geometry);
  // 800 wide; the height is the page's 600 and the menu bar's (window_page_test.cpp).
  EXPECT_NE(geometry->find("Geometry: 800x"), std::string::npos) << *geometry;

  // Give the page a moment to paint after its load, then look at the web view's picture: a blank
  // page is one flat colour, the UI has text and a logo.
  std::this_thread::sleep_for(1s);
  const std::string shot = (program.dir() / "window.png").string();
  ASSERT_TRUE(run("import -window " + *window + " " + shot));
  // Kept in the build tree, where the run's folder is not removed: the picture of the window in
  // the README (docs/window.png) is this one.
  const fs::path kept = fs::path(KELVORA_E2E_SCREENSHOT_DIR) / "window.png";
  std::error_code not_kept;
  fs::create_directories(kept.parent_path(), not_kept);
  fs::copy_file(shot, kept, fs::copy_options::overwrite_existing, not_kept);
  // Below the menu bar only: its labels alone have a few dozen shades.
  auto colours = run("convert " + shot + " -crop 800x540+0+50 +repage -format %k info:");
  ASSERT_TRUE(colours);
  EXPECT_GT(std::stoi(*colours), 20) << "the window looks blank; see " << kept;

  // Both menus, in order: the first item of "Help" is About, of "Application" Reload.
  ASSERT_TRUE(Program::keys(*window, "F10 Right Down Return"));
  EXPECT_TRUE(program.wait_for_output("menu event: about", 5s)) << program.output();
  ASSERT_TRUE(Program::keys(*window, "F10 Down Return"));
  EXPECT_TRUE(program.wait_for_output("menu event: reload", 5s)) << program.output();

  // The start-up records reach the console and the file "app.log".
  const std::string log = read_file(program.log_file());
  for (const auto& text :
       {"node_installer: log path: \"", "node_installer: app version: 1.7.2 ("}) {
    EXPECT_NE(program.output().find(text), std::string::npos) << text;
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }

  // The native Quit item (Ctrl+Q) ends the program normally.
  ASSERT_TRUE(Program::keys(*window, "ctrl+q"));
  EXPECT_EQ(program.wait_for_exit(10s), 0);
}

TEST(Menu, CtrlRReloadsThePage) {
  Program program;
  ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();
  auto window = program.window("Kelvora");
  ASSERT_TRUE(window);
  ASSERT_TRUE(Program::keys(*window, "ctrl+r"));
  ASSERT_TRUE(program.wait_for_output("menu event: reload", 5s)) << program.output();
  EXPECT_TRUE(wait_until([&] { return program.count(kStartPage) >= 2; }, 10s)) << program.output();
}

// The program on the start page `start`, with Stop and Uninstall enabled by the test switch.
Program::Env menu_enabled_at(const std::string& start) {
  return {{"KELVORA_TEST_START_URL", start}, {"KELVORA_TEST_ENABLE_MENU", "stop,uninstall"}};
}

// The program's window once its start page `start` has loaded; nullopt when either never comes.
std::optional<std::string> loaded_window(const Program& program, const std::string& start) {
  if (!program.wait_for_output("page loaded: " + start)) return std::nullopt;
  return program.window("Kelvora");
}

struct ConfirmationCase {
  const char* name;
  const char* keys;  // in the menu
  const char* title;
  const char* answer;
  const char* action;
};

void PrintTo(const ConfirmationCase& c, std::ostream* os) {
  *os << c.name;
}

class Confirmation : public ::testing::TestWithParam<ConfirmationCase> {};

// The start page's own check sets "stop" and "uninstall" as the machine allows as soon as it
// runs, so these cases start on a page without the bridge, where the items stay as the test
// switch enabled them. (The installer's main road confirms Stop on the real start page.)
TEST_P(Confirmation, YesGoesToTheStartPageWithTheActionAndNoDoesNothing) {
  const auto& c = GetParam();
  ProbeServer server;
  const std::string start = server.url("127.0.0.1", "still.html");
  Program program(menu_enabled_at(start));
  auto window = loaded_window(program, start);
  ASSERT_TRUE(window) << program.output();

  const std::string chosen = std::string("menu event: ") + c.action;
  ASSERT_TRUE(Program::keys(*window, c.keys));
  ASSERT_TRUE(program.wait_for_output(chosen, 5s)) << program.output();
  auto dialog = program.window(c.title);
  ASSERT_TRUE(dialog) << "no dialog titled " << c.title;
  ASSERT_TRUE(Program::keys(*dialog, c.answer));
  ASSERT_TRUE(wait_until(
      [&] { return !run("xdotool search --onlyvisible --name '^" + std::string(c.title) + "$'"); },
      5s));

  const std::string target = start + "?action=" + c.action;
  if (std::string_view(c.answer) == "alt+y") {
    EXPECT_TRUE(program.wait_for_output("page loaded: " + target, 10s)) << program.output();
    EXPECT_NE(program.output().find("code: window.location.href = '" + target + "'"),
              std::string::npos)
        << program.output();
  } else {
    std::this_thread::sleep_for(1500ms);
    const auto lines = program_lines_after(program.output(), chosen);
    ASSERT_EQ(lines.size(), 1u) << program.output();
    EXPECT_NE(lines[0].find(chosen), std::string::npos);
    EXPECT_EQ(program.count("?action="), 0u) << program.output();
  }
}

INSTANTIATE_TEST_SUITE_P(StopAndUninstall, Confirmation,
                         ::testing::Values(ConfirmationCase{"StopYes", "F10 Down Down Return",
                                                            "Stop Kelvora", "alt+y", "stop"},
                                           ConfirmationCase{"StopNo", "F10 Down Down Return",
                                                            "Stop Kelvora", "alt+n", "stop"},
                                           ConfirmationCase{
                                               "UninstallYes", "F10 Down Down Down Return",
                                               "Uninstall Kelvora", "alt+y", "uninstall"}),
                         [](const auto& info) { return std::string(info.param.name); });

// "stop" and "uninstall" are built disabled, and the start page's check on a machine without
// WSL leaves them so: choosing them from the keyboard gives no menu event (and no confirmation).
TEST(Menu, StopAndUninstallAreBuiltDisabled) {
  for (const auto& [keys, id] : {std::pair{"F10 Down Down Return", "stop"},
                                 std::pair{"F10 Down Down Down Return", "uninstall"}}) {
    SCOPED_TRACE(id);
    Program program;
    ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();
    auto window = program.window("Kelvora");
    ASSERT_TRUE(window);
    ASSERT_TRUE(Program::keys(*window, keys));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(program.count(std::string("menu event: ") + id), 0u) << program.output();
    EXPECT_FALSE(run("xdotool search --onlyvisible --name '^(Stop|Uninstall) Kelvora$'"));
  }
}

// Quit while a confirmation is open and its window handle is still held: the process ends from
// the event loop with a normal status instead of tearing down state that others still use.
TEST(Menu, QuitWithAConfirmationOpenEndsNormally) {
  ProbeServer server;  // a start page that leaves the menu as the test switch set it
  const std::string start = server.url("127.0.0.1", "still.html");
  Program program(menu_enabled_at(start));
  auto window = loaded_window(program, start);
  ASSERT_TRUE(window) << program.output();
  ASSERT_TRUE(Program::keys(*window, "F10 Down Down Return"));
  ASSERT_TRUE(program.window("Stop Kelvora")) << program.output();
  ASSERT_TRUE(Program::keys(*window, "ctrl+q"));
  EXPECT_EQ(program.wait_for_exit(10s), 0) << program.output();
}

// A start page that never loads still names the page the window meant: a confirmed action goes
// there, not to an empty address.
TEST(Menu, AfterAFailedFirstLoadAConfirmedStopGoesToTheAddressTheWindowWasSentTo) {
  const std::string start = "http://localhost:" + std::to_string(free_port()) + "/";
  Program program(menu_enabled_at(start));
  auto window = loaded_window(program, start);
  ASSERT_TRUE(window) << program.output();
  ASSERT_TRUE(Program::keys(*window, "F10 Down Down Return"));
  auto dialog = program.window("Stop Kelvora");
  ASSERT_TRUE(dialog) << program.output();
  ASSERT_TRUE(Program::keys(*dialog, "alt+y"));
  EXPECT_TRUE(
      program.wait_for_output("code: window.location.href = '" + start + "?action=stop'", 5s))
      << program.output();
}

}  // namespace
}  // namespace kelvora::e2e
