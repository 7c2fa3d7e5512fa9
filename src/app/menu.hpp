#pragma once
// The application menu: "Application" (Reload, Stop, Uninstall, Quit) and "Help" (About,
// Documentation). Stop and Uninstall start disabled; the installation check switches them.

#include "shell/shell.hpp"

namespace kelvora {

shell::Menu build_app_menu();

}  // namespace kelvora
