// The HTTP requests of the Windows build, on WinHTTP: the system's proxy settings for the
// services on the internet, no proxy at all for the node on the local machine.

#if defined(_WIN32)

#include "node/http.hpp"

#include "platform/windows/winhttp.hpp"

namespace kelvora {
namespace {

namespace winhttp = platform::winhttp;

// Maps the failure kind to a message prefix, falling back to "error sending request" for any other
// kind. The detail appears both inside the message and as a separate field.
AppError request_error(const std::string& address, const winhttp::Failure& failure) {
  std::string what = "error sending request";
  if (failure.kind == "builder") what = "builder error";
  if (failure.kind == "redirect") what = "error following redirect";
  if (failure.kind == "body") what = "request or response body error";
  return RequestError{failure.kind, address, what + " for url (" + address + "): " + failure.detail,
                      failure.detail};
}

// Looks the header up under the lower-case key; an absent header gives an empty type to
// decode_body.
std::string content_type_of(const winhttp::Response& response) {
  auto type = response.headers.find("content-type");
  return type != response.headers.end() ? type->second : "";
}

// `direct` picks no proxy instead of the system's proxy settings. A transport failure becomes a
// request error. Otherwise the body is decoded with its content type, and the status is not
// consulted here.
Result<std::string> get_text(std::string_view url, bool direct, const HttpLimits& limits) {
  std::string address(url);
  winhttp::Request request;
  request.url = address;
  request.proxy = direct ? winhttp::Proxy::Direct : winhttp::Proxy::System;
  request.connect = limits.connect;
  request.stall = limits.stall;
  request.total = limits.total;
  auto response = winhttp::send(request);
  if (!response) return fail(request_error(address, response.error()));
  return decode_body(response->body, content_type_of(*response));
}

}  // namespace

// Goes through the system's proxy settings.
Result<std::string> http_get_text(std::string_view url, const HttpLimits& limits) {
  return get_text(url, false, limits);
}

// Bypasses any proxy.
Result<std::string> http_get_text_direct(std::string_view url, const HttpLimits& limits) {
  return get_text(url, true, limits);
}

Result<HttpResponse> http_post(std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body, std::chrono::milliseconds total) {
  std::string address(url);
  winhttp::Request request;
  request.method = "POST";
  request.url = address;
  request.headers = headers;
  request.body = std::string(body);
  request.proxy = winhttp::Proxy::System;
  // The single `total` duration also serves as the connect and stall timeouts.
  request.connect = total;
  request.stall = total;
  request.total = total;
  // A 2xx body is never read, so only failed answers carry a decoded body.
  request.read_body_of_success = false;
  auto response = winhttp::send(request);
  if (!response) {
    // Status 0 means no response head arrived, so this is a plain request error. A nonzero status
    // means the head came, so the caller still gets that status, with a "decode" error in place of
    // the body.
    if (response.error().status == 0) return fail(request_error(address, response.error()));
    // The head came, the body broke off.
    return HttpResponse{response.error().status,
                        fail(RequestError{"decode", address,
                                          "error decoding response body for url (" + address + ")",
                                          response.error().detail})};
  }
  // A 2xx answer such as 204 leaves the body empty. For a 404, the body is decoded so the caller
  // can show it.
  HttpResponse out{response->status, std::nullopt};
  if (response->status < 200 || response->status >= 300)
    out.body = decode_body(response->body, content_type_of(*response));
  return out;
}

}  // namespace kelvora

#endif
