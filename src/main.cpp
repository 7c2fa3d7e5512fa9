// Start-up of the installer: the compiled-in configuration, the log file's place and the release
// label. The window shell backend arrives in a later step; until then the program reports what
// it would run with and ends.

#include <cstdio>
#include <cstdlib>

#include "app/config.hpp"
#include "platform/debug_text.hpp"
#include "shell/paths.hpp"

int main() {
  const kelvora::Config config = kelvora::Config::compiled();

  auto log_dir = kelvora::shell::app_log_dir(config.shell.bundle_identifier);
  if (!log_dir) {
    std::fprintf(stderr, "failed to resolve path: %s\n",
                 "Anyhow(\"no home directory is known for the application log directory\")");
    return EXIT_FAILURE;
  }
  const auto log_path = *log_dir / "app.log";

  std::printf("log path: %s\n", kelvora::platform::debug_quote(log_path.string()).c_str());
  std::printf("app version: %s\n", kelvora::release_label(config).c_str());
  std::fprintf(stderr, "This build has no window shell backend yet; nothing more to run.\n");
  return EXIT_SUCCESS;
}
