#include "platform/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/utf.hpp"

namespace kelvora::platform {
namespace {

TEST(BoundedJson, ReadsDocumentsUpToTheBoundAndRefusesDeeperOnes) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };

  auto at_bound = parse_bounded_json(nested(128));
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error();

  for (std::size_t depth : {129u, 20000u, 1000000u}) {
    auto deeper = parse_bounded_json(nested(depth));
    ASSERT_FALSE(deeper.has_value()) << depth;
    EXPECT_EQ(deeper.error(), "JSON nested deeper than 128 levels (at line 1, column 129)");
  }
  // The place is that of the bracket that goes one level too deep; brackets in strings do not
  // count.
  auto spread = parse_bounded_json("{\"a[\": [\n" + std::string(126, '[') + "\n  [[]]]");
  ASSERT_FALSE(spread.has_value());
  EXPECT_EQ(spread.error(), "JSON nested deeper than 128 levels (at line 3, column 3)");
  // Unclosed brackets are refused the same way before the reader reaches the end.
  EXPECT_FALSE(parse_bounded_json(std::string(500000, '{')).has_value());
}

TEST(BoundedJson, KeepsMemberOrderAndReportsWhereATextIsBroken) {
  auto read = parse_bounded_json(R"({"b": 1, "a": [true, {"c": null}]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->dump(), R"({"b":1,"a":[true,{"c":null}]})");

  auto broken = parse_bounded_json("{\"a\":\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("line 2, column 1"), std::string::npos) << broken.error();
  EXPECT_TRUE(broken.error().starts_with("parse error at line 2")) << broken.error();

  // A NUL byte ends the text for the underlying reader; nothing after it is taken for read.
  using namespace std::string_view_literals;
  for (auto text : {"{\"a\": 1}\0{\"b\": 2}"sv, "[1]\0"sv, "\"x\0y\""sv}) {
    auto read = parse_bounded_json(text);
    EXPECT_FALSE(read.has_value()) << text.substr(0, text.find('\0'));
  }
  EXPECT_EQ(parse_bounded_json("{\"a\":\n 1}\0junk"sv).error(),
            "parse error at line 2, column 4: syntax error - unexpected NUL byte; expected end of "
            "input");
}

// An unterminated string of 10 MB is what the reader last read: the error quotes its start only.
TEST(BoundedJson, QuotesAtMost200CharactersOfWhatItLastRead) {
  const std::string text = "{\"name\": \"" + std::string(10'000'000, 'x');
  auto read = parse_bounded_json(text);
  ASSERT_FALSE(read.has_value());
  const std::string& error = read.error();
  EXPECT_LT(error.size(), 400u);
  EXPECT_NE(error.find("line 1, column 10000011"), std::string::npos) << error;
  EXPECT_NE(error.find("last read: '\"" + std::string(199, 'x') + "\u2026'"), std::string::npos)
      << error;

  // Bytes of the input that are not UTF-8 reach the message as U+FFFD: it goes into log lines.
  auto bytes = parse_bounded_json("[\"a\xff\xc3");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(validate_utf8(bytes.error()).has_value()) << bytes.error();
}

TEST(BoundedJson, ReplacesTheEscapesOfUnpairedSurrogatesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["\ud800"])", R"(["\uFFFD"])"},
      {R"(["\uDBFFx", "\udc00"])", R"(["\uFFFDx", "\uFFFD"])"},
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},              // a pair
      {R"(["\ud83d\ud83d\ude00"])", R"(["\uFFFD\ud83d\ude00"])"},  // a high one, then a pair
      {R"(["\ude00\ud83d"])", R"(["\uFFFD\uFFFD"])"},              // the wrong way round
      {R"(["\\ud800"])", R"(["\\ud800"])"},                        // an escaped backslash
      {R"({"\ud800": 1})", R"({"\uFFFD": 1})"},                    // in a member name
      {R"(\ud800 ["\ud8)", R"(\ud800 ["\ud8)"},                    // outside strings; cut short
      {R"(["\u00e9 \n"])", R"(["\u00e9 \n"])"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(replace_lone_surrogate_escapes(text), expected) << text;
  }
  auto read = parse_bounded_json(replace_lone_surrogate_escapes(R"(["a\ud800b"])"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)[0], "a\uFFFDb");
}

}  // namespace
}  // namespace kelvora::platform
