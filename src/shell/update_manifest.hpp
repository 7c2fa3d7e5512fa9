#pragma once
// The release manifest the self-updater reads:
//   {"version": "1.8.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of .minisig>"}}}
// "notes" and "pub_date" may be left out, and so may a platform's "signature" (such a release is
// offered but never installed).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/semver.hpp"

namespace kelvora::shell::updater {

struct Release {
  std::string version;  // as published
  platform::Version parsed;
  std::string notes;
  std::optional<std::string> pub_date;
  std::string target;     // "linux-x86_64"
  std::string url;        // of the release file
  std::string signature;  // base64 of the signature file's text; empty when none
};

// "<os>-<arch>" of this build: os windows, linux or darwin, arch x86_64 or aarch64.
std::string_view platform_target();

// The release for `target` in a manifest. The failure is the text the user sees: the manifest's
// first fault ("the release manifest is not valid: ...") or "no release for <target>".
std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view target,
                                                   bool allow_loopback_http);

// Whether `text` is an RFC 3339 date and time ("2026-12-01T10:00:00Z", "...+02:00").
bool is_rfc3339(std::string_view text);

}  // namespace kelvora::shell::updater
