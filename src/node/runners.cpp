#include "node/runners.hpp"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <variant>

#include "node/log_targets.hpp"
#include "platform/log/log.hpp"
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

// The size of the read buffer of a streamed run: lines reach the UI as soon as a read returns.
constexpr std::size_t stream_buffer_size = 8192;

}  // namespace

process::ProcessResult<> no_window_hook(process::Command& command) {
  command.creation_flags = process::create_no_window;
  return {};
}

Result<CommandOutput> run_wsl_command(const std::vector<std::string>& args) {
  process::Command command;
  command.program = "cmd";
  command.args = args;
  command.out = process::Stdio::Pipe;
  command.before_start.push_back(no_window_hook);
  auto child = process::Child::spawn(std::move(command));
  if (!child) return fail(io_error(child.error()));
  auto output = child->wait_with_output();
  if (!output) return fail(io_error(output.error()));
  auto text = platform::utf16_to_utf8(platform::utf16le_units(output->out));
  if (!text) return fail(text.error());
  return CommandOutput{std::move(*text), {}, output->status.success()};
}

Result<CommandOutput> run_in_wsl(std::string_view command_line) {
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
  auto child = process::Child::spawn(std::move(command));
  if (!child) return fail(io_error(child.error()));
  auto output = child->wait_with_output();
  if (!output) return fail(io_error(output.error()));
  return CommandOutput{platform::utf8_lossy(output->out), platform::utf8_lossy(output->err),
                       output->status.success()};
}

bool is_distribution_running() {
  auto version = run_wsl_command({"/C", "wsl", "--version"});
  if (!version || !version->success) return false;
  auto running = run_wsl_command({"/C", "wsl", "--list", "--running"});
  if (!running || !running->success) return false;
  return running->stdout_text.find(wsl_distribution) != std::string::npos;
}

Result<std::string> run_streaming_command(const shell::AppHandle& handle, std::string_view program,
                                          const std::vector<std::string>& args, bool emit_output,
                                          bool fail_on_exit_code) {
  process::Command command;
  command.program = std::string(program);
  command.args = args;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Stdout;
  // Stopping a script must also stop what it started.
  command.own_process_group = true;
  command.before_start.push_back(no_window_hook);
  auto reader = process::PipelineReader::start(std::move(command), fail_on_exit_code);
  if (!reader) return fail(io_error(reader.error()));

  std::string collected;
  std::string line;
  std::vector<char> buffer(stream_buffer_size);
  std::size_t pos = 0;
  std::size_t end = 0;

  // Returns the error message that ends the run, or an emission failure.
  auto take_line = [&]() -> std::expected<void, std::variant<std::string, ShellError>> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!platform::validate_utf8(line))
      return std::unexpected("stream did not contain valid UTF-8");
    log::debug(targets::helper, line);
    if (emit_output) {
      if (auto sent = handle->emit_all("install-output", shell::Json(line)); !sent)
        return std::unexpected(ShellError{sent.error().message});
    }
    collected += line;
    collected += '\n';
    line.clear();
    return {};
  };

  std::optional<std::string> read_error;
  for (;;) {
    if (pos == end) {
      auto n = reader->read(buffer);
      if (!n) {
        // The program's last line may lack a line end; it is shown before the failure, since it
        // is often the one that says what went wrong.
        if (!line.empty()) {
          if (auto taken = take_line(); !taken) {
            if (auto* shell_error = std::get_if<ShellError>(&taken.error())) {
              reader->stop();
              return fail(*shell_error);
            }
          }
        }
        read_error = io_message(n.error());
        break;
      }
      if (*n == 0) {
        if (line.empty()) break;
        if (auto taken = take_line(); !taken) {
          if (auto* shell_error = std::get_if<ShellError>(&taken.error()))
            return fail(*shell_error);
          read_error = std::get<std::string>(taken.error());
        }
        break;
      }
      pos = 0;
      end = *n;
    }
    const char* begin = buffer.data() + pos;
    const void* found = std::memchr(begin, '\n', end - pos);
    if (found == nullptr) {
      line.append(begin, end - pos);
      pos = end;
      continue;
    }
    std::size_t length = static_cast<const char*>(found) - begin;
    line.append(begin, length);
    pos += length + 1;
    if (auto taken = take_line(); !taken) {
      if (auto* shell_error = std::get_if<ShellError>(&taken.error())) {
        reader->stop();
        return fail(*shell_error);
      }
      read_error = std::get<std::string>(taken.error());
      break;
    }
  }

  if (!read_error) return collected;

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
                                                   std::move(collected), std::move(*read_error)}));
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
  fs::path parent = temp_path.parent_path();
  if (parent.empty()) parent = ".";
  std::string pattern = (parent / "kelvora-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(IoError::last_os_error());
  fs::path private_dir = pattern;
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
