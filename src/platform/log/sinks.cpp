#include "platform/log/sinks.hpp"

// The writers' POSIX side; Windows has its own in windows/writers.cpp.
#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/log/format.hpp"
#include "platform/utf.hpp"

namespace kelvora::log {

bool colours_from_environment() {
  // A value that is not valid UTF-8 does not count as set.
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0' || !platform::validate_utf8(value).has_value();
}

#if !defined(_WIN32)
namespace {

// Writes all of `data`, continuing after short writes; false on an error. `written` counts the
// bytes that went out, so a caller can tell a lost record from a cut one.
bool write_all(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    written += static_cast<std::size_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  std::size_t written = 0;
  return write_all(fd, data, written);
}

bool is_open_descriptor(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int open_append(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void reserve_standard_descriptors() {
  // A descriptor the program was started without would go to the next file we open, and the
  // console output meant for it would land in that file (or a socket).
  for (int fd = 0; fd <= 2; ++fd) {
    if (is_open_descriptor(fd)) continue;
    int null = -1;
    do {
      null = ::open("/dev/null", O_RDWR);
    } while (null < 0 && errno == EINTR);
    if (null < 0) return;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd) {
  if (!is_open_descriptor(fd)) {
    fd_ = -1;  // no console: every line is dropped
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    if (S_ISFIFO(info.st_mode)) kind_ = Kind::Pipe;
    if (S_ISSOCK(info.st_mode)) kind_ = Kind::Socket;
  }
}

void ConsoleWriter::write_line(std::string_view line) {
  if (fd_ < 0) return;
  // A console whose reader went away (a closed pipe or socket) must not end the program with
  // SIGPIPE. Terminals and files cannot raise it, so they get the plain write.
  if (kind_ == Kind::Other) {
    (void)write_all(fd_, line);
    return;
  }
  if (kind_ == Kind::Socket) {
    while (!line.empty()) {
      const ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return;
  }
  // A pipe: block SIGPIPE on this thread for the write and take back the one it raised.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0) return;
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  if (!write_all(fd_, line) && errno == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::expected<std::shared_ptr<FileWriter>, std::error_code> FileWriter::open(
    const std::filesystem::path& path, std::chrono::milliseconds recheck) {
  int fd = open_append(path);
  if (fd < 0) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    fd = open_append(path);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::shared_ptr<FileWriter>(new FileWriter(fd, path, recheck));
}

FileWriter::~FileWriter() {
  ::close(fd_);
}

namespace {

// A clock that costs no system call and is good to a few milliseconds: enough to space checks.
std::int64_t coarse_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void FileWriter::reopen_if_gone() {
  const std::int64_t now = coarse_now_ns();
  std::int64_t due = next_check_ns_.load(std::memory_order_relaxed);
  if (now < due) return;
  // One thread checks; the others write on meanwhile.
  if (!next_check_ns_.compare_exchange_strong(due, now + recheck_ns_, std::memory_order_relaxed))
    return;
  struct stat ours {};
  struct stat named {};
  if (::fstat(fd_, &ours) != 0) return;
  if (::stat(path_.c_str(), &named) == 0 && named.st_dev == ours.st_dev &&
      named.st_ino == ours.st_ino)
    return;
  // Removed (or replaced): every later record would go where nobody finds it.
  int fresh = open_append(path_);
  if (fresh < 0) {
    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    fresh = open_append(path_);
  }
  if (fresh < 0) return;  // tried again at the next check
  // The new file goes behind the old number at once: a thread in the middle of a write holds
  // that number, and it must never come to name anything else.
  if (::dup3(fresh, fd_, O_CLOEXEC) >= 0) cut_ = false;
  ::close(fresh);
}

void FileWriter::report_failure(int error) {
  if (failing_.exchange(true)) return;
  char buffer[256];
  const char* reason = ::strerror_r(error, buffer, sizeof buffer);
  std::string text = "writing the log file " + path_.string() + " failed: " + reason +
                     "; its records are lost until writing works again\n";
  (void)write_all(2, text);
}

void FileWriter::write_line(std::string_view line) {
  reopen_if_gone();
  // A record cut short (a full disk) must not run on into the next one: end it with a line
  // break now, or, when even that fails, in front of the next record.
  if (cut_.exchange(false) && !write_all(fd_, "\n")) {
    cut_ = true;
    report_failure(errno);
    return;  // this record would only glue on to the cut one
  }
  std::size_t written = 0;
  if (write_all(fd_, line, written)) {
    failing_.store(false, std::memory_order_relaxed);
    return;
  }
  const int error = errno;
  if (written > 0 && !write_all(fd_, "\n")) cut_ = true;
  report_failure(error);
}
#endif

void FormatSink::record(const Record& record) {
  if (filter_.enabled(record.level, record.target)) record_enabled(record);
}

void FormatSink::record_enabled(const Record& record) {
  // One buffer per thread and style: formatting needs no lock and, once warm, no allocation. A
  // record without spans reads the same in every output of its style (the span filter has
  // nothing to leave out), so the console and the file share one formatting of it.
  struct Formatted {
    std::uint64_t sequence = 0;
    std::string line;
  };
  thread_local Formatted formatted[2];
  Formatted& mine = formatted[ansi_ ? 1 : 0];
  const bool shareable = record.sequence != 0 && record.spans.empty();
  if (!shareable || mine.sequence != record.sequence) {
    mine.line.clear();
    format_line(mine.line, record, ansi_, filter_, record.time);
    mine.sequence = shareable ? record.sequence : 0;
  }
  writer_->write_line(mine.line);
}

bool Stack::enabled(Level level, std::string_view target) const {
  for (const auto& output : outputs_) {
    if (output->enabled(level, target)) return true;
  }
  return false;
}

void Stack::record(const Record& record) {
  for (const auto& output : outputs_) {
    if (output->enabled(record.level, record.target)) output->record_enabled(record);
  }
}

}  // namespace kelvora::log
