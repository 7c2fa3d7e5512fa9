// The POSIX implementation of the process layer. A child is forked without running the fork
// handlers of the libraries in this process (it only makes system calls until it executes the
// program), so that it can ask the kernel to end it with us (PR_SET_PDEATHSIG), which no spawn
// attribute can. Every descriptor but its standard ones is closed at exec, so a program we start
// holds nothing of ours (a pipe end held by a grandchild would keep another run's output from
// ever ending). Each live child is known to a registry, for what happens to it when we end.

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/process/process.hpp"

extern char** environ;

namespace kelvora::platform::process {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

ProcessResult<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::os(errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// The child's environment: the inherited one (unless cleared) with the changes applied.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  if (!command.clear_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string_view name = text.substr(0, text.find('='));
      if (command.env.find(std::string(name)) != command.env.end()) continue;
      out.emplace_back(text);
    }
  }
  for (const auto& [name, value] : command.env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up in the child's PATH, the way the child itself would see it.
ProcessResult<std::string> resolve_program(const Command& command,
                                           const std::vector<std::string>& env) {
  if (command.program.empty()) return std::unexpected(Error::os(ENOENT));
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string path = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int failure = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command.program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
    start = end + 1;
  }
  return std::unexpected(Error::os(failure));
}

ExitStatus status_from(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw))
    status.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    status.signal = WTERMSIG(raw);
  return status;
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A descriptor the kernel marks readable when the process ends (Linux 5.3 on); -1 elsewhere,
// where waiting falls back to looking every tick.
int open_pidfd(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

constexpr int kTickMs = 100;

int poll_timeout(Clock::time_point now, std::initializer_list<Deadline> limits, bool tick) {
  std::optional<Clock::duration> shortest;
  for (const auto& limit : limits) {
    if (!limit) continue;
    auto left = *limit > now ? *limit - now : Clock::duration::zero();
    if (!shortest || left < *shortest) shortest = left;
  }
  long long ms = -1;
  if (shortest) {
    // Rounded up, so that a wake-up never comes a little before the limit and spins.
    ms = std::chrono::ceil<std::chrono::milliseconds>(*shortest).count();
  }
  if (tick && (ms < 0 || ms > kTickMs)) ms = kTickMs;
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  bool own_group = false;
  AtExit at_exit = AtExit::End;
  std::optional<ExitStatus> status;
  // When the program was first seen to have ended (not yet reaped, so its id and its group's
  // stay ours).
  std::optional<Clock::time_point> exited_at;
  bool out_ended = false;
  Fd in;
  Fd out;
  Fd err;
  Fd pidfd;

  ~Impl();
  void close(Fd& fd);
  void close_pipes() {
    close(in);
    close(out);
    close(err);
  }
  void reaped(int raw);
  bool has_exited();
  // Waits until one of `fds` is readable (its index), or the program ended and the grace is
  // over (-1), or the deadline passed (the program is ended: `timed_out`).
  ProcessResult<int> await_readable(std::span<const int> fds, const RunBounds& bounds,
                                    Deadline deadline);
  // The output counts as ended: what the program left behind no longer holds its reader.
  void stop_reading(const RunBounds& bounds);
  Error time_out();
  ProcessResult<ExitStatus> wait_blocking();
};

namespace {

// Every child not reaped yet, for `end_children_at_exit`. Pipe ends close under its lock, so the
// numbers it hands out are never stale.
struct Registry {
  std::mutex mutex;
  std::vector<Child::Impl*> live;
};

Registry& registry() {
  // Never destroyed: children may still be reaped by other threads while the process exits.
  static auto* instance = new Registry();
  return *instance;
}

void unregister(Child::Impl* impl) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(std::remove(r.live.begin(), r.live.end(), impl), r.live.end());
}

}  // namespace

Child::Impl::~Impl() {
  unregister(this);
}

void Child::Impl::close(Fd& fd) {
  std::lock_guard lock(registry().mutex);
  fd.reset();
}

void Child::Impl::reaped(int raw) {
  status = status_from(raw);
  pidfd.reset();
  unregister(this);
}

bool Child::Impl::has_exited() {
  if (status || exited_at) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid) {
    exited_at = Clock::now();
    return true;
  }
  return false;
}

Error Child::Impl::time_out() {
  if (!status) ::kill(own_group ? -pid : pid, SIGKILL);
  close_pipes();
  out_ended = true;
  (void)wait_blocking();
  Error error = Error::custom("the program did not end in time and was stopped");
  error.timed_out = true;
  return error;
}

void Child::Impl::stop_reading(const RunBounds& bounds) {
  // Not reaped yet, so the group's id cannot have passed to anyone else.
  if (bounds.end_group_after_exit && own_group && !status) ::kill(-pid, SIGKILL);
  close(out);
  close(err);
  out_ended = true;
}

ProcessResult<int> Child::Impl::await_readable(std::span<const int> fds, const RunBounds& bounds,
                                               Deadline deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return std::unexpected(time_out());
    has_exited();
    Deadline grace_end;
    if (exited_at) grace_end = *exited_at + bounds.exit_grace;

    pollfd polled[4];
    nfds_t count = 0;
    for (int fd : fds) polled[count++] = pollfd{fd, POLLIN, 0};
    if (grace_end && now >= *grace_end) {
      // What is waiting in the pipe already is still taken (a slow reader must not lose the
      // program's last lines), for as long again at most: a child that keeps writing does not
      // hold the run open that way either.
      if (now < *grace_end + bounds.exit_grace && ::poll(polled, count, 0) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (polled[i].revents != 0) return static_cast<int>(i);
        }
      }
      return -1;
    }
    const bool watch_exit = !exited_at && pidfd;
    if (watch_exit) polled[count++] = pollfd{pidfd.get(), POLLIN, 0};
    const bool tick = !exited_at && !pidfd;
    const int timeout = poll_timeout(now, {deadline, grace_end}, tick);
    const int ready = ::poll(polled, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (polled[i].revents != 0) return static_cast<int>(i);
    }
    if (watch_exit && polled[fds.size()].revents != 0) exited_at = Clock::now();
  }
}

ProcessResult<ExitStatus> Child::Impl::wait_blocking() {
  if (status) return *status;
  for (;;) {
    int raw = 0;
    pid_t rc = ::waitpid(pid, &raw, 0);
    if (rc == pid) {
      reaped(raw);
      return *status;
    }
    if (rc < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
  }
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!impl_ || impl_->status) return;
  close_pipes();
  (void)kill();
  (void)wait();
}

void Child::close_pipes() {
  impl_->close_pipes();
}

long Child::id() const {
  return impl_->pid;
}

namespace {

// What the child does between fork and exec, prepared before the fork: after it only system
// calls are made (another thread may hold the allocator's lock at the moment of the fork).
struct Launch {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;
  bool own_group = false;
  bool end_with_parent = false;
  pid_t parent = -1;
  struct Route {
    Stdio mode;
    int pipe_end;
    int target;
    int null_flags;
  } routes[3];
  int report_fd = -1;  // close-on-exec: gets errno when the exec fails
};

[[noreturn]] void launch_failed(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void child_after_fork(const Launch& l) {
  auto fail = [&](int error) { launch_failed(l.report_fd, error); };
  if (l.own_group && ::setsid() < 0) fail(errno);
  if (l.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have gone before the request was made.
    if (::getppid() != l.parent) ::_exit(127);
  }
  for (const auto& route : l.routes) {
    switch (route.mode) {
      case Stdio::Inherit:
        break;
      case Stdio::Null: {
        int fd = ::open("/dev/null", route.null_flags);
        if (fd < 0) fail(errno);
        if (fd != route.target) {
          if (::dup2(fd, route.target) < 0) fail(errno);
          ::close(fd);
        }
        break;
      }
      case Stdio::Pipe:
        // dup2 clears close-on-exec on the copy only; the original closes at exec. A pipe end
        // that already has the number it must have keeps its flag: clear it by hand.
        if (route.pipe_end == route.target) {
          if (::fcntl(route.target, F_SETFD, 0) < 0) fail(errno);
        } else if (::dup2(route.pipe_end, route.target) < 0) {
          fail(errno);
        }
        break;
      case Stdio::Stdout:
        if (::dup2(STDOUT_FILENO, route.target) < 0) fail(errno);
        break;
    }
  }
  if (l.cwd != nullptr && ::chdir(l.cwd) != 0) fail(errno);
    // Descriptors other threads opened without close-on-exec must not reach the program either.
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#elif defined(SYS_close_range)
  ::syscall(SYS_close_range, 3U, ~0U, 4U);
#endif
  // Our handlers go at exec anyway; what we ignore (SIGPIPE) would stay ignored: a script
  // writing into a closed pipe should end, and a stop must reach it.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    ::sigaction(signal, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.program, l.argv, l.envp);
  launch_failed(l.report_fd, errno);
}

pid_t fork_without_handlers() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::_Fork();
#else
  return ::fork();
#endif
}

}  // namespace

ProcessResult<Child> Child::spawn(Command command) {
  for (const auto& hook : command.before_start) {
    if (auto ok = hook(command); !ok) return std::unexpected(ok.error());
  }
  if (command.in == Stdio::Stdout || command.out == Stdio::Stdout)
    return std::unexpected(Error::custom("only standard error can be joined to standard output"));

  std::vector<std::string> env = child_environment(command);
  auto program = resolve_program(command, env);
  if (!program) return std::unexpected(program.error());

  auto impl = std::make_unique<Impl>();
  impl->own_group = command.own_process_group;
  impl->at_exit = command.at_exit;
  Fd child_in, child_out, child_err;
  if (command.in == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    child_in = std::move(p->first);
    impl->in = std::move(p->second);
  }
  if (command.out == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    impl->out = std::move(p->first);
    child_out = std::move(p->second);
  }
  if (command.err == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    impl->err = std::move(p->first);
    child_err = std::move(p->second);
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (auto& arg : command.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  Launch launch;
  launch.program = program->c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.cwd = command.cwd ? cwd.c_str() : nullptr;
  launch.own_group = command.own_process_group;
  launch.end_with_parent = command.end_with_parent;
  launch.parent = ::getpid();
  launch.routes[0] = {command.in, child_in.get(), STDIN_FILENO, O_RDONLY};
  launch.routes[1] = {command.out, child_out.get(), STDOUT_FILENO, O_WRONLY};
  launch.routes[2] = {command.err, child_err.get(), STDERR_FILENO, O_WRONLY};
  launch.report_fd = report->second.get();

  // Registered before it runs, so that an end of ours in between still finds it.
  auto& r = registry();
  pid_t pid = -1;
  {
    std::lock_guard lock(r.mutex);
    pid = fork_without_handlers();
    if (pid == 0) child_after_fork(launch);
    if (pid < 0) return std::unexpected(Error::os(errno));
    impl->pid = pid;
    r.live.push_back(impl.get());
  }
  child_in.reset();
  child_out.reset();
  child_err.reset();
  report->second.reset();
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report->first.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    (void)impl->wait_blocking();
    return std::unexpected(Error::os(error));
  }
  impl->pidfd = Fd(open_pidfd(pid));
  return Child(std::move(impl));
}

ProcessResult<std::size_t> Child::read(std::span<char> buffer) {
  if (!impl_->out) {
    if (impl_->out_ended) return 0;
    return std::unexpected(Error::custom("standard output is not a pipe"));
  }
  for (;;) {
    ssize_t n = ::read(impl_->out.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::os(errno));
  }
}

ProcessResult<std::size_t> Child::read(std::span<char> buffer, const RunBounds& bounds,
                                       Deadline deadline) {
  if (!impl_->out) return read(buffer);
  const int fds[] = {impl_->out.get()};
  auto ready = impl_->await_readable(fds, bounds, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (*ready < 0) {
    impl_->stop_reading(bounds);
    return 0;
  }
  return read(buffer);
}

ProcessResult<Output> Child::wait_with_output(const RunBounds& bounds) {
  impl_->close(impl_->in);
  Deadline deadline;
  if (bounds.time_limit) deadline = Clock::now() + *bounds.time_limit;
  Output output;
  char buffer[8192];
  for (;;) {
    int fds[2];
    std::string* sinks[2];
    std::size_t* dropped[2];
    Fd* owners[2];
    std::size_t count = 0;
    if (impl_->out) {
      fds[count] = impl_->out.get();
      sinks[count] = &output.out;
      dropped[count] = &output.out_left_out;
      owners[count++] = &impl_->out;
    }
    if (impl_->err) {
      fds[count] = impl_->err.get();
      sinks[count] = &output.err;
      dropped[count] = &output.err_left_out;
      owners[count++] = &impl_->err;
    }
    if (count == 0) break;
    auto ready = impl_->await_readable(std::span<const int>(fds, count), bounds, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (*ready < 0) {
      impl_->stop_reading(bounds);
      break;
    }
    const auto i = static_cast<std::size_t>(*ready);
    ssize_t n = ::read(fds[i], buffer, sizeof buffer);
    if (n > 0) {
      std::size_t got = static_cast<std::size_t>(n);
      std::size_t room =
          bounds.max_kept > sinks[i]->size() ? bounds.max_kept - sinks[i]->size() : 0;
      std::size_t kept = std::min(room, got);
      sinks[i]->append(buffer, kept);
      *dropped[i] += got - kept;
    } else if (n == 0) {
      impl_->close(*owners[i]);
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(Error::os(errno));
    }
  }
  auto status = wait(deadline);
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

ProcessResult<ExitStatus> Child::wait(Deadline deadline) {
  if (impl_->status) return *impl_->status;
  impl_->close(impl_->in);
  if (!deadline) return impl_->wait_blocking();
  for (;;) {
    if (impl_->has_exited()) return impl_->wait_blocking();
    const auto now = Clock::now();
    if (now >= *deadline) return std::unexpected(impl_->time_out());
    pollfd polled{impl_->pidfd.get(), POLLIN, 0};
    const int timeout = poll_timeout(now, {deadline}, !impl_->pidfd);
    if (impl_->pidfd) {
      if (::poll(&polled, 1, timeout) < 0 && errno != EINTR)
        return std::unexpected(Error::os(errno));
    } else {
      ::poll(nullptr, 0, timeout);
    }
  }
}

ProcessResult<std::optional<ExitStatus>> Child::try_wait() {
  if (impl_->status) return impl_->status;
  int raw = 0;
  pid_t rc = ::waitpid(impl_->pid, &raw, WNOHANG);
  if (rc < 0) return std::unexpected(Error::os(errno));
  if (rc == 0) return std::optional<ExitStatus>{};
  impl_->reaped(raw);
  return impl_->status;
}

ProcessResult<> Child::kill() {
  // Once reaped, the id may belong to another process.
  if (impl_->status) return {};
  pid_t target = impl_->own_group ? -impl_->pid : impl_->pid;
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(Error::os(errno));
  return {};
}

namespace {

// The process that keeps reading the output of the programs we leave running, so that they
// can go on writing it; it ends when the last of them has closed its output. Runs between fork
// and _exit on system calls alone.
[[noreturn]] void drain_outputs(const int* fds, std::size_t count) {
  ::setsid();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &fallback, nullptr);
  // Nothing else of ours stays open in it: not the display, not the log, no socket.
  int next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (int fd = next; fd < fds[i]; ++fd) ::close(fd);
    next = fds[i] + 1;
  }
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(next), ~0U, 0U) != 0)
#endif
    for (int fd = next; fd < 65536; ++fd) ::close(fd);
  pollfd polled[64];
  std::size_t open = 0;
  for (std::size_t i = 0; i < count && i < 64; ++i) polled[open++] = pollfd{fds[i], POLLIN, 0};
  char buffer[8192];
  std::size_t left = open;
  while (left > 0) {
    if (::poll(polled, open, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < open; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
      ::close(polled[i].fd);
      polled[i].fd = -1;
      --left;
    }
  }
  ::_exit(0);
}

}  // namespace

void end_children_at_exit() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<int> outputs;
  for (Child::Impl* impl : r.live) {
    if (impl->status) continue;
    if (impl->at_exit == AtExit::End) {
      ::kill(impl->own_group ? -impl->pid : impl->pid, SIGKILL);
      continue;
    }
    if (impl->out) outputs.push_back(impl->out.get());
    if (impl->err) outputs.push_back(impl->err.get());
  }
  if (outputs.empty()) return;
  std::sort(outputs.begin(), outputs.end());
  const pid_t pid = fork_without_handlers();
  if (pid == 0) drain_outputs(outputs.data(), outputs.size());
}

}  // namespace kelvora::platform::process

#endif
