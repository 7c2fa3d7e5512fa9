#include "shell/shell.hpp"

#if defined(_WIN32)
#include "platform/fixed_patterns.hpp"
#else
#include <re2/re2.h>
#endif

namespace kelvora::shell {

bool shell_open_allowed(std::string_view pattern, std::string_view url) {
#if defined(_WIN32)
  // Only the compiled-in pattern has a matcher here; any other refuses every address.
  return pattern == Settings{}.shell_open_pattern && platform::matches_shell_open_scope(url);
#else
  RE2 re{re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet};
  if (!re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), re);
#endif
}

}  // namespace kelvora::shell
