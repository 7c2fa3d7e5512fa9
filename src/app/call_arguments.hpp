#pragma once
// Decoding the named arguments of a call from its payload, with the argument-error texts the
// page receives when an argument is missing or of the wrong kind.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvora {

// The text argument `key` of `command`, read from the payload member of exactly that name, or
// "invalid args `<key>` for command `<command>`: <reason>". A text that is not valid UTF-8
// (never the case for what the bridge has read) gets U+FFFD for each invalid part, as the bridge
// does for unpaired surrogates: nothing the user typed is refused for half a character.
std::expected<std::string, std::string> text_argument(const nlohmann::ordered_json& payload,
                                                      std::string_view command,
                                                      std::string_view key);

struct ReportBugArguments {
  std::string name;
  std::string description;
};

// `name`, then `description`: the first that fails is the call's error.
std::expected<ReportBugArguments, std::string> report_bug_arguments(
    const nlohmann::ordered_json& payload);

}  // namespace kelvora
