/*
 * Tests parse_manifest, which reads a JSON release manifest body and picks out the release for one
 * platform target. Its third argument allows plain http download addresses, but only on loopback
 * hosts. The cases check the fields it extracts, the defaults for optional members, and the text
 * of the first fault it reports. Small tests also cover is_rfc3339 and platform_target.
 */
#include "shell/update_manifest.hpp"

#include <gtest/gtest.h>

namespace kelvora::shell::updater {
namespace {

// A valid one-entry platforms object. Cases paste it after a "platforms" key so that the platform
// checks pass and the fault under test is the one reported.
constexpr const char* kEntry =
    R"({"linux-x86_64": {"url": "https://releases.example/k.AppImage", "signature": "c2ln"}})";

// The members are pasted in as given, so an empty argument yields the empty object "{}".
std::string manifest(const std::string& members) {
  return "{" + members + "}";
}

TEST(UpdateManifestTest, ReadsTheReleaseOfThisPlatform) {
  // A second platform entry is listed before the requested one to show that only the named target
  // is read. The pre-release version must survive a round trip through parsed.to_string().
  auto release = parse_manifest(
      manifest(R"("version": "1.8.0-rc.1", "notes": "Faster", "pub_date": "2026-12-01T10:00:00Z",
                  "platforms": {"windows-x86_64": {"url": "https://x/k.exe"}, "linux-x86_64":
                  {"url": "https://releases.example/k.AppImage", "signature": "c2ln"}})"),
      "linux-x86_64", false);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.8.0-rc.1");
  EXPECT_EQ(release->parsed.to_string(), "1.8.0-rc.1");
  EXPECT_EQ(release->notes, "Faster");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://releases.example/k.AppImage");
  EXPECT_EQ(release->signature, "c2ln");

  // Only version and url are given. Missing notes and signature become empty text, while pub_date
  // is an absent optional rather than an empty string.
  auto bare = parse_manifest(
      manifest(R"("version": "2.0.0", "platforms": {"linux-x86_64": {"url": "https://r/k"}})"),
      "linux-x86_64", false);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->notes, "");
  EXPECT_EQ(bare->pub_date, std::nullopt);
  EXPECT_EQ(bare->signature, "");
}

// Each body is valid up to the single fault it carries, so each case pins the message for one
// check. A missing target is reported without the "not valid" prefix used for malformed manifests.
TEST(UpdateManifestTest, TheFirstFaultIsNamed) {
  const std::string entry = std::string(R"("platforms": )") + kEntry;
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "the release manifest is not valid: parse error at line 1, column 1"},
      {"[1]", "the release manifest is not valid: it is not a JSON object"},
      {manifest(entry), "the release manifest is not valid: \"version\" is missing"},
      {manifest(R"("version": 2, )" + entry),
       "the release manifest is not valid: \"version\" is not a text"},
      {manifest(R"("version": "v1.8.0", )" + entry),
       "the release manifest is not valid: \"version\" is not a semantic version: unexpected "
       "character 'v' while parsing major version number"},
      {manifest(R"("version": "1.8.0", "notes": 5, )" + entry),
       "the release manifest is not valid: \"notes\" is not a text"},
      {manifest(R"("version": "1.8.0", "pub_date": "yesterday", )" + entry),
       "the release manifest is not valid: \"pub_date\" is not an RFC 3339 date and time"},
      {manifest(R"("version": "1.8.0")"),
       "the release manifest is not valid: \"platforms\" is missing"},
      {manifest(R"("version": "1.8.0", "platforms": [])"),
       "the release manifest is not valid: \"platforms\" is not an object"},
      {manifest(R"("version": "1.8.0", "platforms": {"windows-x86_64": {"url": "https://x"}})"),
       "no release for linux-x86_64"},
      {manifest(R"("version": "1.8.0", "platforms": {"linux-x86_64": "https://x"})"),
       "the release manifest is not valid: \"platforms\".\"linux-x86_64\" is not an object"},
      {manifest(R"("version": "1.8.0", "platforms": {"linux-x86_64": {}})"),
       "the release manifest is not valid: \"platforms\".\"linux-x86_64\" has no \"url\""},
      {manifest(R"("version": "1.8.0", "platforms": {"linux-x86_64": {"url": "http://r/k"}})"),
       "the release manifest is not valid: \"platforms\".\"linux-x86_64\".\"url\": "
       "\"http://r/k\" is not an https address"},
      {manifest(
           R"("version": "1.8.0", "platforms": {"linux-x86_64": {"url": "http://127.0.0.1/k"}})"),
       "the release manifest is not valid: \"platforms\".\"linux-x86_64\".\"url\": "
       "\"http://127.0.0.1/k\" is not an https address"},
      {manifest(R"("version": "1.8.0", "platforms": {"linux-x86_64": {"url": "https://r/k",
                   "signature": true}})"),
       "the release manifest is not valid: \"platforms\".\"linux-x86_64\".\"signature\" is not a "
       "text"},
      {std::string(200, '[') + std::string(200, ']'),
       "the release manifest is not valid: JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto release = parse_manifest(c.body, "linux-x86_64", false);
    ASSERT_FALSE(release) << c.body;
    // starts_with lets a message carry further detail after the named fault.
    EXPECT_TRUE(release.error().starts_with(c.error)) << release.error();
  }
}

// The flag relaxes the https rule only for loopback hosts: a remote http address fails even with
// it set.
TEST(UpdateManifestTest, PlainHttpOnLoopbackOnlyWhenAllowed) {
  const std::string body = manifest(
      R"("version": "1.8.0", "platforms": {"linux-x86_64": {"url": "http://127.0.0.1:8/k"}})");
  EXPECT_TRUE(parse_manifest(body, "linux-x86_64", true));
  EXPECT_FALSE(parse_manifest(body, "linux-x86_64", false));
  const std::string remote = manifest(
      R"("version": "1.8.0", "platforms": {"linux-x86_64": {"url": "http://example.org/k"}})");
  EXPECT_FALSE(parse_manifest(remote, "linux-x86_64", true));
}

TEST(UpdateManifestTest, Rfc3339DatesAndTimes) {
  // Accepted forms include a lowercase t and z, a space as separator, fractional seconds with a
  // numeric offset, and a leap second of 60.
  for (const char* good : {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00z", "2026-12-01 10:00:00Z",
                           "2026-12-01T10:00:00.123+02:00", "2016-12-31T23:59:60-08:00"})
    EXPECT_TRUE(is_rfc3339(good)) << good;
  // Rejected forms: a date alone, no offset, month 13, hour 24, an offset without a colon, a
  // fraction with no digits, trailing text and a two-digit year.
  for (const char* bad : {"", "2026-12-01", "2026-12-01T10:00:00", "2026-13-01T10:00:00Z",
                          "2026-12-01T24:00:00Z", "2026-12-01T10:00:00+0200",
                          "2026-12-01T10:00:00.Z", "2026-12-01T10:00:00Z ", "26-12-01T10:00:00Z"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

// Other architectures have no expectation, so the test passes there without checking anything.
TEST(UpdateManifestTest, ThisBuildsPlatformName) {
#if defined(__x86_64__)
  EXPECT_EQ(platform_target(), "linux-x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(platform_target(), "linux-aarch64");
#endif
}

}  // namespace
}  // namespace kelvora::shell::updater
