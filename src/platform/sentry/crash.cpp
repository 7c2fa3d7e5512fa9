// Crash capture. An uncaught exception still has a working process, so its event is captured
// and flushed like any other before the process ends. A fatal signal may come from a corrupted
// heap: the handler only uses async-signal-safe calls (open, write, rename, backtrace into a
// stack buffer) on text prepared when the handlers were installed, and leaves the event in the
// crash directory; the next start sends it.

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <typeinfo>

#include "platform/bounded_json.hpp"
#include "platform/sentry/client_impl.hpp"

// The handlers; Windows has its own in windows/crash.cpp.
#if !defined(_WIN32)

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/signal_stack.hpp"

namespace kelvora::sentry::detail {
namespace {

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

struct SignalName {
  int number;
  const char* name;
  const char* description;
};
constexpr SignalName kSignalNames[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGSYS, "SIGSYS", "Bad system call"},
    {SIGTRAP, "SIGTRAP", "Trace/breakpoint trap"},
};

// Set up before the handlers are armed and only read by them.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_crash_reported{false};
std::atomic<bool> g_crash_written{false};
std::string g_prefix;  // the event's JSON up to the crash-specific members
char g_part_path[4096];
char g_final_path[4096];
struct sigaction g_previous[std::size(kFatalSignals)];
// The handler another library put over ours after we started (the web engine's), which ours
// calls first: the fault may be the library's own business (a guard page it set up).
struct sigaction g_library[std::size(kFatalSignals)];
std::atomic<bool> g_has_library[std::size(kFatalSignals)];
// Set on a thread while its fault is with the library's handler: if that hands it back to us,
// it is a crash.
thread_local bool t_with_library = false;
// The last fault handed to the library on this thread: the same fault coming straight back means
// the library returned without doing anything about it.
thread_local void* t_last_forwarded = nullptr;
thread_local int t_forward_repeats = 0;
std::terminate_handler g_previous_terminate = nullptr;
std::weak_ptr<ClientState> g_client;
std::mutex g_install_mutex;
bool g_installed = false;

// --- async-signal-safe output -------------------------------------------------------------------
void put(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}
void put(int fd, const char* text) {
  put(fd, text, std::strlen(text));
}
void put_unsigned(int fd, unsigned long long value, unsigned base = 10) {
  char buffer[32];
  std::size_t i = sizeof(buffer);
  do {
    buffer[--i] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value > 0);
  put(fd, buffer + i, sizeof(buffer) - i);
}

const SignalName* signal_name(int number) {
  for (const auto& entry : kSignalNames) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

void write_crash_file(int number, std::uintptr_t fault_pc) {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  const int fd = ::open(g_part_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const SignalName* name = signal_name(number);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);

  put(fd, g_prefix.data(), g_prefix.size());
  put(fd, "\"timestamp\":");
  put_unsigned(fd, static_cast<unsigned long long>(now.tv_sec));
  put(fd, ".");
  char micros[7] = "000000";
  long us = now.tv_nsec / 1000;
  for (int i = 5; i >= 0; --i, us /= 10) micros[i] = static_cast<char>('0' + us % 10);
  put(fd, micros);
  put(fd, ",\"exception\":{\"values\":[{\"type\":\"");
  put(fd, name ? name->name : "signal");
  put(fd, "\",\"value\":\"");
  put(fd, name ? name->description : "Fatal signal");
  put(fd, "\",\"thread_id\":");
  put_unsigned(fd, static_cast<unsigned long long>(::syscall(SYS_gettid)));
  put(fd,
      ",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"synthetic\":true,"
      "\"meta\":{\"signal\":{\"number\":");
  put_unsigned(fd, static_cast<unsigned long long>(number));
  if (name) {
    put(fd, ",\"name\":\"");
    put(fd, name->name);
    put(fd, "\"");
  }
  put(fd, "}}},\"stacktrace\":{\"frames\":[");
  // Leave out the frames of the handler itself and the kernel's return trampoline: the
  // interrupted code starts at the instruction the signal stopped.
  int innermost = count > 3 ? 3 : count;
  for (int i = 0; i < count; ++i) {
    if (fault_pc != 0 && reinterpret_cast<std::uintptr_t>(frames[i]) == fault_pc) {
      innermost = i;
      break;
    }
  }
  bool first = true;
  for (int i = count - 1; i >= innermost; --i) {
    put(fd, first ? "{\"instruction_addr\":\"0x" : ",{\"instruction_addr\":\"0x");
    first = false;
    put_unsigned(fd, reinterpret_cast<std::uintptr_t>(frames[i]), 16);
    put(fd, "\"}");
  }
  put(fd, "]}}]}}\n");
  ::fsync(fd);
  ::close(fd);
  ::rename(g_part_path, g_final_path);
}

std::uintptr_t interrupted_pc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

std::size_t signal_index(int number) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == number) return i;
  }
  return kFatalSignals.size();
}

void on_fatal_signal(int number, siginfo_t*, void* context);

// Hands the fault to the library whose handler ours replaced; true when the library dealt with
// it and the interrupted code may go on.
bool library_handled(int number, siginfo_t* info, void* context) {
  const std::size_t i = signal_index(number);
  if (i == kFatalSignals.size() || !g_has_library[i].load() || t_with_library) return false;
  void* fault = info != nullptr ? info->si_addr : nullptr;
  if (fault == t_last_forwarded && ++t_forward_repeats >= 3) return false;
  if (fault != t_last_forwarded) {
    t_last_forwarded = fault;
    t_forward_repeats = 0;
  }
  const struct sigaction& library = g_library[i];
  t_with_library = true;
  if (library.sa_flags & SA_SIGINFO)
    library.sa_sigaction(number, info, context);
  else
    library.sa_handler(number);
  t_with_library = false;
  // A library that gives up on a fault puts back the handler from before its own, or the
  // default: then it is a crash. Ours still in place means the library took care of it.
  struct sigaction now {};
  ::sigaction(number, nullptr, &now);
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_fatal_signal)
    return !g_crash_reported.load();
  return false;
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  if (g_armed.load() && library_handled(number, info, context)) return;
  if (g_armed.load() && !g_crash_reported.exchange(true)) {
    write_crash_file(number, interrupted_pc(context));
    g_crash_written = true;
  } else if (g_armed.load()) {
    // Another thread is writing its crash: let it finish before this signal ends the process.
    for (int i = 0; i < 200 && !g_crash_written.load(); ++i) {
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // Let the signal do what it would have done without us: the handler that was there before
  // (another library's crash handler), or the default, never "ignore" for a fatal signal.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == number && g_previous[i].sa_handler != SIG_IGN) fallback = g_previous[i];
  }
  ::sigaction(number, &fallback, nullptr);
  ::raise(number);
}

void on_terminate() {
  if (!g_crash_reported.exchange(true)) {
    if (auto client = g_client.lock())
      capture_uncaught_exception(*client, static_cast<long long>(::syscall(SYS_gettid)));
    g_crash_written = true;  // the abort that follows has nothing to wait for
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
  g_crash_written = false;

  // The crash file's text up to the crash-specific members, made now while allocating is safe.
  const std::string dir = client->options.crash_directory.string();
  const bool to_disk = !dir.empty() && dir.size() + 64 < sizeof(g_part_path);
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
    const std::string base = dir + "/" + event.event_id.simple();
    std::snprintf(g_part_path, sizeof(g_part_path), "%s.json.part", base.c_str());
    std::snprintf(g_final_path, sizeof(g_final_path), "%s.json", base.c_str());
    // backtrace() loads its unwinder on first use; do that here, not inside a handler.
    void* warm[4];
    (void)::backtrace(warm, 4);

    // Lets the binding thread report a stack overflow too; other threads get theirs when they
    // first log or use the client.
    platform::ensure_signal_stack();

    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      g_has_library[i] = false;
      struct sigaction action {};
      action.sa_sigaction = on_fatal_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
    }
    g_armed = true;
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  g_installed = true;
}

void keep_crash_handlers() {
  std::lock_guard lock(g_install_mutex);
  if (!g_armed.load()) return;
  platform::ensure_signal_stack();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kFatalSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_fatal_signal) continue;
    // Replaced since we started: ours goes back on top, calling the other one first. (A
    // library's handler that is not on the alternate stack cannot run on an overflowed stack.)
    const bool handler = (current.sa_flags & SA_SIGINFO)
                             ? current.sa_sigaction != nullptr
                             : (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handler) {
      g_library[i] = current;
      g_has_library[i] = true;
    }
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, nullptr);
  }
}

void remove_crash_handlers() {
  std::lock_guard lock(g_install_mutex);
  if (!g_installed) return;
  if (g_armed.exchange(false)) {
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      ::sigaction(kFatalSignals[i], g_has_library[i] ? &g_library[i] : &g_previous[i], nullptr);
      g_has_library[i] = false;
    }
  }
  std::set_terminate(g_previous_terminate);
  g_previous_terminate = nullptr;
  g_client.reset();
  g_installed = false;
}

}  // namespace kelvora::sentry::detail

#endif

namespace kelvora::sentry::detail {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out ? out : name;
  std::free(out);
  return text;
}

}  // namespace

void capture_uncaught_exception(const ClientState& client, long long thread_id) {
  Json value = Json::object();
  std::string type = "std::terminate";
  std::string what = "terminate called without an active exception";
  if (std::type_info* info = abi::__cxa_current_exception_type()) {
    type = demangled(info->name());
    what = "uncaught exception";
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  const auto raw = capture_backtrace(1);
  std::vector<std::uintptr_t> frames;
  for (void* f : raw) frames.push_back(reinterpret_cast<std::uintptr_t>(f));
  value["type"] = type;
  value["value"] = what;
  value["thread_id"] = thread_id;
  value["mechanism"] = Json{{"type", "uncaught_exception"}, {"handled", false}};
  value["stacktrace"] = stacktrace_json(frames, loaded_modules());
  Event event;
  event.level = Level::Fatal;
  event.message = type + ": " + what;
  event.exception = Json{{"values", Json::array({value})}};
  capture_event(std::move(event));
  client.transport->flush(client.options.shutdown_timeout);
}

namespace {

// An address as a crash file writes it ("0x7f..."); nullopt for anything else.
std::optional<std::uintptr_t> address_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (!text.starts_with("0x") || text.size() < 3) return std::nullopt;
  std::uintptr_t out = 0;
  const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), out, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Names the frames of a crashed run where its modules are loaded in this process too. Parts
// that are not as we write them are left alone: the event still goes out as it is.
void symbolicate(Json& payload) {
  std::vector<Module> modules;
  const auto meta = payload.find("debug_meta");
  if (meta != payload.end() && meta->is_object()) {
    const auto images = meta->find("images");
    if (images != meta->end() && images->is_array()) {
      for (const auto& image : *images) {
        if (!image.is_object()) continue;
        const auto base = address_of(image.value("image_addr", Json()));
        const auto file = image.find("code_file");
        const auto size = image.find("image_size");
        if (!base || file == image.end() || !file->is_string() || size == image.end() ||
            !size->is_number_unsigned()) {
          continue;
        }
        Module module;
        module.path = file->get<std::string>();
        module.base = *base;
        module.size = size->get<std::uintptr_t>();
        const auto code_id = image.find("code_id");
        if (code_id != image.end() && code_id->is_string())
          module.build_id = code_id->get<std::string>();
        modules.push_back(std::move(module));
      }
    }
  }
  const auto exception = payload.find("exception");
  if (exception == payload.end() || !exception->is_object()) return;
  const auto values = exception->find("values");
  if (values == exception->end() || !values->is_array()) return;
  for (auto& value : *values) {
    if (!value.is_object()) continue;
    const auto stacktrace = value.find("stacktrace");
    if (stacktrace == value.end() || !stacktrace->is_object()) continue;
    const auto frames = stacktrace->find("frames");
    if (frames == stacktrace->end() || !frames->is_array()) continue;
    std::vector<std::uintptr_t> innermost_first;
    bool readable = true;
    for (const auto& frame : *frames) {
      const auto address =
          frame.is_object() ? address_of(frame.value("instruction_addr", Json())) : std::nullopt;
      if (!address) {
        readable = false;
        break;
      }
      innermost_first.insert(innermost_first.begin(), *address);
    }
    if (readable) *stacktrace = stacktrace_json(innermost_first, modules, true);
  }
}

}  // namespace

void send_pending_crashes(const ClientState& client) {
  const auto& dir = client.options.crash_directory;
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return;
  std::vector<std::filesystem::path> pending;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto& path = entry.path();
    if (path.extension() == ".part") {
      pending.push_back(path);
    } else if (path.extension() == ".json" && entry.is_regular_file(ec)) {
      pending.push_back(path);
    }
  }
  // Each file on its own: one that is damaged must not keep the others, or the program, from
  // starting. A file that cannot be used now never will be, so it goes.
  for (const auto& path : pending) {
    try {
      if (path.extension() == ".part") {
        std::filesystem::remove(path, ec);  // a crash that could not finish its file
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // Bounded like any JSON from outside: a damaged or planted file must not take the start
      // down with it.
      auto read = platform::parse_bounded_json(text.str());
      Json payload = read ? std::move(*read) : Json();
      std::optional<EventId> id;
      if (payload.is_object()) {
        const auto member = payload.find("event_id");
        if (member != payload.end() && member->is_string()) {
          id = EventId::parse(member->get_ref<const std::string&>());
        }
      }
      if (!in || !id) {
        std::filesystem::remove(path, ec);  // not ours, or damaged beyond use
        continue;
      }
      try {
        symbolicate(payload);
      } catch (...) {
        // The frames stay as the crash wrote them.
      }
      Envelope envelope = event_envelope(client, *id, payload, {});
      envelope.source_file = path;
      client.transport->send(std::move(envelope));
    } catch (...) {
      std::filesystem::remove(path, ec);
    }
  }
}

}  // namespace kelvora::sentry::detail
