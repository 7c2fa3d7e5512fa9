/*
 * Gathers what an event reports about the process on non-Windows builds: the OS, device, runtime
 * and app contexts, the host name, the loaded ELF modules with their build ids, and stack traces.
 * loaded_modules walks the program headers of each loaded object into Module records, which
 * modules_json and debug_meta_json render. stacktrace_json places each address in one of those
 * records and can first map addresses from another run onto the modules loaded now before dladdr
 * names the symbol. capture_backtrace supplies the raw addresses that stacktrace_json takes once
 * they are converted to integers.
 */
#if !defined(_WIN32)  // Windows: windows/context.cpp
#include "platform/sentry/context.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace kelvora::sentry {
namespace {

// Lower-case hex without padding, e.g. 4096 gives "0x1000".
std::string hex_address(std::uintptr_t address) {
  return fmt::format("0x{:x}", address);
}

std::string os_release_pretty_name() {
  // A missing or unreadable file ends the loop at once and yields an empty string, which the
  // caller treats as unknown.
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("PRETTY_NAME=")) {
      // 12 is the length of "PRETTY_NAME=". A value wrapped in double quotes loses them, e.g.
      // "Ubuntu" in quotes gives Ubuntu; an unquoted value is kept as written.
      std::string value = line.substr(12);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // When demangling fails (status not zero, as for an unmangled C name) the input comes back
  // unchanged. The unique_ptr frees the buffer that __cxa_demangle allocates.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Scans the PT_NOTE segments of one object already mapped in memory for the GNU build-id note and
// returns its descriptor as lower-case hex, or an empty string when there is none.
std::string build_id_of(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + phdr.p_vaddr);
    const auto* end = p + phdr.p_memsz;
    // Each note is a header, then a name, then a descriptor, and the name and descriptor are
    // padded to 4 bytes. The loop stops once a whole header no longer fits before the end of the
    // segment.
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const auto* name = p + sizeof(ElfW(Nhdr));
      // Rounds the name size up to a multiple of 4: a size of 4 ("GNU" plus its terminator) stays
      // 4, and 5 becomes 8.
      const auto* desc = name + ((note->n_namesz + 3) & ~3u);
      // The descriptor must lie wholly inside the segment before any of its bytes are read.
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0 && desc + note->n_descsz <= end) {
        std::string out;
        // Two hex digits per byte, so a 20-byte build id gives 40 characters.
        for (unsigned j = 0; j < note->n_descsz; ++j)
          fmt::format_to(std::back_inserter(out), "{:02x}", desc[j]);
        return out;
      }
      p = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return {};
}

std::string executable_path() {
  char buffer[4096];
  // readlink does not terminate the buffer, so the returned length builds the string. A failure
  // (-1) or an empty result gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The debug id of an ELF module: the first 16 bytes of its build id as a GUID whose first three
// fields are little-endian.
std::string debug_id(const std::string& build_id) {
  // Fewer than 32 hex digits (16 bytes) gives no debug id. Example:
  // 00112233445566778899aabbccddeeff becomes 33221100-5544-7766-8899-aabbccddeeff.
  if (build_id.size() < 32) return {};
  std::string b = build_id.substr(0, 32);
  // Reverses the order of `bytes` bytes that start at hex position `offset`, two characters per
  // byte.
  auto swap = [&](std::size_t offset, std::size_t bytes) {
    std::string part = b.substr(offset, bytes * 2);
    std::string swapped;
    for (std::size_t i = bytes; i-- > 0;) swapped += part.substr(i * 2, 2);
    b.replace(offset, bytes * 2, swapped);
  };
  swap(0, 4);
  swap(8, 2);
  swap(12, 2);
  return b.substr(0, 8) + "-" + b.substr(8, 4) + "-" + b.substr(12, 4) + "-" + b.substr(16, 4) +
         "-" + b.substr(20);
}

// Uses the half-open range [base, base + size). The first module that contains the address wins,
// and nullptr means that no module holds it.
const Module* module_of(const std::vector<Module>& modules, std::uintptr_t address) {
  for (const auto& module : modules) {
    if (address >= module.base && address < module.base + module.size) return &module;
  }
  return nullptr;
}

}  // namespace

std::string host_name() {
  char buffer[256] = {};
  // The zeroed buffer and the byte held back keep the result terminated even when the name is
  // truncated.
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
  return buffer;
}

Json default_contexts() {
  Json contexts = Json::object();
  utsname names{};
  Json os = Json::object();
  os["type"] = "os";
  // On failure names stays zeroed, which also keeps the device arch and family out below.
  if (::uname(&names) == 0) {
    os["name"] = names.sysname;
    os["version"] = names.release;
    os["kernel_version"] = names.version;
  } else {
    os["name"] = "Linux";
  }
  if (auto pretty = os_release_pretty_name(); !pretty.empty()) os["raw_description"] = pretty;
  contexts["os"] = os;

  Json device = Json::object();
  device["type"] = "device";
  if (names.machine[0] != '\0') {
    device["arch"] = names.machine;
    device["family"] = names.sysname;
  }
  // Total physical memory is pages times page size, computed in 64 bits. sysconf returns -1 for a
  // value it cannot give, and that leaves the key out.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    device["memory_size"] =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 0) device["processor_count"] = cpus;
  contexts["device"] = device;

  Json runtime = Json::object();
  runtime["type"] = "runtime";
  runtime["name"] = "glibc";
  runtime["version"] = gnu_get_libc_version();
  // The libstdc++ release and the C++ standard are the values this file was compiled with, not
  // values read at run time.
  runtime["raw_description"] = fmt::format("glibc {}, libstdc++ {}, C++ {}", gnu_get_libc_version(),
                                           _GLIBCXX_RELEASE, __cplusplus);
  contexts["runtime"] = runtime;

  Json app = Json::object();
  app["type"] = "app";
  const std::string exe = executable_path();
  // rfind gives npos for a path without a slash, and npos + 1 wraps to 0, so the whole path is
  // used.
  if (!exe.empty()) app["app_name"] = exe.substr(exe.rfind('/') + 1);
  contexts["app"] = app;
  return contexts;
}

// dl_iterate_phdr calls the lambda once per loaded object and passes the vector through its data
// pointer. Returning 0 keeps the walk going.
std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  const std::string exe = executable_path();
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& out = *static_cast<std::vector<Module>*>(data);
        // The module spans from the lowest start to the highest end of its PT_LOAD segments, made
        // absolute by adding the load bias dlpi_addr.
        std::uintptr_t low = UINTPTR_MAX;
        std::uintptr_t high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& phdr = info->dlpi_phdr[i];
          if (phdr.p_type != PT_LOAD) continue;
          low = std::min<std::uintptr_t>(low, info->dlpi_addr + phdr.p_vaddr);
          high = std::max<std::uintptr_t>(high, info->dlpi_addr + phdr.p_vaddr + phdr.p_memsz);
        }
        // An object with no PT_LOAD segment leaves high at 0 and low at UINTPTR_MAX, so it is
        // skipped.
        if (high <= low) return 0;
        Module module;
        module.path = info->dlpi_name ? info->dlpi_name : "";
        module.base = low;
        module.size = high - low;
        module.build_id = build_id_of(info);
        out.push_back(std::move(module));
        return 0;
      },
      &modules);
  for (auto& module : modules) {
    if (module.path.empty()) module.path = exe;  // the executable itself has no name here
  }
  // A path can only still be empty here when readlink failed and the executable path is empty;
  // such modules are dropped.
  std::erase_if(modules, [](const Module& m) { return m.path.empty(); });
  return modules;
}

Json modules_json(const std::vector<Module>& modules) {
  Json out = Json::object();
  for (const auto& module : modules) {
    // The version is the text after the first ".so." in the file name, e.g. libssl.so.3 gives "3".
    // Names without ".so.", the executable's among them, get "unknown".
    const std::string name = module.path.substr(module.path.rfind('/') + 1);
    const auto so = name.find(".so.");
    out[name] = so == std::string::npos ? std::string("unknown") : name.substr(so + 4);
  }
  return out;
}

Json debug_meta_json(const std::vector<Module>& modules) {
  Json images = Json::array();
  for (const auto& module : modules) {
    Json image = Json::object();
    image["type"] = "elf";
    image["code_file"] = module.path;
    image["image_addr"] = hex_address(module.base);
    image["image_size"] = module.size;
    // A module without a build id is still listed, just with no code_id or debug_id.
    if (!module.build_id.empty()) {
      image["code_id"] = module.build_id;
      image["debug_id"] = debug_id(module.build_id);
    }
    images.push_back(std::move(image));
  }
  Json out = Json::object();
  out["images"] = std::move(images);
  return out;
}

std::vector<void*> capture_backtrace(int skip) {
  std::vector<void*> frames(128);
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  frames.resize(static_cast<std::size_t>(std::max(n, 0)));
  // A skip below -1 drops nothing, and min keeps the erase inside the frames actually captured.
  const auto drop = static_cast<std::size_t>(std::max(skip + 1, 0));  // this function too
  frames.erase(frames.begin(), frames.begin() + static_cast<long>(std::min(drop, frames.size())));
  return frames;
}

// Walks the addresses from the outermost caller to the innermost frame, so the JSON lists the
// caller first.
Json stacktrace_json(std::span<const std::uintptr_t> innermost_first,
                     const std::vector<Module>& modules, bool rebase) {
  // The modules of this process are read once per call, and only when addresses are to be rebased.
  const std::vector<Module> here = rebase ? loaded_modules() : std::vector<Module>{};
  Json frames = Json::array();
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    const std::uintptr_t address = *it;
    Json frame = Json::object();
    frame["instruction_addr"] = hex_address(address);
    const Module* module = module_of(modules, address);
    // An address of another run means nothing here unless the same build of its module is
    // loaded now; looking it up as it is would name whatever happens to sit there.
    std::uintptr_t local = rebase ? 0 : address;
    if (module) {
      frame["package"] = module->path;
      frame["image_addr"] = hex_address(module->base);
      if (rebase && !module->build_id.empty()) {
        // When several loaded modules match, the last one decides. Example: old base 0x1000 and
        // address 0x1234, with the same build loaded now at 0x5000, give local 0x5234.
        for (const auto& m : here) {
          if (m.path == module->path && m.build_id == module->build_id) {
            local = m.base + (address - module->base);
          }
        }
      }
    }
    Dl_info info{};
    // A return address points after the call; one byte back lies inside the calling line.
    if (local != 0 && ::dladdr(reinterpret_cast<void*>(local - 1), &info) != 0) {
      // symbol_addr is moved back by the rebase offset so that it stays in the crashed run's
      // address space. In the example above, a symbol at 0x5200 here is reported as 0x1200.
      // Without rebasing the offset is zero.
      if (info.dli_sname) {
        frame["function"] = demangle(info.dli_sname);
        frame["symbol_addr"] =
            hex_address(reinterpret_cast<std::uintptr_t>(info.dli_saddr) - (local - address));
      }
      // The object name from dladdr is used only when the given modules did not place the address.
      if (!module && info.dli_fname) frame["package"] = info.dli_fname;
    }
    frames.push_back(std::move(frame));
  }
  Json out = Json::object();
  out["frames"] = std::move(frames);
  return out;
}

}  // namespace kelvora::sentry

#endif
