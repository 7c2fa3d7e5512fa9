#pragma once
// The self-updater's own HTTP client: the release manifest and the release file, through the
// proxies the environment names (as libcurl reads them), with bounds on every wait and on the
// size of what arrives. The calls block; they run on runtime workers.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http_status.hpp"

namespace kelvora::shell::updater {

struct HttpBounds {
  std::chrono::milliseconds connect{10'000};
  // For the whole request, body included; zero for none (a large download on a slow line).
  std::chrono::milliseconds total{0};
  // No byte arriving for this long ends the request; zero for none.
  std::chrono::milliseconds stall{0};
  std::uint64_t max_bytes = 0;
};

struct HttpFailure {
  enum class Kind {
    Address,         // the address may not be fetched (scheme, loopback rule)
    ConnectTimeout,  // no connection within `connect`
    Timeout,         // not done within `total`
    Stalled,         // nothing arrived for `stall`
    TooLarge,        // more than `max_bytes`, announced or received
    Truncated,       // the body ended before its announced length
    Status,          // an error status (downloads only; the manifest sees every status)
    Cancelled,       // the progress callback asked to stop
    Write,           // the body could not be stored
    Transport,       // anything else: name lookup, refused connection, TLS, ...
  };
  HttpFailure(Kind kind_, std::string detail_ = {}) : kind(kind_), detail(std::move(detail_)) {}

  Kind kind;
  std::string detail;  // the library's or the system's own words
  long status = 0;     // for Status
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

// Whether the updater may fetch `url`: https, or plain http to the loopback host when
// `allow_loopback_http`. The failure says why not.
std::optional<std::string> address_refusal(std::string_view url, bool allow_loopback_http);

struct TextResponse {
  long status = 0;
  std::string body;
};

// GET `url` into memory; any status is an answer.
std::expected<TextResponse, HttpFailure> http_get(std::string_view url, const HttpBounds& bounds,
                                                  bool allow_loopback_http);

// How far a download has come; return false to cancel it.
using ProgressFn = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

// GET `url` into `out`; an error status is a failure and nothing of its body is written.
// Gives the number of bytes written.
std::expected<std::uint64_t, HttpFailure> http_download(std::string_view url,
                                                        const HttpBounds& bounds,
                                                        bool allow_loopback_http, std::FILE* out,
                                                        const ProgressFn& progress);

// "404 Not Found"; "599 <unknown status code>" for a code without a reason phrase.
inline std::string status_text(long code) { return platform::http_status_text(code); }

}  // namespace kelvora::shell::updater
