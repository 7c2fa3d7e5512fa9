#include "platform/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/utf.hpp"

namespace kelvora::platform {
namespace {

using namespace std::literals;

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

TEST(DebugQuoteTest, MixedTextQuotesLikeTheLogs) {
  const std::string text =
      "a\"b\\c\nd\te\rf\0g\x01h\x1Bi\x7Fj \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC "
      "\xF0\x9F\x98\x80 'q'"s;
  EXPECT_EQ(
      debug_quote(text),
      "\"a\\\"b\\\\c\\nd\\te\\rf\\0g\\u{1}h\\u{1b}i\\u{7f}j \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC "
      "\xF0\x9F\x98\x80 'q'\"");
}

// One character per case, written as the expected escape (or as itself when it is printable).
struct CharCase {
  char32_t c;
  std::string_view in_string;  // between the double quotes of debug_quote
  std::string_view as_char;    // between the single quotes of debug_quote_char
};

// Rows sit at the edges of ranges. For example U+02FF is raw, U+0300 through U+036F are escaped as
// combining marks, and U+0370 is raw again; likewise U+FDCF-style noncharacters U+FDD0 to U+FDEF
// are escaped while U+FDF0 is raw.
const CharCase kCharCases[] = {
    {U'v', "v", "v"},
    {U' ', " ", " "},
    {U'"', "\\\"", "\""},
    {U'\'', "'", "\\'"},
    {U'\\', "\\\\", "\\\\"},
    {U'\0', "\\0", "\\0"},
    {U'\t', "\\t", "\\t"},
    {U'\n', "\\n", "\\n"},
    {U'\r', "\\r", "\\r"},
    {0x07, "\\u{7}", "\\u{7}"},  // no \a, \b, \f, \v or \x escapes
    {0x08, "\\u{8}", "\\u{8}"},
    {0x0B, "\\u{b}", "\\u{b}"},
    {0x0C, "\\u{c}", "\\u{c}"},
    {0x1F, "\\u{1f}", "\\u{1f}"},
    {0x7E, "~", "~"},
    {0x85, "\\u{85}", "\\u{85}"},
    {0x9F, "\\u{9f}", "\\u{9f}"},
    {0xA0, "\\u{a0}", "\\u{a0}"},
    {0xA1, "\xC2\xA1", "\xC2\xA1"},
    {0xAD, "\\u{ad}", "\\u{ad}"},
    {0xE9, "\xC3\xA9", "\xC3\xA9"},
    {0x2FF, "\xCB\xBF", "\xCB\xBF"},
    {0x300, "\\u{300}", "\\u{300}"},
    {0x301, "\\u{301}", "\\u{301}"},
    {0x36F, "\\u{36f}", "\\u{36f}"},
    {0x370, "\xCD\xB0", "\xCD\xB0"},
    {0x600, "\\u{600}", "\\u{600}"},
    {0x61C, "\\u{61c}", "\\u{61c}"},
    {0x1680, "\\u{1680}", "\\u{1680}"},
    {0x180E, "\\u{180e}", "\\u{180e}"},
    {0x2000, "\\u{2000}", "\\u{2000}"},
    {0x200B, "\\u{200b}", "\\u{200b}"},
    {0x200C, "\\u{200c}", "\\u{200c}"},
    {0x200D, "\\u{200d}", "\\u{200d}"},
    {0x200F, "\\u{200f}", "\\u{200f}"},
    {0x2010, "\xE2\x80\x90", "\xE2\x80\x90"},
    {0x2028, "\\u{2028}", "\\u{2028}"},
    {0x2029, "\\u{2029}", "\\u{2029}"},
    {0x202E, "\\u{202e}", "\\u{202e}"},
    {0x202F, "\\u{202f}", "\\u{202f}"},
    {0x2030, "\xE2\x80\xB0", "\xE2\x80\xB0"},
    {0x205F, "\\u{205f}", "\\u{205f}"},
    {0x2060, "\\u{2060}", "\\u{2060}"},
    {0x2065, "\\u{2065}", "\\u{2065}"},  // unassigned
    {0x2066, "\\u{2066}", "\\u{2066}"},
    {0x2070, "\xE2\x81\xB0", "\xE2\x81\xB0"},
    {0x20D0, "\\u{20d0}", "\\u{20d0}"},
    {0x20E3, "\\u{20e3}", "\\u{20e3}"},
    {0x3000, "\\u{3000}", "\\u{3000}"},
    {0x3099, "\\u{3099}", "\\u{3099}"},
    {0xE000, "\\u{e000}", "\\u{e000}"},
    {0xF8FF, "\\u{f8ff}", "\\u{f8ff}"},
    {0xF900, "\xEF\xA4\x80", "\xEF\xA4\x80"},
    {0xFDD0, "\\u{fdd0}", "\\u{fdd0}"},
    {0xFDEF, "\\u{fdef}", "\\u{fdef}"},
    {0xFDF0, "\xEF\xB7\xB0", "\xEF\xB7\xB0"},
    {0xFE0F, "\\u{fe0f}", "\\u{fe0f}"},
    {0xFEFF, "\\u{feff}", "\\u{feff}"},
    {0xFFFB, "\\u{fffb}", "\\u{fffb}"},
    {0xFFFC, "\xEF\xBF\xBC", "\xEF\xBF\xBC"},
    {0xFFFD, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {0xFFFE, "\\u{fffe}", "\\u{fffe}"},
    {0xFFFF, "\\u{ffff}", "\\u{ffff}"},
    {0x1F600, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {0x1FFFE, "\\u{1fffe}", "\\u{1fffe}"},
    {0x20000, "\xF0\xA0\x80\x80", "\xF0\xA0\x80\x80"},
    {0xE0001, "\\u{e0001}", "\\u{e0001}"},
    {0xE0041, "\\u{e0041}", "\\u{e0041}"},
    {0xE0100, "\\u{e0100}", "\\u{e0100}"},
    {0xF0000, "\\u{f0000}", "\\u{f0000}"},
    {0x10FFFD, "\\u{10fffd}", "\\u{10fffd}"},
    {0x10FFFF, "\\u{10ffff}", "\\u{10ffff}"},
};

TEST(DebugQuoteTest, EachCharacterInTextAndAlone) {
  for (const CharCase& c : kCharCases) {
    // The code point is cast to std::uint32_t so the trace prints it as a hex number.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uint32_t{c.c});
    // Each character is checked inside a string and alone; in this table the two results differ
    // only for the double quote and the apostrophe.
    EXPECT_EQ(debug_quote(utf8(c.c)), "\"" + std::string(c.in_string) + "\"");
    EXPECT_EQ(debug_quote_char(c.c), "'" + std::string(c.as_char) + "'");
  }
}

// A combining mark printed raw would fuse with the quote or the character before it, so it is
// escaped wherever it stands, not only at the start.
TEST(DebugQuoteTest, CombiningMarksAreEscapedAnywhere) {
  // The mark is escaped at the start, after a plain letter, and as U+FE0F after a multibyte
  // character, while the characters around it stay raw.
  EXPECT_EQ(debug_quote("\xCC\x81"
                        "e"),
            "\"\\u{301}e\"");
  EXPECT_EQ(debug_quote("e\xCC\x81"), "\"e\\u{301}\"");
  EXPECT_EQ(debug_quote("\xE2\x9D\xA4\xEF\xB8\x8F!"), "\"\xE2\x9D\xA4\\u{fe0f}!\"");
}

TEST(DebugQuoteTest, InvalidBytesShowAsReplacementCharacters) {
  // A stray byte and a cut-off sequence at the end each become one U+FFFD.
  EXPECT_EQ(debug_quote("a\xFF"
                        "b\xE2\x82"),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  // Here each of the three bytes is replaced separately, giving three U+FFFD rather than one.
  EXPECT_EQ(debug_quote("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(DebugQuoteTest, EmptyText) {
  EXPECT_EQ(debug_quote(""), "\"\"");
}

TEST(DebugQuoteTest, CharsThatCannotBeEncodedAreEscaped) {
  // A surrogate and a value above U+10FFFF have no UTF-8 form, so debug_quote_char escapes them
  // instead of writing bytes.
  EXPECT_EQ(debug_quote_char(0xD800), "'\\u{d800}'");
  EXPECT_EQ(debug_quote_char(0x110000), "'\\u{110000}'");
}

}  // namespace
}  // namespace kelvora::platform
