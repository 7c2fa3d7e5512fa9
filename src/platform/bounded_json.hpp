#pragma once
// Reading JSON that comes from outside the program (page messages, command-line arguments,
// replies of services). Nesting is bounded so that a hostile or broken document gets an error
// instead of exhausting the stack of whatever walks it later.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvora::platform {

inline constexpr std::size_t max_json_depth = 128;

// The document `text`, or a message saying what is wrong with it: the reader's own parse error
// (with its line and column), or "JSON nested deeper than 128 levels".
std::expected<nlohmann::ordered_json, std::string> parse_bounded_json(
    std::string_view text, std::size_t max_depth = max_json_depth);

}  // namespace kelvora::platform
