/*
 * Checks how the app reports versions. format_app_version shows a version with "(up to date)" or
 * "(latest: ...)", except when the version is exactly "n/a". serialize_version_payload writes
 * daemon, gui and app in that order, each with version, latest and up_to_date.
 * unavailable_version() serializes as version "n/a", latest "n/a" and up_to_date true.
 */
#include "versions/version_payload.hpp"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

TEST(FormatAppVersion, ShowsTheVersionWithItsStandingAndNaAlone) {
  struct Case {
    AppVersion version;
    std::string text;
  };
  // Only the exact lowercase "n/a" stands alone; "N/A" and " n/a" are treated like any other
  // version, and a latest of "n/a" is not shown while up to date.
  const Case cases[] = {
      {{"1.7.2", "1.7.2", true}, "1.7.2 (up to date)"},
      {{"0.4.1", "0.5.0", false}, "0.4.1 (latest: 0.5.0)"},
      {{"n/a", "2.0.0", false}, "n/a"},
      {{"N/A", "2.0.0", true}, "N/A (up to date)"},
      {{"1.4.0", "n/a", true}, "1.4.0 (up to date)"},
      {{" n/a", "x", false}, " n/a (latest: x)"},
      {unavailable_version(), "n/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_app_version(c.version), c.text);
  }
}

TEST(SerializeVersionPayload, WritesDaemonGuiAppWithAllThreeMembersEach) {
  VersionPayload payload{
      {"1.4.0", "1.5.0", false}, unavailable_version(), {"1.7.2", "1.7.2", true}};
  // dump() with no indent gives compact JSON, and the key order shown must hold for the text to
  // compare equal.
  EXPECT_EQ(serialize_version_payload(payload).dump(),
            R"({"daemon":{"version":"1.4.0","latest":"1.5.0","up_to_date":false},)"
            R"("gui":{"version":"n/a","latest":"n/a","up_to_date":true},)"
            R"("app":{"version":"1.7.2","latest":"1.7.2","up_to_date":true}})");
}

}  // namespace
}  // namespace kelvora
