// Crash capture on Windows. An uncaught C++ exception still has a working process: its event is
// captured and flushed before the process ends. A structured exception (an access violation, an
// illegal instruction) reaches the unhandled-exception filter; a stack overflow is caught by a
// vectored handler first, since the filter may find no stack left to run on. Either way the
// report is written by a thread with a fresh stack: the stack is walked with dbghelp from the
// exception's context and the event, its JSON prepared when the handlers were installed, is left
// in the crash directory; the next start sends it.

#if defined(_WIN32)

#include <windows.h>
// After windows.h, which it needs.
#include <cxxabi.h>
#include <dbghelp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "platform/sentry/client_impl.hpp"
#include "platform/signal_stack.hpp"

namespace kelvora::sentry::detail {
namespace {

struct ExceptionName {
  DWORD code;
  const char* name;
  const char* description;
};
constexpr ExceptionName kExceptionNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", "Access violation"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", "Stack overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", "Integer division by zero"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", "In-page error"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", "Privileged instruction"},
    {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT", "Breakpoint"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT", "Misaligned data"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION",
     "Non-continuable exception"},
    {STATUS_HEAP_CORRUPTION, "STATUS_HEAP_CORRUPTION", "Heap corruption"},
    {STATUS_STACK_BUFFER_OVERRUN, "STATUS_STACK_BUFFER_OVERRUN", "Stack buffer overrun"},
};

std::atomic<bool> g_armed{false};
std::atomic<bool> g_crash_reported{false};
std::string g_prefix;  // the event's JSON up to the crash-specific members
wchar_t g_part_path[4096];
wchar_t g_final_path[4096];
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
void* g_vectored = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
std::weak_ptr<ClientState> g_client;
std::mutex g_install_mutex;
bool g_installed = false;

// What the writing thread gets from the crashed one.
struct Crash {
  DWORD code = 0;
  DWORD thread_id = 0;
  HANDLE thread = nullptr;
  CONTEXT context{};
};

void put(HANDLE file, const char* text, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(file, text, static_cast<DWORD>(size), &n, nullptr) || n == 0) return;
    text += n;
    size -= n;
  }
}
void put(HANDLE file, const char* text) {
  put(file, text, std::strlen(text));
}
void put_unsigned(HANDLE file, unsigned long long value, unsigned base = 10) {
  char buffer[32];
  std::size_t i = sizeof(buffer);
  do {
    buffer[--i] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value > 0);
  put(file, buffer + i, sizeof(buffer) - i);
}

const ExceptionName* exception_name(DWORD code) {
  for (const auto& entry : kExceptionNames) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// Return addresses from the crashed context outwards, innermost first.
int walk_stack(const Crash& crash, DWORD64* frames, int capacity) {
  CONTEXT context = crash.context;
  STACKFRAME64 frame{};
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Rbp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  int count = 0;
  while (count < capacity &&
         ::StackWalk64(IMAGE_FILE_MACHINE_AMD64, ::GetCurrentProcess(), crash.thread, &frame,
                       &context, nullptr, ::SymFunctionTableAccess64, ::SymGetModuleBase64,
                       nullptr)) {
    if (frame.AddrPC.Offset == 0) break;
    frames[count++] = frame.AddrPC.Offset;
  }
  return count;
}

void write_crash_file(const Crash& crash) {
  static DWORD64 frames[128];
  const int count = walk_stack(crash, frames, 128);
  HANDLE file = ::CreateFileW(g_part_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const ExceptionName* name = exception_name(crash.code);
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // 100 ns ticks since 1601 to microseconds since 1970.
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const unsigned long long micros = ticks / 10 - 11644473600ULL * 1000000ULL;

  put(file, g_prefix.data(), g_prefix.size());
  put(file, "\"timestamp\":");
  put_unsigned(file, micros / 1000000);
  put(file, ".");
  char fraction[7] = "000000";
  unsigned long long us = micros % 1000000;
  for (int i = 5; i >= 0; --i, us /= 10) fraction[i] = static_cast<char>('0' + us % 10);
  put(file, fraction);
  put(file, ",\"exception\":{\"values\":[{\"type\":\"");
  put(file, name ? name->name : "EXCEPTION");
  put(file, "\",\"value\":\"");
  put(file, name ? name->description : "Unhandled exception 0x");
  if (!name) put_unsigned(file, crash.code, 16);
  put(file, "\",\"thread_id\":");
  put_unsigned(file, crash.thread_id);
  put(file,
      ",\"mechanism\":{\"type\":\"UnhandledExceptionFilter\",\"handled\":false,"
      "\"synthetic\":true,\"meta\":{\"exception_code\":");
  put_unsigned(file, crash.code);
  put(file, "}},\"stacktrace\":{\"frames\":[");
  bool first = true;
  for (int i = count - 1; i >= 0; --i) {
    put(file, first ? "{\"instruction_addr\":\"0x" : ",{\"instruction_addr\":\"0x");
    first = false;
    put_unsigned(file, frames[i], 16);
    put(file, "\"}");
  }
  put(file, "]}}]}}\n");
  ::FlushFileBuffers(file);
  ::CloseHandle(file);
  ::MoveFileExW(g_part_path, g_final_path, MOVEFILE_REPLACE_EXISTING);
}

DWORD WINAPI writer_thread(void* data) {
  write_crash_file(*static_cast<const Crash*>(data));
  return 0;
}

// Writes the report from a thread with a stack of its own, while the crashed thread waits; true
// when this call wrote it.
bool report(EXCEPTION_POINTERS* info) {
  if (!g_armed.load() || g_crash_reported.exchange(true)) return false;
  static Crash crash;
  crash.code = info->ExceptionRecord->ExceptionCode;
  crash.thread_id = ::GetCurrentThreadId();
  crash.context = *info->ContextRecord;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                    &crash.thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
  HANDLE writer = ::CreateThread(nullptr, 256 * 1024, writer_thread, &crash, 0, nullptr);
  if (writer == nullptr) return false;
  ::WaitForSingleObject(writer, 10000);
  ::CloseHandle(writer);
  return true;
}

// Once the report is on disk the process ends with the exception's code, without the system's
// crash dialog or debugger: the report is ours to send, and a debugger started now would hold
// the handles of whoever started us.
[[noreturn]] void end_process(EXCEPTION_POINTERS* info) {
  ::TerminateProcess(::GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  for (;;) ::Sleep(INFINITE);
}

LONG WINAPI on_stack_overflow(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW && report(info))
    end_process(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  if (report(info)) end_process(info);
  return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void on_terminate() {
  if (!g_crash_reported.exchange(true)) {
    if (auto client = g_client.lock())
      capture_uncaught_exception(*client, static_cast<long long>(::GetCurrentThreadId()));
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_crash_handlers(const std::shared_ptr<ClientState>& client) {
  std::lock_guard lock(g_install_mutex);
  if (g_installed) return;
  g_client = client;
  g_crash_reported = false;

  const std::wstring dir = client->options.crash_directory.wstring();
  const bool to_disk = !dir.empty() && dir.size() + 64 < std::size(g_part_path);
  if (to_disk) {
    std::error_code ec;
    std::filesystem::create_directories(client->options.crash_directory, ec);
    Event event;
    event.level = Level::Fatal;
    Json payload = event_payload(*client, event, nullptr);
    payload.erase("timestamp");
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.pop_back();  // the closing brace
    text += ',';
    g_prefix = std::move(text);
    std::wstring id;
    for (char c : event.event_id.simple()) id += static_cast<wchar_t>(c);
    const std::wstring base = dir + L"\\" + id;
    std::swprintf(g_part_path, std::size(g_part_path), L"%ls.json.part", base.c_str());
    std::swprintf(g_final_path, std::size(g_final_path), L"%ls.json", base.c_str());
    // Loaded now: the handler must not have to set dbghelp up in a broken process.
    (void)ensure_symbol_handler();
    platform::ensure_signal_stack();
    g_vectored = ::AddVectoredExceptionHandler(1, on_stack_overflow);
    g_previous_filter = ::SetUnhandledExceptionFilter(on_unhandled_exception);
    g_armed = true;
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  g_installed = true;
}

void keep_crash_handlers() {
  std::lock_guard lock(g_install_mutex);
  if (!g_armed.load()) return;
  // Replaced since we started (a library's own filter): ours goes back on top and hands on to
  // the other one when it did not report.
  LPTOP_LEVEL_EXCEPTION_FILTER current = ::SetUnhandledExceptionFilter(on_unhandled_exception);
  if (current != nullptr && current != on_unhandled_exception) g_previous_filter = current;
}

void remove_crash_handlers() {
  std::lock_guard lock(g_install_mutex);
  if (!g_installed) return;
  if (g_armed.exchange(false)) {
    ::SetUnhandledExceptionFilter(g_previous_filter);
    g_previous_filter = nullptr;
    if (g_vectored) ::RemoveVectoredExceptionHandler(g_vectored);
    g_vectored = nullptr;
  }
  std::set_terminate(g_previous_terminate);
  g_previous_terminate = nullptr;
  g_client.reset();
  g_installed = false;
}

}  // namespace kelvora::sentry::detail

#endif
