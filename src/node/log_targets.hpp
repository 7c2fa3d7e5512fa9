#pragma once
// The targets of the program's own log records: the module each record comes from.

#include <string_view>

namespace kelvora::targets {

inline constexpr std::string_view main = "node_installer";
inline constexpr std::string_view helper = "node_installer::helper";
inline constexpr std::string_view version = "node_installer::version";
inline constexpr std::string_view error = "node_installer::error";

}  // namespace kelvora::targets
