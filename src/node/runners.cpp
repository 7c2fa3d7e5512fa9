#include "node/runners.hpp"

#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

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

// The lines of a run's output, read through a fixed buffer and handed on as soon as they are
// complete.
class LineReader {
 public:
  explicit LineReader(process::PipelineReader& reader)
      : reader_(reader), buffer_(stream_buffer_size) {}

  // The next line without its line feed (and a carriage return right before it); nullopt at the
  // end; the message of a read error (the checked exit included). A last line without line end
  // comes first, before the end or the error: it is often the one that says what went wrong.
  std::expected<std::optional<std::string>, std::string> next() {
    std::string line;
    for (;;) {
      if (pos_ == end_) {
        if (error_) return std::unexpected(*error_);
        auto n = reader_.read(buffer_);
        if (!n) {
          error_ = io_message(n.error());
          if (line.empty()) return std::unexpected(*error_);
          return line;
        }
        if (*n == 0) {
          if (line.empty()) return std::nullopt;
          return line;
        }
        pos_ = 0;
        end_ = *n;
      }
      const char* begin = buffer_.data() + pos_;
      const void* found = std::memchr(begin, '\n', end_ - pos_);
      if (found == nullptr) {
        line.append(begin, end_ - pos_);
        pos_ = end_;
        continue;
      }
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
      line.append(begin, length);
      pos_ += length + 1;
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
  }

 private:
  process::PipelineReader& reader_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::optional<std::string> error_;
};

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
  // With WSL_UTF8=1 in the user's environment the WSL tool writes UTF-8 instead of UTF-16LE,
  // which would turn every answer into garbage here.
  command.env["WSL_UTF8"] = std::nullopt;
  command.before_start.push_back(no_window_hook);
  auto child = process::Child::spawn(std::move(command));
  if (!child) return fail(io_error(child.error()));
  auto output = child->wait_with_output();
  if (!output) return fail(io_error(output.error()));
  KELVORA_TRY(text, platform::utf16_to_utf8(platform::utf16le_units(output->out)));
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

  LineReader lines(*reader);
  std::string collected;
  std::optional<std::string> failure;
  // One payload for every line: assigning the text in place reuses its storage.
  shell::Json payload = std::string();
  for (;;) {
    auto next = lines.next();
    if (!next) {
      failure = std::move(next.error());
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
