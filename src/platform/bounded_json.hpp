#pragma once
// Reading JSON that comes from outside the program (page messages, command-line arguments,
// replies of services). Nesting is bounded so that a hostile or broken document gets an error
// instead of exhausting the stack of whatever walks it later.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvora::platform {

inline constexpr std::size_t max_json_depth = 128;

// At most this many characters of the text a reader stopped in are quoted in its error.
inline constexpr std::size_t max_json_error_quote = 200;

// The document `text`, or a message saying what is wrong with it and where: the reader's own
// parse error ("parse error at line L, column C: ...", quoting at most 200 characters of what it
// last read), or "JSON nested deeper than 128 levels (at line L, column C)".
std::expected<nlohmann::ordered_json, std::string> parse_bounded_json(
    std::string_view text, std::size_t max_depth = max_json_depth);

// `text` with every \u escape of an unpaired UTF-16 surrogate replaced by \uFFFD, as the web
// platform does when script text becomes UTF-8. Script engines write a lone surrogate of a
// string this way (a half-pasted emoji), and the reader refuses such escapes outright.
// Everything else, broken JSON included, is left as it is.
std::string replace_lone_surrogate_escapes(std::string_view text);

}  // namespace kelvora::platform
