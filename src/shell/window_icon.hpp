#pragma once
// The default icon of the program's windows, made at build time from icons/32x32.png.

#include <cstdint>
#include <span>

namespace kelvora::shell {

inline constexpr int window_icon_size = 32;

std::span<const std::uint8_t> window_icon_rgba();  // 32x32 RGBA, 4096 bytes

}  // namespace kelvora::shell
