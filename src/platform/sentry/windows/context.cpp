// What the crash-reporting client knows about a Windows machine and process: the system's
// version, the loaded modules (PE images) and stack traces named through dbghelp.

#if defined(_WIN32)

#include <windows.h>
// After windows.h, which they need.
#include <dbghelp.h>
#include <fmt/format.h>
#include <psapi.h>

#include <algorithm>
#include <mutex>

#include "platform/sentry/context.hpp"
#include "platform/windows/wide.hpp"

namespace kelvora::sentry {
namespace {

using platform::narrow;

// Lower-case hex without padding, e.g. "0x7ff6a000".
std::string hex_address(std::uintptr_t address) {
  return fmt::format("0x{:x}", address);
}

// Either separator counts; a path with neither is returned whole, so "C:\bin\app.exe" gives
// "app.exe".
std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// When the name is truncated, GetModuleFileNameW fills the whole buffer, so the buffer doubles
// until the result is shorter than it. A result of zero is a failure and gives an empty path,
// which loaded_modules drops. A null module names the executable.
std::string module_path(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

// The image's time stamp and size, as the service names a PE build ("code id").
std::string code_id_of(std::uintptr_t base) {
  // Reads the headers straight from the image mapped at `base`; e_lfanew is the offset to the NT
  // headers. A wrong signature at either step gives an empty code id, and the callers then leave
  // code_id out.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return {};
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return {};
  // The time stamp is written as eight upper-case hex digits and the size in unpadded lower-case
  // hex, so stamp 0x5F3A1B2C and size 0x1A000 give "5F3A1B2C1a000".
  return fmt::format("{:08X}{:x}", nt->FileHeader.TimeDateStamp, nt->OptionalHeader.SizeOfImage);
}

// The version of the system itself: GetVersionEx answers what the manifest claims to support.
OSVERSIONINFOW system_version() {
  // If RtlGetVersion cannot be found, info stays zeroed and the version reads "0.0.0".
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    if (auto get = reinterpret_cast<RtlGetVersion>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))) {
      get(&info);
    }
  }
  return info;
}

std::mutex& dbghelp_mutex() {
  // One lock for every dbghelp call in this file; it is created on first use.
  static std::mutex mutex;  // dbghelp is not thread-safe
  return mutex;
}

}  // namespace

bool ensure_symbol_handler() {
  // Runs once per process, even when threads call at the same time. A failed SymInitializeW is
  // remembered and never retried. Deferred loads put off reading a module's symbols until an
  // address in it is looked up.
  static const bool ready = [] {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
    return ::SymInitializeW(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  return ready;
}

namespace {

// Linear search over half-open ranges [base, base + size); null when no module holds the address.
const Module* module_of(const std::vector<Module>& modules, std::uintptr_t address) {
  for (const auto& module : modules) {
    if (address >= module.base && address < module.base + module.size) return &module;
  }
  return nullptr;
}

}  // namespace

std::string host_name() {
  wchar_t buffer[256];
  DWORD size = static_cast<DWORD>(std::size(buffer));
  // On success `size` holds the name's length without the terminator; a name longer than the
  // buffer fails and gives an empty text.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
  return narrow(std::wstring_view(buffer, size));
}

Json default_contexts() {
  Json contexts = Json::object();
  const OSVERSIONINFOW version = system_version();
  Json os = Json::object();
  os["type"] = "os";
  os["name"] = "Windows";
  os["version"] = fmt::format("{}.{}.{}", version.dwMajorVersion, version.dwMinorVersion,
                              version.dwBuildNumber);
  os["build"] = std::to_string(version.dwBuildNumber);
  contexts["os"] = os;

  Json device = Json::object();
  device["type"] = "device";
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  // Only ARM64 is told apart; every other native architecture is reported as x86_64.
  device["arch"] =
      system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "aarch64" : "x86_64";
  device["family"] = "Windows";
  device["processor_count"] = system.dwNumberOfProcessors;
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof(memory);
  // memory_size is left out when the query fails.
  if (::GlobalMemoryStatusEx(&memory)) device["memory_size"] = memory.ullTotalPhys;
  contexts["device"] = device;

  Json runtime = Json::object();
  runtime["type"] = "runtime";
  runtime["name"] = "mingw-w64";
  // These come from the toolchain's compile-time macros, so they describe the build, not the
  // machine.
  runtime["version"] = fmt::format("{}.{}", __MINGW64_VERSION_MAJOR, __MINGW64_VERSION_MINOR);
  runtime["raw_description"] = fmt::format("mingw-w64 {}, libstdc++ {}, C++ {}",
                                           __MINGW64_VERSION_STR, _GLIBCXX_RELEASE, __cplusplus);
  contexts["runtime"] = runtime;

  Json app = Json::object();
  app["type"] = "app";
  const std::string exe = module_path(nullptr);
  // app_name is left out when the executable's path cannot be read.
  if (!exe.empty()) app["app_name"] = file_name(exe);
  contexts["app"] = app;
  return contexts;
}

std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  HANDLE process = ::GetCurrentProcess();
  std::vector<HMODULE> handles(256);
  DWORD needed = 0;
  for (;;) {
    const DWORD bytes = static_cast<DWORD>(handles.size() * sizeof(HMODULE));
    // `needed` is the size of the full list in bytes. When it is larger than the buffer, the
    // buffer grows and the call is repeated, since modules can load between calls. A failure
    // returns what has been gathered so far, which is nothing.
    if (!::EnumProcessModules(process, handles.data(), bytes, &needed)) return modules;
    if (needed <= bytes) break;
    handles.resize(needed / sizeof(HMODULE));
  }
  // Shrinks to the handles actually returned; 40 modules give 320 bytes on a 64-bit build, and so
  // 40 handles.
  handles.resize(needed / sizeof(HMODULE));
  for (HMODULE handle : handles) {
    MODULEINFO info{};
    // A module that was unloaded after the listing is skipped.
    if (!::GetModuleInformation(process, handle, &info, sizeof(info))) continue;
    Module module;
    module.path = module_path(handle);
    module.base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    module.size = info.SizeOfImage;
    module.build_id = code_id_of(module.base);
    if (!module.path.empty()) modules.push_back(std::move(module));
  }
  return modules;
}

Json modules_json(const std::vector<Module>& modules) {
  Json out = Json::object();
  // Keyed by file name only, so two modules with the same name in different directories become one
  // entry.
  for (const auto& module : modules) out[file_name(module.path)] = "unknown";
  return out;
}

Json debug_meta_json(const std::vector<Module>& modules) {
  Json images = Json::array();
  for (const auto& module : modules) {
    Json image = Json::object();
    image["type"] = "pe";
    image["code_file"] = module.path;
    image["image_addr"] = hex_address(module.base);
    image["image_size"] = module.size;
    if (!module.build_id.empty()) image["code_id"] = module.build_id;
    images.push_back(std::move(image));
  }
  Json out = Json::object();
  out["images"] = std::move(images);
  return out;
}

std::vector<void*> capture_backtrace(int skip) {
  std::vector<void*> frames(128);
  // The extra one skips this function's own frame; a negative `skip` is clamped, so nothing more
  // than that frame is skipped.
  const USHORT n =
      ::RtlCaptureStackBackTrace(static_cast<DWORD>(std::max(skip + 1, 0)),
                                 static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  frames.resize(n);
  return frames;
}

Json stacktrace_json(std::span<const std::uintptr_t> innermost_first,
                     const std::vector<Module>& modules, bool rebase) {
  // With `rebase`, `modules` describe where the images were when the addresses were taken; the
  // modules loaded now are listed so that an address can be moved to where the same image lies
  // today.
  const std::vector<Module> here = rebase ? loaded_modules() : std::vector<Module>{};
  // Held for the whole walk, across ensure_symbol_handler and every SymFromAddrW.
  std::lock_guard lock(dbghelp_mutex());
  const bool named = ensure_symbol_handler();
  Json frames = Json::array();
  // The input is innermost first, while the frames are written outermost first.
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    const std::uintptr_t address = *it;
    Json frame = Json::object();
    frame["instruction_addr"] = hex_address(address);
    const Module* module = module_of(modules, address);
    // With `rebase`, an address stays unnamed (local 0) unless a matching image is loaded now.
    std::uintptr_t local = rebase ? 0 : address;
    if (module) {
      frame["package"] = module->path;
      frame["image_addr"] = hex_address(module->base);
      if (rebase && !module->build_id.empty()) {
        for (const auto& m : here) {
          // Requires the same path and the same non-empty code id. An address 0x10001234 in an
          // image recorded at 0x10000000, now loaded at 0x7ff600000000, becomes 0x7ff600001234; if
          // several images match, the last one wins.
          if (m.path == module->path && m.build_id == module->build_id) {
            local = m.base + (address - module->base);
          }
        }
      }
    }
    if (named && local != 0) {
      // Room for the struct and up to 255 name characters after it.
      alignas(SYMBOL_INFOW) char storage[sizeof(SYMBOL_INFOW) + 256 * sizeof(wchar_t)] = {};
      auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(storage);
      symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
      symbol->MaxNameLen = 255;
      DWORD64 displacement = 0;
      // A return address points after the call; one byte back lies inside the calling line.
      if (::SymFromAddrW(::GetCurrentProcess(), local - 1, &displacement, symbol)) {
        frame["function"] = narrow(std::wstring_view(symbol->Name, symbol->NameLen));
        // Shifted back into the recorded addresses: with local - address = 0x7ff5f0000000, a
        // symbol at 0x7ff600001200 is reported as 0x10001200.
        frame["symbol_addr"] =
            hex_address(static_cast<std::uintptr_t>(symbol->Address) - (local - address));
      }
    }
    frames.push_back(std::move(frame));
  }
  Json out = Json::object();
  out["frames"] = std::move(frames);
  return out;
}

}  // namespace kelvora::sentry

#endif
