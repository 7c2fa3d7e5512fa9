// The line splitter of the streaming runner, fed arbitrary output in arbitrary pieces through a
// buffer of any size: it hands on exactly the lines of the output, in order, each without its
// line feed and a carriage return right before it, then the end or the read error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_require.hpp"
#include "node/line_reader.hpp"
#include "platform/utf.hpp"

namespace {

// Hands out the output in pieces whose sizes come from the output's own bytes; at the end, 0 or
// a read error.
struct Source {
  std::string_view output;
  bool fail_at_end = false;
  std::size_t pos = 0;
  std::size_t reads = 0;

  std::expected<std::size_t, int> read(std::span<char> buffer) {
    if (pos == output.size()) {
      if (fail_at_end) return std::unexpected(5);
      return 0;
    }
    const std::size_t piece =
        1 + static_cast<unsigned char>(output[(reads++ * 7) % output.size()]) % 13;
    const std::size_t n = std::min({piece, buffer.size(), output.size() - pos});
    std::copy_n(output.data() + pos, n, buffer.data());
    pos += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t buffer_size = 1 + data[0] % 64;
  Source source{std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2),
                (data[1] & 1) != 0};

  std::vector<std::string> expected;
  for (std::size_t start = 0; start < source.output.size();) {
    const auto end = source.output.find('\n', start);
    if (end == std::string_view::npos) {
      expected.emplace_back(source.output.substr(start));
      break;
    }
    std::string line(source.output.substr(start, end - start));
    if (line.ends_with('\r')) line.pop_back();
    expected.push_back(std::move(line));
    start = end + 1;
  }

  kelvora::LineReader lines(
      source, [](int code) { return "read error " + std::to_string(code); }, buffer_size);
  std::vector<std::string> got;
  bool ended = false;
  for (std::size_t guard = 0; guard <= expected.size() && !ended; ++guard) {
    auto next = lines.next();
    if (!next) {
      KELVORA_FUZZ_REQUIRE(source.fail_at_end && next.error() == "read error 5");
      ended = true;
    } else if (!*next) {
      KELVORA_FUZZ_REQUIRE(!source.fail_at_end);
      ended = true;
    } else {
      got.push_back(std::move(**next));
    }
  }
  KELVORA_FUZZ_REQUIRE(ended && got == expected);

  // With a bound on the line length: every piece within it, whole UTF-8 characters kept
  // together where the output is UTF-8, and nothing lost or reordered.
  const std::size_t max_line = 4 + data[1] % 16;
  Source again{source.output, source.fail_at_end};
  kelvora::LineReader pieces(
      again, [](int code) { return "read error " + std::to_string(code); }, buffer_size, max_line);
  std::string joined;
  std::string whole;
  for (const auto& line : expected) whole += line;
  const bool utf8 = kelvora::platform::validate_utf8(source.output).has_value();
  for (std::size_t guard = 0; guard <= source.output.size() + 1; ++guard) {
    auto next = pieces.next();
    if (!next || !*next) break;
    KELVORA_FUZZ_REQUIRE((*next)->size() <= max_line);
    KELVORA_FUZZ_REQUIRE(!utf8 || kelvora::platform::validate_utf8(**next).has_value());
    joined += **next;
  }
  KELVORA_FUZZ_REQUIRE(joined == whole);
  return 0;
}
