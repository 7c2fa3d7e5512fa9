#pragma once
// Running the programs the installer does its work with: the command interpreter with the WSL
// tool, the daemon's tool inside the distribution, and the shipped scripts. Every runner runs
// its program to the end on the calling thread (a runtime worker); none keeps anything.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "node/error.hpp"
#include "platform/process/process.hpp"
#include "shell/shell.hpp"

namespace kelvora {

// The distribution the node lives in.
inline constexpr std::string_view wsl_distribution = "Ubuntu-22.04";

// One finished run of `run_wsl_command` or `run_in_wsl`. A non-zero exit is no error.
struct CommandOutput {
  std::string stdout_text;  // standard output, decoded
  std::string stderr_text;  // standard error (always empty for run_wsl_command)
  bool success = false;     // exit code 0
};

// The bounds of a probe: a program run for an answer (the WSL queries, the daemon's version),
// not a script the user started. Past the time limit the probe and everything it started are
// ended and the run fails with an error naming the program; of its output the first
// `kept_output` bytes are kept, followed by a marker saying how much was left out.
struct ProbeLimits {
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  std::size_t kept_output = std::size_t{1} << 20;
};

// The probe bounds of a configuration.
ProbeLimits probe_limits(const Config& config);

// Sets the creation flag that keeps a console window from opening (acted on by Windows only).
platform::process::ProcessResult<> no_window_hook(platform::process::Command& command);

// "cmd" with `args` (always "/C", "wsl" and the options); standard output decoded as UTF-16LE
// (an odd last byte dropped, an unpaired surrogate an error); standard error not captured.
// Fails with Io (also when it outlasts its time limit) or FromUtf16Error.
Result<CommandOutput> run_wsl_command(const std::vector<std::string>& args,
                                      const ProbeLimits& limits = {});

// `command_line` run by bash as root inside the distribution; both outputs decoded as UTF-8 with
// U+FFFD for invalid bytes. Fails with Io (also when it outlasts its time limit).
Result<CommandOutput> run_in_wsl(std::string_view command_line, const ProbeLimits& limits = {});

// Whether WSL answers --version and lists the distribution among the running ones. Never fails.
bool is_distribution_running(const ProbeLimits& limits = {});

// How a streamed run is read.
struct StreamOptions {
  // A longer output line is handed on in pieces of at most this many bytes (whole characters),
  // in order, so that one line cannot take up memory without end.
  std::size_t max_line = std::size_t{1} << 20;
  // Set for a probe rather than a script: bounded in time, and it never outlives us. A script
  // is unbounded (an install may take long) and is left to finish when the program ends.
  std::optional<ProbeLimits> probe;
};

// Runs `program` with standard error joined to standard output, logs each output line at DEBUG,
// emits it as "install-output" while the program runs (when `emit_output`), and returns every
// line followed by "\n". Fails with Io (cannot start), Shell (an emission failed; the program is
// stopped) or Anyhow "command execution failed:" (a non-zero exit when `fail_on_exit_code`, a
// line that is not UTF-8, a read error; the program is stopped). Reading ends shortly after the
// program itself has ended, whatever it left running holds the output. A probe past its time
// limit fails with Io naming the program.
Result<std::string> run_streaming_command(const shell::AppHandle& handle, std::string_view program,
                                          const std::vector<std::string>& args, bool emit_output,
                                          bool fail_on_exit_code,
                                          const StreamOptions& options = {});

// Runs the shell script at `script_path` as root through the elevation tool, streaming its
// output. The copy that runs lives under the file name of `temp_path` in a private directory
// made for this run next to it (in `temp_path`'s directory), removed afterwards. Fails with Io
// (cannot copy), RetryError (the user dismissed the prompt: exit code 126) or the streaming
// runner's error.
Result<std::string> run_elevated(const shell::AppHandle& handle,
                                 const std::filesystem::path& script_path,
                                 const std::filesystem::path& temp_path);

// As above with another elevation tool (tests use a stand-in).
Result<std::string> run_elevated(const shell::AppHandle& handle,
                                 const std::filesystem::path& script_path,
                                 const std::filesystem::path& temp_path,
                                 const std::string& elevation_tool);

// The message of the RetryError of a dismissed elevation prompt.
inline constexpr std::string_view elevation_denied_message =
    "permission denied: please try again with elevated permissions";

}  // namespace kelvora
