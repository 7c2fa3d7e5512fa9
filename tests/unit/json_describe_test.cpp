#include "platform/json_describe.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace kelvora::platform {
namespace {

using nlohmann::ordered_json;

struct DescribeCase {
  const char* json_text;  // parsed the way a caller's argument is
  const char* expected;
};

// Parsing (rather than building values by hand) also pins which of the integer, unsigned and
// float kinds the parser picks at the edges of the i64/u64 range.
constexpr DescribeCase kDescribeCases[] = {
    {"null", "null"},
    {"true", "boolean `true`"},
    {"false", "boolean `false`"},
    {"5", "integer `5`"},
    {"-7", "integer `-7`"},
    {"0", "integer `0`"},
    {"-9223372036854775808", "integer `-9223372036854775808`"},
    {"9223372036854775808", "integer `9223372036854775808`"},
    {"18446744073709551615", "integer `18446744073709551615`"},
    // Past u64 the number arrives as a float.
    {"123456789012345678901234567890", "floating point `1.2345678901234568e+29`"},
    {"-18446744073709551616", "floating point `-1.8446744073709552e+19`"},
    {"1.5", "floating point `1.5`"},
    {"1.0", "floating point `1.0`"},
    {"0.0", "floating point `0.0`"},
    {"-0.0", "floating point `-0.0`"},
    {"0.1", "floating point `0.1`"},
    {"123.456", "floating point `123.456`"},
    {"1e2", "floating point `100.0`"},
    {"0.00001", "floating point `0.00001`"},
    {"0.000012345", "floating point `0.000012345`"},
    {"1e-6", "floating point `1e-6`"},
    {"1e-7", "floating point `1e-7`"},
    {"2.5e-6", "floating point `2.5e-6`"},
    {"1e15", "floating point `1000000000000000.0`"},
    {"1234567890123456.7", "floating point `1234567890123456.8`"},
    {"1e16", "floating point `1e+16`"},
    {"1e20", "floating point `1e+20`"},
    {"-1.5e300", "floating point `-1.5e+300`"},
    {"1.7976931348623157e308", "floating point `1.7976931348623157e+308`"},
    {"5e-324", "floating point `5e-324`"},
    {"\"x\"", "string \"x\""},
    {"\"\"", "string \"\""},
    {R"("a\"b\n")", R"(string "a\"b\n")"},
    {"[]", "sequence"},
    {"[1, [2]]", "sequence"},
    {"{}", "map"},
    {R"({"a": 1})", "map"},
};

TEST(DescribeJsonValue, NamesEachKindOfValue) {
  for (const auto& c : kDescribeCases) {
    EXPECT_EQ(describe_json_value(ordered_json::parse(c.json_text)), c.expected)
        << "for " << c.json_text;
  }
}

TEST(DescribeJsonValue, NamesValuesJsonTextCannotHold) {
  EXPECT_EQ(describe_json_value(ordered_json(std::numeric_limits<double>::quiet_NaN())),
            "floating point `NaN`");
  EXPECT_EQ(describe_json_value(ordered_json(-std::numeric_limits<double>::infinity())),
            "floating point `-inf`");
  EXPECT_EQ(describe_json_value(ordered_json::binary({1, 2})), "byte array");
}

TEST(InvalidTypeMessage, PutsTheValueBeforeWhatWasExpected) {
  EXPECT_EQ(invalid_type_message(ordered_json::parse("5"), "a string"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(invalid_type_message(ordered_json::parse("{}"), "a sequence"),
            "invalid type: map, expected a sequence");
}

// Whatever the layout, the digits must read back as the very same double.
TEST(FormatJsonFloat, ReadsBackAsTheSameDouble) {
  std::mt19937_64 bits(20240611);
  for (int i = 0; i < 40000; ++i) {
    // Half over every bit pattern, half near the plain-notation range, where the layout is
    // built digit by digit.
    const double value = i % 2 == 0 ? std::bit_cast<double>(bits())
                                    : std::ldexp(static_cast<double>(bits() >> 11),
                                                 static_cast<int>(bits() % 110) - 90);
    if (!std::isfinite(value)) continue;
    const std::string text = format_json_float(value);
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

}  // namespace
}  // namespace kelvora::platform
