#pragma once
// libcurl as the program's HTTP clients use it: the library's global set-up, done once per
// process, and easy handles that clean themselves up. Not on Windows, where WinHTTP serves.

#include <curl/curl.h>

#include <memory>

namespace kelvora::platform {

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Sets libcurl up for the whole process the first time it is called, from whichever thread.
void curl_global_once();

// A new easy handle after that set-up; empty when libcurl cannot make one.
CurlEasy new_curl_easy();

}  // namespace kelvora::platform
