// Test double of the WSL tool as a Windows program. Like the real one it writes its own messages
// in UTF-16LE with CRLF line ends, while what a program run inside the distribution prints is
// passed on unchanged. It answers from the folder %KELVORA_WSL_STATE%, which the test writes:
//   version         the text of `wsl --version`; without it, --version is an unknown option
//   distributions   registered distributions, one per line
//   running         running distributions, one per line
//   exec.stdout, exec.stderr, exec.status
//                   what a command run inside the distribution (--exec) prints and ends with
// and records every call, its arguments joined by blanks, one line each, in calls.log.

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring state_dir;

std::string read_file(const std::wstring& name, bool* found = nullptr) {
  std::ifstream in(std::filesystem::path(state_dir) / name, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void write_raw(DWORD which, const std::string& bytes) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}

// One line of the tool's own, in UTF-16LE with CRLF.
void say(const std::string& line) {
  std::string bytes;
  const std::string text = line + "\r\n";
  const int units =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  for (wchar_t c : wide) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  write_raw(STD_OUTPUT_HANDLE, bytes);
}

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

bool listed(const std::string& name, const wchar_t* file) {
  for (const auto& line : lines_of(read_file(file))) {
    if (line == name) return true;
  }
  return false;
}

int list(const wchar_t* file, bool mark_default) {
  const auto names = lines_of(read_file(file));
  if (names.empty()) return 1;
  say("Windows Subsystem for Linux Distributions:");
  for (std::size_t i = 0; i < names.size(); ++i)
    say(mark_default && i == 0 ? names[i] + " (Default)" : names[i]);
  return 0;
}

}  // namespace

int main() {
  wchar_t dir[4096];
  if (::GetEnvironmentVariableW(L"KELVORA_WSL_STATE", dir, 4096) == 0) {
    write_raw(STD_ERROR_HANDLE, "wsl double: KELVORA_WSL_STATE is not set\r\n");
    return 2;
  }
  state_dir = dir;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  {
    std::ofstream log(std::filesystem::path(state_dir) / "calls.log",
                      std::ios::app | std::ios::binary);
    log << joined << "\n";
  }
  const std::string first = args.empty() ? "" : args[0];
  if (first == "--version") {
    bool found = false;
    const std::string text = read_file(L"version", &found);
    if (!found) {
      say("Invalid command line option: --version");
      return 1;
    }
    for (const auto& line : lines_of(text)) say(line);
    return 0;
  }
  if (first == "--list" || first == "-l") {
    if (args.size() > 1 && args[1] == "--running") {
      if (list(L"running", false) == 0) return 0;
      say("There are no running distributions.");
      return 1;
    }
    if (list(L"distributions", true) == 0) return 0;
    say("Windows Subsystem for Linux has no installed distributions.");
    return 1;
  }
  if (first == "--terminate" && args.size() > 1) {
    if (listed(args[1], L"distributions")) {
      say("The operation completed successfully. ");
      return 0;
    }
    say("There is no distribution with the supplied name.");
    return 1;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--exec") continue;
    if (!listed("Ubuntu-22.04", L"distributions")) {
      say("There is no distribution with the supplied name.");
      return 1;
    }
    write_raw(STD_OUTPUT_HANDLE, read_file(L"exec.stdout"));
    write_raw(STD_ERROR_HANDLE, read_file(L"exec.stderr"));
    const std::string status = read_file(L"exec.status");
    return status.empty() ? 0 : std::stoi(status);
  }
  say("Invalid command line option: " + first);
  return 1;
}
