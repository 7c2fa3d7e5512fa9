// Child process of the logging and crash-reporting tests.
//
//   crash_child app <log file> <dsn>        the start-up set-up, then a fixed set of records
//   crash_child append <log file> <count> <tag>   <count> long INFO records
//   crash_child signal <dsn> <crash dir>    a segmentation fault on a second thread
//   crash_child overflow <dsn> <crash dir>  a stack overflow on a second thread
//   crash_child throw <dsn> <crash dir>     an uncaught exception
//   crash_child start <dsn> <crash dir>     start the client (sends what crashed runs left)
//   crash_child errors <dsn> <crash dir> <n>  capture n error events, then end as the program
//                                           does (the outbox is beside the crash dir)
//   crash_child children <dir> exit|killed  start a probe (which starts a grandchild) and a
//                                           script, then end as Quit does, or be killed
//   crash_child record-then-kill <log file> log one record, then die of SIGKILL
//   crash_child library <dsn> <crash dir> guard|overflow
//                                           another library puts its own SIGSEGV handler over
//                                           ours (as the web engine does), which handles faults
//                                           on its guard page; then a fault there ("guard") or
//                                           a stack overflow on the main thread ("overflow")

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/logging.hpp"
#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "platform/sentry/client.hpp"

namespace {

namespace log = kelvora::log;
namespace sentry = kelvora::sentry;

int usage() {
  std::fprintf(stderr, "usage: crash_child app|append|signal|overflow|throw|start ...\n");
  return 2;
}

std::unique_ptr<sentry::ClientGuard> start_client(const std::string& dsn, const std::string& dir) {
  auto parsed = sentry::parse_dsn(dsn);
  if (!parsed) {
    std::fprintf(stderr, "bad dsn: %s\n", parsed.error().c_str());
    std::exit(2);
  }
  sentry::ClientOptions options;
  options.dsn = *parsed;
  options.release = "crash-child 1.0";
  options.crash_directory = dir;
  options.outbox_directory = std::filesystem::path(dir).parent_path() / "outbox";
  options.proxy = "";
  return sentry::init(std::move(options));
}

// An address in the unmapped first page (not null, so sanitizer builds fault the same way).
volatile std::uintptr_t g_nowhere = 16;

extern "C" [[gnu::noinline]] void crash_child_fault() {
  *reinterpret_cast<volatile int*>(g_nowhere) = 1;
}

// Never reached: only keeps the compiler from seeing the recursion as endless.
volatile int g_depth_limit = 0;

extern "C" [[gnu::noinline]] int crash_child_recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_depth_limit != 0 && depth > g_depth_limit) return 0;
  return crash_child_recurse(depth + 1) + frame[0];
}

extern "C" [[gnu::noinline]] void crash_child_throw() {
  throw std::runtime_error("boom from the child");
}

int run_app(const std::string& log_file, const std::string& dsn) {
  if (auto ok = kelvora::app::setup_logging(log_file); !ok) {
    std::fprintf(stderr, "%s: %s\n", ok.error().message.c_str(), ok.error().detail.c_str());
    return 1;
  }
  auto guard = kelvora::app::start_crash_reporting(dsn, "1.7.2 (abcdef0-dirty)");
  if (!guard) {
    std::fprintf(stderr, "%s: %s\n", guard.error().message.c_str(), guard.error().detail.c_str());
    return 1;
  }
  log::debug("node_installer", "program debug");
  log::debug("curl::connect", "http library debug");
  log::info("curl", "http library info");
  log::info("node_installer", "before the error");
  log::write(log::Level::Warn, "node_installer::helper", "a warning", {{"attempt", 2}});
  std::thread([] { log::info("node_installer", "from another thread"); }).join();
  log::write(log::Level::Error, "node_installer::error", "Anyhow(\"it failed\")",
             {{"command", "check_install"}});
  return 0;  // the guard flushes on the way out
}

int run_append(const std::string& log_file, int count, const std::string& tag) {
  if (auto ok = kelvora::app::setup_logging(log_file); !ok) return 1;
  // Long lines, so a record split over several writes would show up as a broken line.
  const std::string filler(2000, static_cast<char>('a' + (tag.size() % 26)));
  for (int i = 0; i < count; ++i) {
    log::write(log::Level::Info, "node_installer", tag + " " + std::to_string(i) + " " + filler);
  }
  return 0;
}

// A probe that leaves a grandchild and never ends, and a script that writes a line every tenth
// of a second for a second; once both run, the process ends the way the program does at Quit
// ("exit") or is killed ("killed"). Each writes its process ids into `dir`.
// The modes that need POSIX signals and mappings (the Windows build has its own tests).
#if !defined(_WIN32)
int run_children(const std::filesystem::path& dir, const std::string& how) {
  namespace process = kelvora::platform::process;
  std::thread([dir] {
    process::Command probe;
    probe.program = "/bin/sh";
    probe.args = {"-c", "sleep 30 & echo $! > " + (dir / "probe-grandchild").string() +
                            "; echo $$ > " + (dir / "probe").string() + "; wait"};
    probe.out = process::Stdio::Pipe;
    probe.own_process_group = true;
    probe.end_with_parent = true;
    auto child = process::Child::spawn(std::move(probe));
    if (child) (void)child->wait_with_output();
  }).detach();
  std::thread([dir] {
    process::Command script;
    script.program = "/bin/sh";
    script.args = {"-c", "echo $$ > " + (dir / "script").string() +
                             "; i=0; while [ $i -lt 10 ]; do echo line $i; i=$((i+1)); sleep 0.1;"
                             " done; echo finished > " +
                             (dir / "script-done").string()};
    script.out = process::Stdio::Pipe;
    script.err = process::Stdio::Stdout;
    script.own_process_group = true;
    script.at_exit = process::AtExit::Leave;
    auto reader = process::PipelineReader::start(std::move(script), true);
    char buffer[256];
    while (reader && reader->read(buffer).value_or(0) > 0) {
    }
  }).detach();
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(dir / "probe") && std::filesystem::exists(dir / "script")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (how == "killed") ::raise(SIGKILL);
  process::end_children_at_exit();
  std::_Exit(0);
}

// The other library's handler: faults on its own guard page it deals with (it opens the page);
// any other it gives up on, putting back the handler from before its own, as the web engine does.
char* g_guard_page = nullptr;
struct sigaction g_before_library;

void library_handler(int number, siginfo_t* info, void*) {
  auto* address = static_cast<char*>(info->si_addr);
  if (address >= g_guard_page && address < g_guard_page + 4096) {
    ::mprotect(g_guard_page, 4096, PROT_READ | PROT_WRITE);
    return;
  }
  ::sigaction(number, &g_before_library, nullptr);
}

int run_library(const std::string& dsn, const std::string& dir, const std::string& how) {
  auto guard = start_client(dsn, dir);
  g_guard_page =
      static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  struct sigaction library {};
  library.sa_sigaction = library_handler;
  library.sa_flags = SA_SIGINFO;  // not on the alternate stack, as the engine's is not
  sigemptyset(&library.sa_mask);
  ::sigaction(SIGSEGV, &library, &g_before_library);
  sentry::keep_crash_handlers();

  *reinterpret_cast<volatile char*>(g_guard_page) = 1;  // the library's own business
  std::printf("the library handled its fault\n");
  std::fflush(stdout);
  if (how == "overflow") crash_child_recurse(0);
  return 0;
}

int run_record_then_kill(const std::string& log_file) {
  if (auto ok = kelvora::app::setup_logging(log_file); !ok) return 1;
  log::info("node_installer", "the last record before the kill");
  ::raise(SIGKILL);
  return 3;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "app" && argc == 4) return run_app(argv[2], argv[3]);
  if (mode == "append" && argc == 5) return run_append(argv[2], std::atoi(argv[3]), argv[4]);
#if !defined(_WIN32)
  if (mode == "children" && argc == 4) return run_children(argv[2], argv[3]);
  if (mode == "record-then-kill" && argc == 3) return run_record_then_kill(argv[2]);
  if (mode == "library" && argc == 5) return run_library(argv[2], argv[3], argv[4]);
#endif
  if (mode == "errors" && argc == 5) {
    auto guard = start_client(argv[2], argv[3]);
    for (int i = 0; i < std::atoi(argv[4]); ++i)
      sentry::capture_message("error " + std::to_string(i), sentry::Level::Error);
    return 0;  // the guard's 2-second flush, then the outbox
  }
  if (argc != 4) return usage();
  auto guard = start_client(argv[2], argv[3]);
  if (mode == "start") {
    sentry::flush(std::chrono::seconds(5));
    return 0;
  }
  sentry::add_breadcrumb({.category = "test", .message = "before the crash"});
  if (mode == "signal") {
    std::thread(crash_child_fault).join();
    return 3;  // not reached
  }
  if (mode == "overflow") {
    std::thread([] {
      sentry::add_breadcrumb({.category = "test", .message = "on the overflowing thread"});
      crash_child_recurse(0);
    }).join();
    return 3;
  }
  if (mode == "throw") {
    crash_child_throw();
    return 3;
  }
  return usage();
}
