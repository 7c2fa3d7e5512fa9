#pragma once
// What the self-updater does with the file system and other programs: the private download
// place, the atomic replacement of the running AppImage, and starting the new release.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::shell::updater {

// A file only this user can read (0600 in a 0700 folder of its own in the temporary folder).
// The folder and all in it are removed when the value goes, unless `keep` is called.
class PrivateFile {
 public:
  static std::expected<PrivateFile, std::string> create(std::string_view file_name);
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&&) = delete;
  ~PrivateFile();

  const std::filesystem::path& path() const { return path_; }
  std::FILE* stream() const { return stream_; }
  // Closes the stream; false when what was written cannot be flushed.
  bool close();
  // Leaves the folder and the file in place (an installer that still has to run from there).
  void keep() { keep_ = true; }

 private:
  PrivateFile(std::filesystem::path dir, std::filesystem::path path, std::FILE* stream)
      : dir_(std::move(dir)), path_(std::move(path)), stream_(stream) {}
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::FILE* stream_ = nullptr;
  bool keep_ = false;
};

// The AppImage this program runs from: APPIMAGE, when it names a regular file (symbolic links
// followed). Linux only; nullopt elsewhere.
std::optional<std::filesystem::path> appimage_target();

// Puts a copy of `source` in place of `target` in one step: written beside it with its mode,
// synced, renamed over it. On failure `target` is as it was and the reason is given.
std::optional<std::string> replace_file(const std::filesystem::path& source,
                                        const std::filesystem::path& target);

// Starts `program` on its own, detached from this process; the failure says why not.
std::optional<std::string> start_detached(const std::filesystem::path& program);

// Windows: starts the verified installer in its passive mode (an .msi through msiexec); the
// failure says why not.
std::optional<std::string> start_installer(const std::filesystem::path& installer);

}  // namespace kelvora::shell::updater
