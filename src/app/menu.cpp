/*
 * Builds the fixed two-submenu application menu.
 */
#include "app/menu.hpp"

namespace kelvora {

shell::Menu build_app_menu() {
  using shell::MenuItem;
  // Each item gives an id, a label, an optional accelerator and its enabled state. Stop and
  // Uninstall start disabled.
  return shell::Menu{{
      shell::Submenu{"Application",
                     {MenuItem{"reload", "Reload", "CmdOrCtrl+R", true}, shell::MenuSeparator{},
                      MenuItem{"stop", "Stop", std::nullopt, false},
                      MenuItem{"uninstall", "Uninstall", std::nullopt, false},
                      shell::MenuSeparator{}, shell::MenuQuit{}}},
      shell::Submenu{"Help",
                     {MenuItem{"about", "About", std::nullopt, true},
                      MenuItem{"docs", "Documentation", std::nullopt, true}}},
  }};
}

}  // namespace kelvora
