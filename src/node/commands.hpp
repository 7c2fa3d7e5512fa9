#pragma once
// The node lifecycle commands the web UI calls. Each runs to its end on a runtime worker thread
// (it may block it on external programs and dialogs) and answers with a text or an AppError.

#include <string>

#include "node/error.hpp"
#include "shell/shell.hpp"

namespace kelvora {

// "install", "start", "update" or "OK": how far the node is set up on this machine.
Result<std::string> check_install(const shell::AppHandle& handle);
// "OK" when the node's web interface answers with a page that names the product.
Result<std::string> check_gui(const shell::AppHandle& handle);
// Runs the installation script with its output streamed to the UI; answers the collected output.
Result<std::string> install_deps(const shell::AppHandle& handle);
// Runs the stop script, then offers to terminate the WSL distribution.
Result<std::string> stop_daemon(const shell::AppHandle& handle);
// Runs the uninstall script, then offers to unregister the WSL distribution.
Result<std::string> uninstall_daemon(const shell::AppHandle& handle);

}  // namespace kelvora
