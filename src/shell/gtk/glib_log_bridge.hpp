#pragma once
// GLib's own log (g_log, g_warning, g_critical, ... and the structured g_log_structured of
// GLib, GTK and WebKit) carried into the program's log, so those records reach the console,
// app.log and the crash-reporting service like any other.
//
//   if (auto logging = app::setup_logging(log_path); !logging) ...;
//   if (auto bridge = shell::gtk::install_glib_log_bridge(); !bridge) ...;  // same fatal stop
//
// It needs only the log facility; start-up (main) installs it once the outputs are set up.

#include <expected>
#include <string_view>

#include "platform/log/log.hpp"

namespace kelvora::shell::gtk {

// Installs the bridge as GLib's log writer for the whole process. Every GLib record becomes a
// record with the mapped level and the log domain as its target; the outputs' filters decide.
// Fails with "failed to set global default subscriber" when the bridge is installed already.
// GLib itself allows only one writer per process, so call it once, right after the log's
// outputs are installed and before anything uses GLib.
std::expected<void, log::InstallError> install_glib_log_bridge();

// ERROR and CRITICAL: Error; WARNING: Warn; MESSAGE and INFO (and levels of an application's
// own): Info; DEBUG: Debug. `glib_level` is a GLogLevelFlags value; flag bits are ignored.
log::Level glib_log_level(unsigned glib_level);

// The target of a GLib record: its log domain as it is ("GLib-GIO", "Gtk", "WebKit"), or
// "glib" for a record without a domain.
std::string_view glib_log_target(const char* domain);

}  // namespace kelvora::shell::gtk
