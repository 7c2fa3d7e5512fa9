#pragma once
// Reading WSL's own version answer: only its first line tells whether WSL 2 is present.

#include <optional>
#include <string_view>

namespace kelvora {

// A blank, the major version 2 and a dot, with something on either side ("WSL version: 2.0.9.0").
inline constexpr std::string_view wsl2_pattern = R"(^.+ 2\..+$)";

// The text before the first line feed, without a carriage return right before it; the whole text
// when it has no line feed; nothing when the text is empty.
std::optional<std::string_view> first_line(std::string_view text);

// Whether the first line of `version_output` matches `wsl2_pattern`. The pattern is compiled on
// every call; the dot excludes only the line feed, so a stray carriage return still matches.
bool is_wsl2(std::string_view version_output);

}  // namespace kelvora
