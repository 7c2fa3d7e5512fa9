// The user-feedback body as the service reads it: members in their order, compact, and every
// text escaped only where JSON requires it.

#include <gtest/gtest.h>

#include <string>

#include "versions/bug_report.hpp"

namespace kelvora {
namespace {

TEST(UserFeedbackTest, WritesCompactJsonWithOnlyTheEscapesJsonNeeds) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"It hangs", R"("It hangs")"},
      {"", R"("")"},
      {"say \"hi\" \\ /path", R"("say \"hi\" \\ /path")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      // DEL, other scripts and emoji are written as they are.
      {"\x7f Zoë 日本 😀", "\"\x7f Zoë 日本 😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string body = "prefix:";
    ASSERT_TRUE(
        serialize_user_feedback({"Ann", "user@kelvora.net", c.text, std::string(32, 'a')}, body));
    EXPECT_EQ(body, R"(prefix:{"name":"Ann","email":"user@kelvora.net","comments":)" + c.json +
                        R"(,"event_id":")" + std::string(32, 'a') + R"("})");
  }
}

TEST(UserFeedbackTest, ATextThatIsNotUtf8CannotBeWritten) {
  std::string body;
  auto written = serialize_user_feedback({"Ann\xff", "e", "c", "id"}, body);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), AppError::Kind::JsonError);
  EXPECT_TRUE(body.empty());
}

}  // namespace
}  // namespace kelvora
