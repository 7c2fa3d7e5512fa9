#pragma once
// The two daemon versions the installer compares: the latest one on the release channel and
// the installed one, read from the output of the daemon's tool.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "node/error.hpp"
#include "node/http.hpp"
#include "platform/semver.hpp"

namespace kelvora {

using platform::Version;

// The version in the release channel's latest-version file at `config.latest_version_url`.
// Fails with RequestError or SemverError.
Result<Version> fetch_latest_version(const Config& config, const HttpLimits& limits = {});

// The installed version in the output of "kelvora version": after the first "CLI version:", up
// to the next ", ". Fails with Anyhow "Version start not found" / "Version end not found" or
// SemverError.
Result<Version> parse_cli_version(std::string output);

// The daemon's tool of a node installed on this machine itself (the variants without WSL). The
// macOS installer keeps it in the user's Application Support folder, which is not on the PATH of
// an application started from the Finder; elsewhere the installer puts it on PATH.
std::string local_daemon_tool(Variant variant);

// `text` without Unicode white space at either end and then without its leading "v"s.
std::string_view trim_version_text(std::string_view text);

}  // namespace kelvora
