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

// A job that ends every process in it once its last handle is closed.
Handle make_kill_on_close_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return {};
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

ProcessResult<> read_to_end(HANDLE pipe, std::string& out) {
  char buffer[8192];
  for (;;) {
    auto n = read_pipe(pipe, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    out.append(buffer, *n);
  }
}

}  // namespace

struct Child::Impl {
  Handle process;
  Handle job;
  DWORD pid = 0;
  bool own_group = false;
  std::optional<ExitStatus> status;
  Handle in;
  Handle out;
  Handle err;
};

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
  impl_->in.reset();
  impl_->out.reset();
  impl_->err.reset();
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
  impl->job = make_kill_on_close_job();
  if (impl->job && !::AssignProcessToJobObject(impl->job.get(), impl->process.get()))
    impl->job.reset();
  ::ResumeThread(thread.get());
  return Child(std::move(impl));
}

ProcessResult<std::size_t> Child::read(std::span<char> buffer) {
  if (!impl_->out) return std::unexpected(Error::custom("standard output is not a pipe"));
  return read_pipe(impl_->out.get(), buffer);
}

ProcessResult<Output> Child::wait_with_output() {
  impl_->in.reset();
  Output output;
  // Both pipes at once, so that neither can fill up and block the program: standard error on a
  // thread of its own.
  ProcessResult<> err_result;
  std::thread err_reader;
  if (impl_->err) {
    err_reader = std::thread([&] { err_result = read_to_end(impl_->err.get(), output.err); });
  }
  ProcessResult<> out_result;
  if (impl_->out) out_result = read_to_end(impl_->out.get(), output.out);
  if (err_reader.joinable()) err_reader.join();
  impl_->out.reset();
  impl_->err.reset();
  if (!out_result) return std::unexpected(out_result.error());
  if (!err_result) return std::unexpected(err_result.error());
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

ProcessResult<ExitStatus> Child::wait() {
  if (impl_->status) return *impl_->status;
  impl_->in.reset();
  if (::WaitForSingleObject(impl_->process.get(), INFINITE) == WAIT_FAILED)
    return std::unexpected(last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) return std::unexpected(last_error());
  impl_->status = status_from(code);
  return *impl_->status;
}

ProcessResult<std::optional<ExitStatus>> Child::try_wait() {
  if (impl_->status) return impl_->status;
  const DWORD rc = ::WaitForSingleObject(impl_->process.get(), 0);
  if (rc == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (rc == WAIT_FAILED) return std::unexpected(last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) return std::unexpected(last_error());
  impl_->status = status_from(code);
  return impl_->status;
}

ProcessResult<> Child::kill() {
  if (impl_->status) return {};
  if (::WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) return {};
  // The whole tree when the child leads a group of its own (a script and what it started).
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

}  // namespace kelvora::platform::process

#endif
