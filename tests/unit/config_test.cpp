#include "config/config.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kelvora {
namespace {

TEST(ConfigTest, ReleaseLabelNamesVersionAndBuild) {
  const std::string id(build_id());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{7}(-dirty)?"))) << id;

  Config config = Config::compiled();
  EXPECT_EQ(release_label(config), "1.7.2 (" + id + ")");
  config.shell.version.reset();
  EXPECT_EQ(release_label(config), "unknown (" + id + ")");
}

TEST(ConfigTest, CompiledValuesHaveTheirFixedShape) {
  const Config config = Config::compiled();
  EXPECT_EQ(config.shell.product_name, "Kelvora");
  EXPECT_EQ(config.shell.windows.size(), 1u);
  EXPECT_EQ(config.shell.windows[0].label, "main");
  EXPECT_EQ(config.shell.windows[0].width, 800);
  EXPECT_EQ(config.shell.windows[0].height, 600);
  EXPECT_EQ(config.crash_reporting_dsn.size(), 95u);
  EXPECT_EQ(config.shell.updater_public_key.size(), 152u);
  EXPECT_EQ(config.placeholder_email.size(), 16u);
  EXPECT_EQ(config.elevation_tool, "/usr/bin/pkexec");
  EXPECT_TRUE(config.shell.updater_endpoint.ends_with("/kelvora-releases/desktop/latest.json"));
  EXPECT_TRUE(config.latest_version_url.ends_with("/kelvora-releases/stable/linux/latest-version"));
  EXPECT_TRUE(
      config.user_feedback_url.ends_with("/api/0/projects/dravik/kelvora-app/user-feedback/"));
}

TEST(ConfigTest, OverridesReplaceNamedSettingsOnly) {
  auto config = Config::compiled_with(nlohmann::ordered_json{
      {"node_gui_address", "http://localhost:5555"}, {"variant", "windows"}, {"version", nullptr}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->node_gui_address, "http://localhost:5555");
  EXPECT_EQ(config->variant, Variant::Windows);
  EXPECT_FALSE(config->shell.version.has_value());
  EXPECT_EQ(config->documentation_url, Config::compiled().documentation_url);
}

TEST(ConfigTest, BadOverridesAreRefusedWithTheReason) {
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {{{"node_gui_adress", "x"}}, "unknown field `node_gui_adress`"},
      {{{"variant", "beos"}},
       "unknown variant `beos`, expected one of `windows`, `linux`, `macos`"},
      {{{"documentation_url", 5}}, "invalid type: integer `5`, expected a string"},
      {nlohmann::ordered_json::array(), "invalid type: sequence, expected a map"},
  };
  for (const auto& [overrides, message] : cases) {
    auto config = Config::compiled_with(overrides);
    ASSERT_FALSE(config) << overrides.dump();
    EXPECT_EQ(config.error(), message);
  }
}

}  // namespace
}  // namespace kelvora
