#pragma once
// Small text helpers shared by the parsers of our own formats (filter directives, HTTP headers).

#include <string_view>

namespace kelvora::platform {

// `text` without the ASCII white space at either end.
constexpr std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace kelvora::platform
