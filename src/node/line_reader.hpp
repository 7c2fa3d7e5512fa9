#pragma once
// Splitting a program's joined output into lines as it arrives, read through a fixed buffer.
// Apart from the runners so that it can be driven by any source (the fuzz target feeds it
// arbitrary bytes in arbitrary pieces).

#include <cstddef>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelvora {

// The size of the read buffer of a streamed run: lines reach the UI as soon as a read returns.
inline constexpr std::size_t stream_buffer_size = 8192;

// `Source::read(std::span<char>)` returns the number of bytes read (0 at the end) or an error,
// which `describe` turns into its message.
template <class Source, class Describe>
class LineReader {
 public:
  LineReader(Source& source, Describe describe, std::size_t buffer_size = stream_buffer_size)
      : source_(source), describe_(std::move(describe)), buffer_(buffer_size) {}

  // The next line without its line feed (and a carriage return right before it); nullopt at the
  // end; the message of a read error (the checked exit included). A last line without line end
  // comes first, before the end or the error: it is often the one that says what went wrong.
  std::expected<std::optional<std::string>, std::string> next() {
    std::string line;
    for (;;) {
      if (pos_ == end_) {
        if (error_) return std::unexpected(*error_);
        auto n = source_.read(buffer_);
        if (!n) {
          error_ = describe_(n.error());
          if (line.empty()) return std::unexpected(*error_);
          return line;
        }
        if (*n == 0) {
          if (line.empty()) return std::nullopt;
          return line;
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
      return line;
    }
  }

 private:
  Source& source_;
  Describe describe_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::optional<std::string> error_;
};

}  // namespace kelvora
