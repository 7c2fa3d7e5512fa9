#pragma once
// Runs the kelvora-headless tool the way a person or a script would, and reads its JSON lines.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvora::testing {

struct ToolRun {
  int exit_status = -1;
  std::vector<nlohmann::ordered_json> lines;  // every line of standard output, parsed

  // The last line: {"ok": value} or {"err": text}.
  const nlohmann::ordered_json& answer() const { return lines.back(); }
  // Lines that are log records ({"log": {...}}).
  std::vector<nlohmann::ordered_json> logs() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines) {
      if (line.contains("log")) out.push_back(line["log"]);
    }
    return out;
  }
};

// Quotes one argument for /bin/sh.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline ToolRun run_headless(const std::vector<std::string>& args, const std::string& env = "") {
  std::string command = env.empty() ? "" : env + " ";
  command += shell_quote(KELVORA_HEADLESS_TOOL);
  for (const auto& arg : args) command += " " + shell_quote(arg);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start " + command);
  std::string output;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), n);
  int status = pclose(pipe);
  ToolRun run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start)
      run.lines.push_back(nlohmann::ordered_json::parse(output.substr(start, end - start)));
    start = end + 1;
  }
  if (run.lines.empty()) throw std::runtime_error("no output from " + command);
  return run;
}

}  // namespace kelvora::testing
