// The Windows implementation of the process layer: CreateProcessW with the caller's creation
// flags (CREATE_NO_WINDOW for every program the runners start), anonymous pipes, and a job
// object per child that is killed when closed, so that no program we start, nor anything it
// starts, outlives the handle, and so the program: the system closes the job with the process.
//
// Only the pipe ends meant for the child are inheritable, and only while it is being created,
// under a lock: a second child created at the same moment would otherwise inherit the first
// one's pipe ends and keep its output from ever ending.

#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/process/process.hpp"
#include "platform/windows/wide.hpp"

namespace kelvora::platform::process {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

Error last_error() {
  return Error::os(static_cast<int>(::GetLastError()));
}

std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A pipe whose end for the child (`child_reads` tells which) is inheritable.
ProcessResult<std::pair<Handle, Handle>> make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return std::unexpected(last_error());
  Handle r(read), w(write);
  HANDLE ours = child_reads ? write : read;
  if (!::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) return std::unexpected(last_error());
  return std::pair{std::move(r), std::move(w)};
}

ProcessResult<Handle> open_null(bool for_reading) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return Handle(h);
}

// An inheritable copy of one of our standard handles; the null device when we have none (a
// program of the GUI subsystem).
ProcessResult<Handle> inherit_standard(DWORD which, bool for_reading) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return open_null(for_reading);
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return open_null(for_reading);
  }
  return Handle(copy);
}

bool iequal(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

struct EnvEntry {
  std::wstring name;
  std::wstring text;  // NAME=value
};

// The child's environment: the inherited one (unless cleared) with the changes applied. Names
// compare without regard to case, as Windows does.
std::vector<EnvEntry> child_environment(const Command& command) {
  std::vector<EnvEntry> out;
  auto overridden = [&](std::wstring_view name) {
    for (const auto& [key, value] : command.env) {
      if (iequal(widen(key), name)) return true;
    }
    return false;
  };
  if (!command.clear_env) {
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
        std::wstring_view entry(p);
        // Entries such as "=C:=C:\dir" (a drive's current folder) have no name of their own.
        const auto eq = entry.find(L'=', 1);
        std::wstring_view name = entry.substr(0, eq);
        if (overridden(name)) continue;
        out.push_back({std::wstring(name), std::wstring(entry)});
      }
      ::FreeEnvironmentStringsW(block);
    }
  }
  for (const auto& [key, value] : command.env) {
    if (value) out.push_back({widen(key), widen(key) + L"=" + widen(*value)});
  }
  std::stable_sort(out.begin(), out.end(), [](const EnvEntry& a, const EnvEntry& b) {
    return ::CompareStringOrdinal(a.name.c_str(), static_cast<int>(a.name.size()), b.name.c_str(),
                                  static_cast<int>(b.name.size()), TRUE) == CSTR_LESS_THAN;
  });
  return out;
}

std::optional<std::wstring> env_value(const std::vector<EnvEntry>& env, std::wstring_view name) {
  for (const auto& entry : env) {
    if (iequal(entry.name, name)) return entry.text.substr(entry.name.size() + 1);
  }
  return std::nullopt;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool has_extension(std::wstring_view name) {
  const auto dot = name.find_last_of(L'.');
  return dot != std::wstring_view::npos &&
         name.find_first_of(L"\\/", dot) == std::wstring_view::npos;
}

// The file `base` names, as CreateProcessW would try it: as given, then with ".exe" and ".com"
// when it has no extension.
std::optional<std::wstring> existing_program(const std::wstring& base) {
  if (is_file(base)) return base;
  if (!has_extension(base)) {
    for (const wchar_t* ext : {L".exe", L".com"}) {
      if (is_file(base + ext)) return base + ext;
    }
  }
  return std::nullopt;
}

std::wstring system_folder(UINT (*getter)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH];
  const UINT n = getter(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

UINT windows_folder(LPWSTR buffer, UINT size) {
  return ::GetSystemWindowsDirectoryW(buffer, size);
}

// A bare name is looked for in the system folders, then in the child's PATH. Unlike
// CreateProcessW we never look in the current folder or our own: a "cmd.exe" placed there must
// not stand in for the system's.
ProcessResult<std::wstring> resolve_program(const Command& command,
                                            const std::vector<EnvEntry>& env) {
  if (command.program.empty()) return std::unexpected(Error::os(ERROR_FILE_NOT_FOUND));
  const std::wstring program = widen(command.program);
  if (program.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto found = existing_program(program)) return *found;
    return std::unexpected(Error::os(ERROR_FILE_NOT_FOUND));
  }
  std::vector<std::wstring> dirs = {system_folder(::GetSystemDirectoryW),
                                    system_folder(windows_folder)};
  const std::wstring path = env_value(env, L"PATH").value_or(L"");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) dirs.push_back(std::move(dir));
    start = end + 1;
  }
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    const bool ends_with_separator = dir.back() == L'\\' || dir.back() == L'/';
    if (auto found = existing_program(dir + (ends_with_separator ? L"" : L"\\") + program))
      return *found;
  }
  return std::unexpected(Error::os(ERROR_FILE_NOT_FOUND));
}

// A job for one program and what it starts; with `kill_on_close` it ends every process in it
// once its last handle is closed, our process's end included.
Handle make_job(bool kill_on_close) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return {};
  if (!kill_on_close) return Handle(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return {};
  }
  return Handle(job);
}

ExitStatus status_from(DWORD code) {
  ExitStatus status;
  status.code = static_cast<int>(code);
  return status;
}

ProcessResult<std::size_t> read_pipe(HANDLE pipe, std::span<char> buffer) {
  DWORD n = 0;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (::ReadFile(pipe, buffer.data(), size, &n, nullptr)) return static_cast<std::size_t>(n);
  const DWORD error = ::GetLastError();
  // The writing ends are all closed: the output has ended.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  return std::unexpected(Error::os(static_cast<int>(error)));
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

}  // namespace

struct Child::Impl {
  Handle process;
  Handle job;
  DWORD pid = 0;
  bool own_group = false;
  AtExit at_exit = AtExit::End;
  std::optional<ExitStatus> status;
  std::optional<Clock::time_point> exited_at;
  Handle in;
  Handle out;
  Handle err;

  ~Impl();
  void close(Handle& handle);
  void close_pipes() {
    close(in);
    close(out);
    close(err);
  }
  bool has_exited();
  void end_now();
  // Waits until one of `pipes` has data or has ended (its index), or the program ended and the
  // grace is over (-1), or the deadline passed (the program is ended: `timed_out`). Anonymous
  // pipes cannot be waited on, so they are looked at every few milliseconds.
  ProcessResult<int> await_readable(std::span<const HANDLE> pipes, const RunBounds& bounds,
                                    Deadline deadline);
  void stop_reading(const RunBounds& bounds);
  Error time_out();
  ProcessResult<ExitStatus> wait_blocking();
};

namespace {

// Every child not waited for yet, for `end_children_at_exit`.
struct Registry {
  std::mutex mutex;
  std::vector<Child::Impl*> live;
};

Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

void unregister(Child::Impl* impl) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(std::remove(r.live.begin(), r.live.end(), impl), r.live.end());
}

// Whether a pipe has data to read or has ended.
bool pipe_ready(HANDLE pipe) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;
  return available > 0;
}

}  // namespace

Child::Impl::~Impl() {
  unregister(this);
}

void Child::Impl::close(Handle& handle) {
  std::lock_guard lock(registry().mutex);
  handle.reset();
}

bool Child::Impl::has_exited() {
  if (status || exited_at) return true;
  if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
    exited_at = Clock::now();
    return true;
  }
  return false;
}

void Child::Impl::end_now() {
  if (status) return;
  // The whole tree when the child leads a group of its own (a script and what it started).
  if (own_group && job && ::TerminateJobObject(job.get(), 1)) return;
  ::TerminateProcess(process.get(), 1);
}

Error Child::Impl::time_out() {
  end_now();
  close_pipes();
  (void)wait_blocking();
  Error error = Error::custom("the program did not end in time and was stopped");
  error.timed_out = true;
  return error;
}

void Child::Impl::stop_reading(const RunBounds& bounds) {
  if (bounds.end_group_after_exit && own_group && job) ::TerminateJobObject(job.get(), 1);
  close(out);
  close(err);
}

ProcessResult<int> Child::Impl::await_readable(std::span<const HANDLE> pipes,
                                               const RunBounds& bounds, Deadline deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return std::unexpected(time_out());
    has_exited();
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      if (pipe_ready(pipes[i])) return static_cast<int>(i);
    }
    // Past the grace, what is waiting in the pipes has been taken above.
    if (exited_at && now >= *exited_at + bounds.exit_grace) return -1;
    ::Sleep(5);
  }
}

ProcessResult<ExitStatus> Child::Impl::wait_blocking() {
  if (status) return *status;
  if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED)
    return std::unexpected(last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return std::unexpected(last_error());
  status = status_from(code);
  unregister(this);
  return *status;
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
  return static_cast<long>(impl_->pid);
}

ProcessResult<Child> Child::spawn(Command command) {
  for (const auto& hook : command.before_start) {
    if (auto ok = hook(command); !ok) return std::unexpected(ok.error());
  }
  if (command.in == Stdio::Stdout || command.out == Stdio::Stdout)
    return std::unexpected(Error::custom("only standard error can be joined to standard output"));

  const std::vector<EnvEntry> env = child_environment(command);
  auto program = resolve_program(command, env);
  if (!program) return std::unexpected(program.error());

  std::wstring line = widen(is_command_interpreter(command.program)
                                ? cmd_command_line(command.program, command.args)
                                : windows_command_line(command.program, command.args));
  std::wstring env_block;
  for (const auto& entry : env) {
    env_block += entry.text;
    env_block += L'\0';
  }
  env_block += L'\0';
  std::optional<std::wstring> cwd;
  if (command.cwd) cwd = command.cwd->wstring();

  auto impl = std::make_unique<Impl>();
  impl->own_group = command.own_process_group;
  impl->at_exit = command.at_exit;

  std::lock_guard lock(creation_mutex());
  Handle child_in, child_out, child_err;
  auto route = [&](Stdio mode, Handle& child_end, Handle& our_end, DWORD which,
                   bool child_reads) -> ProcessResult<> {
    switch (mode) {
      case Stdio::Inherit: {
        auto h = inherit_standard(which, child_reads);
        if (!h) return std::unexpected(h.error());
        child_end = std::move(*h);
        return {};
      }
      case Stdio::Null: {
        auto h = open_null(child_reads);
        if (!h) return std::unexpected(h.error());
        child_end = std::move(*h);
        return {};
      }
      case Stdio::Pipe: {
        auto p = make_pipe(child_reads);
        if (!p) return std::unexpected(p.error());
        if (child_reads) {
          child_end = std::move(p->first);
          our_end = std::move(p->second);
        } else {
          our_end = std::move(p->first);
          child_end = std::move(p->second);
        }
        return {};
      }
      case Stdio::Stdout:
        return {};
    }
    return {};
  };
  if (auto ok = route(command.in, child_in, impl->in, STD_INPUT_HANDLE, true); !ok)
    return std::unexpected(ok.error());
  if (auto ok = route(command.out, child_out, impl->out, STD_OUTPUT_HANDLE, false); !ok)
    return std::unexpected(ok.error());
  if (command.err != Stdio::Stdout) {
    if (auto ok = route(command.err, child_err, impl->err, STD_ERROR_HANDLE, false); !ok)
      return std::unexpected(ok.error());
  }
  // Joined: both outputs are one pipe, so they arrive in the order the program wrote them.
  HANDLE err_handle = command.err == Stdio::Stdout ? child_out.get() : child_err.get();

  // Only these handles go to the child, even if another part of the process left one of its
  // own inheritable.
  HANDLE inherited[3];
  DWORD inherited_count = 0;
  for (HANDLE h : {child_in.get(), child_out.get(), err_handle}) {
    if (std::find(inherited, inherited + inherited_count, h) == inherited + inherited_count)
      inherited[inherited_count++] = h;
  }
  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<char> attribute_memory(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
  bool have_attributes =
      attribute_size > 0 &&
      ::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) &&
      ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  inherited_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = err_handle;
  DWORD flags = command.creation_flags | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (have_attributes) {
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION info{};
  const BOOL created =
      ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                       env_block.data(), cwd ? cwd->c_str() : nullptr, &startup.StartupInfo, &info);
  const DWORD create_error = ::GetLastError();
  if (have_attributes) ::DeleteProcThreadAttributeList(attributes);
  if (!created) return std::unexpected(Error::os(static_cast<int>(create_error)));

  impl->process = Handle(info.hProcess);
  Handle thread(info.hThread);
  impl->pid = info.dwProcessId;
  // Where the system refuses a job (an old one that allows no nesting), the program still runs;
  // it is then stopped on its own.
  // A program left to run on at our end (AtExit::Leave) is in a job that does not end it.
  impl->job = make_job(command.at_exit == AtExit::End);
  if (impl->job && !::AssignProcessToJobObject(impl->job.get(), impl->process.get()))
    impl->job.reset();
  ::ResumeThread(thread.get());
  {
    std::lock_guard registered(registry().mutex);
    registry().live.push_back(impl.get());
  }
  return Child(std::move(impl));
}

ProcessResult<std::size_t> Child::read(std::span<char> buffer) {
  if (!impl_->out) return std::unexpected(Error::custom("standard output is not a pipe"));
  return read_pipe(impl_->out.get(), buffer);
}

ProcessResult<std::size_t> Child::read(std::span<char> buffer, const RunBounds& bounds,
                                       Deadline deadline) {
  if (!impl_->out) return read(buffer);
  const HANDLE pipes[] = {impl_->out.get()};
  auto ready = impl_->await_readable(pipes, bounds, deadline);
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
    HANDLE pipes[2];
    std::string* sinks[2];
    std::size_t* dropped[2];
    Handle* owners[2];
    std::size_t count = 0;
    if (impl_->out) {
      pipes[count] = impl_->out.get();
      sinks[count] = &output.out;
      dropped[count] = &output.out_left_out;
      owners[count++] = &impl_->out;
    }
    if (impl_->err) {
      pipes[count] = impl_->err.get();
      sinks[count] = &output.err;
      dropped[count] = &output.err_left_out;
      owners[count++] = &impl_->err;
    }
    if (count == 0) break;
    auto ready = impl_->await_readable(std::span<const HANDLE>(pipes, count), bounds, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (*ready < 0) {
      impl_->stop_reading(bounds);
      break;
    }
    const auto i = static_cast<std::size_t>(*ready);
    auto n = read_pipe(pipes[i], buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      impl_->close(*owners[i]);
      continue;
    }
    const std::size_t room =
        bounds.max_kept > sinks[i]->size() ? bounds.max_kept - sinks[i]->size() : 0;
    const std::size_t kept = std::min(room, *n);
    sinks[i]->append(buffer, kept);
    *dropped[i] += *n - kept;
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
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  const DWORD ms =
      left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
  if (::WaitForSingleObject(impl_->process.get(), ms) == WAIT_TIMEOUT)
    return std::unexpected(impl_->time_out());
  return impl_->wait_blocking();
}

ProcessResult<std::optional<ExitStatus>> Child::try_wait() {
  if (impl_->status) return impl_->status;
  const DWORD rc = ::WaitForSingleObject(impl_->process.get(), 0);
  if (rc == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (rc == WAIT_FAILED) return std::unexpected(last_error());
  auto status = impl_->wait_blocking();
  if (!status) return std::unexpected(status.error());
  return impl_->status;
}

ProcessResult<> Child::kill() {
  if (impl_->status) return {};
  if (::WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) return {};
  if (impl_->own_group && impl_->job && ::TerminateJobObject(impl_->job.get(), 1)) return {};
  if (!::TerminateProcess(impl_->process.get(), 1)) {
    const DWORD error = ::GetLastError();
    // Ended meanwhile.
    if (error == ERROR_ACCESS_DENIED &&
        ::WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0)
      return {};
    return std::unexpected(Error::os(static_cast<int>(error)));
  }
  return {};
}

// Programs left to run on (AtExit::Leave) are in jobs that do not end with us; their output is
// not read on after we end, so a line they write then is lost (a script's work goes on).
void end_children_at_exit() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (Child::Impl* impl : r.live) {
    if (impl->status || impl->at_exit != AtExit::End) continue;
    if (!(impl->job && ::TerminateJobObject(impl->job.get(), 1)))
      ::TerminateProcess(impl->process.get(), 1);
  }
}

}  // namespace kelvora::platform::process

#endif
