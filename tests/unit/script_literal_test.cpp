#include "platform/script_literal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kelvora::platform {
namespace {

// What must not end the literal, or the script around it, early: quotes, backslashes, line
// ends of any kind, the start of a closing tag, control characters; bytes that are not UTF-8
// become U+FFFD rather than reaching the page as they are.
TEST(ScriptLiteral, QuotesEverythingThatCouldEndTheLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost/", "'http://localhost/'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"\"double\"", "'\"double\"'"},
      {"line\nend\r", "'line\\nend\\r'"},
      {"\u2028\u2029", "'\\u2028\\u2029'"},
      {"</script><!--", "'\\x3C/script>\\x3C!--'"},
      {std::string("nul\0tab\t\x7f", 9), "'nul\\x00tab\\x09\\x7F'"},
      {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},
      {"bad \xff\xc3", "'bad \xef\xbf\xbd\xef\xbf\xbd'"},
      {"", "''"},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(single_quoted_script_literal(text), literal);
}

}  // namespace
}  // namespace kelvora::platform
