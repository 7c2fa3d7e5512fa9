/*
 * Checks the compiled-in configuration and how JSON overrides change it. Config::compiled()
 * supplies the fixed values, and release_label joins the shell version with build_id().
 * Config::compiled_with takes an override object whose keys replace single settings and refuses
 * unknown keys, wrong types and non-objects with a message giving the reason. The updater key is
 * also run through the minisign decoder and parser, so a key of the right length that cannot be
 * read still fails.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "shell/minisign.hpp"

namespace kelvora {
namespace {

TEST(ConfigTest, ReleaseLabelNamesVersionAndBuild) {
  // The regex pins build_id to seven lowercase hex digits, optionally followed by -dirty, and
  // nothing more.
  const std::string id(build_id());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{7}(-dirty)?"))) << id;

  Config config = Config::compiled();
  // The label is the shell version with the build id in parentheses; with no version it reads
  // "unknown", so the build id is always shown.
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
  // These lengths only pin the shape of the compiled strings, so a replacement value of another
  // length fails here.
  EXPECT_EQ(config.crash_reporting_dsn.size(), 95u);
  EXPECT_EQ(config.shell.updater_public_key.size(), 152u);
  EXPECT_EQ(config.placeholder_email.size(), 16u);
  EXPECT_EQ(config.elevation_tool, "/usr/bin/pkexec");
  EXPECT_TRUE(config.shell.updater_endpoint.starts_with("https://"));
  EXPECT_TRUE(config.shell.updater_endpoint.ends_with("/kelvora-releases/desktop/latest.json"));
  // The compiled configuration speaks TLS to the release host alone, with a key that reads.
  EXPECT_FALSE(config.shell.updater_allow_loopback_http);
  // The key must both decode from base64 and parse as a minisign public key; the length check
  // above alone would pass a key that cannot be used.
  auto key_file = shell::minisign::decode_base64(config.shell.updater_public_key);
  ASSERT_TRUE(key_file);
  auto key = shell::minisign::parse_public_key(*key_file);
  EXPECT_TRUE(key) << key.error();
  EXPECT_TRUE(config.latest_version_url.ends_with("/kelvora-releases/stable/linux/latest-version"));
  EXPECT_TRUE(
      config.user_feedback_url.ends_with("/api/0/projects/dravik/kelvora-app/user-feedback/"));
}

TEST(ConfigTest, OverridesReplaceNamedSettingsOnly) {
  // Keys ending in _ms become millisecond durations, the variant string becomes the enum, and a
  // null version clears the optional.
  auto config =
      Config::compiled_with(nlohmann::ordered_json{{"node_gui_address", "http://localhost:5555"},
                                                   {"variant", "windows"},
                                                   {"version", nullptr},
                                                   {"user_feedback_timeout_ms", 1500},
                                                   {"probe_time_limit_ms", 250}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->node_gui_address, "http://localhost:5555");
  EXPECT_EQ(config->probe_time_limit, std::chrono::milliseconds(250));
  // A fresh compiled() still gives 60 s, so the 250 ms override changed only the returned copy and
  // not the compiled defaults.
  EXPECT_EQ(Config::compiled().probe_time_limit, std::chrono::seconds(60));
  EXPECT_EQ(config->variant, Variant::Windows);
  EXPECT_FALSE(config->shell.version.has_value());
  EXPECT_EQ(config->user_feedback_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(Config::compiled().user_feedback_timeout, std::chrono::seconds(30));
  // documentation_url was not named in the overrides, so it keeps its compiled value.
  EXPECT_EQ(config->documentation_url, Config::compiled().documentation_url);
  // Unlike compiled(), this result allows loopback HTTP for the updater, although none of the
  // override keys names that setting.
  EXPECT_TRUE(config->shell.updater_allow_loopback_http);
}

TEST(ConfigTest, BadOverridesAreRefusedWithTheReason) {
  // Each message is the exact error text. A misspelled key is refused, not ignored, and a quoted
  // or negative number in a millisecond field is refused, not converted.
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {{{"node_gui_adress", "x"}}, "unknown field `node_gui_adress`"},
      {{{"variant", "beos"}},
       "unknown variant `beos`, expected one of `windows`, `linux`, `macos`"},
      {{{"documentation_url", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"user_feedback_timeout_ms", "30"}}, "invalid type: string \"30\", expected u64"},
      {{{"user_feedback_timeout_ms", -1}}, "invalid type: integer `-1`, expected u64"},
      {{{"probe_time_limit_ms", "60"}}, "invalid type: string \"60\", expected u64"},
      {nlohmann::ordered_json::array(), "invalid type: sequence, expected a map"},
  };
  // Each override object is tried on its own, so every row checks only its own message.
  for (const auto& [overrides, message] : cases) {
    auto config = Config::compiled_with(overrides);
    ASSERT_FALSE(config) << overrides.dump();
    EXPECT_EQ(config.error(), message);
  }
}

}  // namespace
}  // namespace kelvora
