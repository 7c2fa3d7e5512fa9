#pragma once
// Strict and lossy conversions between UTF-16, UTF-8 and raw bytes. The error positions and
// texts are the ones users see in error messages, so they follow the usual decoder conventions
// exactly (maximal-subpart rule for invalid sequences).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::platform {

// A strict UTF-16 decoding met an unpaired surrogate.
struct Utf16Error {
  std::string message() const { return "invalid utf-16: lone surrogate found"; }
  std::string debug() const { return "FromUtf16Error(())"; }
};

// A strict UTF-8 decoding failed.
struct Utf8Error {
  std::size_t valid_up_to = 0;            // length of the valid prefix, in bytes
  std::optional<std::uint8_t> error_len;  // 1 to 3 for a bad sequence; empty when the input ends inside one

  // "invalid utf-8 sequence of N bytes from index M" or "incomplete utf-8 byte sequence from index M".
  std::string message() const;
  // "Utf8Error { valid_up_to: M, error_len: Some(N) }" or "... error_len: None }".
  std::string debug() const;
};

// Code units made of byte pairs, the first byte of each pair the low one; an odd last byte is dropped.
std::vector<char16_t> utf16le_units(std::span<const std::uint8_t> bytes);
std::vector<char16_t> utf16le_units(std::string_view bytes);

// Strict: any unpaired surrogate fails.
std::expected<std::string, Utf16Error> utf16_to_utf8(std::span<const char16_t> units);
// Lossy: every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::span<const char16_t> units);
// UTF-8 to UTF-16 (input assumed valid; invalid sequences become U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);

// Strict validation of a byte sequence as UTF-8.
std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);
// Lossy decoding: each maximal invalid subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values above U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Decodes the code point that starts at `pos` of valid UTF-8 and advances `pos` past it;
// an invalid byte yields U+FFFD and advances by the length of its maximal subpart.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace kelvora::platform
