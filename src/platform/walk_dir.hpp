#pragma once
// Walking a directory tree depth first: the start directory itself first, then each entry as
// its directory's listing gives it, a subdirectory's entries right after the subdirectory. No
// symbolic link is followed, there is no depth limit and nothing is sorted. A step that fails (a
// directory that cannot be listed, an entry whose metadata cannot be had) is handed over as an
// error and the walk goes on with the rest.

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

namespace kelvora::platform {

struct WalkEntry {
  std::filesystem::path path;       // the full path: the start directory joined with the names
  std::filesystem::path file_name;  // the last component
  // As the directory listing gives it: a symbolic link is a link here, never its target.
  std::filesystem::file_status status;
  std::size_t depth = 0;  // 0 for the start directory
};

using WalkStep = std::expected<WalkEntry, std::error_code>;

void walk_dir(const std::filesystem::path& root, const std::function<void(const WalkStep&)>& visit);

}  // namespace kelvora::platform
