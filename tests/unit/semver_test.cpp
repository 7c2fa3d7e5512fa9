#include "platform/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvora::platform {
namespace {

using namespace std::literals;

struct RejectCase {
  std::string_view text;
  std::string_view message;
};

const RejectCase kRejectCases[] = {
    {"", "empty string, expected a semver version"},
    {" ", "unexpected character ' ' while parsing major version number"},
    {"\t1.0.0", "unexpected character '\\t' while parsing major version number"},
    {"v1.0.0", "unexpected character 'v' while parsing major version number"},
    {"=1.0.0", "unexpected character '=' while parsing major version number"},
    {"+1.0.0", "unexpected character '+' while parsing major version number"},
    {"-1.0.0", "unexpected character '-' while parsing major version number"},
    {"1", "unexpected end of input while parsing major version number"},
    {"1.", "unexpected end of input while parsing minor version number"},
    {"1.2", "unexpected end of input while parsing minor version number"},
    {"1.2.", "unexpected end of input while parsing patch version number"},
    {"1x", "unexpected character 'x' after major version number"},
    {"1.2x", "unexpected character 'x' after minor version number"},
    {"1.a.0", "unexpected character 'a' while parsing minor version number"},
    {"1.0.a", "unexpected character 'a' while parsing patch version number"},
    {"1.2.3.4", "unexpected character '.' after patch version number"},
    {"1.0.0.", "unexpected character '.' after patch version number"},
    {"1.0.0 ", "unexpected character ' ' after patch version number"},
    {"1.0.0\n", "unexpected character '\\n' after patch version number"},
    {"01.0.0", "invalid leading zero in major version number"},
    {"00", "invalid leading zero in major version number"},
    {"1.00.0", "invalid leading zero in minor version number"},
    {"1.0.01", "invalid leading zero in patch version number"},
    {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
    {"1.99999999999999999999.0", "value of minor version number exceeds u64::MAX"},
    {"1.0.18446744073709551620", "value of patch version number exceeds u64::MAX"},
    {"1.0.0-", "empty identifier segment in pre-release identifier"},
    {"1.0.0-+a", "empty identifier segment in pre-release identifier"},
    {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
    {"1.0.0-a.", "empty identifier segment in pre-release identifier"},
    {"1.0.0-.a", "empty identifier segment in pre-release identifier"},
    {"1.0.0-\xC3\xA9", "empty identifier segment in pre-release identifier"},
    {"1.0.0+", "empty identifier segment in build metadata"},
    {"1.0.0++", "empty identifier segment in build metadata"},
    {"1.0.0+a..b", "empty identifier segment in build metadata"},
    {"1.0.0-a+b.", "empty identifier segment in build metadata"},
    {"1.0.0+\xC3\xA9", "empty identifier segment in build metadata"},
    {"1.0.0-01", "invalid leading zero in pre-release identifier"},
    {"1.0.0-00", "invalid leading zero in pre-release identifier"},
    {"1.0.0-a.01", "invalid leading zero in pre-release identifier"},
    {"1.0.0-a_b", "unexpected character '_' after pre-release identifier"},
    {"1.0.0-a\xC3\xA9", "unexpected character '\xC3\xA9' after pre-release identifier"},
    {"1.0.0-a+b+c", "unexpected character '+' after build metadata"},
    {"1.0.0+b_c", "unexpected character '_' after build metadata"},
    // The offending character is quoted the way a single character is.
    {"1.0.0'", "unexpected character '\\'' after patch version number"},
    {"1.0.0\"", "unexpected character '\"' after patch version number"},
    {"1.0.0\\", "unexpected character '\\\\' after patch version number"},
    {"1.0.0\0"sv, "unexpected character '\\0' after patch version number"},
    {"1.0.0\x1B", "unexpected character '\\u{1b}' after patch version number"},
    {"1.0.0-a\xCC\x81", "unexpected character '\\u{301}' after pre-release identifier"},
    {"1.0.0\xFF", "unexpected character '\xEF\xBF\xBD' after patch version number"},
};

TEST(SemverParseTest, RejectsWithExactMessage) {
  for (const RejectCase& c : kRejectCases) {
    const auto v = Version::parse(c.text);
    if (v.has_value()) {
      ADD_FAILURE() << testing::PrintToString(std::string(c.text)) << " parsed as " << v->debug();
      continue;
    }
    EXPECT_EQ(v.error().message, c.message) << testing::PrintToString(std::string(c.text));
  }
}

TEST(SemverParseTest, ErrorDebugQuotesTheMessage) {
  EXPECT_EQ(Version::parse("1.0.0'").error().debug(),
            "Error(\"unexpected character '\\\\'' after patch version number\")");
  EXPECT_EQ(Version::parse("v1").error().debug(),
            "Error(\"unexpected character 'v' while parsing major version number\")");
}

TEST(SemverParseTest, AcceptsAndPrintsBackUnchanged) {
  const std::string_view accepted[] = {
      "0.0.0",
      "1.2.3",
      "18446744073709551615.18446744073709551615.18446744073709551615",
      "1.0.0-0",
      "1.0.0-0a",
      "1.0.0--01",
      "1.0.0-99999999999999999999999",
      "1.0.0--",
      "1.0.0-a.-",
      "1.0.0+-",
      "1.0.0+001",
      "1.0.0+0.00",
      "1.0.0-alpha.1+build.5",
      "1.0.0-Alpha-Z.9+A-z.0",
  };
  for (std::string_view text : accepted) {
    const auto v = Version::parse(text);
    if (!v) {
      ADD_FAILURE() << text << ": " << v.error().message;
      continue;
    }
    EXPECT_EQ(v->to_string(), text);
  }
}

TEST(SemverParseTest, SplitsIntoFields) {
  const Version v = Version::parse("18446744073709551615.20.3-rc.1+b.5").value();
  EXPECT_EQ(v.major, 18446744073709551615u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_EQ(v.pre, "rc.1");
  EXPECT_EQ(v.build, "b.5");

  const Version plain = Version::parse("1.2.3+x").value();
  EXPECT_EQ(plain.pre, "");
  EXPECT_EQ(plain.build, "x");
}

TEST(SemverTextTest, DebugLeavesOutEmptyParts) {
  EXPECT_EQ(Version::parse("1.2.3-alpha.1+build.5")->debug(),
            "Version { major: 1, minor: 2, patch: 3, pre: Prerelease(\"alpha.1\"), "
            "build: BuildMetadata(\"build.5\") }");
  EXPECT_EQ(Version::parse("1.2.3")->debug(), "Version { major: 1, minor: 2, patch: 3 }");
  EXPECT_EQ(Version::parse("1.2.3+b")->debug(),
            "Version { major: 1, minor: 2, patch: 3, build: BuildMetadata(\"b\") }");
  EXPECT_EQ(Version::parse("1.2.3-a")->debug(),
            "Version { major: 1, minor: 2, patch: 3, pre: Prerelease(\"a\") }");
}

TEST(SemverTextTest, ToStringOfABuiltVersion) {
  EXPECT_EQ((Version{4, 0, 10, "", ""}).to_string(), "4.0.10");
  EXPECT_EQ((Version{4, 0, 10, "", "x"}).to_string(), "4.0.10+x");
  EXPECT_EQ((Version{4, 0, 10, "rc", ""}).to_string(), "4.0.10-rc");
}

// Every chain is strictly ascending; checking all pairs (not only neighbours) also catches a
// comparison that is not transitive.
class SemverOrderTest : public testing::TestWithParam<std::vector<std::string_view>> {};

TEST_P(SemverOrderTest, StrictlyAscending) {
  std::vector<Version> versions;
  for (std::string_view text : GetParam()) versions.push_back(Version::parse(text).value());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i] <=> versions[i], std::strong_ordering::equal);
    EXPECT_EQ(versions[i], Version(versions[i]));
    for (std::size_t j = i + 1; j < versions.size(); ++j) {
      const std::string pair = versions[i].to_string() + " vs " + versions[j].to_string();
      EXPECT_EQ(versions[i] <=> versions[j], std::strong_ordering::less) << pair;
      EXPECT_EQ(versions[j] <=> versions[i], std::strong_ordering::greater) << pair;
      EXPECT_NE(versions[i], versions[j]) << pair;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, SemverOrderTest,
    testing::Values(
        // Numeric fields, compared as numbers and in significance order.
        std::vector{"0.0.0"sv, "0.0.1"sv, "0.0.9"sv, "0.0.10"sv, "0.1.0"sv, "0.10.0"sv, "1.0.0"sv,
                    "1.99.99"sv, "2.0.0"sv, "10.0.0"sv, "18446744073709551615.0.0"sv},
        // Pre-release identifiers; a release ranks above all of them.
        std::vector{"1.0.0-1"sv, "1.0.0-9"sv, "1.0.0-10"sv, "1.0.0-99999999999999999999"sv,
                    "1.0.0--"sv, "1.0.0-0a"sv, "1.0.0-Beta"sv, "1.0.0-a-"sv, "1.0.0-alpha"sv,
                    "1.0.0-alpha.1"sv, "1.0.0-alpha.beta"sv, "1.0.0-beta"sv, "1.0.0-beta.2"sv,
                    "1.0.0-beta.11"sv, "1.0.0-rc.1"sv, "1.0.0"sv},
        // Build metadata ranks too; leading zeros break ties between equal numbers.
        std::vector{"1.0.0"sv, "1.0.0+0"sv, "1.0.0+00"sv, "1.0.0+1"sv, "1.0.0+01"sv, "1.0.0+001"sv,
                    "1.0.0+2"sv, "1.0.0+10"sv, "1.0.0+-"sv, "1.0.0+1a"sv, "1.0.0+A"sv, "1.0.0+a"sv,
                    "1.0.0+a.0"sv, "1.0.0+a.1"sv, "1.0.0+a.b"sv, "1.0.0+b"sv, "1.0.0+b.0"sv},
        // Pre-release decides before build metadata, and the numeric fields before both.
        std::vector{"1.0.0-rc.1+1"sv, "1.0.0-rc.1+z"sv, "1.0.0"sv, "1.0.0+0"sv, "1.0.1-a"sv}));

TEST(SemverOrderSingleTest, BuildMetadataAloneMakesVersionsDifferent) {
  const Version a = Version::parse("1.2.3+linux").value();
  const Version b = Version::parse("1.2.3+macos").value();
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_EQ(a, Version::parse("1.2.3+linux").value());
}

}  // namespace
}  // namespace kelvora::platform
