/*
 * Builds a single-quoted script literal by reading the text one code point at a time through
 * next_code_point and escaping quote, backslash, line ends, "<", U+2028, U+2029 and the other
 * control characters, while every other code point keeps its original bytes.
 */
#include "platform/script_literal.hpp"

#include <cstdio>

#include "platform/utf.hpp"

namespace kelvora::platform {

std::string single_quoted_script_literal(std::string_view text) {
  std::string out = "'";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    char escape[8];
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
        out += "\\x3C";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // A tab (0x09) becomes \x09: four characters plus the terminator fit the 8-byte buffer.
          std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
          out += escape;
        } else if (c == 0xfffd) {
          append_utf8(out, c);  // a replacement character, or the invalid bytes it stands for
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '\'';
  return out;
}

}  // namespace kelvora::platform
