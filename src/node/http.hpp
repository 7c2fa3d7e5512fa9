#pragma once
// Fetching a text over HTTP: a client built for every call, the body of any status read and
// decoded by the charset of its Content-Type. The calls block; they run on runtime workers.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/error.hpp"
#include "platform/http_status.hpp"

namespace kelvora {

// Bounds on one request, so a server that accepts the connection and never answers cannot hold
// a command forever. The defaults are far above what any real answer of the release host, the
// registry or the local node needs.
struct HttpLimits {
  std::chrono::milliseconds connect{30'000};  // to set up the connection (TLS included)
  std::chrono::milliseconds total{300'000};   // for the whole request, body included
  std::chrono::milliseconds stall{60'000};    // with no byte arriving at all
};

// GET through the proxies the environment names (http_proxy, https_proxy, all_proxy, no_proxy).
Result<std::string> http_get_text(std::string_view url, const HttpLimits& limits = {});

// GET with every proxy disabled, for the node on the local machine.
Result<std::string> http_get_text_direct(std::string_view url, const HttpLimits& limits = {});

// The most of an error answer's body that a POST reads.
inline constexpr std::size_t max_error_body = 64 * 1024;

// The answer to a POST: its status, and its body as text when it was read (or why it could not
// be read).
struct HttpResponse {
  long status = 0;
  std::optional<Result<std::string>> body;
  bool body_cut = false;  // only the first max_error_body bytes of the body were read
};

// POST `body` with `headers` (name and value, sent in this order) through the proxies the
// environment names, following redirects, within `total` for the whole request. The body of a
// 2xx answer is not read: the request ends as soon as its head has arrived; of any other answer
// at most max_error_body bytes are read. Fails with RequestError when no answer arrives.
Result<HttpResponse> http_post(std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body, std::chrono::milliseconds total);

// The status as "<code> <reason phrase>" ("403 Forbidden"), "<code> <unknown status code>" for a
// code without a standard phrase.
inline std::string status_text(long code) { return platform::http_status_text(code); }

// A body as text: a byte-order mark first, then the charset parameter of `content_type`,
// UTF-8 when there is none or it is unknown; malformed input becomes U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace kelvora
