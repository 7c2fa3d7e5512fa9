# Writes a C++ source that defines `kelvora::shell::window_icon_rgba()` over the raw bytes of
# INPUT, which must hold exactly SIZE bytes.
# Called as: cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DSIZE=<bytes> -P EmbedBytes.cmake
file(SIZE "${INPUT}" _size)
if(NOT _size EQUAL SIZE)
  message(FATAL_ERROR "${INPUT} holds ${_size} bytes, expected ${SIZE}")
endif()
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from icons/32x32.png; do not edit.
#include \"shell/window_icon.hpp\"

namespace kelvora::shell {
namespace {
constexpr std::uint8_t icon[] = {
    ${_bytes}
};
static_assert(sizeof icon == ${SIZE});
}  // namespace

std::span<const std::uint8_t> window_icon_rgba() { return icon; }

}  // namespace kelvora::shell
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
