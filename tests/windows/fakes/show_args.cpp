// A program the Windows process tests start, directly or through cmd.exe:
//   show_args args ...         prints the arguments it received, one JSON array on one line
//   show_args interleave N     writes "out i" to standard output and "err i" to standard error in
//                              turn, N times each, every write on its own
//   show_args exit CODE        ends with the exit code CODE (an unsigned 32-bit number)
//   show_args tree FILE        starts `show_args sleep`, writes its process id to FILE, and sleeps
//   show_args sleep            sleeps for a minute

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void write(DWORD which, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 2; i < argc; ++i) args.push_back(narrow(argv[i]));
    write(STD_OUTPUT_HANDLE, args.dump() + "\n");
    return 0;
  }
  if (mode == L"interleave" && argc > 2) {
    const int count = std::stoi(argv[2]);
    for (int i = 0; i < count; ++i) {
      write(STD_OUTPUT_HANDLE, "out " + std::to_string(i) + "\n");
      write(STD_ERROR_HANDLE, "err " + std::to_string(i) + "\n");
    }
    return 0;
  }
  if (mode == L"exit" && argc > 2) {
    ::ExitProcess(static_cast<UINT>(std::stoul(argv[2])));
  }
  if (mode == L"tree" && argc > 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info))
      return 3;
    HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string pid = std::to_string(info.dwProcessId);
    DWORD n = 0;
    ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
    ::CloseHandle(file);
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"sleep") {
    ::Sleep(60000);
    return 0;
  }
  write(STD_ERROR_HANDLE, "show_args: unknown mode\n");
  return 2;
}
