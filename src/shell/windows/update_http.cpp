// The self-updater's transfers on WinHTTP. A download is held in memory until it is complete
// and then written out; progress is reported once, at its end.

#if defined(_WIN32)

#include "shell/update_http.hpp"

#include <cstdio>

#include "platform/windows/winhttp.hpp"

namespace kelvora::shell::updater {
namespace {

namespace winhttp = platform::winhttp;

// Used by both transfers: it refuses the address first, sends through the system proxy with the
// bounds, and maps WinHTTP failure kinds onto HttpFailure kinds.
std::expected<winhttp::Response, HttpFailure> fetch(std::string_view url, const HttpBounds& bounds,
                                                    bool allow_loopback_http) {
  if (auto refusal = address_refusal(url, allow_loopback_http))
    return std::unexpected(HttpFailure{HttpFailure::Kind::Address, *refusal});
  winhttp::Request request;
  request.url = std::string(url);
  request.proxy = winhttp::Proxy::System;
  request.connect = bounds.connect;
  request.stall = bounds.stall;
  request.total = bounds.total;
  auto response = winhttp::send(request);
  if (!response) {
    const auto& e = response.error();
    HttpFailure::Kind kind = HttpFailure::Kind::Transport;
    // A timeout that carries no status counts as a connect timeout; any other timeout counts as
    // the total bound running out.
    if (e.kind == "timeout")
      kind = e.status == 0 ? HttpFailure::Kind::ConnectTimeout : HttpFailure::Kind::Timeout;
    if (e.kind == "builder") kind = HttpFailure::Kind::Address;
    return std::unexpected(HttpFailure{kind, e.detail});
  }
  // A max_bytes of 0 means no limit. The size is tested only after the whole body is in memory.
  if (bounds.max_bytes != 0 && response->body.size() > bounds.max_bytes) {
    HttpFailure failure{HttpFailure::Kind::TooLarge, {}};
    failure.received = response->body.size();
    return std::unexpected(std::move(failure));
  }
  return std::move(*response);
}

}  // namespace

std::expected<TextResponse, HttpFailure> http_get(std::string_view url, const HttpBounds& bounds,
                                                  bool allow_loopback_http) {
  auto response = fetch(url, bounds, allow_loopback_http);
  if (!response) return std::unexpected(std::move(response.error()));
  // The status is not checked here: check() handles 204 and any other answer itself.
  return TextResponse{response->status, std::move(response->body)};
}

std::expected<std::uint64_t, HttpFailure> http_download(std::string_view url,
                                                        const HttpBounds& bounds,
                                                        bool allow_loopback_http, std::FILE* out,
                                                        const ProgressFn& progress) {
  auto response = fetch(url, bounds, allow_loopback_http);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    HttpFailure failure{HttpFailure::Kind::Status, {}};
    failure.status = response->status;
    return std::unexpected(std::move(failure));
  }
  // Progress is reported once, as (size, size); a false return cancels before any byte is written.
  const std::uint64_t size = response->body.size();
  if (progress && !progress(size, size))
    return std::unexpected(HttpFailure{HttpFailure::Kind::Cancelled});
  // A short write and a failed flush are both reported as a Write failure.
  if (std::fwrite(response->body.data(), 1, response->body.size(), out) != response->body.size() ||
      std::fflush(out) != 0)
    return std::unexpected(HttpFailure{HttpFailure::Kind::Write, "the file cannot be written"});
  return size;
}

}  // namespace kelvora::shell::updater

#endif
