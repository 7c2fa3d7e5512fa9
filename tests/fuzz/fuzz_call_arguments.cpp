// The argument decoding of the call contract: whatever the payload holds, a text argument is
// valid UTF-8 and an error names the argument and the command.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/call_arguments.hpp"
#include "fuzz_require.hpp"
#include "platform/bounded_json.hpp"
#include "platform/utf.hpp"

namespace {

void check(const nlohmann::ordered_json& payload) {
  for (std::string_view key : {"name", "description"}) {
    auto text = kelvora::text_argument(payload, "report_bug", key);
    if (text)
      KELVORA_FUZZ_REQUIRE(kelvora::platform::validate_utf8(*text).has_value());
    else
      KELVORA_FUZZ_REQUIRE(text.error().starts_with("invalid args `" + std::string(key) +
                                                    "` for command `report_bug`: "));
  }
  auto args = kelvora::report_bug_arguments(payload);
  if (args) {
    KELVORA_FUZZ_REQUIRE(kelvora::platform::validate_utf8(args->name).has_value());
    KELVORA_FUZZ_REQUIRE(kelvora::platform::validate_utf8(args->description).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // As the bridge reads a page's arguments.
  auto payload = kelvora::platform::parse_bounded_json(
      kelvora::platform::replace_lone_surrogate_escapes(input));
  if (payload) check(*payload);
  // Texts that no reader made: any bytes at all.
  const nlohmann::ordered_json raw{{"name", std::string(input)}, {"description", ""}};
  auto name = kelvora::text_argument(raw, "report_bug", "name");
  KELVORA_FUZZ_REQUIRE(name.has_value());
  if (kelvora::platform::validate_utf8(input)) KELVORA_FUZZ_REQUIRE(*name == input);
  check(raw);
  return 0;
}
