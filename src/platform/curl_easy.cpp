/*
 * Runs libcurl's process-wide initialisation once through std::call_once, before each new easy
 * handle is created.
 */
#if !defined(_WIN32)

#include "platform/curl_easy.hpp"

#include <mutex>

namespace kelvora::platform {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy new_curl_easy() {
  curl_global_once();
  return CurlEasy(curl_easy_init());
}

}  // namespace kelvora::platform

#endif
