// The matchers of the two fixed patterns against one table. The program's own calls (`is_wsl2`,
// `shell_open_allowed` with the compiled-in pattern) go through the regular-expression engine
// in the POSIX build and through the matchers in the Windows build, so this table holds the two
// to the same answers wherever it runs.

#include "platform/fixed_patterns.hpp"

#include <gtest/gtest.h>

#include "node/wsl_version.hpp"
#include "shell/shell.hpp"

namespace kelvora {
namespace {

struct Case {
  std::string_view text;
  bool matches;
};

TEST(FixedPatternsTest, Wsl2VersionLine) {
  const Case cases[] = {
      {"WSL version: 2.0.9.0", true},
      {"WSL version: 2.0.9.0\r", true},  // the dot takes a carriage return
      {"x 2.y", true},
      {"a 2.b 2.", true},         // the first " 2." has something after it
      {"version 1.2 2.", false},  // the only " 2." ends the line
      {" 2.0", false},            // nothing before the blank
      {"WSL version: 2.", false},
      {"WSL version: 12.0.1", false},
      {"WSL version: 2x0", false},
      {"WSL version: 1.2.5.0", false},
      {"", false},
      {"Version: 2.0\nnext", false},  // no line feed anywhere
      {"Version:\n 2.0", false},
      {"Versi\xC3\xB3n: 2.\xC3\xA9", true},  // a character of several bytes is one character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::matches_wsl2_version_line(c.text), c.matches) << c.text;
    // The program's own check reads the first line only: texts with a line feed differ there.
    if (c.text.find('\n') == std::string_view::npos) {
      EXPECT_EQ(is_wsl2(c.text), c.matches) << c.text;
    }
  }
}

TEST(FixedPatternsTest, ShellOpenScope) {
  const Case cases[] = {
      {"https://docs.kelvora.network", true},
      {"http://localhost:44004/", true},
      {"mailto:support@kelvora.network", true},
      {"tel:0123", true},
      {"https://a", false},  // one word character, then nothing for ".+"
      {"https://ab", true},
      {"https://a/", true},
      {"https://a\n", false},  // the dot does not take a line feed
      {"https://a\nb", false},
      {"https://ab\n", true},  // "\w+" gives one back to ".+"
      {"https:///x", false},   // no word character after the scheme
      {"https://-x", false},
      {"HTTPS://docs.kelvora.network", false},
      {"ftp://files.kelvora.network", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://docs.kelvora.network", false},  // anchored at the start
      {"mailto:", false},
      {"tel:_x", true},
      {"", false},
  };
  const std::string pattern = shell::Settings{}.shell_open_pattern;
  for (const auto& c : cases) {
    EXPECT_EQ(platform::matches_shell_open_scope(c.text), c.matches) << c.text;
    EXPECT_EQ(shell::shell_open_allowed(pattern, c.text), c.matches) << c.text;
  }
}

}  // namespace
}  // namespace kelvora
