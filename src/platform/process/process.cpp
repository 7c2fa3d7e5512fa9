// The platform-neutral parts of the process layer.

#include "platform/process/process.hpp"

#include "platform/debug_text.hpp"

namespace kelvora::platform::process {

std::string ExitStatus::describe() const {
#if defined(_WIN32)
  // Windows exit codes are unsigned: a crash ends with 3221225477 (0xC0000005), not a negative.
  if (code) return "exited with code " + std::to_string(static_cast<std::uint32_t>(*code));
#else
  if (code) return "exited with code " + std::to_string(*code);
#endif
  return "was terminated by signal " + std::to_string(signal);
}

std::string describe_command(const std::string& program, const std::vector<std::string>& args) {
  std::string out = "[" + debug_quote(program);
  for (const auto& arg : args) out += ", " + debug_quote(arg);
  return out + "]";
}

ProcessResult<PipelineReader> PipelineReader::start(Command command, bool checked,
                                                    RunBounds bounds) {
  std::string description = "command " + describe_command(command.program, command.args);
  auto child = Child::spawn(std::move(command));
  if (!child) return std::unexpected(child.error());
  return PipelineReader(std::move(*child), std::move(description), checked, bounds);
}

ProcessResult<std::size_t> PipelineReader::read(std::span<char> buffer) {
  if (status_) return 0;
  auto named = [&](Error error) {
    if (error.timed_out) {
      error.message = description_ + " did not end within " +
                      describe_duration(*bounds_.time_limit) + " and was stopped";
      if (auto status = child_.try_wait(); status && *status) status_ = **status;
    }
    return std::unexpected(std::move(error));
  };
  auto n = child_.read(buffer, bounds_, deadline_);
  if (!n) return named(n.error());
  if (*n > 0) return n;
  auto status = child_.wait(deadline_);
  if (!status) return named(status.error());
  status_ = *status;
  if (checked_ && !status_->success())
    return std::unexpected(Error::custom(description_ + " " + status_->describe()));
  return 0;
}

std::string describe_duration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

void PipelineReader::stop() {
  if (status_) return;
  // A program we may not signal (a script that runs as root) must still end: with the pipe
  // closed its next write kills it, where it would otherwise block on a full pipe forever.
  child_.close_pipes();
  (void)child_.kill();
  if (auto status = child_.wait()) status_ = *status;
}

namespace {

// Backslashes only mean something right before a double quote.
void append_quoted(std::string& line, const std::string& arg) {
  bool needs_quotes =
      arg.empty() || arg.find_first_of(std::string_view(" \t\n\v\"")) != std::string::npos;
  if (!needs_quotes) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One argument of the command line that cmd runs after /C.
void append_cmd_quoted(std::string& line, const std::string& arg) {
  bool needs_quotes = arg.empty() || arg.find_first_of(std::string_view(" \t\n\v\"&|<>()^%!,;=")) !=
                                         std::string::npos;
  if (!needs_quotes) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled for the program's own reading; `""` inside
      // quotes is one literal quote to it and leaves cmd's idea of what is quoted as it was.
      line.append(backslashes * 2, '\\');
      line += "\"\"";
    } else if (c == '%') {
      // Out of the quotes and back: cmd then reads "%"NAME"%" as the name `"NAME"`, which no
      // variable has, so it leaves the text alone, and the program takes the quotes away. The
      // quote closes here, so the backslashes before it are doubled as before any quote.
      line.append(backslashes * 2, '\\');
      line += "\"%\"";
    } else {
      line.append(backslashes, '\\');
      line += c;
    }
    backslashes = 0;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

bool is_command_interpreter(std::string_view program) {
  const auto slash = program.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return iequals(name, "cmd") || iequals(name, "cmd.exe");
}

std::string cmd_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  append_quoted(line, program);
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    line += ' ';
    append_quoted(line, args[i]);
    if (iequals(args[i], "/C") || iequals(args[i], "/K")) {
      ++i;
      break;
    }
  }
  if (i >= args.size()) return line;
  std::string rest;
  for (std::size_t j = i; j < args.size(); ++j) {
    if (j > i) rest += ' ';
    append_cmd_quoted(rest, args[j]);
  }
  // cmd takes the first and the last quote of the remainder away when it begins with one.
  if (rest.starts_with('"')) rest = '"' + rest + '"';
  return line + ' ' + rest;
}

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  append_quoted(line, program);
  for (const auto& arg : args) {
    line += ' ';
    append_quoted(line, arg);
  }
  return line;
}

}  // namespace kelvora::platform::process
