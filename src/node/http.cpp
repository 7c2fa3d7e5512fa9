/*
 * Fetches text over HTTP and turns response bodies into UTF-8. Outside Windows, get_text and
 * http_post build a libcurl handle through new_client, run it, and turn any failure into a
 * RequestError through classify. In http_post, on_post_header and append_error_body share one
 * PostProgress: the header callback resets it at each answer's status line and stops the transfer
 * at a 2xx head, while the write callback caps an error body. decode_body checks for a byte-order
 * mark, then the Content-Type charset, then iconv_lossy (iconv, or Windows code pages). When no
 * converter knows the charset, it falls back to lossy UTF-8.
 */
#include "node/http.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <climits>
#else
#include <iconv.h>

#include "platform/curl_easy.hpp"
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/utf.hpp"

namespace kelvora {

namespace {

#if !defined(_WIN32)
// libcurl write callback for GET: the whole chunk is accepted, so the body grows until the
// transfer ends or limits.total stops it; returning less than size * count would make libcurl
// abort.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

#endif

// The cast to unsigned char keeps std::tolower defined for bytes at or above 0x80, which a signed
// char would turn negative.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only spaces and tabs count as blanks here; header line ends are stripped separately in
// on_post_header.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The charset parameter of a media type, lower-cased, without quotes; empty when there is none.
std::string charset_of(std::string_view content_type) {
  // Walks the ';'-separated parameters after the media type. For example, `text/html;
  // Charset="UTF-8"` gives the key "charset" after lower-casing, and the value `"UTF-8"` becomes
  // utf-8 once the quotes are stripped. A parameter without '=' is skipped.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_blanks(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim_blanks(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_blanks(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return lower(value);
    }
    // `next` counts from `rest`, which starts one past `pos`, so the next ';' sits at pos + 1 +
    // next in the whole text.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// Pairs bytes into UTF-16 units, so unpaired surrogates become U+FFFD in the lossy conversion. For
// example, bytes 00 41 read big-endian give 0x0041, and 41 00 read little-endian give 0x0041 too.
// A trailing odd byte is left out of the loop and shows up as one U+FFFD.
std::string utf16_lossy(std::string_view bytes, bool big_endian) {
  std::vector<char16_t> units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  std::string out = platform::utf16_to_utf8_lossy(units);
  if (bytes.size() % 2 != 0) platform::append_utf8(out, 0xFFFD);
  return out;
}

#if defined(_WIN32)
// The Windows code page of a charset label; 0 for one we do not know.
UINT code_page_of(const std::string& charset) {
  // The match is exact and case-sensitive, which works because charset_of has already lower-cased
  // the label.
  static const std::pair<const char*, UINT> known[] = {
      {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252},
      {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255},
      {"windows-1256", 1256}, {"windows-1257", 1257}, {"windows-1258", 1258},
      {"iso-8859-2", 28592},  {"iso-8859-3", 28593},  {"iso-8859-4", 28594},
      {"iso-8859-5", 28595},  {"iso-8859-6", 28596},  {"iso-8859-7", 28597},
      {"iso-8859-8", 28598},  {"iso-8859-9", 28599},  {"iso-8859-13", 28603},
      {"iso-8859-15", 28605}, {"koi8-r", 20866},      {"koi8-u", 21866},
      {"shift_jis", 932},     {"euc-jp", 20932},      {"gbk", 936},
      {"gb2312", 936},        {"gb18030", 54936},     {"big5", 950},
      {"euc-kr", 949},        {"ibm866", 866},        {"macintosh", 10000},
  };
  for (const auto& [name, page] : known) {
    if (charset == name) return page;
  }
  return 0;
}

// Any other charset through the system's code pages; what they cannot map becomes U+FFFD.
std::optional<std::string> iconv_lossy(std::string_view bytes, const std::string& charset) {
  const UINT page = code_page_of(charset);
  if (page == 0) return std::nullopt;
  if (bytes.empty()) return std::string();
  // MultiByteToWideChar takes an int length, so the byte count is clamped to INT_MAX.
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  // The first call, with no output buffer, only counts the UTF-16 units; the second fills a buffer
  // of exactly that size.
  const int units = ::MultiByteToWideChar(page, 0, bytes.data(), size, nullptr, 0);
  // A failed count gives nullopt, and decode_body then falls back to lossy UTF-8.
  if (units <= 0) return std::nullopt;
  std::vector<char16_t> wide(static_cast<std::size_t>(units));
  ::MultiByteToWideChar(page, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(wide.data()),
                        units);
  return platform::utf16_to_utf8_lossy(wide);
}
#else
// Any other charset through iconv; a byte it cannot convert becomes U+FFFD and is skipped.
std::optional<std::string> iconv_lossy(std::string_view bytes, const std::string& charset) {
  // iconv_open fails for a charset label the C library does not know; nullopt sends decode_body to
  // its UTF-8 fallback.
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> chunk(4096);
  // iconv takes its input pointer as non-const char**, hence the cast.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    // Each pass converts as much as fits into the 4096-byte chunk; whatever was produced is kept
    // before the result is looked at.
    std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the chunk filled up; the loop goes round again with an empty chunk.
    if (errno == E2BIG) continue;
    // EILSEQ (malformed) or EINVAL (the input ends inside a sequence).
    platform::append_utf8(out, 0xFFFD);
    if (errno == EINVAL) break;
    // Skips the one offending byte and resets the conversion state, so decoding resumes right
    // after it.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = chunk.data();
  std::size_t dst_left = chunk.size();
  // A flush call with no input writes out any shift sequence a stateful encoding still owes.
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(chunk.data(), chunk.size() - dst_left);
  iconv_close(cd);
  return out;
}

#endif

#if !defined(_WIN32)
// `kind` becomes RequestError::kind, and `what` starts the user-facing message.
struct Failure {
  std::string kind;
  std::string what;
};

// `response_started` is true once a status code has arrived. For example, a receive error after
// status 200 gives {"body", "request or response body error"}, while the same code before any
// status gives {"request", "error sending request"}.
Failure classify(CURLcode code, bool response_started) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return {"builder", "builder error"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {"redirect", "error following redirect"};
    case CURLE_OPERATION_TIMEDOUT:
      return {"timeout",
              response_started ? "request or response body error" : "error sending request"};
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return {"connect", "error sending request"};
    default:
      return {response_started ? "body" : "request",
              response_started ? "request or response body error" : "error sending request"};
  }
}

using Easy = platform::CurlEasy;

// A client for one request to `address` (which must outlive it), following up to 10 redirects
// and writing libcurl's reason for a failure into `reason`.
Result<Easy> new_client(const std::string& address, char (&reason)[CURL_ERROR_SIZE]) {
  // No handle at all is reported as a builder error with the address.
  Easy curl = platform::new_curl_easy();
  if (!curl) {
    return fail(RequestError{"builder", address, "builder error for url (" + address + ")",
                             "cannot create an HTTP client"});
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  // libcurl writes its failure text into the caller's array while the handle runs, so that array
  // must live as long as the handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  // Keeps libcurl from using signals for its timeouts, which is needed when requests run on worker
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // An HTTP client speaks HTTP: neither the address nor a redirect may lead to file:// and co.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return curl;
}

Result<std::string> get_text(std::string_view url, bool direct, const HttpLimits& limits) {
  std::string address(url);
  char reason[CURL_ERROR_SIZE] = {};
  KELVORA_TRY(curl, new_client(address, reason));
  CURL* h = curl->get();
  std::string body;
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // A transfer below 1 byte per second for LOW_SPEED_TIME seconds is aborted. The stall limit goes
  // from milliseconds to whole seconds, at least 1: 60,000 ms gives 60 s, and 500 ms would give 0,
  // so 1 is used.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(limits.stall.count() / 1000)));
  if (direct) {
    // An empty proxy string turns proxies off, and a no-proxy list of "*" also overrides anything
    // set in the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  // A status of 0 means no response head arrived; classify uses it to decide whether the response
  // had started.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    Failure failure = classify(code, status != 0);
    // libcurl's own reason is more specific than the generic text for the code, so it is used when
    // present.
    std::string detail = reason[0] != '\0' ? reason : curl_easy_strerror(code);
    return fail(RequestError{failure.kind, address,
                             failure.what + " for url (" + address + "): " + detail, detail});
  }
  const char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  // The Content-Type string belongs to the handle; it is decoded here, before `curl` is destroyed.
  return decode_body(body, content_type != nullptr ? content_type : "");
}

// Watches the heads of a POST's answers: the first final answer in the 2xx range ends the
// transfer before its body (which nobody reads) arrives.
struct PostProgress {
  // The handle is used to read the status once a head is complete.
  CURL* curl = nullptr;
  // Points at the caller's string; on_post_header clears it whenever a new answer begins.
  std::string* body = nullptr;  // of the answer that came last
  bool success_head = false;
  bool body_cut = false;  // the body went on past max_error_body and was not read further
  std::string content_type;
};

// The body of an error answer, up to max_error_body: a service cannot make the program hold (or
// log) as much as it likes.
std::size_t append_error_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& progress = *static_cast<PostProgress*>(user);
  const std::size_t n = size * count;
  // The std::min keeps `room` at 0 instead of wrapping when the body is already at the cap. For
  // example, with 65,000 of 65,536 bytes held and a 1,000-byte chunk, 536 bytes are kept and the
  // transfer stops.
  const std::size_t room = max_error_body - std::min(max_error_body, progress.body->size());
  if (n > room) {
    progress.body->append(data, room);
    progress.body_cut = true;
    return 0;  // ends the transfer here
  }
  progress.body->append(data, n);
  return n;
}

// Called for every header line of every answer, including status lines and the blank line that
// ends each head, across redirects and interim answers.
std::size_t on_post_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& progress = *static_cast<PostProgress*>(user);
  const std::string_view line(data, size * count);
  // A new answer (after a redirect): what came with the one before is not this one's.
  if (line.starts_with("HTTP/")) {
    progress.body->clear();
    progress.body_cut = false;
    progress.content_type.clear();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos &&
      lower(trim_blanks(line.substr(0, colon))) == "content-type") {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    progress.content_type = std::string(trim_blanks(value));
  }
  // The blank line ends a head, and the status read now belongs to that answer. A 3xx that is
  // followed, or any non-2xx answer, lets the transfer go on.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(progress.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      progress.success_head = true;
      // libcurl reports this stop as a write error; success_head is how http_post tells it apart
      // from a real failure.
      return 0;  // ends the transfer here
    }
  }
  return size * count;
}

#endif

}  // namespace

// A byte-order mark outranks the charset. For example, FF FE 41 00 decodes as little-endian UTF-16
// to "A", whatever the Content-Type says.
std::string decode_body(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return platform::utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), true);
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8")
    return platform::utf8_lossy(body);
  if (charset == "utf-16le" || charset == "utf-16") return utf16_lossy(body, false);
  if (charset == "utf-16be") return utf16_lossy(body, true);
  // Browsers (and so the servers written for them) mean windows-1252 by these labels.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
      charset == "ascii" || charset == "l1")
    charset = "windows-1252";
  if (auto text = iconv_lossy(body, charset)) return std::move(*text);
  // A charset that neither converter knows is read as UTF-8 with U+FFFD for malformed bytes.
  return platform::utf8_lossy(body);
}

// Windows: windows/http.cpp, on WinHTTP.
#if !defined(_WIN32)
Result<std::string> http_get_text(std::string_view url, const HttpLimits& limits) {
  return get_text(url, false, limits);
}

Result<std::string> http_get_text_direct(std::string_view url, const HttpLimits& limits) {
  return get_text(url, true, limits);
}

Result<HttpResponse> http_post(std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body, std::chrono::milliseconds total) {
  std::string address(url);
  char reason[CURL_ERROR_SIZE] = {};
  KELVORA_TRY(curl, new_client(address, reason));
  CURL* h = curl->get();
  // The header list is freed on every return path after the request.
  struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
  } list;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    list.list = curl_slist_append(list.list, line.c_str());
  }
  // The whole body goes at once; waiting for a "100 Continue" first would only cost time.
  list.list = curl_slist_append(list.list, "Expect:");

  std::string received;
  PostProgress progress;
  progress.curl = h;
  progress.body = &received;
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl reads `body` without copying it, so the view must stay valid during perform. The
  // explicit size below keeps it from looking for a terminating zero that a string_view need not
  // have.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  // The connect timeout equals the whole budget, so only the total bound applies.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_post_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_error_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &progress);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Checked first, because stopping at a 2xx head leaves `code` as a write error.
  if (progress.success_head) return HttpResponse{status, std::nullopt};
  const std::string detail = reason[0] != '\0' ? reason : curl_easy_strerror(code);
  // No status means no answer arrived at all, so the failure is classified as never started.
  if (status == 0) {
    Failure failure = classify(code, false);
    return fail(RequestError{failure.kind, address,
                             failure.what + " for url (" + address + "): " + detail, detail});
  }
  HttpResponse response{status, std::nullopt};
  // A body cut at max_error_body is still handed on as text. Any other failed read leaves the
  // status in place and puts a decode RequestError in `body`.
  if (code == CURLE_OK || progress.body_cut) {
    response.body = decode_body(received, progress.content_type);
    response.body_cut = progress.body_cut;
  } else {
    response.body = fail(RequestError{
        "decode", address, "error decoding response body for url (" + address + ")", detail});
  }
  return response;
}

#endif

}  // namespace kelvora
