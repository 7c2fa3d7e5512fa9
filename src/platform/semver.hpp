#pragma once
// Semantic versions (SemVer 2.0.0) as the release channels publish them: strict parsing with
// precise error texts, canonical text, and a total order that also ranks build metadata.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvora::platform {

struct SemverError {
  std::string message;  // e.g. "unexpected character 'v' while parsing major version number"

  // Error("<message>") with the message quoted.
  std::string debug() const;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers as written, without the '-'; empty for a release
  std::string build;  // build metadata as written, without the '+'; may be empty

  // No trimming and no leading "v": the text must be a version and nothing else.
  static std::expected<Version, SemverError> parse(std::string_view text);

  // MAJOR.MINOR.PATCH[-PRE][+BUILD]
  std::string to_string() const;
  // Version { major: 1, minor: 2, patch: 3, pre: Prerelease("alpha.1"), build: BuildMetadata("b.5") }
  // (pre and build left out when empty).
  std::string debug() const;

  // major, minor, patch numerically; then pre-release (a release above its pre-releases);
  // then build metadata. Two versions that differ only in build metadata are not equal.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace kelvora::platform
