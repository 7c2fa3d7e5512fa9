/*
 * Gives a thread that asks for it a 64 KiB alternate signal stack, made on the thread's first call
 * to ensure_signal_stack and held by a thread_local object until the thread ends. A thread that
 * already has an alternate stack keeps it, and so does a thread whose allocation or install fails.
 * Built only outside Windows.
 */
#if !defined(_WIN32)  // Windows: windows/signal_stack.cpp
#include "platform/signal_stack.hpp"

#include <signal.h>

#include <cstdlib>

namespace kelvora::platform {
namespace {

class ThreadSignalStack {
 public:
  ThreadSignalStack() {
    stack_t current{};
    // If the query fails or a stack is already enabled, memory_ stays null and the destructor does
    // nothing.
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    // Large enough for the crash handler's frame buffer and libgcc's unwinder.
    constexpr std::size_t size = 64 * 1024;
    memory_ = std::malloc(size);
    if (memory_ == nullptr) return;
    stack_t alt{};
    alt.ss_sp = memory_;
    alt.ss_size = size;
    if (::sigaltstack(&alt, nullptr) != 0) {
      std::free(memory_);
      memory_ = nullptr;
    }
  }
  ~ThreadSignalStack() {
    if (memory_ == nullptr) return;
    stack_t current{};
    // Disables the stack only while it is still ours; if another one replaced it, ours is simply
    // freed.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (::sigaltstack(&off, nullptr) != 0) return;  // still in use: leak it rather than crash
    }
    std::free(memory_);
  }
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* memory_ = nullptr;
};

}  // namespace

void ensure_signal_stack() {
  // Constructed on the first call in each thread and destroyed when that thread exits.
  thread_local ThreadSignalStack stack;
  (void)stack;
}

}  // namespace kelvora::platform

#endif
