#pragma once
// What the Linux variant of the lifecycle commands reads from the process and the system: the
// environment and the temporary directory its scripts are copied to.

#include <filesystem>
#include <string>
#include <string_view>

#include "node/error.hpp"

namespace kelvora {

// The value of the environment variable `name`; the empty text when it is unset or not UTF-8.
std::string env_text(const char* name);

// `file_name` in the system's temporary directory. Fails with Anyhow "Invalid temp path" when the
// path is not UTF-8 text, and with Io when there is no usable temporary directory.
Result<std::filesystem::path> temp_script_path(std::string_view file_name);

}  // namespace kelvora
