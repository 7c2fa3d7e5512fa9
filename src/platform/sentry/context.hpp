#pragma once
// What the client knows about the machine and the process: contexts, host name, loaded modules
// and stack traces.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/sentry/types.hpp"

namespace kelvora::sentry {

struct Module {
  std::string path;
  std::uintptr_t base = 0;
  std::uintptr_t size = 0;
  std::string build_id;  // hex of the GNU build-id note, or empty
};

std::string host_name();
// {"os": ..., "device": ..., "runtime": ..., "app": ...}
Json default_contexts();
std::vector<Module> loaded_modules();
// name -> version, for the event's "modules".
Json modules_json(const std::vector<Module>& modules);
// {"images": [...]}, for native symbolication.
Json debug_meta_json(const std::vector<Module>& modules);

// Return addresses of the calling thread, innermost first, leaving out `skip` frames.
std::vector<void*> capture_backtrace(int skip);
// {"frames": [...]} caller first, the innermost frame last, named where the symbol is known.
// `modules` places each address in its module; `rebase` maps addresses of another run of the
// same modules (their old bases) onto this process before looking symbols up: only into a
// module loaded now with the same path and build id, and an address outside every module of
// that run is left unnamed.
Json stacktrace_json(std::span<const std::uintptr_t> innermost_first,
                     const std::vector<Module>& modules, bool rebase = false);

#if defined(_WIN32)
// Loads dbghelp's symbol handler for the process once; true when it is ready. A crash handler
// calls it while the process is still sound, so that walking the stack later needs no set-up.
bool ensure_symbol_handler();
#endif

}  // namespace kelvora::sentry
