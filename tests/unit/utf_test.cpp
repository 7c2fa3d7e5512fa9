/*
 * Checks the UTF-8 and UTF-16 helpers against fixed byte tables. validate_utf8 must report where
 * valid input ends and how long the bad part is, and utf8_lossy must write one replacement per
 * maximal invalid subpart. next_code_point, append_utf8, utf16le_units and the strict and lossy
 * UTF-16 converters are each checked at the boundaries where encoded length or validity changes.
 */
#include "platform/utf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::platform {
namespace {

using namespace std::literals;

// Each case: the bytes, the expected valid prefix and error length (or none when the input is
// valid), the user-facing message, and the lossy decoding.
struct Utf8Case {
  // Counted in bytes from the start of the input, so it is also the length of the longest valid
  // prefix.
  std::string_view bytes;
  std::optional<std::size_t> valid_up_to;  // empty: the input is valid
  // Empty when the input ends inside a sequence that more bytes could still complete; validation
  // then reports "incomplete" instead of a length.
  std::optional<std::uint8_t> error_len;
  std::string_view message;
  std::string_view lossy;
};

// Literals with a leading or embedded zero byte use the sv suffix, because a plain char literal
// would end at the first zero.
const Utf8Case kUtf8Cases[] = {
    {"", {}, {}, "", ""},
    {"plain ascii", {}, {}, "", "plain ascii"},
    {"\0"sv, {}, {}, "", "\0"sv},
    {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
     {},
     {},
     "",
     "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
    {"ab\xFF", 2, 1, "invalid utf-8 sequence of 1 bytes from index 2", "ab\uFFFD"},
    {"ab\xC3", 2, std::nullopt, "incomplete utf-8 byte sequence from index 2", "ab\uFFFD"},
    {"a\xE2\x82x", 1, 2, "invalid utf-8 sequence of 2 bytes from index 1", "a\uFFFDx"},
    // Encoded surrogate and overlong forms fail on the second byte, so only the lead counts.
    {"\xED\xA0\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD\uFFFD"},
    {"\xC0\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD"},
    {"\xE0\x9F\xBF", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD\uFFFD"},
    {"\xF0\x8F\xBF\xBF", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "\uFFFD\uFFFD\uFFFD\uFFFD"},
    // Above U+10FFFF.
    {"\xF4\x90\x80\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0",
     "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"\xF5\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD"},
    {"\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD"},
    {"\xED\x9F\xBF!", {}, {}, "", "\xED\x9F\xBF!"},
    // A truncated sequence in the middle is invalid; at the very end it is incomplete.
    {"\xF0\x90\x80x", 0, 3, "invalid utf-8 sequence of 3 bytes from index 0", "\uFFFDx"},
    {"\xF0\x90\x80", 0, std::nullopt, "incomplete utf-8 byte sequence from index 0", "\uFFFD"},
    {"\xC3\xA9\xE2\x82", 2, std::nullopt, "incomplete utf-8 byte sequence from index 2",
     "\xC3\xA9\uFFFD"},
    // A new lead byte ends the broken sequence and starts its own.
    {"\xE2\x82\xE2\x82\xAC", 0, 2, "invalid utf-8 sequence of 2 bytes from index 0",
     "\uFFFD\xE2\x82\xAC"},
};

TEST(Utf8Test, ValidationPositionsMessagesAndLossyDecoding) {
  for (const Utf8Case& c : kUtf8Cases) {
    // The bytes are printed through gtest so that non-printable bytes show up readably in the
    // failure trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const auto result = validate_utf8(c.bytes);
    if (!c.valid_up_to) {
      // gtest evaluates the streamed message only when the check fails, so error() is called only
      // when a result is known to hold one.
      EXPECT_TRUE(result.has_value()) << result.error().debug();
    } else if (result.has_value()) {
      // Reported with ADD_FAILURE instead of a failed ASSERT so the loop continues and utf8_lossy
      // is still checked for this case.
      ADD_FAILURE() << "accepted invalid input";
    } else {
      EXPECT_EQ(result.error().valid_up_to, *c.valid_up_to);
      EXPECT_EQ(result.error().error_len, c.error_len);
      EXPECT_EQ(result.error().message(), c.message);
    }
    // Lossy decoding is checked for every case, valid or not; for valid input it must return the
    // bytes unchanged.
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

// Long ASCII runs are skipped in blocks; a fault at or near a block's edge keeps its position.
TEST(Utf8Test, FaultsAfterLongAsciiRunsKeepTheirPositions) {
  // The lengths sit on and beside multiples of 8 and 64, plus one long run, so a fault lands both
  // exactly at and just past each of those boundaries.
  for (std::size_t prefix : {std::size_t{7}, std::size_t{8}, std::size_t{63}, std::size_t{64},
                             std::size_t{65}, std::size_t{200}}) {
    // At the end of the text the second fault counts as incomplete, and in the middle it counts as
    // invalid; only valid_up_to is compared, so both forms must give the same position.
    for (std::string_view fault : {std::string_view("\xFF"), std::string_view("\xE2\x82")}) {
      SCOPED_TRACE(testing::Message() << prefix << " ASCII bytes, then " << fault.size());
      std::string text(prefix, 'a');
      text += fault;
      const auto at_end = validate_utf8(text);
      ASSERT_FALSE(at_end.has_value());
      EXPECT_EQ(at_end.error().valid_up_to, prefix);
      // The trailing 'b' bytes move the same fault from the end of the text to its middle.
      text += std::string(100, 'b');
      const auto inside = validate_utf8(text);
      ASSERT_FALSE(inside.has_value());
      EXPECT_EQ(inside.error().valid_up_to, prefix);
      // A valid multi-byte sequence after the same prefix, followed by more ASCII, must not be
      // reported as an error.
      EXPECT_TRUE(validate_utf8(std::string(prefix, 'a') + "\xC3\xA9" + std::string(70, 'c')));
    }
  }
}

TEST(Utf8Test, ErrorDebugForm) {
  // The debug text writes error_len as Some(n) or None, matching the optional in the error.
  EXPECT_EQ((Utf8Error{2, 1}).debug(), "Utf8Error { valid_up_to: 2, error_len: Some(1) }");
  EXPECT_EQ((Utf8Error{0, std::nullopt}).debug(), "Utf8Error { valid_up_to: 0, error_len: None }");
}

TEST(Utf8Test, NextCodePointAdvancesByMaximalSubpart) {
  // Holds one of each shape: ASCII, two- and four-byte sequences, a broken sequence followed by
  // ASCII, a lone bad byte, and a truncated sequence at the very end.
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82x\xFF\xF0\x90\x80";
  // Each pair is the returned code point and the position afterwards; for example, the broken pair
  // at 7 and 8 yields one replacement and moves to 9, leaving 'x' to be read on its own.
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {0xE9, 3}, {0x1F600, 7}, {0xFFFD, 9}, {U'x', 10}, {0xFFFD, 11}, {0xFFFD, 14},
  };
  std::vector<std::pair<char32_t, std::size_t>> seen;
  // The loop has no increment of its own; next_code_point must advance pos through its reference
  // or the loop never ends.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    seen.emplace_back(c, pos);
  }
  EXPECT_EQ(seen, expected);
}

// Each case sits at the first or last value of one encoded length, or just outside the encodable
// range.
TEST(Utf8Test, AppendEncodesAtEveryLengthBoundary) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {0x00, "\0"sv},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // surrogates are not encodable
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [code_point, bytes] : cases) {
    // Starting from "<" shows that append_utf8 appends to what out already holds instead of
    // replacing it.
    std::string out = "<";
    append_utf8(out, code_point);
    // On failure the code point is printed in hex so it can be matched against the table.
    EXPECT_EQ(out, "<" + std::string(bytes)) << "U+" << std::hex << std::uint32_t{code_point};
  }
}

TEST(Utf16Test, LittleEndianUnitsDropAnOddLastByte) {
  // The lone high surrogate 0xD83D is expected unchanged, so utf16le_units only splits bytes into
  // units and does not validate them.
  const std::vector<char16_t> expected = {u'A', 0x20AC, 0xD83D};
  EXPECT_EQ(utf16le_units("A\0\xAC\x20\x3D\xD8"sv), expected);
  EXPECT_EQ(utf16le_units("A\0\xAC\x20\x3D\xD8\x7F"sv), expected);
  const std::uint8_t raw[] = {0x00, 0xFF, 0x01};
  // With bytes 0x00 and 0xFF the first byte is the low half, giving 0xFF00; the trailing 0x01 has
  // no partner and is dropped.
  EXPECT_EQ(utf16le_units(std::span<const std::uint8_t>(raw)), std::vector<char16_t>{0xFF00});
  EXPECT_TRUE(utf16le_units(""sv).empty());
  // A single byte forms no unit, so the result is empty.
  EXPECT_TRUE(utf16le_units("x"sv).empty());
}

struct Utf16Case {
  std::u16string_view units;
  // False means utf16_to_utf8 must fail on these units; lossy is then the only accepted output.
  bool strict_ok;
  std::string_view lossy;
};

const Utf16Case kUtf16Cases[] = {
    {u"", true, ""},
    {u"h\u00E9\u20AC", true, "h\xC3\xA9\xE2\x82\xAC"},
    {u"\xD83D\xDE00!", true, "\xF0\x9F\x98\x80!"},
    {u"\xDBFF\xDFFF", true, "\xF4\x8F\xBF\xBF"},
    {u"a\xD800", false, "a\uFFFD"},
    {u"\xDC00z", false, "\uFFFDz"},
    // Reversed pair: both halves are unpaired.
    {u"\xDE00\xD83D", false, "\uFFFD\uFFFD"},
    // A high surrogate cut off by another high one: the second still pairs.
    {u"\xD800\xD83D\xDE00", false, "\uFFFD\xF0\x9F\x98\x80"},
    {u"\xD800"
     u"A",
     false,
     "\uFFFD"
     "A"},
};

TEST(Utf16Test, StrictAndLossyToUtf8) {
  for (const Utf16Case& c : kUtf16Cases) {
    const std::span<const char16_t> units(c.units.data(), c.units.size());
    SCOPED_TRACE(std::string(c.lossy));
    const auto strict = utf16_to_utf8(units);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    if (strict) {
      // When strict conversion succeeds, it must match the lossy output byte for byte.
      EXPECT_EQ(*strict, c.lossy);
    }
    EXPECT_EQ(utf16_to_utf8_lossy(units), c.lossy);
  }
}

TEST(Utf16Test, ErrorTexts) {
  // Both texts are fixed, because the error carries no position or unit.
  EXPECT_EQ(Utf16Error{}.message(), "invalid utf-16: lone surrogate found");
  EXPECT_EQ(Utf16Error{}.debug(), "FromUtf16Error(())");
}

TEST(Utf16Test, FromUtf8) {
  EXPECT_EQ(utf8_to_utf16("h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"),
            u"h\u00E9\u20AC\xD83D\xDE00\xDBFF\xDFFF");
  // Broken input still converts, one replacement per maximal invalid subpart.
  EXPECT_EQ(utf8_to_utf16("a\xE2\x82x\xED\xA0\x80"), u"a\uFFFDx\uFFFD\uFFFD\uFFFD");
  // The sv suffix keeps the leading zero byte, which a plain literal would drop, so the round trip
  // also covers U+0000.
  const std::u16string round = utf8_to_utf16("\0\x7F\xDF\xBF\xEF\xBF\xBF"sv);
  EXPECT_EQ(utf16_to_utf8(std::span<const char16_t>(round.data(), round.size())).value(),
            "\0\x7F\xDF\xBF\xEF\xBF\xBF"sv);
}

}  // namespace
}  // namespace kelvora::platform
