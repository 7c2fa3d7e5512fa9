// The bridge's reading of a posted message, fed arbitrary member texts: whatever a page posts,
// the reading ends with a message, a refusal or an answerable error, and never builds anything
// deeper than the bound or holding invalid UTF-8. Also holds the escape fixer to what the JSON
// reader accepts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_require.hpp"
#include "platform/bounded_json.hpp"
#include "platform/utf.hpp"
#include "shell/bridge.hpp"

namespace {

using kelvora::shell::Json;
namespace bridge = kelvora::shell::bridge;

std::size_t depth(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, level] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const auto& child : *value) stack.emplace_back(&child, level + 1);
  }
  return deepest;
}

bridge::PostedValue text(std::string_view literal) {
  bridge::PostedValue value;
  value.kind = bridge::PostedValue::Kind::Text;
  value.literal = literal;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The escape fixer changes nothing the reader accepts, and a second pass changes nothing.
  const std::string fixed = kelvora::platform::replace_lone_surrogate_escapes(input);
  KELVORA_FUZZ_REQUIRE(kelvora::platform::replace_lone_surrogate_escapes(fixed) == fixed);
  if (kelvora::platform::parse_bounded_json(input)) KELVORA_FUZZ_REQUIRE(fixed == input);

  // The input as a message's members, separated by NUL bytes: the command's literal, the
  // payload's literal, the key's literal and the page's address; the ids from the first bytes.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; parts.size() < 4;) {
    const auto end = input.find('\0', start);
    parts.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  parts.resize(4);
  bridge::Posted posted;
  posted.object = size % 7 != 0;
  posted.cmd = text(parts[0]);
  // A payload written the way the script writes it, as the literal of the input's JSON text.
  posted.payload =
      size % 3 == 0 ? text(Json(kelvora::platform::utf8_lossy(parts[1])).dump()) : text(parts[1]);
  posted.key = text(parts[2].empty() ? "\"k3y\"" : parts[2]);
  posted.callback.kind = bridge::PostedValue::Kind::Number;
  posted.callback.number = size > 0 ? data[0] * 1e7 - 3 : 0;
  posted.error.kind = bridge::PostedValue::Kind::Number;
  posted.error.number = size > 1 ? data[1] / 3.0 : 1;
  const std::string uri =
      parts[3].empty() ? "kelvora://localhost/index.html" : std::string(parts[3]);

  auto reading = bridge::read_posted(posted, {"main", uri}, {"k3y", "main", "localhost"});
  if (auto* message = std::get_if<bridge::Message>(&reading)) {
    KELVORA_FUZZ_REQUIRE(kelvora::platform::validate_utf8(message->cmd).has_value());
    KELVORA_FUZZ_REQUIRE(depth(message->payload) <= kelvora::platform::max_json_depth);
    (void)message->payload.dump();  // throws on invalid UTF-8
  } else if (auto* unreadable = std::get_if<bridge::Unreadable>(&reading)) {
    KELVORA_FUZZ_REQUIRE(!unreadable->error.empty());
    (void)Json(unreadable->error).dump();
  }

  // What goes into log lines stays short and readable.
  if (kelvora::platform::validate_utf8(uri))
    KELVORA_FUZZ_REQUIRE(kelvora::platform::validate_utf8(bridge::excerpt(uri)).has_value());
  KELVORA_FUZZ_REQUIRE(bridge::excerpt(uri).size() <= bridge::kExcerptBytes + 3);
  (void)bridge::page_origin(uri);
  return 0;
}
