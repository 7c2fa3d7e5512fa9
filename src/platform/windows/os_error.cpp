// Windows error codes (GetLastError, and the socket ones) in words: the system's own message,
// and the same platform-neutral kinds as the POSIX codes get.

#if defined(_WIN32)

#include "platform/os_error.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace kelvora::platform {

// Asks the system for the code's text in a language the system chooses. The buffer is allocated by
// the call and must be given back with LocalFree. Inserts are ignored, so a message with
// placeholders comes back as written and no argument list is read.
std::string os_error_message(int code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // With no text found, the result still names both the original code and the error that
  // FormatMessageW itself reported.
  if (n == 0 || buffer == nullptr) {
    // Read straight after the failed call, before anything else can overwrite the thread's last
    // error.
    const DWORD error = ::GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(error) + ")";
  }
  // `n` counts wchar_t units without the terminator. The text is converted before the buffer is
  // freed, because the view points into it; an unpaired surrogate becomes U+FFFD.
  std::string message = narrow(std::wstring_view(buffer, n));
  ::LocalFree(buffer);
  // System messages end in a line break, sometimes after a space. These are stripped so the text
  // can sit inside a longer line, e.g. "Access is denied.\r\n" becomes "Access is denied.".
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

// Win32 and Winsock codes share one switch. Duplicate case labels would not compile, so each code
// maps to exactly one kind, and any code not listed gives "Uncategorized".
std::string_view os_error_kind(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return "NotFound";
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "PermissionDenied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "AlreadyExists";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return "BrokenPipe";
    case ERROR_INVALID_PARAMETER:
      return "InvalidInput";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "OutOfMemory";
    case ERROR_DIRECTORY:
      return "NotADirectory";
    case ERROR_DIR_NOT_EMPTY:
      return "DirectoryNotEmpty";
    case ERROR_WRITE_PROTECT:
      return "ReadOnlyFilesystem";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "StorageFull";
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
      return "InvalidFilename";
    case ERROR_NOT_SAME_DEVICE:
      return "CrossesDevices";
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED:
      return "Unsupported";
    case ERROR_BUSY:
      return "ResourceBusy";
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
      return "TimedOut";
    case ERROR_OPERATION_ABORTED:
      return "Interrupted";
    // The Winsock codes are written as numbers, with their names beside them. WSAETIMEDOUT shares
    // "TimedOut" with the Win32 timeout codes.
    case 10035:  // WSAEWOULDBLOCK
      return "WouldBlock";
    case 10048:  // WSAEADDRINUSE
      return "AddrInUse";
    case 10049:  // WSAEADDRNOTAVAIL
      return "AddrNotAvailable";
    case 10051:  // WSAENETUNREACH
      return "NetworkUnreachable";
    case 10053:  // WSAECONNABORTED
      return "ConnectionAborted";
    case 10054:  // WSAECONNRESET
      return "ConnectionReset";
    case 10057:  // WSAENOTCONN
      return "NotConnected";
    case 10060:  // WSAETIMEDOUT
      return "TimedOut";
    case 10061:  // WSAECONNREFUSED
      return "ConnectionRefused";
    case 10065:  // WSAEHOSTUNREACH
      return "HostUnreachable";
    default:
      return "Uncategorized";
  }
}

}  // namespace kelvora::platform

#endif
