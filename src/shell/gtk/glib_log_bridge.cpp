/*
 * Carries GLib's structured log records into the program's log. install_glib_log_bridge makes
 * write_glib_record GLib's writer for the process, and the g_installed flag lets this happen once.
 * For each record the writer picks out the MESSAGE and GLIB_DOMAIN fields, then passes them to
 * log::write with the level from glib_log_level and the target from glib_log_target.
 */
#include "shell/gtk/glib_log_bridge.hpp"

#include <glib.h>

#include <atomic>
#include <cstring>

namespace kelvora::shell::gtk {
namespace {

// Set by the first install. exchange hands the old value back, so only the first caller sees
// false.
std::atomic<bool> g_installed{false};

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  // A GLogField length of -1 means the value is NUL-terminated; otherwise it has exactly `length`
  // bytes.
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_glib_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                   gpointer) {
  std::string_view message;
  const char* domain = nullptr;
  std::string domain_text;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = field_text(fields[i]);
    } else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value != nullptr) {
      // Copied into an owned string because a field with an explicit length need not end in NUL,
      // and glib_log_target reads a C string.
      domain_text = std::string(field_text(fields[i]));
      domain = domain_text.c_str();
    }
  }
  log::write(glib_log_level(static_cast<unsigned>(level)), glib_log_target(domain), message);
  // Handled even when every output filtered it out: GLib must not print it to stderr as well.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

log::Level glib_log_level(unsigned glib_level) {
  // The mask removes flag bits such as the fatal flag. The most severe level bit is tested first,
  // so WARNING|DEBUG maps to Warn, and no level bit maps to Info.
  const unsigned level = glib_level & G_LOG_LEVEL_MASK;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (level & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  if (level & G_LOG_LEVEL_DEBUG) return log::Level::Debug;
  return log::Level::Info;
}

std::string_view glib_log_target(const char* domain) {
  // An empty domain is treated like a missing one.
  return domain != nullptr && *domain != '\0' ? std::string_view(domain) : "glib";
}

std::expected<void, log::InstallError> install_glib_log_bridge() {
  // GLib ends the process when a second writer is set, so refuse here first.
  if (g_installed.exchange(true)) {
    return std::unexpected(log::InstallError{"failed to set global default subscriber",
                                             "TryInitError { inner: SetLoggerError(()) }"});
  }
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
  return {};
}

}  // namespace kelvora::shell::gtk
