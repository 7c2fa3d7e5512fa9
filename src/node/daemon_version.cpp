/*
 * Reads the two daemon versions the installer compares. The latest one comes from the text fetched
 * at the configured URL; the installed one is the part of the tool's output between "CLI version:"
 * and the next ", ". Both go through trim_version_text, which strips Unicode white space from both
 * ends and then leading 'v's, before Version::parse sees them. It also picks the tool's path on
 * macOS.
 */
#include "node/daemon_version.hpp"

#include <filesystem>
#include <system_error>

#include "node/script_env.hpp"
#include "platform/utf.hpp"

namespace kelvora {

namespace {

// The code points Unicode counts as white space: tab through carriage return, space, next line,
// no-break space and the wider space and separator characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(platform::next_code_point(text, next))) break;
    start = next;
  }
  text.remove_prefix(start);
  // From the end: step back to the start of each code point.
  while (!text.empty()) {
    // Backs up over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last code point.
    std::size_t begin = text.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t pos = begin;
    char32_t c = platform::next_code_point(text, pos);
    // Stops unless the last code point decodes exactly to the end, so a truncated sequence is
    // never cut. Example: "1.2.3" followed by U+00A0 ends in C2 A0; begin lands on C2, decodes to
    // U+00A0, and both bytes go.
    if (pos != text.size() || !is_white_space(c)) break;
    text.remove_suffix(text.size() - begin);
  }
  return text;
}

Result<Version> parse_version(std::string_view text) {
  KELVORA_TRY(version, Version::parse(trim_version_text(text)));
  return *version;
}

}  // namespace

std::string_view trim_version_text(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

Result<Version> fetch_latest_version(const Config& config, const HttpLimits& limits) {
  KELVORA_TRY(body, http_get_text(config.latest_version_url, limits));
  return parse_version(*body);
}

Result<Version> parse_cli_version(std::string output) {
  constexpr std::string_view marker = "CLI version:";
  std::size_t start = output.find(marker);
  if (start == std::string::npos) return fail(AppError::anyhow("Version start not found"));
  std::size_t end = output.find(", ", start);
  if (end == std::string::npos) return fail(AppError::anyhow("Version end not found"));
  // For "CLI version: 1.4.0, ..." this takes " 1.4.0"; trimming drops the blank. The ", " search
  // starts at the marker, so earlier commas are ignored.
  std::size_t from = start + marker.size();
  return parse_version(std::string_view(output).substr(from, end - from));
}

std::string local_daemon_tool(Variant variant) {
  if (variant == Variant::Macos) {
    if (std::string home = env_text("HOME"); !home.empty()) {
      std::filesystem::path tool = std::filesystem::path(home) / "Library" / "Application Support" /
                                   "Kelvora" / "bin" / "kelvora";
      std::error_code ec;
      // The error_code overload keeps an unreadable path from throwing; it falls through to the
      // bare name looked up on PATH.
      if (std::filesystem::is_regular_file(tool, ec)) return tool.string();
    }
  }
  return "kelvora";
}

}  // namespace kelvora
