/*
 * Reads environment values and builds the temporary script path, rejecting any text that is not
 * UTF-8 so that callers can treat every value and path as plain UTF-8 strings.
 */
#include "node/script_env.hpp"

#include <cstdlib>
#include <span>
#include <system_error>

#include "platform/utf.hpp"

namespace kelvora {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::validate_utf8(value)) return {};
  return value;
}

Result<std::filesystem::path> temp_script_path(std::string_view file_name) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(IoError::os(ec.value()));
  std::filesystem::path path = dir / file_name;
#if defined(_WIN32)
  // On Windows the wide native path is checked by converting it to UTF-8; the converted text is
  // thrown away and only whether the conversion succeeded matters.
  const std::wstring& native = path.native();
  if (!platform::utf16_to_utf8(std::span<const char16_t>(
          reinterpret_cast<const char16_t*>(native.data()), native.size())))
    return fail(AppError::anyhow("Invalid temp path"));
#else
  if (!platform::validate_utf8(path.native())) return fail(AppError::anyhow("Invalid temp path"));
#endif
  return path;
}

}  // namespace kelvora
