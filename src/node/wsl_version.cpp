/*
 * Decides whether WSL's version output names major version 2. It takes the first line of the text
 * and matches it against the pattern, using RE2 on other platforms and a hand-written matcher on
 * Windows.
 */
#include "node/wsl_version.hpp"

#if defined(_WIN32)
#include "platform/fixed_patterns.hpp"
#else
#include <re2/re2.h>
#endif

namespace kelvora {

std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_wsl2(std::string_view version_output) {
  auto line = first_line(version_output);
  if (!line) return false;
#if defined(_WIN32)
  return platform::matches_wsl2_version_line(*line);
#else
  // When the pattern fails to compile, ok() is false and the answer is false rather than an error.
  RE2 pattern(wsl2_pattern);
  return pattern.ok() && RE2::FullMatch(*line, pattern);
#endif
}

}  // namespace kelvora
