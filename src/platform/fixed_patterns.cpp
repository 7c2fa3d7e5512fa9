#include "platform/fixed_patterns.hpp"

namespace kelvora::platform {
namespace {

bool is_word(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

bool matches_wsl2_version_line(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return false;
  // ".+" before and after " 2." each need one character at least.
  for (std::size_t at = text.find(" 2.", 1); at != std::string_view::npos;
       at = text.find(" 2.", at + 1)) {
    if (at + 3 < text.size()) return true;
  }
  return false;
}

bool matches_shell_open_scope(std::string_view text) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (!text.starts_with(scheme)) continue;
    std::string_view rest = text.substr(scheme.size());
    // "\w+" takes one word character at least and ".+" one more character that is not a line
    // feed: past the first word character any such character will do, a word character too.
    if (rest.size() >= 2 && is_word(rest[0]) && rest[1] != '\n') return true;
  }
  return false;
}

}  // namespace kelvora::platform
