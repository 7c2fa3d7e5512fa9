#pragma once
// The two regular expressions the program matches, as matchers of their own for the Windows
// build, where no regular-expression engine is at hand. They answer exactly as the engine does
// with these patterns (the dot takes any character but the line feed; \w is [0-9A-Za-z_]); one
// table of cases checks both against it.

#include <string_view>

namespace kelvora::platform {

// Whether all of `text` matches ^.+ 2\..+$ (a blank, the major version 2 and a dot, with
// something on either side, no line feed anywhere).
bool matches_wsl2_version_line(std::string_view text);

// Whether `text` has a prefix that matches ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool matches_shell_open_scope(std::string_view text);

}  // namespace kelvora::platform
