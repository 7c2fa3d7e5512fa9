// The WSL version test: the first line is a part of the output without a line feed, and only a
// line with " 2." in it can count as WSL 2.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_require.hpp"
#include "node/wsl_version.hpp"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line = kelvora::first_line(input);
  if (!line) {
    KELVORA_FUZZ_REQUIRE(input.empty());
  } else {
    KELVORA_FUZZ_REQUIRE(line->data() == input.data());
    KELVORA_FUZZ_REQUIRE(line->find('\n') == std::string_view::npos);
  }
  if (kelvora::is_wsl2(input))
    KELVORA_FUZZ_REQUIRE(line && line->find(" 2.") != std::string_view::npos);
  return 0;
}
