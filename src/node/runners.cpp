#include "node/runners.hpp"

#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "node/line_reader.hpp"
#include "node/log_targets.hpp"
#include "platform/log/log.hpp"
#include "platform/text.hpp"
#include "platform/utf.hpp"

namespace kelvora {

namespace process = platform::process;

namespace {

AppError io_error(const process::Error& e) {
  return e.code != 0 ? AppError(IoError::os(e.code)) : AppError(IoError::custom(e.message));
}

std::string io_message(const process::Error& e) {
  return io_error(e).get_if<IoError>()->display();
}

// A new directory with a unique name in `parent` that only the current user can enter.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent) {
#if defined(_WIN32)
  // The per-user temporary folder is the user's own; a fresh name keeps runs apart.
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto dir = parent / ("kelvora-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) return fail(IoError::os(ec.value()));
  }
  return fail(IoError::custom("cannot create a private temporary directory"));
#else
  std::string pattern = (parent / "kelvora-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(IoError::last_os_error());
  return std::filesystem::path(pattern);
#endif
}

// A probe runs in a process group of its own, which is ended with it at its time limit, when
// it has ended but left something behind, and when we end; the kernel ends it if we die.
process::RunBounds probe_bounds(process::Command& command, const ProbeLimits& limits) {
  command.own_process_group = true;
  command.end_with_parent = true;
  command.at_exit = process::AtExit::End;
  process::RunBounds bounds;
  bounds.time_limit = limits.time_limit;
  bounds.end_group_after_exit = true;
  bounds.max_kept = limits.kept_output;
  return bounds;
}

AppError probe_error(const process::Command& command, const process::Error& e,
                     const ProbeLimits& limits) {
  if (!e.timed_out) return io_error(e);
  return IoError::custom("command " + process::describe_command(command.program, command.args) +
                         " did not end within " + process::describe_duration(limits.time_limit) +
                         " and was stopped");
}

// Decoded UTF-8 output of a probe, with the marker of what was left out. A character the cut
// fell into goes with the rest.
std::string kept_utf8(std::string_view bytes, std::size_t left_out) {
  if (left_out > 0) {
    std::size_t back = 0;
    while (back < 3 && back < bytes.size() &&
           (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80)
      ++back;
    if (back < bytes.size()) {
      const auto lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - back]);
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (length > back + 1) {
        bytes.remove_suffix(back + 1);
        left_out += back + 1;
      }
    }
  }
  std::string text = platform::utf8_lossy(bytes);
  if (left_out > 0) text += "\n" + platform::cut_marker(left_out);
  return text;
}

}  // namespace

ProbeLimits probe_limits(const Config& config) {
  ProbeLimits limits;
  limits.time_limit = config.probe_time_limit;
  return limits;
}

process::ProcessResult<> no_window_hook(process::Command& command) {
  command.creation_flags = process::create_no_window;
  return {};
}

Result<CommandOutput> run_wsl_command(const std::vector<std::string>& args,
                                      const ProbeLimits& limits) {
  process::Command command;
  command.program = "cmd";
  command.args = args;
  command.out = process::Stdio::Pipe;
  // With WSL_UTF8=1 in the user's environment the WSL tool writes UTF-8 instead of UTF-16LE,
  // which would turn every answer into garbage here.
  command.env["WSL_UTF8"] = std::nullopt;
  command.before_start.push_back(no_window_hook);
  auto bounds = probe_bounds(command, limits);
  // Whole code units only.
  bounds.max_kept &= ~std::size_t{1};
  const process::Command described = command;
  auto child = process::Child::spawn(std::move(command));
  if (!child) return fail(io_error(child.error()));
  auto output = child->wait_with_output(bounds);
  if (!output) return fail(probe_error(described, output.error(), limits));
  std::vector<char16_t> units = platform::utf16le_units(output->out);
  std::size_t left_out = output->out_left_out;
  if (left_out > 0 && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
    // The cut fell inside a surrogate pair: its first half goes with the rest.
    units.pop_back();
    left_out += 2;
  }
  KELVORA_TRY(text, platform::utf16_to_utf8(units));
  if (left_out > 0) *text += "\n" + platform::cut_marker(left_out);
  return CommandOutput{std::move(*text), {}, output->status.success()};
}

Result<CommandOutput> run_in_wsl(std::string_view command_line, const ProbeLimits& limits) {
  process::Command command;
  command.program = "cmd";
  command.args = {"/C",
                  "wsl",
                  "--distribution",
                  std::string(wsl_distribution),
                  "--user",
                  "root",
                  "--exec",
                  "/bin/bash",
                  "-c",
                  std::string(command_line)};
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  command.before_start.push_back(no_window_hook);
  const auto bounds = probe_bounds(command, limits);
  const process::Command described = command;
  auto child = process::Child::spawn(std::move(command));
  if (!child) return fail(io_error(child.error()));
  auto output = child->wait_with_output(bounds);
  if (!output) return fail(probe_error(described, output.error(), limits));
  return CommandOutput{kept_utf8(output->out, output->out_left_out),
                       kept_utf8(output->err, output->err_left_out), output->status.success()};
}

bool is_distribution_running(const ProbeLimits& limits) {
  auto version = run_wsl_command({"/C", "wsl", "--version"}, limits);
  if (!version || !version->success) return false;
  auto running = run_wsl_command({"/C", "wsl", "--list", "--running"}, limits);
  if (!running || !running->success) return false;
  return running->stdout_text.find(wsl_distribution) != std::string::npos;
}

Result<std::string> run_streaming_command(const shell::AppHandle& handle, std::string_view program,
                                          const std::vector<std::string>& args, bool emit_output,
                                          bool fail_on_exit_code, const StreamOptions& options) {
  process::Command command;
  command.program = std::string(program);
  command.args = args;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Stdout;
  // Stopping a script must also stop what it started.
  command.own_process_group = true;
  command.before_start.push_back(no_window_hook);
  process::RunBounds bounds;
  if (options.probe) {
    bounds = probe_bounds(command, *options.probe);
  } else {
    // The user's install goes on to its end when the window closes; what it starts to stay
    // (a container engine, a keep-alive) stays, though its output no longer holds the run.
    command.at_exit = process::AtExit::Leave;
  }
  const process::Command described = command;
  auto reader = process::PipelineReader::start(std::move(command), fail_on_exit_code, bounds);
  if (!reader) return fail(io_error(reader.error()));

  // The reader keeps the runner's error as it is: a probe's time-out is told apart by it.
  LineReader lines(
      *reader, [](const process::Error& e) { return e; }, stream_buffer_size, options.max_line);
  std::string collected;
  std::optional<std::string> failure;
  // One payload for every line: assigning the text in place reuses its storage.
  shell::Json payload = std::string();
  for (;;) {
    auto next = lines.next();
    if (!next) {
      if (next.error().timed_out && options.probe)
        return fail(probe_error(described, next.error(), *options.probe));
      failure = io_message(next.error());
      break;
    }
    if (!*next) break;
    std::string& line = **next;
    if (!platform::validate_utf8(line)) {
      failure = "stream did not contain valid UTF-8";
      break;
    }
    log::debug(targets::helper, line);
    if (emit_output) {
      payload.get_ref<std::string&>().assign(line);
      if (auto sent = handle->emit_all("install-output", payload); !sent) {
        reader->stop();
        return fail(ShellError{sent.error().message});
      }
    }
    collected += line;
    collected += '\n';
  }

  if (!failure) return collected;

  reader->stop();
  // The display text lists the output last line first, so the end of a long log (where the
  // reason usually is) comes first in the UI.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t next = collected.find('\n', start);
    if (next == std::string::npos) {
      pieces.emplace_back(collected.data() + start, collected.size() - start);
      break;
    }
    pieces.emplace_back(collected.data() + start, next - start);
    start = next + 1;
  }
  std::string reversed;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it != pieces.rbegin()) reversed += '\n';
    reversed += *it;
  }
  return fail(AnyhowError(std::vector<std::string>{"command execution failed:\n\n" + reversed,
                                                   std::move(collected), std::move(*failure)}));
}

Result<std::string> run_elevated(const shell::AppHandle& handle,
                                 const std::filesystem::path& script_path,
                                 const std::filesystem::path& temp_path) {
  return run_elevated(handle, script_path, temp_path, "/usr/bin/pkexec");
}

Result<std::string> run_elevated(const shell::AppHandle& handle,
                                 const std::filesystem::path& script_path,
                                 const std::filesystem::path& temp_path,
                                 const std::string& elevation_tool) {
  namespace fs = std::filesystem;
  // The copy runs as root, so it must live where no other local user can plant or swap it: a
  // fresh directory only we can enter, not a fixed name in the shared temporary directory.
  KELVORA_TRY(made, make_private_dir(temp_path.parent_path().empty() ? fs::path(".")
                                                                     : temp_path.parent_path()));
  fs::path private_dir = std::move(*made);
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove_dir{private_dir};

  fs::path copy = private_dir / temp_path.filename();
  std::error_code ec;
  fs::copy_file(script_path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(IoError::os(ec.value()));

  auto output =
      run_streaming_command(handle, elevation_tool, {"/usr/bin/sh", copy.string()}, true, true);
  if (output) return output;
  if (format_app_error_debug(output.error()).find("exited with code 126") != std::string::npos)
    return fail(RetryError{std::string(elevation_denied_message)});
  return output;
}

}  // namespace kelvora
