#include <re2/re2.h>

#include "shell/shell.hpp"

namespace kelvora::shell {

bool shell_open_allowed(std::string_view pattern, std::string_view url) {
  RE2 re{re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet};
  if (!re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), re);
}

}  // namespace kelvora::shell
