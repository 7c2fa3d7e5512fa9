/*
 * Checks is_wsl2 and first_line on the text the WSL tool prints for --version. Only the first line
 * counts. It must hold some text, then a blank, then "2." followed by at least one more character,
 * so "12.0.1", "2." and "2x0" do not match. first_line returns nothing for empty input and drops a
 * carriage return only when it directly precedes the line feed.
 */
#include "node/wsl_version.hpp"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

struct VersionCase {
  const char* what;
  std::string_view output;
  bool wsl2;
};

TEST(WslVersionTest, OnlyTheFirstLineDecides) {
  const VersionCase cases[] = {
      {"WSL 2 with CRLF", "WSL version: 2.0.14.0\r\nKernel version: 5.15.133.1-1\r\n", true},
      {"WSL 2, one line without line end", "WSL version: 2.0.9.0", true},
      {"carriage return without line feed stays and still matches", "WSL version: 2.0.9.0\r", true},
      {"WSL 1", "WSL version: 1.2.5.0\r\n", false},
      {"the 2 must follow a blank", "WSL version: 12.0.1\r\n", false},
      {"a later line does not count", "WSL version: 1.2.5.0\r\nWSL version: 2.0.9.0\r\n", false},
      {"empty output", "", false},
      {"empty first line", "\nWSL version: 2.0.9.0\n", false},
      {"nothing before the blank", " 2.0\n", false},
      {"nothing after the dot", "WSL version: 2.\n", false},
      {"the dot is literal", "WSL version: 2x0\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_wsl2(c.output), c.wsl2) << c.what;
  }
}

TEST(WslVersionTest, FirstLineDropsOnlyTheCarriageReturnBeforeTheLineFeed) {
  EXPECT_EQ(first_line(""), std::nullopt);
  // A line feed with nothing before it still counts as a line and yields an empty view, unlike
  // empty input, which yields none.
  EXPECT_EQ(first_line("\n"), std::string_view(""));
  EXPECT_EQ(first_line("a\r\nb"), std::string_view("a"));
  // Only the one carriage return next to the line feed is removed; the earlier one stays part of
  // the line.
  EXPECT_EQ(first_line("a\r\r\nb"), std::string_view("a\r"));
  EXPECT_EQ(first_line("a\rb"), std::string_view("a\rb"));
}

}  // namespace
}  // namespace kelvora
