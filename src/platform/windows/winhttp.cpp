/*
 * Sends one HTTP request through WinHTTP and returns the status, the headers and the body, or a
 * Failure carrying a kind, the WinHTTP code and the system's message. `send` cracks the URL, then
 * opens a session, a connection and a request handle, each held by an Internet. Any early return
 * therefore closes what was opened, request before connection before session. The connect and
 * stall limits go to WinHTTP itself, while the total limit is checked only between body reads.
 * `kind_of` classifies errors, with `response_started` set only for failures while reading the
 * body.
 */
#if defined(_WIN32)

#include "platform/windows/winhttp.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <algorithm>
#include <cctype>

#include "platform/windows/wide.hpp"

namespace kelvora::platform::winhttp {
namespace {

// Owns one handle and closes it when destroyed, unless it is null. Copying is deleted, so no two
// owners can close the same handle.
class Internet {
 public:
  explicit Internet(HINTERNET handle = nullptr) : handle_(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (handle_) ::WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// Looks the code up in winhttp.dll's message table first and then in the system's, since the
// WinHTTP-specific codes are not in the system table.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                   reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // Without a text the number alone is given.
  if (n == 0 || buffer == nullptr) return "WinHTTP error " + std::to_string(code);
  std::string text = narrow(std::wstring_view(buffer, n));
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  // The code follows the text, e.g. "<message> (WinHTTP error N)".
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// `status` stays 0 here; callers that already have the response head set it afterwards.
Failure failure(std::string kind, DWORD code) {
  return Failure{std::move(kind), code, system_message(code)};
}

// Only the listed codes get a kind of their own. Any other code counts as "request" before the
// response head came and as "body" after it.
std::string kind_of(DWORD code, bool response_started) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "builder";
    case ERROR_WINHTTP_TIMEOUT:
      return "timeout";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirect";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connect";
    default:
      return response_started ? "body" : "request";
  }
}

// Each byte goes through unsigned char, because std::tolower on a negative char, as UTF-8 bytes
// are, is undefined.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Every header of the answer, from WinHTTP's CRLF-separated block.
std::map<std::string, std::string> response_headers(HINTERNET request) {
  std::map<std::string, std::string> out;
  // The first call has no buffer and only reports the needed size in bytes through `size`.
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return out;
  // `size` is in bytes, so it is divided by sizeof(wchar_t), with one more unit for the
  // terminator.
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return out;
  }
  // After a successful call `size` holds the bytes written without the terminator, so the string
  // is trimmed to that.
  raw.resize(size / sizeof(wchar_t));
  const std::string text = narrow(raw);
  // Trace for "HTTP/1.1 200 OK\r\nA: b\r\n\r\n": start 15, the line at 17 is "A: b", which gives
  // "a" -> "b". The next line, at 25, is empty and has no colon. Then 25+2 is not below 27, so the
  // loop stops. A repeated name keeps its last value.
  std::size_t start = text.find("\r\n");  // past the status line
  while (start != std::string::npos && start + 2 < text.size()) {
    start += 2;
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // A value of only blanks makes find_first_not_of return npos, and erase(0, npos) empties it.
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      out[lower(line.substr(0, colon))] = value;
    }
    start = end;
  }
  return out;
}

// A negative limit counts as zero, the no-bound value. Larger limits are capped at INT_MAX
// milliseconds because the API takes int.
int bound(std::chrono::milliseconds limit) {
  return limit.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(limit.count(), INT_MAX));
}

}  // namespace

std::expected<Response, Failure> send(const Request& request) {
  const std::wstring url = widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 with a null pointer makes WinHttpCrackUrl point these parts into `url`, which
  // outlives every use below.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return std::unexpected(failure("builder", ::GetLastError()));
  // Code 0 marks this failure as one of ours rather than WinHTTP's.
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return std::unexpected(Failure{"builder", 0, "URL scheme is not allowed"});
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // WinHttpOpenRequest takes the path and the query together, so the query is appended; an empty
  // result becomes "/".
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  const std::wstring agent = widen(request.user_agent);
  const std::wstring proxy = widen(request.proxy_url);
  // Proxy::Direct keeps the no-proxy access type.
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  if (request.proxy == Proxy::System) access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  if (request.proxy == Proxy::Named) access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  auto open_session = [&](DWORD access_type) {
    return ::WinHttpOpen(agent.c_str(), access_type,
                         request.proxy == Proxy::Named ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0);
  };
  HINTERNET opened = open_session(access);
  // Systems before Windows 8.1 know only the proxy set for WinHTTP itself.
  if (!opened && request.proxy == Proxy::System)
    opened = open_session(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
  Internet session(opened);
  if (!session) return std::unexpected(failure("builder", ::GetLastError()));
  HINTERNET session_handle = session.get();

  // The order is resolve, connect, send, receive: `connect` bounds the name lookup and the
  // connect, and `stall` bounds each send and receive.
  const int connect = bound(request.connect);
  const int stall = bound(request.stall);
  ::WinHttpSetTimeouts(session_handle, connect, connect, stall, stall);
  // A negative redirect limit becomes 0.
  DWORD redirects = static_cast<DWORD>(std::max(request.max_redirects, 0));
  ::WinHttpSetOption(session_handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);

  // `nPort` is the URL's port, or the scheme's default port when the URL has none.
  Internet connection(::WinHttpConnect(session_handle, host.c_str(), parts.nPort, 0));
  if (!connection) return std::unexpected(failure("builder", ::GetLastError()));
  const std::wstring method = widen(request.method);
  Internet handle(
      ::WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return std::unexpected(failure("builder", ::GetLastError()));

  std::wstring headers;
  // All headers form one CRLF-terminated block. A length of -1 below tells WinHTTP that the block
  // ends at its null terminator.
  for (const auto& [name, value] : request.headers) headers += widen(name + ": " + value + "\r\n");
  const auto start = std::chrono::steady_clock::now();
  auto out_of_time = [&] {
    // Checked only before each body read. Sending and waiting for the head are bounded solely by
    // the connect and stall timeouts.
    return request.total.count() > 0 && std::chrono::steady_clock::now() - start > request.total;
  };

  // The whole body goes out with the request as both the optional data and the total length, so
  // nothing is written afterwards. If sending fails, short-circuiting skips
  // WinHttpReceiveResponse, and the last error is the one from the call that failed.
  if (!::WinHttpSendRequest(
          handle.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          headers.empty() ? 0 : static_cast<DWORD>(-1L),
          request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
          static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0) ||
      !::WinHttpReceiveResponse(handle.get(), nullptr)) {
    const DWORD code = ::GetLastError();
    return std::unexpected(failure(kind_of(code, false), code));
  }

  Response response;
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  response.status = static_cast<long>(status);
  response.headers = response_headers(handle.get());
  // Only a 2xx answer may skip its body; any other status always has its body read.
  if (!request.read_body_of_success && response.status >= 200 && response.status < 300)
    return response;

  char buffer[16384];
  for (;;) {
    // The timeout keeps the status, since the head had already come.
    if (out_of_time())
      return std::unexpected(Failure{"timeout", 0, "operation timed out", response.status});
    DWORD n = 0;
    if (!::WinHttpReadData(handle.get(), buffer, sizeof buffer, &n)) {
      const DWORD code = ::GetLastError();
      Failure broken = failure(kind_of(code, true), code);
      broken.status = response.status;
      return std::unexpected(broken);
    }
    // A read of zero bytes marks the end of the body.
    if (n == 0) break;
    response.body.append(buffer, n);
  }
  return response;
}

}  // namespace kelvora::platform::winhttp

#endif
