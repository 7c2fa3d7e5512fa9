#pragma once
// Splitting a program's joined output into lines as it arrives, read through a fixed buffer.
// Apart from the runners so that it can be driven by any source (the fuzz target feeds it
// arbitrary bytes in arbitrary pieces).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace kelvora {

// The size of the read buffer of a streamed run: lines reach the UI as soon as a read returns.
inline constexpr std::size_t stream_buffer_size = 8192;

// `Source::read(std::span<char>)` returns the number of bytes read (0 at the end) or an error,
// which `describe` turns into what `next` fails with. A line longer than `max_line` bytes is
// handed on in pieces of at most that many bytes, in order, cut between UTF-8 characters, so
// that one line of a program's output cannot take up memory without end.
template <class Source, class Describe>
class LineReader {
  using SourceError =
      typename decltype(std::declval<Source&>().read(std::declval<std::span<char>>()))::error_type;
  using Failure = std::decay_t<std::invoke_result_t<Describe&, const SourceError&>>;

 public:
  LineReader(Source& source, Describe describe, std::size_t buffer_size = stream_buffer_size,
             std::size_t max_line = SIZE_MAX)
      : source_(source),
        describe_(std::move(describe)),
        buffer_(buffer_size),
        max_line_(max_line < 4 ? 4 : max_line) {}

  // The next line without its line feed (and a carriage return right before it), or the next
  // piece of a long one; nullopt at the end; the read error (the checked exit included). A last
  // line without line end comes first, before the end or the error: it is often the one that
  // says what went wrong.
  std::expected<std::optional<std::string>, Failure> next() {
    std::string line = std::move(carry_);
    carry_.clear();
    if (carry_ends_line_) {
      carry_ends_line_ = false;
      return cut(std::move(line), true);
    }
    for (;;) {
      if (line.size() > max_line_) return cut(std::move(line), false);
      if (pos_ == end_) {
        if (error_) return std::unexpected(*error_);
        auto n = source_.read(buffer_);
        if (!n) {
          error_ = describe_(n.error());
          if (line.empty()) return std::unexpected(*error_);
          return cut(std::move(line), true);
        }
        if (*n == 0) {
          if (line.empty()) return std::nullopt;
          return cut(std::move(line), true);
        }
        pos_ = 0;
        end_ = *n;
      }
      const char* begin = buffer_.data() + pos_;
      const void* found = std::memchr(begin, '\n', end_ - pos_);
      if (found == nullptr) {
        line.append(begin, end_ - pos_);
        pos_ = end_;
        continue;
      }
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
      line.append(begin, length);
      pos_ += length + 1;
      if (line.ends_with('\r')) line.pop_back();
      return cut(std::move(line), true);
    }
  }

 private:
  // The first piece of `line` (all of it when it is short enough); the rest waits in carry_.
  std::string cut(std::string line, bool ends_line) {
    if (line.size() <= max_line_) return line;
    const std::size_t kept = platform::utf8_prefix_length(line, max_line_);
    carry_ = line.substr(kept);
    carry_ends_line_ = ends_line;
    line.resize(kept);
    return line;
  }

  Source& source_;
  Describe describe_;
  std::vector<char> buffer_;
  std::size_t max_line_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::string carry_;             // the rest of a line handed on in pieces
  bool carry_ends_line_ = false;  // whether that rest runs to the line's end
  std::optional<Failure> error_;
};

}  // namespace kelvora
