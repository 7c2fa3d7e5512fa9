/*
 * Starts a program with posix_spawn, with its stdout and stderr sent to uniquely named files in a
 * given directory and its environment copied from this process with the requested changes applied.
 * wait_child polls the child against a deadline, kills it with SIGKILL on timeout, reads both
 * files and deletes them. Starting and waiting are separate so a test can act while the child
 * runs, and run_child does both. TempDir supplies a directory that is removed with the object.
 */
#pragma once
// Runs a helper program as a child process with a bounded wait and its output captured.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "files.hpp"

namespace kelvora::testing {

// After a timeout the child has been killed, so timed_out is true and signal holds SIGKILL.
struct ChildResult {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ChildRun {
  pid_t pid = -1;
  std::filesystem::path out_file;
  std::filesystem::path err_file;
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline ChildRun start_child(const std::vector<std::string>& argv, const EnvChanges& env,
                            const std::filesystem::path& output_dir) {
  // The pid plus a per-process counter keeps the file names distinct, for example child-4242-3.out
  // for this process's third start.
  static int counter = 0;
  ChildRun run;
  const std::string stem = "child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  run.out_file = output_dir / (stem + ".out");
  run.err_file = output_dir / (stem + ".err");

  std::vector<std::string> env_strings;
  // An inherited variable named in `env` is dropped whether `env` sets or removes it; only the set
  // ones are appended below, so nullopt simply leaves the variable out.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copied because posix_spawn takes char* pointers, which the const strings in `argv` cannot
  // give.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child as descriptors 1 and 2, truncated, with mode 0644.
  posix_spawn_file_actions_addopen(&actions, 1, run.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, run.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Children start with default signal handling, whatever this test process set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // SIGPIPE is the only signal reset here; the others keep whatever posix_spawn gives them by
  // default.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // posix_spawn does no PATH search, so argv[0] must be a path to the program; envp and argp point
  // into locals of this function, which outlive the call.
  const int rc = posix_spawn(&run.pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return run;
}

inline ChildResult wait_child(const ChildRun& run,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop checks it every 10
    // ms.
    const pid_t done = ::waitpid(run.pid, &status, WNOHANG);
    if (done == run.pid) break;
    // On timeout the child is killed and then reaped with a blocking waitpid, so it leaves no
    // zombie and `status` then reports the signal.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(run.out_file);
  result.err = read_file(run.err_file);
  std::error_code ec;
  // Removal errors are ignored through `ec`, so a missing file does not throw after the result has
  // been read.
  std::filesystem::remove(run.out_file, ec);
  std::filesystem::remove(run.err_file, ec);
  return result;
}

inline ChildResult run_child(const std::vector<std::string>& argv, const EnvChanges& env,
                             const std::filesystem::path& output_dir,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return wait_child(start_child(argv, env, output_dir), timeout);
}

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvora-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the created path once it succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if the removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvora::testing
