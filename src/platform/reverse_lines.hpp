#pragma once
// Reading a text file's lines from the last one back to the first, through a small buffer, so
// that the tail of a log file costs the same whatever the file's size.
//
// The lines are the ones that reading the file from its start gives: a line ends at "\n", a
// "\r" right before that "\n" is removed, the last line counts whether or not it ends with
// "\n", a final "\n" yields no empty line after it, and an empty line inside the file is a line
// of its own. Only the bytes of the lines taken are decoded (as UTF-8), and the file's end is
// taken when the reader is placed, so that lines appended later are not read.
//
//   std::FILE* file = platform::open_for_reading(path);
//   auto reader = platform::ReverseLines::at_end(file, 8192);
//   auto newest_first = platform::collect_lines(*reader, 500);

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/utf.hpp"

namespace kelvora::platform {

// Why a line could not be had.
struct LineError {
  enum class Kind : std::uint8_t {
    Io,       // reading the file failed (`os_error` holds the system's code)
    Utf8,     // the line's bytes are not valid UTF-8 (`utf8` says where)
    TooLong,  // the line is longer than the caller allows; its bytes were not all read
  };
  Kind kind = Kind::Io;
  int os_error = 0;
  Utf8Error utf8{};

  std::string message() const;
};

// The last lines of a file in file order, joined with "\n" (no "\n" after the last one).
struct Tail {
  std::string text;
  std::size_t lines = 0;  // 0: the file had no line (an empty file); 1 may still be empty text
};

class ReverseLines {
 public:
  // Places a reader at the current end of `file` (which stays the caller's to close). Fails with
  // the system's error code when the end cannot be found.
  static std::expected<ReverseLines, int> at_end(std::FILE* file, std::size_t buffer_size = 8192);

  // The next line towards the start of the file, without its line end; nothing once the start
  // has been passed. A line longer than `max_bytes` fails with TooLong after reading at most
  // `max_bytes` and one buffer of it; the reader is spent after any failure.
  std::expected<std::optional<std::string>, LineError> next(
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

  // What `collect_lines` with the same limits gives, reversed and joined, in one go: the lines
  // are found backwards through the buffer, then their bytes are read forwards once and checked
  // as a whole, so no line becomes a text of its own.
  std::expected<Tail, LineError> tail(
      std::size_t limit, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

 private:
  ReverseLines(std::FILE* file, std::uint64_t end, std::size_t buffer_size);
  // Fills the buffer with the bytes that end at `cursor_`.
  std::expected<void, LineError> refill();
  // The last "\n" below `cursor_` within the buffer (refilled first when it holds nothing below
  // `cursor_`), or nullptr.
  std::expected<const char*, LineError> last_newline_before_cursor();
  // The byte right before `cursor_` (which is above 0).
  std::expected<char, LineError> byte_before_cursor();

  std::FILE* file_;
  std::vector<char> buffer_;
  std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  std::uint64_t cursor_ = 0;        // the unread part of the file is [0, cursor_)
  bool more_ = false;               // a line remains to be yielded
  bool terminated_ = false;         // the next line was ended by a "\n"
  bool end_terminated_ = false;     // the file's last byte is a "\n"
};

// At most `limit` lines from `reader`, newest first, and only as many as fit in `max_bytes`
// once joined with "\n": the line that would not fit, and every older one, is left out. Fails
// with the error of the first line that cannot be read (a line too long to fit is no failure).
std::expected<std::vector<std::string>, LineError> collect_lines(
    ReverseLines& reader, std::size_t limit,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Opens a file for binary reading without stdio's own buffer (the reader brings one); nullptr
// when it cannot be opened. With `follow_links` false, a symbolic link is not opened.
std::FILE* open_for_reading(const std::filesystem::path& path, bool follow_links = true);

}  // namespace kelvora::platform
