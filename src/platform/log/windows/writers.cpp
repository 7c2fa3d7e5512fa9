// The writers on Windows. The log file is opened for appending only (FILE_APPEND_DATA without
// FILE_WRITE_DATA), so every WriteFile lands at the end of the file as one piece, whatever other
// threads and processes write; it is shared for reading, writing and deletion, so a second
// instance and the bug report can open it too. The writers keep the file's HANDLE in their
// descriptor member: Windows handles carry 32 significant bits, so the value survives the trip.

#if defined(_WIN32)

#include <windows.h>

#include "platform/log/sinks.hpp"
#include "platform/os_error.hpp"

namespace kelvora::log {
namespace {

int to_int(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

HANDLE to_handle(int value) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
}

bool write_all(HANDLE handle, std::string_view data, std::size_t& written) {
  written = 0;
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handle, data.data(), size, &n, nullptr) || n == 0) return false;
    written += n;
    data.remove_prefix(n);
  }
  return true;
}

bool write_all(HANDLE handle, std::string_view data) {
  std::size_t written = 0;
  return write_all(handle, data, written);
}

HANDLE open_append(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Handles are not reused the way descriptors are: nothing to reserve.
void reserve_standard_descriptors() {}

// `fd` 1 and 2 stand for the standard output and error handles.
ConsoleWriter::ConsoleWriter(int fd) : fd_(-1) {
  HANDLE handle = ::GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  // A program of the GUI subsystem has none: every line is dropped.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  fd_ = to_int(handle);
}

void ConsoleWriter::write_line(std::string_view line) {
  if (fd_ == -1) return;
  (void)write_all(to_handle(fd_), line);
}

std::expected<std::shared_ptr<FileWriter>, std::error_code> FileWriter::open(
    const std::filesystem::path& path, std::chrono::milliseconds recheck) {
  HANDLE handle = open_append(path);
  if (handle == INVALID_HANDLE_VALUE) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    handle = open_append(path);
    if (handle == INVALID_HANDLE_VALUE)
      return std::unexpected(
          std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  return std::shared_ptr<FileWriter>(new FileWriter(to_int(handle), path, recheck));
}

FileWriter::~FileWriter() {
  ::CloseHandle(to_handle(fd_));
}

// Nothing to do: a file we hold open cannot lose its name or its folder on Windows (deleting
// either fails while we write, or waits for our handle to close).
void FileWriter::reopen_if_gone() {}

void FileWriter::report_failure(int error) {
  if (failing_.exchange(true)) return;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const std::string text = "writing the log file " + path_.string() +
                           " failed: " + platform::os_error_message(error) +
                           "; its records are lost until writing works again\n";
  (void)write_all(err, text);
}

void FileWriter::write_line(std::string_view line) {
  // As on POSIX: a record cut short must not run on into the next one.
  HANDLE handle = to_handle(fd_);
  if (cut_.exchange(false) && !write_all(handle, "\n")) {
    cut_ = true;
    report_failure(static_cast<int>(::GetLastError()));
    return;
  }
  std::size_t written = 0;
  if (write_all(handle, line, written)) {
    failing_.store(false, std::memory_order_relaxed);
    return;
  }
  const int error = static_cast<int>(::GetLastError());
  if (written > 0 && !write_all(handle, "\n")) cut_ = true;
  report_failure(error);
}

}  // namespace kelvora::log

#endif
