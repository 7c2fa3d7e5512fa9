#pragma once
// The status of an HTTP answer as people read it.

#include <string>

namespace kelvora::platform {

// "<code> <reason phrase>" ("403 Forbidden"), or "<code> <unknown status code>" for a code that
// has no standard reason phrase.
std::string http_status_text(long code);

}  // namespace kelvora::platform
