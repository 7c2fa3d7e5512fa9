// The platform-neutral parts of the process layer.

#include "platform/process/process.hpp"

#include "platform/debug_text.hpp"

namespace kelvora::platform::process {

std::string ExitStatus::describe() const {
  if (code) return "exited with code " + std::to_string(*code);
  return "was terminated by signal " + std::to_string(signal);
}

std::string describe_command(const std::string& program, const std::vector<std::string>& args) {
  std::string out = "[" + debug_quote(program);
  for (const auto& arg : args) out += ", " + debug_quote(arg);
  return out + "]";
}

ProcessResult<PipelineReader> PipelineReader::start(Command command, bool checked) {
  std::string description = "command " + describe_command(command.program, command.args);
  auto child = Child::spawn(std::move(command));
  if (!child) return std::unexpected(child.error());
  return PipelineReader(std::move(*child), std::move(description), checked);
}

ProcessResult<std::size_t> PipelineReader::read(std::span<char> buffer) {
  if (status_) return 0;
  auto n = child_.read(buffer);
  if (!n || *n > 0) return n;
  auto status = child_.wait();
  if (!status) return std::unexpected(status.error());
  status_ = *status;
  if (checked_ && !status_->success())
    return std::unexpected(Error::custom(description_ + " " + status_->describe()));
  return 0;
}

void PipelineReader::stop() {
  if (status_) return;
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

}  // namespace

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
