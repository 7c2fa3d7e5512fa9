#pragma once
// Text at the edge of the Windows API: our texts are UTF-8, the API's are UTF-16 (wchar_t).

#if defined(_WIN32)

#include <string>
#include <string_view>

#include "platform/utf.hpp"

namespace kelvora::platform {

inline std::wstring widen(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

// What cannot be represented (an unpaired surrogate) becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
  return utf16_to_utf8_lossy(
      std::span<const char16_t>(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace kelvora::platform

#endif
