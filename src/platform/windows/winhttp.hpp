#pragma once
// One HTTP request through WinHTTP, the system's own client: its TLS, and the system's proxy
// settings (or none, or a named proxy). A session is made for every request and closed after it.

#if defined(_WIN32)

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvora::platform::winhttp {

enum class Proxy {
  System,  // what the user configured for the system (automatic detection included)
  Direct,  // no proxy at all
  Named,   // `Request::proxy_url`
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Proxy proxy = Proxy::System;
  std::string proxy_url;
  std::string user_agent = "kelvora";
  // Zero: no bound.
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds stall{0};  // with no byte arriving at all
  std::chrono::milliseconds total{0};
  int max_redirects = 10;
  // False: the body of a 2xx answer is not read, the request ends with its head.
  bool read_body_of_success = true;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Failure {
  // "builder", "connect", "timeout", "redirect", "request" (nothing came back), "body" (the
  // answer broke off)
  std::string kind;
  unsigned long code = 0;  // the WinHTTP error, 0 for one of ours
  std::string detail;      // the system's message
  long status = 0;         // the answer's status when its head had come
};

std::expected<Response, Failure> send(const Request& request);

}  // namespace kelvora::platform::winhttp

#endif
