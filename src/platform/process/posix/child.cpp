// The POSIX implementation of the process layer: posix_spawn with every pipe made close-on-exec
// and every other descriptor closed in the child, so a program we start holds nothing of ours
// (a pipe end held by a grandchild would keep another run's output from ever ending).

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

struct Child::Impl {
  pid_t pid = -1;
  bool own_group = false;
  std::optional<ExitStatus> status;
  Fd in;
  Fd out;
  Fd err;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!impl_ || impl_->status) return;
  impl_->in.reset();
  impl_->out.reset();
  impl_->err.reset();
  (void)kill();
  (void)wait();
}

long Child::id() const {
  return impl_->pid;
}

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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  auto route = [&](Stdio mode, const Fd& pipe_end, int target, int null_flags) {
    switch (mode) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        break;
      case Stdio::Pipe:
        // dup2 clears close-on-exec on the copy only; the original closes at exec.
        posix_spawn_file_actions_adddup2(&actions, pipe_end.get(), target);
        break;
      case Stdio::Stdout:
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target);
        break;
    }
  };
  route(command.in, child_in, STDIN_FILENO, O_RDONLY);
  route(command.out, child_out, STDOUT_FILENO, O_WRONLY);
  route(command.err, child_err, STDERR_FILENO, O_WRONLY);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors other threads opened without close-on-exec must not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // A child must not inherit our ignored SIGPIPE: a script writing into a closed pipe should end.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (auto& arg : command.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(Error::os(rc));
  impl->pid = pid;
  return Child(std::move(impl));
}

ProcessResult<std::size_t> Child::read(std::span<char> buffer) {
  if (!impl_->out) return std::unexpected(Error::custom("standard output is not a pipe"));
  for (;;) {
    ssize_t n = ::read(impl_->out.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::os(errno));
  }
}

ProcessResult<Output> Child::wait_with_output() {
  impl_->in.reset();
  Output output;
  char buffer[8192];
  for (;;) {
    pollfd fds[2];
    std::string* sinks[2];
    Fd* owners[2];
    nfds_t count = 0;
    if (impl_->out) {
      fds[count] = pollfd{impl_->out.get(), POLLIN, 0};
      sinks[count] = &output.out;
      owners[count++] = &impl_->out;
    }
    if (impl_->err) {
      fds[count] = pollfd{impl_->err.get(), POLLIN, 0};
      sinks[count] = &output.err;
      owners[count++] = &impl_->err;
    }
    if (count == 0) break;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        owners[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(Error::os(errno));
      }
    }
  }
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

ProcessResult<ExitStatus> Child::wait() {
  if (impl_->status) return *impl_->status;
  impl_->in.reset();
  for (;;) {
    int raw = 0;
    pid_t rc = ::waitpid(impl_->pid, &raw, 0);
    if (rc == impl_->pid) {
      impl_->status = status_from(raw);
      return *impl_->status;
    }
    if (rc < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
  }
}

ProcessResult<std::optional<ExitStatus>> Child::try_wait() {
  if (impl_->status) return impl_->status;
  int raw = 0;
  pid_t rc = ::waitpid(impl_->pid, &raw, WNOHANG);
  if (rc < 0) return std::unexpected(Error::os(errno));
  if (rc == 0) return std::optional<ExitStatus>{};
  impl_->status = status_from(raw);
  return impl_->status;
}

ProcessResult<> Child::kill() {
  // Once reaped, the id may belong to another process.
  if (impl_->status) return {};
  pid_t target = impl_->own_group ? -impl_->pid : impl_->pid;
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(Error::os(errno));
  return {};
}

}  // namespace kelvora::platform::process

#endif
