#pragma once
// Small text helpers shared by the parsers of our own formats (filter directives, HTTP headers).

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora::platform {

// `text` without the ASCII white space at either end.
constexpr std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8 sequence
// (text that is not UTF-8 is cut at `max` at worst three bytes early).
constexpr std::size_t utf8_prefix_length(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t end = max;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back)
    --end;
  return (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 ? max : end;
}

// What stands where a text was cut: how much of it was left out.
inline std::string cut_marker(std::size_t left_out) {
  return "[... " + std::to_string(left_out) + " more bytes left out]";
}

// `text` when it has at most `max` bytes; otherwise its first bytes (whole characters), a line
// break and the marker, so that what one piece of outside output can take up stays bounded.
inline std::string bounded_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const std::size_t kept = utf8_prefix_length(text, max);
  std::string out(text.substr(0, kept));
  out += '\n';
  out += cut_marker(text.size() - kept);
  return out;
}

}  // namespace kelvora::platform
