// The bug report's cost on big log files (figures, not pass/fail):
//
//  1. the tail (last 500 lines) of a 1 GiB log file of 200-byte lines against `tail -n 500` on
//     the same file, and the same for a 1 MiB file (the cost must not grow with the file): each
//     run as a process of its own (ours through bench_tail_probe, which links nothing else),
//     median wall and processor time of the runs, taken in turns; and in this process, the
//     report's reading against tail's own way of doing it (read back, copy out);
//  2. the whole report_bug with three 1 GiB log files against a loopback service: its time and
//     its peak memory above the idle size of the process that runs it; then the same with three
//     files of lines so long that every attachment is held to its 8 MiB.
//
//   bench_bug_report_bench [RUNS]     (default 101; build with the "bench" preset)
//
// The files are written into a fresh folder of the system's temporary directory and removed at
// the end (about 3 GiB of disk for the duration).

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/menu.hpp"
#include "config/config.hpp"
#include "platform/sentry/client.hpp"
#include "shell/headless/headless.hpp"
#include "versions/bug_report.hpp"
#include "versions/commands.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::size_t kLine = 200;  // bytes per line, its "\n" included

// A log file of `size` bytes made of 200-byte lines (the last one may be shorter), written in
// large blocks.
void write_log(const fs::path& path, std::uint64_t size) {
  std::string block;
  const std::size_t lines_per_block = (4 * kMiB) / kLine;
  block.reserve(lines_per_block * kLine);
  for (std::size_t i = 0; i < lines_per_block; ++i) {
    std::string line =
        "2026-12-16T15:20:00.000000Z  INFO node_installer: record " + std::to_string(i) + " ";
    line.resize(kLine - 1, 'x');
    block += line;
    block += '\n';
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (std::fwrite(block.data(), 1, n, out) != n) throw std::runtime_error("write failed");
    left -= n;
  }
  std::fclose(out);
}

bool use_cpu_time = false;

// Runs `argv` with its standard output to /dev/null; the wall time of the whole run (or its
// processor time, with `use_cpu_time`).
double run_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // The processor time the run took: steadier than the wall time on a busy machine.
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double seconds = use_cpu_time ? cpu(usage.ru_utime) + cpu(usage.ru_stime) : wall;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median times of `runs` runs of each command, run in turns (so that a busy moment of the
// machine falls on all of them alike), after one run of each that warms the page cache.
std::vector<double> median_runs(const std::vector<std::vector<std::string>>& commands, int runs) {
  std::vector<std::vector<double>> times(commands.size());
  for (const auto& command : commands) run_seconds(command);
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < commands.size(); ++c) times[c].push_back(run_seconds(commands[c]));
  }
  std::vector<double> medians;
  for (auto& series : times) medians.push_back(median(std::move(series)));
  return medians;
}

double median_in_process(const fs::path& file, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto text = kelvora::read_log_tail(file);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!text || text.value().empty()) throw std::runtime_error("no tail of " + file.string());
  }
  return median(times);
}

// What `tail -n 500` does, in this process: read backwards through 8 KiB blocks counting line
// ends, then copy the bytes from the 500th line from the end onwards to the output (here
// /dev/null). The figure the reader must stay near, without a process start in it.
std::size_t reference_tail(const fs::path& path, int null_fd) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const off_t end = ::lseek(fd, 0, SEEK_END);
  char buffer[8192];
  off_t pos = end;
  off_t from = 0;
  int newlines = 0;
  bool first = true;
  while (pos > 0) {
    const off_t start = pos > static_cast<off_t>(sizeof buffer) ? pos - sizeof buffer : 0;
    const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(pos - start), start);
    if (n <= 0) break;
    ssize_t i = n;
    // A final line end ends the last line; it does not count as a line of its own.
    if (first && buffer[n - 1] == '\n') --i;
    first = false;
    bool found = false;
    while (i > 0) {
      const char* at = static_cast<const char*>(memrchr(buffer, '\n', static_cast<std::size_t>(i)));
      if (at == nullptr) break;
      i = at - buffer;
      if (++newlines == 500) {
        from = start + i + 1;
        found = true;
        break;
      }
    }
    if (found) break;
    pos = start;
  }
  std::size_t copied = 0;
  for (off_t at = from; at < end;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    (void)!::write(null_fd, buffer, static_cast<std::size_t>(n));
    copied += static_cast<std::size_t>(n);
    at += n;
  }
  ::close(fd);
  return copied;
}

double median_reference(const fs::path& file, int runs) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (reference_tail(file, null_fd) == 0) throw std::runtime_error("no tail");
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(null_fd);
  return median(times);
}

// A loopback service that answers every request with 200 once its body has arrived.
class LoopbackService {
 public:
  LoopbackService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      // Only the head is kept: the body is counted and dropped, so that the service's own
      // memory does not count as the report's.
      std::string head;
      char buffer[65536];
      std::size_t received = 0;
      std::size_t need = std::string::npos;
      while (received < need) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
        if (need != std::string::npos) continue;
        head.append(buffer, static_cast<std::size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        const auto at = head.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(head.substr(at + 16));
        need = end + 4 + length;
      }
      bytes_ += received;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> bytes_{0};
};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// The child's part: report_bug against the loopback service, with time and memory.
int run_report(const fs::path& logs, const char* what) {
  LoopbackService service;
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  auto config = kelvora::Config::compiled_with(
      {{"variant", "windows"},
       {"crash_reporting_dsn", "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                                   std::to_string(service.port()) + "/42"},
       {"user_feedback_url", base + "/api/0/projects/dravik/kelvora-app/user-feedback/"}});
  if (!config) return 1;
  kelvora::sentry::ClientOptions client;
  client.dsn = *kelvora::sentry::parse_dsn(config->crash_reporting_dsn);
  client.release = kelvora::release_label(*config);
  client.capture_crashes = false;
  auto guard = kelvora::sentry::init(std::move(client));
  kelvora::shell::headless::Options options;
  options.settings = config->shell;
  options.log_dir = logs;
  options.menu = kelvora::build_app_menu();
  auto app = kelvora::shell::headless::HeadlessApp::create(std::move(options));
  app->manage(*config);
  kelvora::shell::AppHandle handle = app;

  // Idle: everything is set up and the report has not begun. The peak is counted from here.
  const long idle = status_kib("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const auto start = Clock::now();
  auto result = kelvora::report_bug(handle, "Ann", "It hangs");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  kelvora::sentry::flush(std::chrono::seconds(10));
  const double delivered = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = status_kib("VmHWM:");
  if (!result) {
    std::cerr << "report_bug failed: " << kelvora::format_app_error(result.error()) << "\n";
    return 1;
  }
  std::printf("report_bug, %s: %.1f ms (event delivered after %.1f ms)\n", what, seconds * 1e3,
              delivered * 1e3);
  std::printf("  idle %ld KiB, peak %ld KiB: %.1f MiB above idle (bound 64 MiB); %zu bytes sent\n",
              idle, peak, static_cast<double>(peak - idle) / 1024.0, service.bytes());
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes: the whole report, or the in-process tail many times over for a profiler.
  if (argc == 4 && std::string_view(argv[1]) == "--report") return run_report(argv[2], argv[3]);
  if (argc == 4 && std::string_view(argv[1]) == "--tail-loop") {
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) (void)kelvora::read_log_tail(argv[2]);
    return 0;
  }

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
  std::string pattern = (fs::temp_directory_path() / "kelvora-bench-report-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string probe = (fs::path(self).parent_path() / "bench_tail_probe").string();
  const std::string tail = "/usr/bin/tail";
  int status = 0;
  try {
    fs::create_directories(dir / "logs");
    const fs::path big = dir / "logs" / "app.log";
    const fs::path small = dir / "small.log";
    std::printf("writing 3 x 1 GiB and 1 MiB of 200-byte lines in %s ...\n", dir.c_str());
    std::fflush(stdout);
    write_log(big, kGiB);
    write_log(dir / "logs" / "node.log", kGiB);
    fs::create_directories(dir / "logs" / "old");
    write_log(dir / "logs" / "old" / "app.log", kGiB);
    write_log(small, kMiB);

    const auto ms = [](double seconds) { return seconds * 1e3; };
    std::printf("tail of 500 lines, median of %d process runs (ours: bench_tail_probe):\n", runs);
    for (bool cpu : {false, true}) {
      use_cpu_time = cpu;
      const char* what = cpu ? "processor time" : "wall time";
      const auto t = median_runs({{probe, big.string()},
                                  {tail, "-n", "500", big.string()},
                                  {probe, small.string()},
                                  {tail, "-n", "500", small.string()},
                                  // Starting each program with nothing to read: most of a run.
                                  {probe, "/dev/null"},
                                  {tail, "-n", "500", "/dev/null"}},
                                 runs);
      const double ours_big = t[0], tail_big = t[1], ours_small = t[2], tail_small = t[3],
                   ours_start = t[4], tail_start = t[5];
      std::printf("  %s, 1 GiB: ours %.3f ms, tail -n 500 %.3f ms: ratio %.2f (bound 1.2)\n", what,
                  ms(ours_big), ms(tail_big), ours_big / tail_big);
      std::printf("  %s, 1 MiB: ours %.3f ms, tail -n 500 %.3f ms: ratio %.2f\n", what,
                  ms(ours_small), ms(tail_small), ours_small / tail_small);
      std::printf("  %s, ours 1 GiB against ours 1 MiB: ratio %.2f (bound 1.5)\n", what,
                  ours_big / ours_small);
      std::printf("  %s of the start alone (/dev/null): ours %.3f ms, tail %.3f ms\n", what,
                  ms(ours_start), ms(tail_start));
    }
    use_cpu_time = false;
    const double in_big = median_in_process(big, runs);
    const double in_small = median_in_process(small, runs);
    const double ref_big = median_reference(big, runs);
    const double ref_small = median_reference(small, runs);
    std::printf(
        "  in-process, tail -n 500's way (read back, copy out): 1 GiB %.1f us, 1 MiB %.1f us\n",
        ref_big * 1e6, ref_small * 1e6);
    std::printf("  in-process, read_log_tail against it: 1 GiB %.2f, 1 MiB %.2f (bound 1.2)\n",
                in_big / ref_big, in_small / ref_small);
    std::printf(
        "  in-process read_log_tail: 1 GiB %.1f us, 1 MiB %.1f us: ratio %.2f (bound 1.5)\n",
        in_big * 1e6, in_small * 1e6, in_big / in_small);
    std::fflush(stdout);

    // Each report twice, in a process of its own: the first run warms the page cache.
    const auto report = [&](const fs::path& logs, const char* what) {
      const std::vector<std::string> args = {self, "--report", logs.string(), what};
      run_seconds(args);
      std::vector<char*> child;
      for (const auto& arg : args) child.push_back(const_cast<char*>(arg.c_str()));
      child.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, child.data(), environ) != 0)
        return false;
      int child_status = 0;
      ::waitpid(pid, &child_status, 0);
      return WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0;
    };
    if (!report(dir / "logs", "three 1 GiB log files of 200-byte lines")) status = 1;

    // The worst a tail can hold: lines so long that each attachment is kept to its 8 MiB.
    fs::create_directories(dir / "long");
    for (const char* name : {"a.log", "b.log", "c.log"}) {
      std::ofstream out(dir / "long" / name, std::ios::binary);
      const std::string line(2 * kMiB - 1, 'y');
      for (int i = 0; i < 5; ++i) out << line << '\n';
    }
    if (!report(dir / "long", "three 10 MiB log files of 2 MiB lines (8 MiB attachments)"))
      status = 1;
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
