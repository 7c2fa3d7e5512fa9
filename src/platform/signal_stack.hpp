#pragma once
// An alternate signal stack for the calling thread, so that a fatal-signal handler can still run
// when the thread overflowed its own stack. Signal stacks are per thread: every thread that may
// crash needs its own.

namespace kelvora::platform {

// Gives the calling thread an alternate signal stack unless it has one (ours or another
// library's). Cheap after the first call on a thread; the stack is released when the thread
// ends.
void ensure_signal_stack();

}  // namespace kelvora::platform
