#include "platform/sentry/dsn.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelvora::sentry {
namespace {

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  // A bracketed host (an IPv6 literal) only has to be closed and non-empty inside. Any other host
  // may hold only letters, digits, '-', '.' and '_'.
  if (host.front() == '[') return host.back() == ']' && host.size() > 2;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  const auto scheme_end = text.find("://");
  // Position 0 would mean an empty scheme, as in "://host".
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::unexpected("no valid url provided");
  }
  Dsn dsn;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text.substr(scheme_end + 3);

  const auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  // The path keeps its leading slash. With no slash there is no path, which fails later as "empty
  // path".
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  if (path.find_first_of("?#") != std::string_view::npos) {
    path = path.substr(0, path.find_first_of("?#"));
  }

  // The last '@' splits the user info from the host, so an earlier '@' stays in the user info.
  const auto at = authority.rfind('@');
  std::string_view user_info = at == std::string_view::npos ? "" : authority.substr(0, at);
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);

  std::string_view host = host_port;
  std::string_view port_text;
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::unexpected("no valid url provided");
    host = host_port.substr(0, close + 1);
    if (close + 1 < host_port.size()) {
      // Only ":port" may follow the closing bracket.
      if (host_port[close + 1] != ':') return std::unexpected("no valid url provided");
      port_text = host_port.substr(close + 2);
    }
  } else if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port_text = host_port.substr(colon + 1);
  }
  if (!valid_host(host)) return std::unexpected("no valid url provided");
  dsn.host = std::string(host);
  std::transform(dsn.host.begin(), dsn.host.end(), dsn.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must be decimal digits from 0 to 65535. A sign, a space or any trailing
    // character fails.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      return std::unexpected("no valid url provided");
    }
    dsn.port = static_cast<std::uint16_t>(value);
  }

  // The scheme is checked only after the host and port, so a malformed authority reports "no valid
  // url provided" even when the scheme is unknown.
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::unexpected("no valid scheme");
  // The default port is dropped so that envelope_url and to_string leave it out.
  if ((dsn.scheme == "http" && dsn.port == 80) || (dsn.scheme == "https" && dsn.port == 443)) {
    dsn.port.reset();
  }

  // Only the first colon splits the two keys; without a colon there is no secret.
  const auto colon = user_info.find(':');
  dsn.public_key = std::string(user_info.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(user_info.substr(colon + 1));
  if (dsn.public_key.empty()) return std::unexpected("username is empty");

  if (path.empty() || path == "/") return std::unexpected("empty path");
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto last_slash = path.rfind('/');
  // The project id is the last segment and must be all digits. What precedes it becomes dsn.path:
  // "/sub" here, or empty for "/42".
  const std::string_view project = path.substr(last_slash + 1);
  if (project.empty() || !std::all_of(project.begin(), project.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::unexpected("invalid project id");
  }
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last_slash));
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "/api/" + project_id + "/envelope/";
}

// The scheme and host come back lowercased and a default port is omitted, so the text can differ
// from what was parsed.
std::string Dsn::to_string() const {
  std::string text = scheme + "://" + public_key;
  if (!secret_key.empty()) text += ":" + secret_key;
  text += "@" + host;
  if (port) text += ":" + std::to_string(*port);
  return text + path + "/" + project_id;
}

std::string Dsn::auth_header(std::string_view client_name) const {
  std::string value = "Sentry sentry_version=7, sentry_client=" + std::string(client_name) +
                      ", sentry_key=" + public_key;
  if (!secret_key.empty()) value += ", sentry_secret=" + secret_key;
  return value;
}

}  // namespace kelvora::sentry
