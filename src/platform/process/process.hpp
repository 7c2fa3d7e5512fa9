#pragma once
// Starting external programs and talking to them through pipes. Callers describe a process
// (`Command`), start it (`Child::spawn`) and read, stop and wait through the handle. The
// description is the same on every platform; each platform's implementation lives beside this
// header (posix/, and a Windows one with CreateProcessW) and is chosen at build time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvora::platform::process {

// A failure to start, read from, stop or wait for a process: a system error code (errno; on
// Windows GetLastError), or a message of our own with code 0.
struct Error {
  int code = 0;
  std::string message;
  bool timed_out = false;  // the run went past its time limit and was ended

  static Error os(int code) { return Error{code, {}}; }
  static Error custom(std::string message) { return Error{0, std::move(message)}; }
};

template <class T = void>
using ProcessResult = std::expected<T, Error>;

// Where a standard stream of the child goes.
enum class Stdio {
  Inherit,  // the installer's own stream
  Null,     // the null device
  Pipe,     // a pipe the caller reads (standard input: an empty one, closed when we wait)
  Stdout,   // standard error only: into the same pipe or stream as standard output
};

// What becomes of a program that still runs when ours ends (see `end_children_at_exit`).
enum class AtExit {
  End,    // ended with its process group: nothing we start for ourselves outlives us
  Leave,  // goes on to its end (a script the user started); its output is read and dropped
};

// The Windows process-creation flag that keeps a console program from opening a console window.
inline constexpr std::uint32_t create_no_window = 0x08000000;

struct Command;
// Runs on the description right before each start and may change it; an error aborts the start.
using StartHook = std::function<ProcessResult<>(Command&)>;

struct Command {
  std::string program;  // a path, or a name looked up in PATH (the child's, when overridden)
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;  // start from an empty environment instead of the inherited one
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Windows process-creation flags (CreateProcessW's dwCreationFlags); ignored elsewhere.
  std::uint32_t creation_flags = 0;
  // Start the child as the leader of a process group of its own, so that stopping it also stops
  // whatever it started (a script's own children). On POSIX it gets a session of its own too:
  // a background group that still had our terminal would be frozen by SIGTTIN the moment it
  // asked the terminal for anything (a password prompt, say). Windows: a job object.
  bool own_process_group = false;
  // Linux: the kernel ends the program when the thread that started it ends (our whole process
  // included, however it ends: a crash or a kill too). For programs run to their end by the
  // thread that waits for them. Windows: a job object that ends with us.
  bool end_with_parent = false;
  AtExit at_exit = AtExit::End;
  std::vector<StartHook> before_start;
};

// Bounds on reading a program's output and waiting for it, for runs that must not hold their
// caller for ever.
struct RunBounds {
  // Past this the program (its process group, when it has one) is ended and the call fails
  // with `timed_out`. None: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // Once the program itself has ended, its output is read this much longer; then reading stops
  // as if the output had ended, however many of its children still hold the pipe.
  std::chrono::milliseconds exit_grace{500};
  // When reading stops that way, also end what the program left in its process group.
  bool end_group_after_exit = false;
  // At most this many bytes of each output are kept; the rest is read and dropped (counted).
  std::size_t max_kept = SIZE_MAX;
};

struct ExitStatus {
  std::optional<int> code;  // the exit code, when the program ended by itself
  int signal = 0;           // the signal that ended it (POSIX), when it did not

  bool success() const { return code && *code == 0; }
  // "exited with code 1" / "was terminated by signal 9"
  std::string describe() const;
};

struct Output {
  ExitStatus status;
  std::string out;               // standard output, when piped
  std::string err;               // standard error, when piped on its own
  std::size_t out_left_out = 0;  // bytes beyond the kept ones
  std::size_t err_left_out = 0;
};

// A started program. Dropping a handle whose program was never waited for stops the program
// and reaps it, so no run leaves a zombie or an orphan behind.
class Child {
 public:
  static ProcessResult<Child> spawn(Command command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The system's process id.
  long id() const;

  // Blocks until standard output (a pipe) has data or ends; returns the number of bytes read,
  // 0 at its end. With bounds: the output also counts as ended once the program has ended and
  // the grace is over; past the deadline the program is ended and the read fails (`timed_out`).
  ProcessResult<std::size_t> read(std::span<char> buffer);
  ProcessResult<std::size_t> read(std::span<char> buffer, const RunBounds& bounds,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);
  // Reads standard output and standard error (those that are pipes) to their end, at the same
  // time so neither can fill up and block the program, then waits; within the bounds.
  ProcessResult<Output> wait_with_output(const RunBounds& bounds = {});
  // Waits for the program to end; closes our end of its standard input first. Past the
  // deadline the program is ended and the wait fails (`timed_out`).
  ProcessResult<ExitStatus> wait(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The status if the program has ended, without blocking.
  ProcessResult<std::optional<ExitStatus>> try_wait();
  // Stops the program at once (and its process group, when it has its own). A program that has
  // ended already is left alone.
  ProcessResult<> kill();
  // Closes our ends of the program's pipes: a program that goes on writing gets SIGPIPE.
  void close_pipes();

  // The platform's own state of a run.
  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A one-process pipeline read incrementally: the program's standard output (with standard
// error joined to it when the description asks so). When the output ends, the reader waits for
// the program; in checked mode a non-zero exit makes that last read fail with a message naming
// the program, its arguments and the exit code.
class PipelineReader {
 public:
  static ProcessResult<PipelineReader> start(Command command, bool checked, RunBounds bounds = {});

  // As `Child::read`; at the end of the output, waits (and fails in checked mode on a non-zero
  // exit). Reads after the end return 0.
  ProcessResult<std::size_t> read(std::span<char> buffer);
  // Stops the program if it still runs and waits for it.
  void stop();
  // The exit status once the program has been waited for.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  PipelineReader(Child child, std::string description, bool checked, RunBounds bounds)
      : child_(std::move(child)),
        description_(std::move(description)),
        checked_(checked),
        bounds_(bounds) {
    if (bounds_.time_limit) deadline_ = std::chrono::steady_clock::now() + *bounds_.time_limit;
  }

  Child child_;
  std::string description_;  // command ["prog", "arg"]
  bool checked_;
  RunBounds bounds_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<ExitStatus> status_;
};

// For the end of our process (the window closed, Quit, a signal that ends it the way Quit does):
// ends every running program started with AtExit::End, with its process group, and lets those
// started with AtExit::Leave go on: a process of its own takes over reading their output, so
// they are not killed by a broken pipe the moment they write a line.
void end_children_at_exit();

// The platform's quoting of one command line for CreateProcessW: each argument that is empty or
// holds a blank, tab, line feed, vertical tab or double quote is put in double quotes, with
// backslashes doubled where they precede a quote. Portable so it is tested everywhere.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

// "60 seconds", "1 second", "250 ms": a time limit as messages name it.
std::string describe_duration(std::chrono::milliseconds duration);

// The command line of the command interpreter ("cmd /C ..."): cmd reads everything after /C as
// a command line of its own, where `&`, `|`, `<`, `>`, `(`, `)` and `^` outside double quotes
// and `%NAME%` anywhere mean something. Each argument after /C that holds one of them (or a
// blank) is put in double quotes, a `%` in it is written `"%"` (out of the quotes and back in,
// so that no `%NAME%` in it can name a variable) and a `"` in it `""`, so that every argument
// reaches the program run by cmd as it was given; when that remainder begins with a quote it is
// wrapped in one more pair, which cmd takes off again. Arguments before /C are quoted as
// `windows_command_line` does.
std::string cmd_command_line(const std::string& program, const std::vector<std::string>& args);

// Whether `program` names the command interpreter: "cmd" or "cmd.exe" in any case, with or
// without a folder.
bool is_command_interpreter(std::string_view program);

// ["prog", "arg"]: how the program and its arguments appear in messages.
std::string describe_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvora::platform::process
