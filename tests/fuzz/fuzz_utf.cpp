// The UTF-16 and UTF-8 decoders: strict and lossy agree where the input is valid, lossy output is
// always valid, and the code-point walk makes the same text as the lossy decoding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_require.hpp"
#include "platform/utf.hpp"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace utf = kelvora::platform;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // UTF-16LE, as the WSL tool writes it.
  const auto units = utf::utf16le_units(std::span<const std::uint8_t>(data, size));
  KELVORA_FUZZ_REQUIRE(units.size() == size / 2);
  const auto strict16 = utf::utf16_to_utf8(units);
  const std::string lossy16 = utf::utf16_to_utf8_lossy(units);
  KELVORA_FUZZ_REQUIRE(utf::validate_utf8(lossy16).has_value());
  if (strict16) {
    KELVORA_FUZZ_REQUIRE(*strict16 == lossy16);
    KELVORA_FUZZ_REQUIRE(utf::utf8_to_utf16(*strict16) ==
                         std::u16string(units.begin(), units.end()));
  }

  // UTF-8.
  const auto valid = utf::validate_utf8(input);
  const std::string lossy8 = utf::utf8_lossy(input);
  KELVORA_FUZZ_REQUIRE(utf::validate_utf8(lossy8).has_value());
  if (valid) {
    KELVORA_FUZZ_REQUIRE(lossy8 == input);
  } else {
    const auto& error = valid.error();
    KELVORA_FUZZ_REQUIRE(error.valid_up_to < size);
    KELVORA_FUZZ_REQUIRE(utf::validate_utf8(input.substr(0, error.valid_up_to)).has_value());
    if (error.error_len) {
      KELVORA_FUZZ_REQUIRE(*error.error_len >= 1 && *error.error_len <= 3);
    } else {
      KELVORA_FUZZ_REQUIRE(size - error.valid_up_to < 4);  // only an unfinished sequence at the end
    }
    (void)error.message();
    (void)error.debug();
  }

  std::string walked;
  for (std::size_t pos = 0; pos < size;) {
    const std::size_t before = pos;
    utf::append_utf8(walked, utf::next_code_point(input, pos));
    KELVORA_FUZZ_REQUIRE(pos > before && pos <= size);
  }
  KELVORA_FUZZ_REQUIRE(walked == lossy8);
  return 0;
}
