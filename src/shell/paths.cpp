#include "shell/paths.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace kelvora::shell {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
// An absolute path from the environment, or nothing: relative values are ignored, as the
// XDG rules ask.
std::optional<fs::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> home_dir() {
  return env_dir("HOME");
}
#endif

#if defined(_WIN32)
// A known folder of the user as the system names it (never from the environment, which the
// user's program may have been started with a stale or empty copy of).
std::optional<fs::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') out = fs::path(path);
  ::CoTaskMemFree(path);
  return out;
}

// The folder of the running executable.
std::optional<fs::path> executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return fs::path(buffer.substr(0, n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}
#endif

// The per-user base folder: Windows' roaming application data, macOS' Application Support, or
// on Linux the XDG variable `xdg_variable` with `home_fallback` under HOME when it is unset.
std::optional<fs::path> user_base_dir([[maybe_unused]] const char* xdg_variable,
                                      [[maybe_unused]] const fs::path& home_fallback) {
#if defined(_WIN32)
  return known_folder(FOLDERID_RoamingAppData);
#elif defined(__APPLE__)
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
#else
  if (auto xdg = env_dir(xdg_variable)) return xdg;
  if (auto home = home_dir()) return *home / home_fallback;
  return std::nullopt;
#endif
}

}  // namespace

std::optional<fs::path> user_data_dir() {
  return user_base_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> user_config_dir() {
  return user_base_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> app_log_dir(std::string_view bundle_identifier) {
#if defined(__APPLE__)
  if (auto home = home_dir()) return *home / "Library" / "Logs" / std::string(bundle_identifier);
  return std::nullopt;
#else
  if (auto data = user_data_dir()) return *data / std::string(bundle_identifier) / "logs";
  return std::nullopt;
#endif
}

std::optional<fs::path> app_config_dir(std::string_view bundle_identifier) {
  if (auto config = user_config_dir()) return *config / std::string(bundle_identifier);
  return std::nullopt;
}

std::optional<fs::path> resource_dir(std::string_view product_name) {
  std::error_code ec;
#if defined(__linux__)
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path dir = exe.parent_path();
  if (dir.filename() == "bin") {
    fs::path lib = dir.parent_path() / "lib" / std::string(product_name);
    if (fs::is_directory(lib, ec)) return lib;
  }
  return dir;
#elif defined(_WIN32)
  // The installed program's files lie beside it.
  (void)product_name;
  (void)ec;
  return executable_dir();
#else
  (void)product_name;
  (void)ec;
  return std::nullopt;
#endif
}

}  // namespace kelvora::shell
