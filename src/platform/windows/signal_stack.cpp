// Windows has no signal stacks: a stack overflow is reported to the vectored handler on what is
// left of the thread's own stack. This reserves enough of it for the crash handler to write its
// report.

#if defined(_WIN32)

#include "platform/signal_stack.hpp"

#include <windows.h>

namespace kelvora::platform {

void ensure_signal_stack() {
  thread_local bool reserved = [] {
    ULONG size = 64 * 1024;
    return ::SetThreadStackGuarantee(&size) != 0;
  }();
  (void)reserved;
}

}  // namespace kelvora::platform

#endif
