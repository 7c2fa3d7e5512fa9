#pragma once
// Calendar time in UTC from a time_t, on every platform.

#include <ctime>

namespace kelvora::platform {

// False when the time cannot be represented.
inline bool utc_time(std::time_t t, std::tm& out) {
#if defined(_WIN32)
  return ::gmtime_s(&out, &t) == 0;
#else
  return ::gmtime_r(&t, &out) != nullptr;
#endif
}

}  // namespace kelvora::platform
