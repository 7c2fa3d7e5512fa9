// Start-up failures: the program stops with a clear message and opens no window.

#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

TEST(Startup, WithoutADisplayTheProgramStopsWithAClearMessage) {
  Program program(Program::Env{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  auto status = program.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the program did not end without a display";
  EXPECT_EQ(*status, EXIT_FAILURE);
  EXPECT_NE(
      program.output().find("error while running the application: Shell(\"cannot open the display"),
      std::string::npos)
      << program.output();
}

TEST(Startup, WithoutAnyHomeTheLogPathCannotBeResolvedAndTheProgramStops) {
  Program program(Program::Env{{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  auto status = program.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the program did not stop";
  EXPECT_EQ(*status, EXIT_FAILURE);
  EXPECT_TRUE(program.output().starts_with("failed to resolve path: ")) << program.output();
  // Nothing was logged and no window opened.
  EXPECT_EQ(program.output().find("log path"), std::string::npos) << program.output();
  EXPECT_FALSE(run("xdotool search --onlyvisible --name '^Kelvora$'"));
}

}  // namespace
}  // namespace kelvora::e2e
