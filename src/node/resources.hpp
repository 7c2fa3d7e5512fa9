#pragma once
// The files that ship beside the program ("res/..." in the window shell's resource directory)
// as plain paths, and the desktop entry that registers an AppImage in the user's menu.

#include <filesystem>
#include <string>
#include <string_view>

#include "node/error.hpp"
#include "shell/shell.hpp"

namespace kelvora {

// The absolute path of the shipped file `name` ("res/install-win.bat") as text, ready for the
// command interpreter. The file itself is not looked at. Fails with Anyhow "Invalid install path"
// when the window shell has no resource directory.
Result<std::string> resolve_resource_path(const shell::AppHandle& handle, std::string_view name);

// Writes ~/.local/share/applications/kelvora.desktop starting `program_path`, with a copy of
// the icon in the application configuration directory. An existing entry, or a missing
// applications directory, leaves everything as it is. Fails with Io or Anyhow.
Result<void> create_desktop_entry(const shell::AppHandle& handle, std::string program_path);

enum class PathStyle { Windows, Posix };
inline constexpr PathStyle native_path_style =
#if defined(_WIN32)
    PathStyle::Windows;
#else
    PathStyle::Posix;
#endif

// `name` joined to the directory `dir` with the separator of `style` (none when `dir` ends with
// one; the "/" inside `name` stay), then without any leading "\\?\" ("\\?\UNC\srv\share" becomes
// "\\srv\share").
std::string join_resource_text(std::string_view dir, std::string_view name, PathStyle style);

// A path as text; what cannot be represented (bytes that are not UTF-8, unpaired surrogates)
// becomes U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// The Exec value that starts `program_path`: the path as it is, or, when it holds a character
// the desktop-entry format reserves, quoted and escaped as that format requires.
std::string desktop_exec_value(std::string_view program_path);

}  // namespace kelvora
