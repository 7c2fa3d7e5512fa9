#include "platform/reverse_lines.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kelvora::platform {
namespace {

int seek(std::FILE* file, std::uint64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<__int64>(offset), whence);
#else
  return fseeko(file, static_cast<off_t>(offset), whence);
#endif
}

std::int64_t tell(std::FILE* file) {
#ifdef _WIN32
  return _ftelli64(file);
#else
  return ftello(file);
#endif
}

// Reads `size` bytes at `offset`; the system's error code when they are not all there (the
// file became shorter than its end was, or the read failed).
std::expected<void, int> read_exactly(std::FILE* file, std::uint64_t offset, char* data,
                                      std::size_t size) {
  std::size_t got = 0;
#ifdef _WIN32
  errno = 0;
  if (seek(file, offset, SEEK_SET) != 0) return std::unexpected(errno != 0 ? errno : EIO);
  while (got < size) {
    const std::size_t n = std::fread(data + got, 1, size - got, file);
    if (n == 0) return std::unexpected(std::ferror(file) && errno != 0 ? errno : EIO);
    got += n;
  }
#else
  // Positioned reads: no seek of their own, and the FILE's position is not used.
  const int fd = ::fileno(file);
  while (got < size) {
    const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    got += static_cast<std::size_t>(n);
  }
#endif
  return {};
}

// The last "\n" in [data, data + size), or nullptr.
const char* last_newline(const char* data, std::size_t size) {
#if defined(__GLIBC__)
  return static_cast<const char*>(memrchr(data, '\n', size));
#else
  for (std::size_t i = size; i > 0; --i) {
    if (data[i - 1] == '\n') return data + i - 1;
  }
  return nullptr;
#endif
}

}  // namespace

std::string LineError::message() const {
  switch (kind) {
    case Kind::Io:
      return os_error_message(os_error) + " (os error " + std::to_string(os_error) + ")";
    case Kind::Utf8:
      return utf8.message();
    case Kind::TooLong:
      return "the line is longer than allowed";
  }
  return {};
}

ReverseLines::ReverseLines(std::FILE* file, std::uint64_t end, std::size_t buffer_size)
    : file_(file),
      buffer_(std::max<std::size_t>(buffer_size, 1)),
      buffer_start_(end),
      cursor_(end),
      more_(end > 0) {}

std::expected<ReverseLines, int> ReverseLines::at_end(std::FILE* file, std::size_t buffer_size) {
  if (file == nullptr) return std::unexpected(EBADF);
  errno = 0;
  if (seek(file, 0, SEEK_END) != 0) return std::unexpected(errno != 0 ? errno : EIO);
  const std::int64_t end = tell(file);
  if (end < 0) return std::unexpected(errno != 0 ? errno : EIO);
  ReverseLines reader(file, static_cast<std::uint64_t>(end), buffer_size);
  if (end > 0) {
    // A final "\n" ends the last line; it yields no empty line after it.
    if (auto filled = reader.refill(); !filled) return std::unexpected(filled.error().os_error);
    const std::size_t in_buffer = static_cast<std::size_t>(reader.cursor_ - reader.buffer_start_);
    if (reader.buffer_[in_buffer - 1] == '\n') {
      reader.cursor_ -= 1;
      reader.terminated_ = true;
      reader.end_terminated_ = true;
    }
  }
  return reader;
}

std::expected<void, LineError> ReverseLines::refill() {
  const std::uint64_t start = cursor_ > buffer_.size() ? cursor_ - buffer_.size() : 0;
  if (auto read =
          read_exactly(file_, start, buffer_.data(), static_cast<std::size_t>(cursor_ - start));
      !read) {
    more_ = false;
    return std::unexpected(LineError{LineError::Kind::Io, read.error()});
  }
  buffer_start_ = start;
  return {};
}

std::expected<const char*, LineError> ReverseLines::last_newline_before_cursor() {
  if (cursor_ <= buffer_start_) {
    if (auto filled = refill(); !filled) return std::unexpected(filled.error());
  }
  return last_newline(buffer_.data(), static_cast<std::size_t>(cursor_ - buffer_start_));
}

std::expected<std::optional<std::string>, LineError> ReverseLines::next(std::size_t max_bytes) {
  if (!more_) return std::optional<std::string>();
  const bool terminated = terminated_;
  // The "\r" that goes with the "\n" is removed afterwards, so it may come on top.
  const std::size_t allowed =
      terminated && max_bytes < std::numeric_limits<std::size_t>::max() ? max_bytes + 1 : max_bytes;
  const auto too_long = [&] {
    more_ = false;
    return std::unexpected(LineError{LineError::Kind::TooLong});
  };
  // A line that spans buffers arrives piece by piece, newest piece first; most lines are one
  // piece and go straight into `line`.
  std::string line;
  std::vector<std::string> pieces;
  std::size_t length = 0;
  for (;;) {
    if (cursor_ == 0) {
      more_ = false;
      break;
    }
    auto found = last_newline_before_cursor();
    if (!found) return std::unexpected(found.error());
    const char* data = buffer_.data();
    const std::size_t available = static_cast<std::size_t>(cursor_ - buffer_start_);
    const char* newline = *found;
    const std::size_t from = newline != nullptr ? static_cast<std::size_t>(newline - data) + 1 : 0;
    length += available - from;
    if (length > allowed) return too_long();
    if (newline != nullptr && pieces.empty() && line.empty()) {
      line.assign(data + from, available - from);
    } else {
      pieces.emplace_back(data + from, available - from);
    }
    if (newline != nullptr) {
      // The "\n" found ends the line before this one.
      cursor_ = buffer_start_ + from - 1;
      terminated_ = true;
      break;
    }
    cursor_ = buffer_start_;
  }
  if (!pieces.empty()) {
    line.reserve(length);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line += *it;
  }
  if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_bytes) return too_long();
  if (auto valid = validate_utf8(line); !valid) {
    more_ = false;
    return std::unexpected(LineError{LineError::Kind::Utf8, 0, valid.error()});
  }
  return std::optional<std::string>(std::move(line));
}

std::expected<char, LineError> ReverseLines::byte_before_cursor() {
  if (cursor_ <= buffer_start_) {
    if (auto filled = refill(); !filled) return std::unexpected(filled.error());
  }
  return buffer_[static_cast<std::size_t>(cursor_ - 1 - buffer_start_)];
}

std::expected<Tail, LineError> ReverseLines::tail(std::size_t limit, std::size_t max_bytes) {
  Tail tail;
  if (!more_ || limit == 0) return tail;
  const std::uint64_t end = cursor_;
  std::uint64_t start = end;  // where the lines taken so far begin
  std::size_t joined = 0;     // their size once joined, without the "\r"s that go
  std::size_t carriages = 0;  // how many "\r"s go
  // Backwards: each round finds where one more line begins, and takes it if it fits.
  while (more_ && tail.lines < limit) {
    const std::size_t separator = tail.lines == 0 ? 0 : 1;
    if (joined + separator > max_bytes) break;
    const std::size_t room = max_bytes - joined - separator;
    const std::uint64_t line_end = cursor_;
    std::size_t carriage = 0;
    if (terminated_ && line_end > 0) {
      auto last = byte_before_cursor();
      if (!last) return std::unexpected(last.error());
      carriage = *last == '\r' ? 1 : 0;
    }
    // Where this line begins: past the "\n" before it, or at the start of the file.
    std::uint64_t begins = 0;
    bool too_long = false;
    for (;;) {
      if (cursor_ == 0) {
        more_ = false;
        break;
      }
      auto found = last_newline_before_cursor();
      if (!found) return std::unexpected(found.error());
      if (const char* newline = *found; newline != nullptr) {
        begins = buffer_start_ + static_cast<std::uint64_t>(newline - buffer_.data()) + 1;
        cursor_ = begins - 1;
        break;
      }
      cursor_ = buffer_start_;
      // The bytes of a line that cannot fit are not looked at any further.
      if (line_end - cursor_ - carriage > room) {
        too_long = true;
        break;
      }
    }
    if (too_long || line_end - begins - carriage > room) {
      more_ = false;
      break;
    }
    terminated_ = true;
    start = begins;
    joined += separator + static_cast<std::size_t>(line_end - begins - carriage);
    carriages += carriage;
    ++tail.lines;
  }
  if (tail.lines == 0) return tail;

  // Forwards, once: the bytes from the oldest line taken to the end, then each "\r\n" made a
  // "\n" in place (and the last line's "\r" dropped when a "\n" followed it in the file).
  std::string& text = tail.text;
  // Sized without being filled first: every byte is read over at once. The operation answers
  // the size asked for, not the one it is handed, which some library versions make the
  // capacity.
  const auto size = static_cast<std::size_t>(end - start);
  text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  if (auto read = read_exactly(file_, start, text.data(), text.size()); !read) {
    more_ = false;
    return std::unexpected(LineError{LineError::Kind::Io, read.error()});
  }
  if (carriages > 0) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool line_end = i + 1 < text.size() ? text[i + 1] == '\n' : end_terminated_;
      if (text[i] == '\r' && line_end) continue;
      text[out++] = text[i];
    }
    text.resize(out);
  }
  if (auto valid = validate_utf8(text); !valid) {
    more_ = false;
    return std::unexpected(LineError{LineError::Kind::Utf8, 0, valid.error()});
  }
  return tail;
}

std::expected<std::vector<std::string>, LineError> collect_lines(ReverseLines& reader,
                                                                 std::size_t limit,
                                                                 std::size_t max_bytes) {
  std::vector<std::string> lines;
  lines.reserve(std::min<std::size_t>(limit, 1024));
  std::size_t used = 0;  // the joined size of `lines`
  while (lines.size() < limit) {
    // Every line after the first costs its "\n" in the joined text as well.
    const std::size_t separator = lines.empty() ? 0 : 1;
    if (used + separator > max_bytes) break;
    auto line = reader.next(max_bytes - used - separator);
    if (!line) {
      if (line.error().kind == LineError::Kind::TooLong) break;
      return std::unexpected(line.error());
    }
    if (!*line) break;
    used += separator + (*line)->size();
    lines.push_back(std::move(**line));
  }
  return lines;
}

std::FILE* open_for_reading(const std::filesystem::path& path, bool follow_links) {
#ifdef _WIN32
  // Windows opens no symbolic link through a plain open of its target's data here: the walker
  // never hands one over, so the flag needs no counterpart.
  (void)follow_links;
  std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
  int flags = O_RDONLY | O_CLOEXEC;
  if (!follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
#endif
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

}  // namespace kelvora::platform
