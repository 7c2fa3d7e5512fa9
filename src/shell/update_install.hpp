#pragma once
// The pieces of an install that the check with the dialog shares.

#include <cstdint>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "shell/update_manifest.hpp"

namespace kelvora::shell::updater {

// "900 B", "1.5 KiB", "12.3 MiB", "512 MiB".
std::string size_text(std::uint64_t bytes);

// The window the updater's boxes belong to: "main", else the first one.
WindowHandle owner_window(App& app);

// When this installation cannot take a release in place (not an AppImage, macOS): the words
// that tell the user where to download it instead.
std::optional<std::string> download_hint(const App& app, const Release& release);

// The release file's own name: the last segment of the address's path, percent-decoded.
std::string release_file_name(std::string_view url);

}  // namespace kelvora::shell::updater
