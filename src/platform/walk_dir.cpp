#include "platform/walk_dir.hpp"

#include <vector>

namespace kelvora::platform {

namespace fs = std::filesystem;

void walk_dir(const fs::path& root, const std::function<void(const WalkStep&)>& visit) {
  std::error_code ec;
  // The start itself is taken as named, a link to a directory included.
  const fs::file_status root_status = fs::status(root, ec);
  if (ec) {
    visit(std::unexpected(ec));
    return;
  }
  visit(WalkEntry{root, root.filename(), root_status, 0});
  if (!fs::is_directory(root_status)) return;

  // One open listing per level below the start: the walk descends into a subdirectory as soon
  // as it has been handed over.
  std::vector<fs::directory_iterator> open;
  auto descend = [&](const fs::path& dir) {
    fs::directory_iterator listing(dir, ec);
    if (ec) {
      visit(std::unexpected(ec));
      return;
    }
    open.push_back(std::move(listing));
  };
  descend(root);
  while (!open.empty()) {
    fs::directory_iterator& listing = open.back();
    if (listing == fs::directory_iterator()) {
      open.pop_back();
      continue;
    }
    const fs::directory_entry entry = *listing;
    const std::size_t depth = open.size();
    listing.increment(ec);
    if (ec) {
      // This directory cannot be listed further; what was left of it is skipped.
      visit(std::unexpected(ec));
      open.pop_back();
      ec.clear();
    }
    std::error_code status_error;
    const fs::file_status status = entry.symlink_status(status_error);
    if (status_error) {
      visit(std::unexpected(status_error));
      continue;
    }
    visit(WalkEntry{entry.path(), entry.path().filename(), status, depth});
    if (fs::is_directory(status)) descend(entry.path());
  }
}

}  // namespace kelvora::platform
