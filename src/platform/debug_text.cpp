#include "platform/debug_text.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/utf.hpp"

namespace kelvora::platform {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

template <std::size_t N>
constexpr bool sorted_and_disjoint(const Range (&ranges)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && ranges[i - 1].last >= ranges[i].first) return false;
  }
  return true;
}

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
  const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= (it - 1)->last;
}

// Characters that render as nothing, as blank, or differently depending on the terminal: control
// and format characters, every separator but the plain space, surrogates, private use and code
// points that are known to be unassigned. Noncharacters (U+xxFFFE, U+xxFFFF) are tested apart.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},     // C0 controls
    {0x007F, 0x009F},     // DEL and C1 controls
    {0x00A0, 0x00A0},     // no-break space
    {0x00AD, 0x00AD},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061C, 0x061C},     // Arabic letter mark
    {0x06DD, 0x06DD},     // Arabic end of ayah
    {0x070F, 0x070F},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // en quad .. hair space, zero-width characters, direction marks
    {0x2028, 0x202F},     // line and paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x206F},     // medium math space, word joiner, invisible operators, isolates
    {0x3000, 0x3000},     // ideographic space
    {0xD800, 0xF8FF},     // surrogates, then the BMP private use area
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte order mark
    {0xFFF0, 0xFFFB},     // unassigned, then the interlinear annotation controls
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol beam and phrase controls
    {0x40000, 0xDFFFF},   // planes 4 to 13: nothing assigned
    {0xE0000, 0xE00FF},   // language tag, tag characters and the unassigned rest of that block
    {0xE01F0, 0xEFFFF},   // unassigned rest of plane 14
    {0xF0000, 0x10FFFF},  // supplementary private use planes
};
static_assert(sorted_and_disjoint(kNotPrintable));

// Combining marks: printed on their own they would attach to the opening quote or to whatever
// precedes them, so they are always written as escapes.
constexpr Range kGraphemeExtend[] = {
    {0x0300, 0x036F},    // combining diacritical marks
    {0x0483, 0x0489},    // Cyrillic
    {0x0591, 0x05BD},    // Hebrew
    {0x05BF, 0x05BF},    // Hebrew
    {0x05C1, 0x05C2},    // Hebrew
    {0x05C4, 0x05C5},    // Hebrew
    {0x05C7, 0x05C7},    // Hebrew
    {0x0610, 0x061A},    // Arabic
    {0x064B, 0x065F},    // Arabic
    {0x0670, 0x0670},    // Arabic
    {0x06D6, 0x06DC},    // Arabic
    {0x06DF, 0x06E4},    // Arabic
    {0x06E7, 0x06E8},    // Arabic
    {0x06EA, 0x06ED},    // Arabic
    {0x0900, 0x0902},    // Devanagari
    {0x093A, 0x093A},    // Devanagari
    {0x093C, 0x093C},    // Devanagari
    {0x0941, 0x0948},    // Devanagari
    {0x094D, 0x094D},    // Devanagari
    {0x0951, 0x0957},    // Devanagari
    {0x0962, 0x0963},    // Devanagari
    {0x0E31, 0x0E31},    // Thai
    {0x0E34, 0x0E3A},    // Thai
    {0x0E47, 0x0E4E},    // Thai
    {0x1AB0, 0x1AFF},    // combining diacritical marks extended
    {0x1DC0, 0x1DFF},    // combining diacritical marks supplement
    {0x200C, 0x200C},    // zero-width non-joiner
    {0x20D0, 0x20FF},    // combining marks for symbols (incl. the enclosing keycap)
    {0x302A, 0x302F},    // ideographic and Hangul tone marks
    {0x3099, 0x309A},    // combining kana voiced sound marks
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFE20, 0xFE2F},    // combining half marks
    {0xFF9E, 0xFF9F},    // halfwidth kana voiced sound marks
    {0xE0100, 0xE01EF},  // variation selectors supplement
};
static_assert(sorted_and_disjoint(kGraphemeExtend));

bool is_noncharacter(char32_t c) {
  return (c & 0xFFFE) == 0xFFFE;
}

bool is_printable(char32_t c) {
  return c <= 0x10FFFF && !is_noncharacter(c) && !in_ranges(kNotPrintable, c);
}

bool is_grapheme_extend(char32_t c) {
  return in_ranges(kGraphemeExtend, c);
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

enum class Quote { kString, kChar };

void append_escaped(std::string& out, char32_t c, Quote quote) {
  switch (c) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'"':
      out += quote == Quote::kString ? "\\\"" : "\"";
      return;
    case U'\'':
      out += quote == Quote::kChar ? "\\'" : "'";
      return;
    default:
      break;
  }
  if (is_grapheme_extend(c) || !is_printable(c)) {
    append_hex_escape(out, c);
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Plain printable ASCII is by far the common case and needs no decoding: copy runs of it.
    // Which bytes are written as they are: printable ASCII but the quote and the backslash.
    static constexpr auto plain = [] {
      std::array<bool, 256> table{};
      for (int b = 0x20; b < 0x7F; ++b) table[b] = b != '\\' && b != '"';
      return table;
    }();
    std::size_t end = pos;
    while (end < text.size() && plain[static_cast<unsigned char>(text[end])]) ++end;
    out.append(text.data() + pos, end - pos);
    pos = end;
    if (pos < text.size()) append_escaped(out, next_code_point(text, pos), Quote::kString);
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

std::string debug_quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, Quote::kChar);
  out.push_back('\'');
  return out;
}

}  // namespace kelvora::platform
