#pragma once
// Fetching a text over HTTP: a client built for every call, the body of any status read and
// decoded by the charset of its Content-Type. The calls block; they run on runtime workers.

#include <chrono>
#include <string>
#include <string_view>

#include "node/error.hpp"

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

// A body as text: a byte-order mark first, then the charset parameter of `content_type`,
// UTF-8 when there is none or it is unknown; malformed input becomes U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace kelvora
