#pragma once
// The operating system's own description of an error code.

#include <string>
#include <string_view>

namespace kelvora::platform {

// The system's message for `code`, without trailing line breaks ("No such file or directory").
std::string os_error_message(int code);

// The error's category in a platform-neutral word ("NotFound", "PermissionDenied", ...).
std::string_view os_error_kind(int code);

}  // namespace kelvora::platform
