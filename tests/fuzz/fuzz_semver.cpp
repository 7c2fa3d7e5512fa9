// The semantic-version parser: a version that parses writes back as exactly its text, reads back
// as itself, and orders consistently against another.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_require.hpp"
#include "platform/semver.hpp"

namespace {

std::strong_ordering reversed(std::strong_ordering order) {
  if (order < 0) return std::strong_ordering::greater;
  if (order > 0) return std::strong_ordering::less;
  return std::strong_ordering::equal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvora::platform::Version;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto version = Version::parse(input);
  if (!version) {
    KELVORA_FUZZ_REQUIRE(!version.error().message.empty());
    (void)version.error().debug();
  } else {
    const std::string text = version->to_string();
    KELVORA_FUZZ_REQUIRE(text == input);
    auto again = Version::parse(text);
    KELVORA_FUZZ_REQUIRE(again.has_value() && *again == *version);
    KELVORA_FUZZ_REQUIRE((*version <=> *version) == 0);
    (void)version->debug();
  }

  // Two versions separated by a NUL byte: the order one way is the reverse of the other.
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    auto a = Version::parse(input.substr(0, nul));
    auto b = Version::parse(input.substr(nul + 1));
    if (a && b) {
      KELVORA_FUZZ_REQUIRE((*a <=> *b) == reversed(*b <=> *a));
      KELVORA_FUZZ_REQUIRE((*a == *b) == (a->to_string() == b->to_string()));
    }
  }
  return 0;
}
