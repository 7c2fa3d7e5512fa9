/*
 * Reads named text arguments out of a call's JSON payload. A payload that is not an object, a
 * missing key and a non-string value each become one formatted argument error. Valid text is
 * returned unchanged, and invalid UTF-8 is repaired rather than refused.
 */
#include "app/call_arguments.hpp"

#include <utility>

#include "platform/json_describe.hpp"
#include "platform/utf.hpp"

namespace kelvora {

std::expected<std::string, std::string> text_argument(const nlohmann::ordered_json& payload,
                                                      std::string_view command,
                                                      std::string_view key) {
  std::string reason;
  const nlohmann::ordered_json* member = nullptr;
  // A payload that is not an object is treated the same as one without the key.
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end()) member = &*it;
  }
  if (member == nullptr) {
    reason = "command " + std::string(command) + " missing required key " + std::string(key);
  } else if (!member->is_string()) {
    reason = platform::invalid_type_message(*member, "a string");
  } else {
    const auto& text = member->get_ref<const std::string&>();
    if (platform::validate_utf8(text)) return text;
    // Returns a repaired copy instead of rejecting the argument.
    return platform::utf8_lossy(text);
  }
  return std::unexpected("invalid args `" + std::string(key) + "` for command `" +
                         std::string(command) + "`: " + reason);
}

std::expected<ReportBugArguments, std::string> report_bug_arguments(
    const nlohmann::ordered_json& payload) {
  // `name` is checked first, so when both arguments are bad only the error for `name` is reported.
  auto name = text_argument(payload, "report_bug", "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = text_argument(payload, "report_bug", "description");
  if (!description) return std::unexpected(std::move(description.error()));
  return ReportBugArguments{std::move(*name), std::move(*description)};
}

}  // namespace kelvora
