/*
 * Fetches updater addresses through libcurl on builds other than Windows. address_refusal screens
 * each URL first. perform then sets up one easy handle from the HttpBounds and streams the body
 * through on_body, either into memory or into a FILE, while on_progress consults the caller's
 * ProgressFn. Both callbacks share a Transfer that records bytes accepted, overflow, write errors
 * and cancellation. perform reads that record after the transfer to sort libcurl's result code
 * into an HttpFailure kind. http_get and http_download differ only in where the body goes and in
 * whether an error status stops the transfer.
 */
#include "shell/update_http.hpp"

// The transfers of the Windows build are in windows/update_http.cpp, on WinHTTP.
#if !defined(_WIN32)
#include "platform/curl_easy.hpp"
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "shell/bridge.hpp"

namespace kelvora::shell::updater {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

#if !defined(_WIN32)
// What one transfer shares with its callbacks.
struct Transfer {
  std::string* memory = nullptr;  // the body goes here, or
  std::FILE* file = nullptr;      // here
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  // Set when on_body refuses a chunk for size. An oversize body and a failed fwrite both reach
  // perform as CURLE_WRITE_ERROR, and this flag tells them apart.
  bool too_large = false;
  int write_errno = 0;
  const ProgressFn* progress = nullptr;
  bool cancelled = false;
};

// Any return other than n makes libcurl abort with CURLE_WRITE_ERROR. The limit is checked before
// storing: with max_bytes 1000 and 900 already received, a 200-byte chunk is refused whole and
// none of it is kept. When memory is null, the body goes to file.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.max_bytes > 0 && t.received + n > t.max_bytes) {
    t.too_large = true;
    return 0;
  }
  if (t.memory) {
    t.memory->append(data, n);
  } else if (std::fwrite(data, 1, n, t.file) != n) {
    t.write_errno = errno ? errno : EIO;
    return 0;
  }
  t.received += n;
  return n;
}

// Reports the bytes on_body accepted rather than libcurl's own counter. The total is passed only
// once it is known, because libcurl gives 0 before that. A nonzero return aborts the transfer;
// cancelled is set first so that perform reports Cancelled rather than a transport error.
int on_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.progress || !*t.progress) return 0;
  std::optional<std::uint64_t> known;
  if (total > 0) known = static_cast<std::uint64_t>(total);
  if (!(*t.progress)(t.received, known)) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

std::expected<long, HttpFailure> perform(std::string_view url, const HttpBounds& bounds,
                                         bool allow_loopback_http, Transfer& transfer,
                                         bool fail_on_error) {
  // A refused address is turned away before any handle exists, so it causes no network activity.
  if (auto why = address_refusal(url, allow_loopback_http))
    return std::unexpected(HttpFailure{HttpFailure::Kind::Address, *why});
  platform::CurlEasy curl = platform::new_curl_easy();
  if (!curl)
    return std::unexpected(
        HttpFailure{HttpFailure::Kind::Transport, "the HTTP client cannot be created"});
  CURL* h = curl.get();
  const std::string address(url);
  char reason[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The first address may be plain http only when loopback http is allowed, the same rule
  // address_refusal applied.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "http,https" : "https");
  // A redirect never leaves TLS, whatever the configuration allows for the first address.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bounds.connect.count()));
  if (bounds.total.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.total.count()));
  if (bounds.stall.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl measures a stall in whole seconds below 1 byte per second. A stall of 45 000 ms
    // becomes 45 s, and 500 ms is raised to 1 s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(bounds.stall.count() / 1000)));
  }
  // Lets libcurl refuse an announced Content-Length over the limit before the body starts. on_body
  // covers bodies whose size is not announced.
  if (bounds.max_bytes > 0)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.max_bytes));
  if (fail_on_error) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // The response code is read even after a failure, because the Status case and the timeout
  // sorting both need it. It stays 0 when no response arrived.
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Checked before the result code, so a stop asked for by the progress callback is never reported
  // as a transport failure.
  if (transfer.cancelled) return std::unexpected(HttpFailure{HttpFailure::Kind::Cancelled, {}});
  if (code == CURLE_OK) return status;

  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  HttpFailure failure{HttpFailure::Kind::Transport,
                      reason[0] != '\0' ? reason : curl_easy_strerror(code)};
  failure.received = transfer.received;
  if (length >= 0) failure.total = static_cast<std::uint64_t>(length);
  switch (code) {
    case CURLE_FILESIZE_EXCEEDED:
      failure.kind = HttpFailure::Kind::TooLarge;
      break;
    case CURLE_WRITE_ERROR:
      if (transfer.too_large) {
        failure.kind = HttpFailure::Kind::TooLarge;
      } else if (transfer.write_errno != 0) {
        failure.kind = HttpFailure::Kind::Write;
        failure.detail = std::strerror(transfer.write_errno);
      }
      break;
    case CURLE_PARTIAL_FILE:
      failure.kind = HttpFailure::Kind::Truncated;
      break;
    case CURLE_HTTP_RETURNED_ERROR:
      failure.kind = HttpFailure::Kind::Status;
      failure.status = status;
      break;
    // libcurl has one timeout code, and it is sorted here. No connection and no status means the
    // connect bound. An elapsed time within 0.1 s of total means the overall bound: total 30 000
    // ms is 30 000 000 µs, so an elapsed 29 950 000 µs qualifies. Anything else counts as the
    // stall limit when one is set.
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_off_t elapsed = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &elapsed);
      const auto total_us = bounds.total.count() * 1000;
      if (connected == 0 && status == 0)
        failure.kind = HttpFailure::Kind::ConnectTimeout;
      else if (bounds.total.count() > 0 && elapsed + 100'000 >= total_us)
        failure.kind = HttpFailure::Kind::Timeout;
      else
        failure.kind =
            bounds.stall.count() > 0 ? HttpFailure::Kind::Stalled : HttpFailure::Kind::Timeout;
      break;
    }
    default:
      break;
  }
  return std::unexpected(std::move(failure));
}
#endif

}  // namespace

std::optional<std::string> address_refusal(std::string_view url, bool allow_loopback_http) {
  const std::string host = bridge::uri_host(url);
  if (starts_with_nocase(url, "https://") && !host.empty()) return std::nullopt;
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  if (allow_loopback_http && loopback && starts_with_nocase(url, "http://")) return std::nullopt;
  return "\"" + std::string(url) + "\" is not an https address";
}

#if !defined(_WIN32)
// fail_on_error is false, so a 404 comes back as a TextResponse carrying status 404 and its body.
// No progress callback is given.
std::expected<TextResponse, HttpFailure> http_get(std::string_view url, const HttpBounds& bounds,
                                                  bool allow_loopback_http) {
  TextResponse response;
  Transfer transfer;
  transfer.memory = &response.body;
  transfer.max_bytes = bounds.max_bytes;
  auto status = perform(url, bounds, allow_loopback_http, transfer, false);
  if (!status) return std::unexpected(std::move(status.error()));
  response.status = *status;
  return response;
}

std::expected<std::uint64_t, HttpFailure> http_download(std::string_view url,
                                                        const HttpBounds& bounds,
                                                        bool allow_loopback_http, std::FILE* out,
                                                        const ProgressFn& progress) {
  Transfer transfer;
  transfer.file = out;
  transfer.max_bytes = bounds.max_bytes;
  transfer.progress = &progress;
  auto status = perform(url, bounds, allow_loopback_http, transfer, true);
  if (!status) return std::unexpected(std::move(status.error()));
  // FAILONERROR covers only statuses of 400 and above. Any other non-2xx status that ends the
  // transfer is refused here.
  if (*status < 200 || *status > 299) {
    HttpFailure failure{HttpFailure::Kind::Status, {}};
    failure.status = *status;
    return std::unexpected(std::move(failure));
  }
  if (std::fflush(out) != 0)
    return std::unexpected(HttpFailure{HttpFailure::Kind::Write, std::strerror(errno)});
  return transfer.received;
}

#endif

}  // namespace kelvora::shell::updater
