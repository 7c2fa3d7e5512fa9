/*
 * Hands the application over to a downloaded release. PrivateFile makes the download's file in a
 * fresh temporary folder and removes that folder when destroyed, unless it is kept. replace_file
 * copies a download over an existing regular file, such as the one appimage_target finds, through
 * a temporary file beside it and a rename. start_detached starts the new program in a session of
 * its own, and start_installer runs a Windows installer. Each gives nothing on success and a
 * message otherwise.
 */
#include "shell/update_handover.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <random>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kelvora::shell::updater {

namespace fs = std::filesystem;

namespace {

std::string os_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

// The moved-from object is left with no stream and keep_ set, so its destructor neither closes a
// stream nor removes the folder the new object now owns.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      stream_(std::exchange(other.stream_, nullptr)),
      keep_(std::exchange(other.keep_, true)) {}

PrivateFile::~PrivateFile() {
  if (stream_) std::fclose(stream_);
  if (keep_ || dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// Lets the caller learn whether the buffered data reached the file, which the destructor cannot
// report; a second call does nothing and gives true.
bool PrivateFile::close() {
  if (!stream_) return true;
  const bool ok = std::fclose(stream_) == 0;
  stream_ = nullptr;
  return ok;
}

std::expected<PrivateFile, std::string> PrivateFile::create(std::string_view file_name) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return std::unexpected("no temporary folder is known: " + error.message());
#ifdef _WIN32
  // The user's own temporary folder is private to the user; a fresh folder in it is ours alone.
  std::random_device random;
  // create_directory gives false without an error when the random name is taken, which leads to
  // another name. There are up to 16 tries, and a real error ends them at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path dir = base / ("kelvora-update-" + std::to_string(random()));
    if (!fs::create_directory(dir, error)) {
      if (error)
        return std::unexpected("cannot make a folder for the download: " + error.message());
      continue;
    }
    const fs::path path = dir / fs::u8path(std::string(file_name));
    std::FILE* stream = _wfopen(path.c_str(), L"wb");
    if (!stream) {
      const int code = errno;
      fs::remove_all(dir, error);
      return std::unexpected("cannot make the download's file: " +
                             std::string(std::strerror(code)));
    }
    return PrivateFile(dir, path, stream);
  }
  return std::unexpected(std::string("cannot make a folder for the download"));
#else
  // mkdtemp fills in the XXXXXX and makes a folder only its owner can enter. O_EXCL and O_NOFOLLOW
  // refuse a file or link already there, and 0600 keeps the file to its owner.
  std::string dir = (base / "kelvora-update-XXXXXX").string();
  if (!::mkdtemp(dir.data()))
    return std::unexpected("cannot make a folder for the download in " + base.string() + ": " +
                           os_text(errno));
  const fs::path path = fs::path(dir) / std::string(file_name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  std::FILE* stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!stream) {
    // errno is saved before close and remove_all can change it. fdopen owns fd only when it
    // succeeds, so after a failed fdopen the descriptor is closed here.
    const int code = errno;
    if (fd >= 0) ::close(fd);
    fs::remove_all(dir, error);
    return std::unexpected("cannot make the download's file: " + os_text(code));
  }
  return PrivateFile(dir, path, stream);
#endif
}

std::optional<fs::path> appimage_target() {
#if defined(_WIN32) || defined(__APPLE__)
  return std::nullopt;
#else
  // The variable must be set and resolve, through any links, to an existing regular file;
  // otherwise there is no target.
  const char* named = std::getenv("APPIMAGE");
  if (!named || !*named) return std::nullopt;
  std::error_code error;
  fs::path path = fs::canonical(named, error);
  if (error || !fs::is_regular_file(path, error)) return std::nullopt;
  return path;
#endif
}

std::optional<std::string> replace_file(const fs::path& source, const fs::path& target) {
#ifdef _WIN32
  (void)source;
  return "cannot replace " + target.string() + " on this system";
#else
  struct stat info {};
  // The target must already exist as a regular file; its owner and mode are reused for the new
  // file.
  if (::stat(target.c_str(), &info) != 0) return target.string() + ": " + os_text(errno);
  if (!S_ISREG(info.st_mode)) return target.string() + " is not a regular file";

  // Example: /opt/app.AppImage gets /opt/.app.AppImage.update-XXXXXX. Being in the same folder
  // keeps the rename on one file system, where it replaces the target in one step.
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int out = ::mkstemp(temp.data());
  if (out < 0) return "cannot write beside " + target.string() + ": " + os_text(errno);
  // Closes and deletes the temporary file and leaves the target untouched; the failures after out
  // is closed only unlink.
  auto fail = [&](std::string why) {
    ::close(out);
    ::unlink(temp.c_str());
    return std::optional<std::string>(std::move(why));
  };

  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("cannot read the download: " + os_text(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(in);
      return fail("cannot read the download: " + os_text(code));
    }
    // write may take fewer bytes than asked, so the rest is written again; a call interrupted by a
    // signal is retried, as read is above.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int code = errno;
        ::close(in);
        return fail("cannot write beside " + target.string() + ": " + os_text(code));
      }
      done += w;
    }
  }
  ::close(in);
  // Same owner where we may (root replacing a user's file), same mode always.
  if (::fchown(out, info.st_uid, info.st_gid) != 0) {
    // Not ours to give away: the file stays ours, which the running user owns anyway.
  }
  // 07777 keeps the set-id and sticky bits as well as the permissions.
  if (::fchmod(out, info.st_mode & 07777) != 0)
    return fail("cannot set the mode of the new file: " + os_text(errno));
  // The data is on disk before the rename, so the name never points at a partly written file.
  if (::fsync(out) != 0) return fail("cannot write the new file to disk: " + os_text(errno));
  if (::close(out) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return "cannot write the new file to disk: " + os_text(code);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return "cannot put the new file in place of " + target.string() + ": " + os_text(code);
  }
  // The rename itself reaches the disk only with its folder.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
#endif
}

std::optional<std::string> start_detached(const fs::path& program) {
#ifdef _WIN32
  // Windows hands over to an installer instead (start_installer).
  return "cannot start " + program.string() + " on this system";
#else
  // A session of its own, and none of our standard streams: the new release outlives this
  // process and keeps its own log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The new program gets /dev/null as its standard streams and, through POSIX_SPAWN_SETSID, a
  // session of its own; argv holds only its path, and it inherits this environment.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int code = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn gives its error as the result, not in errno.
  if (code != 0) return "cannot start " + path + ": " + os_text(code);
  return std::nullopt;
#endif
}

std::optional<std::string> start_installer(const fs::path& installer) {
#ifdef _WIN32
  // Passive: the installer shows its progress and asks nothing. No arguments of our own.
  std::wstring application;
  std::wstring command;
  std::wstring extension = installer.extension().wstring();
  for (auto& c : extension) c = static_cast<wchar_t>(towlower(c));
  // The extension is compared in lower case, so ".MSI" also goes through msiexec from the system
  // folder with /passive; any other file runs itself with /P.
  if (extension == L".msi") {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
      return "cannot find msiexec: " + os_text(static_cast<int>(GetLastError()));
    application = std::wstring(system, length) + L"\\msiexec.exe";
    command = L"\"" + application + L"\" /i \"" + installer.wstring() + L"\" /passive";
  } else {
    application = installer.wstring();
    command = L"\"" + application + L"\" /P";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, hence the writable buffer. Both handles are
  // closed at once, and the installer is not waited for.
  if (!CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return "cannot start the installer " + installer.string() + ": " +
           os_text(static_cast<int>(GetLastError()));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::nullopt;
#else
  return "cannot run the installer " + installer.string() + " on this system";
#endif
}

}  // namespace kelvora::shell::updater
