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
    }
  }
  return reader;
}

std::expected<void, LineError> ReverseLines::refill() {
  const std::uint64_t start = cursor_ > buffer_.size() ? cursor_ - buffer_.size() : 0;
  const std::size_t wanted = static_cast<std::size_t>(cursor_ - start);
  errno = 0;
  if (seek(file_, start, SEEK_SET) != 0) {
    more_ = false;
    return std::unexpected(LineError{LineError::Kind::Io, errno != 0 ? errno : EIO});
  }
  std::size_t got = 0;
  while (got < wanted) {
    const std::size_t n = std::fread(buffer_.data() + got, 1, wanted - got, file_);
    if (n == 0) {
      // The file became shorter than its end was, or the read failed: either way the bytes of
      // this line are not there.
      const int code = std::ferror(file_) && errno != 0 ? errno : EIO;
      more_ = false;
      return std::unexpected(LineError{LineError::Kind::Io, code});
    }
    got += n;
  }
  buffer_start_ = start;
  return {};
}

std::expected<std::optional<std::string>, LineError> ReverseLines::next(std::size_t max_bytes) {
  if (!more_) return std::optional<std::string>();
  // A line that spans buffers arrives piece by piece, newest piece first.
  std::vector<std::string> pieces;
  std::size_t length = 0;
  const bool terminated = terminated_;
  // The "\r" that goes with the "\n" is removed afterwards, so it may come on top.
  const std::size_t allowed =
      terminated && max_bytes < std::numeric_limits<std::size_t>::max() ? max_bytes + 1 : max_bytes;
  for (;;) {
    if (cursor_ == 0) {
      more_ = false;
      break;
    }
    if (cursor_ <= buffer_start_) {
      if (auto filled = refill(); !filled) return std::unexpected(filled.error());
    }
    const char* data = buffer_.data();
    const std::size_t available = static_cast<std::size_t>(cursor_ - buffer_start_);
    const char* newline = last_newline(data, available);
    const std::size_t from = newline != nullptr ? static_cast<std::size_t>(newline - data) + 1 : 0;
    length += available - from;
    if (length > allowed) {
      more_ = false;
      return std::unexpected(LineError{LineError::Kind::TooLong});
    }
    pieces.emplace_back(data + from, available - from);
    if (newline != nullptr) {
      // The "\n" found ends the line before this one.
      cursor_ = buffer_start_ + from - 1;
      terminated_ = true;
      break;
    }
    cursor_ = buffer_start_;
  }

  std::string line;
  if (pieces.size() == 1) {
    line = std::move(pieces.front());
  } else {
    line.reserve(length);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line += *it;
  }
  if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_bytes) {
    more_ = false;
    return std::unexpected(LineError{LineError::Kind::TooLong});
  }
  if (auto valid = validate_utf8(line); !valid) {
    more_ = false;
    return std::unexpected(LineError{LineError::Kind::Utf8, 0, valid.error()});
  }
  return std::optional<std::string>(std::move(line));
}

std::expected<std::vector<std::string>, LineError> collect_lines(ReverseLines& reader,
                                                                 std::size_t limit,
                                                                 std::size_t max_bytes) {
  std::vector<std::string> lines;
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
