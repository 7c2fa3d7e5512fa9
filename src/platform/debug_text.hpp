#pragma once
// The quoted ("debug") form of texts used in log lines and error details: a text in double
// quotes, or a single character in single quotes, with control and other invisible characters
// escaped so the result is always one readable line.

#include <string>
#include <string_view>

namespace kelvora::platform {

// "a\"b\\c\nd" style quoting of a UTF-8 text (invalid bytes are shown as U+FFFD).
std::string debug_quote(std::string_view text);
// The same, appended to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

// 'x' style quoting of one character: a single quote is escaped, a double quote is not.
std::string debug_quote_char(char32_t c);

}  // namespace kelvora::platform
