/*
 * Turns a POSIX errno value into two strings for reporting: the system's own message, trimmed at
 * its end, and a fixed word naming the error's category. The two functions share no state, so they
 * can be called in any order.
 */
#if !defined(_WIN32)  // Windows: windows/os_error.cpp
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace kelvora::platform {

std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // A null result becomes an empty message, so the string is never built from a null pointer.
  std::string message = text ? text : "";
  // Trimming works from the end: "Bad file\r\n" ends as "Bad file", and a message made only of
  // spaces ends empty; the empty check keeps pop_back off an empty string.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

std::string_view os_error_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    // Both codes give the same word, so callers cannot tell them apart by kind alone.
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ESPIPE:
      return "NotSeekable";
    case ENOSPC:
      return "StorageFull";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    // Any code not listed above, including 0, falls here.
    default:
      return "Uncategorized";
  }
}

}  // namespace kelvora::platform

#endif
