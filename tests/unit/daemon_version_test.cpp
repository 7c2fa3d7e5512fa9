/*
 * Checks fetch_latest_version and parse_cli_version, which both return a Result<Version>. The
 * first reads a text body from config.latest_version_url, served here by a loopback server built
 * for each case. The second finds a version inside command output. check compares either result
 * with an Expected: a canonical version string on success, or an error kind and, when given, its
 * exact display text.
 */
#include "node/daemon_version.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "../support/loopback_server.hpp"
#include "../support/scoped_env.hpp"

namespace kelvora {
namespace {

using testing::LoopbackServer;

// When `version` is set, success is required; when it is empty, `kind` and, if not empty, `error`
// describe the required failure.
struct Expected {
  std::optional<std::string> version;  // canonical text, or
  AppError::Kind kind = AppError::Kind::SemverError;
  std::string error;  // the display text; empty: any
};

// Success with this canonical text; kind and error are not looked at.
Expected ok(std::string version) {
  return {std::move(version), {}, {}};
}
// Failure of this kind, SemverError by default; an empty text accepts any message.
Expected err(AppError::Kind kind = AppError::Kind::SemverError, std::string error = {}) {
  return {std::nullopt, kind, std::move(error)};
}

void check(const Result<Version>& result, const Expected& expected, const std::string& what) {
  if (expected.version) {
    ASSERT_TRUE(result) << what << ": " << format_app_error(result.error());
    EXPECT_EQ(result->to_string(), *expected.version) << what;
    return;
  }
  // The message after ASSERT_FALSE is built only when the assertion fails, that is when the result
  // succeeded, so dereferencing it there is valid.
  ASSERT_FALSE(result) << what << " gave " << result->to_string();
  EXPECT_EQ(result.error().kind(), expected.kind) << what;
  if (!expected.error.empty()) {
    EXPECT_EQ(format_app_error(result.error()), expected.error) << what;
  }
}

TEST(FetchLatestVersionTest, BodyIsTrimmedOfWhiteSpaceAndLeadingVs) {
  testing::ScopedEnv env;
  env.unset_proxies();
  struct Case {
    std::string body;
    int status;
    Expected expected;
  };
  // Leading and trailing white space and any number of lowercase v are stripped before parsing. An
  // uppercase V, a blank after v, or a two-part number fail as semver errors. An empty or
  // all-blank body gives the empty-string message, and the 404 page fails with the semver kind as
  // well.
  const Case cases[] = {
      {" v1.2.3\n", 200, ok("1.2.3")},
      {"vv1.2.3", 200, ok("1.2.3")},
      {"\r\n\t1.2.3-rc.1 \r\n", 200, ok("1.2.3-rc.1")},
      // No-break space and ideographic space are white space too.
      {"\xC2\xA0v2.0.0\xE3\x80\x80", 200, ok("2.0.0")},
      {"V1.2.3", 200, err()},
      {"1.2", 200, err()},
      {"v 1.2.3", 200, err()},
      {"", 200, err(AppError::Kind::SemverError, "empty string, expected a semver version")},
      {"\n", 200, err(AppError::Kind::SemverError, "empty string, expected a semver version")},
      {"<html><body>404 Not Found</body></html>", 404, err()},
  };
  for (const auto& c : cases) {
    // A new server for each case, so each request sees only that case's status and body.
    LoopbackServer server([&](httplib::Server& s) {
      s.Get("/kelvora-releases/stable/linux/latest-version",
            [&](const httplib::Request&, httplib::Response& res) {
              res.status = c.status;
              res.set_content(c.body, "text/plain");
            });
    });
    Config config;
    config.latest_version_url = server.url("/kelvora-releases/stable/linux/latest-version");
    check(fetch_latest_version(config), c.expected, "body \"" + c.body + "\"");
  }
}

TEST(FetchLatestVersionTest, UnreachableHostIsARequestError) {
  Config config;
  // Port 1 on loopback is expected to refuse the connection, which must surface as a RequestError
  // rather than a semver one.
  config.latest_version_url = "http://127.0.0.1:1/kelvora-releases/stable/linux/latest-version";
  check(fetch_latest_version(config), err(AppError::Kind::RequestError), "refused");
}

TEST(ParseCliVersionTest, VersionBetweenTheMarkerAndTheNextComma) {
  struct Case {
    std::string output;
    Expected expected;
  };
  // The version starts after the first case-sensitive "CLI version:" and ends at the next comma
  // followed by a space, so "1.4.0,x" finds no end. Blanks and lowercase v after the marker are
  // stripped. A later second marker is ignored, and a comma before the marker does not count as
  // the end.
  const Case cases[] = {
      {"kelvora CLI version: v1.4.0, daemon version: v1.3.0\n", ok("1.4.0")},
      {"CLI version:1.4.0, rest", ok("1.4.0")},
      {"CLI version: \tvv2.0.0-beta.1+b7, x", ok("2.0.0-beta.1+b7")},
      {"CLI version: 1.0.0, a\nCLI version: 9.9.9, b", ok("1.0.0")},
      {"version 1.4.0", err(AppError::Kind::Anyhow, "Version start not found")},
      {"", err(AppError::Kind::Anyhow, "Version start not found")},
      {"cli version: 1.4.0, x", err(AppError::Kind::Anyhow, "Version start not found")},
      {"CLI version: 1.4.0\n", err(AppError::Kind::Anyhow, "Version end not found")},
      {"a, b CLI version: 1.4.0", err(AppError::Kind::Anyhow, "Version end not found")},
      {"CLI version: 1.4.0,x", err(AppError::Kind::Anyhow, "Version end not found")},
      {"CLI version: V1.4.0, x", err()},
      {"CLI version: 1.4, x", err()},
      {"CLI version: , x",
       err(AppError::Kind::SemverError, "empty string, expected a semver version")},
  };
  for (const auto& c : cases) check(parse_cli_version(c.output), c.expected, c.output);
}

}  // namespace
}  // namespace kelvora
