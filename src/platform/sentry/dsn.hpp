#pragma once
// The crash-reporting project's address: scheme://public_key[:secret]@host[:port][/path]/project

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::sentry {

struct Dsn {
  std::string scheme;  // "https", or "http" (loopback services in tests)
  std::string public_key;
  std::string secret_key;  // deprecated; usually empty
  std::string host;
  std::optional<std::uint16_t> port;  // only when not the scheme's default
  std::string path;                   // "" or "/sub/path", without the project id
  std::string project_id;

  // "<scheme>://<host>[:<port>]<path>/api/<project>/envelope/"
  std::string envelope_url() const;
  // The DSN text again, as the envelope header carries it.
  std::string to_string() const;
  // The X-Sentry-Auth header value.
  std::string auth_header(std::string_view client_name) const;
};

// Error texts: "no valid url provided", "no valid scheme", "username is empty", "empty path",
// "invalid project id".
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

}  // namespace kelvora::sentry
