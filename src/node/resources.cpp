#include "node/resources.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "platform/utf.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view extended_prefix = "\\\\?\\";

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

IoError io_from(const std::error_code& ec) {
  return IoError::os(ec.value());
}

// Creates `path` with `content`, never opening anything that is already there: a file, a link
// (one that leads nowhere included, which a plain open would follow and create its target) or
// anything else. False when something was there; a file that could not be written in full is
// removed again, so that no half entry stays behind to be taken for a finished one.
Result<bool> create_new_file(const fs::path& path, std::string_view content) {
#if defined(_WIN32)
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
#endif
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(IoError::last_os_error());
  }
  std::size_t written = 0;
  while (written < content.size()) {
#if defined(_WIN32)
    auto n =
        ::_write(fd, content.data() + written, static_cast<unsigned>(content.size() - written));
#else
    auto n = ::write(fd, content.data() + written, content.size() - written);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  IoError error = IoError::last_os_error();
#if defined(_WIN32)
  const bool closed = ::_close(fd) == 0;
#else
  const bool closed = ::close(fd) == 0;
#endif
  if (written == content.size() && closed) return true;
  if (written == content.size()) error = IoError::last_os_error();
  std::error_code ec;
  fs::remove(path, ec);
  return fail(std::move(error));
}

}  // namespace

std::string path_text_lossy(const fs::path& path) {
#if defined(_WIN32)
  const std::wstring& native = path.native();
  return platform::utf16_to_utf8_lossy(
      std::span<const char16_t>(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
  return platform::utf8_lossy(path.native());
#endif
}

std::string join_resource_text(std::string_view dir, std::string_view name, PathStyle style) {
  std::string text(dir);
  if (!text.empty() && !is_separator(text.back(), style))
    text += style == PathStyle::Windows ? '\\' : '/';
  text += name;
  std::string_view rest = text;
  bool extended = false;
  while (rest.starts_with(extended_prefix)) {
    rest.remove_prefix(extended_prefix.size());
    extended = true;
  }
  // "\\?\UNC\server\share" is the share "\\server\share": without its two backslashes it
  // would be a relative path that cmd resolves against its current folder.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  if (extended && rest.size() >= 4 && upper(rest[0]) == 'U' && upper(rest[1]) == 'N' &&
      upper(rest[2]) == 'C' && rest[3] == '\\') {
    return "\\\\" + std::string(rest.substr(4));
  }
  return std::string(rest);
}

Result<std::string> resolve_resource_path(const shell::AppHandle& handle, std::string_view name) {
  auto dir = handle->resource_dir();
  if (!dir) return fail(AppError::anyhow("Invalid install path"));
  return join_resource_text(path_text_lossy(*dir), name, native_path_style);
}

std::string desktop_exec_value(std::string_view program_path) {
  // The characters that make an Exec argument need quotes.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string argument;
  if (program_path.find_first_of(reserved) == std::string_view::npos) {
    argument = program_path;
  } else {
    argument = "\"";
    for (char c : program_path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  // Then the escapes of every string value of the file; a literal "%" is written "%%" since a
  // single one starts a field code.
  std::string value;
  for (char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      case '%':
        value += "%%";
        break;
      default:
        value += c;
    }
  }
  return value;
}

Result<void> create_desktop_entry(const shell::AppHandle& handle, std::string program_path) {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && platform::validate_utf8(value))
    home = value;
  fs::path entry = home + "/.local/share/applications/kelvora.desktop";

  // Whatever is at the entry's path is left alone and never followed: a link is not looked
  // through, even one that leads nowhere.
  std::error_code ec;
  if (fs::symlink_status(entry, ec).type() != fs::file_type::not_found) return {};
  if (!fs::exists(entry.parent_path(), ec)) return {};

  KELVORA_TRY(icon, resolve_resource_path(handle, "res/icon.png"));
  auto config_dir = handle->app_config_dir();
  if (!config_dir) return fail(AppError::anyhow("Invalid config path"));

  fs::path icon_copy = *config_dir / "icon.png";
  fs::copy_file(*icon, icon_copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(io_from(ec));
#if defined(_WIN32)
  const std::wstring& native = icon_copy.native();
  auto icon_text = platform::utf16_to_utf8(
      std::span<const char16_t>(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  if (!icon_text) return fail(AppError::anyhow("Invalid icon path"));
#else
  const std::string& icon_text = icon_copy.native();
  if (!platform::validate_utf8(icon_text)) return fail(AppError::anyhow("Invalid icon path"));
#endif

#if defined(_WIN32)
  const std::string& icon_value = *icon_text;
#else
  const std::string& icon_value = icon_text;
#endif
  std::string content = "[Desktop Entry]\nName=Kelvora\nExec=" + desktop_exec_value(program_path) +
                        "\nIcon=" + icon_value + "\nType=Application\nCategories=";
  // Should something have appeared there since the check above, it stays as it is.
  KELVORA_TRY_VOID(create_new_file(entry, content));
  return {};
}

}  // namespace kelvora
