// GLib's log reaches ours; no display is needed for g_log.

#include "shell/gtk/glib_log_bridge.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "../support/capture_log.hpp"

namespace kelvora::shell::gtk {
namespace {

// Each row pairs a GLib level, sometimes with a flag bit, with the level ours should get. The
// FATAL and RECURSION flags leave the level unchanged, CRITICAL folds into Error, MESSAGE into
// Info, and a level at or above G_LOG_USER_SHIFT counts as Info.
TEST(GlibLogBridge, LevelsMapOntoOurs) {
  const std::pair<unsigned, log::Level> cases[] = {
      {G_LOG_LEVEL_ERROR, log::Level::Error},
      {G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, log::Level::Error},
      {G_LOG_LEVEL_CRITICAL, log::Level::Error},
      {G_LOG_LEVEL_WARNING, log::Level::Warn},
      {G_LOG_LEVEL_WARNING | G_LOG_FLAG_RECURSION, log::Level::Warn},
      {G_LOG_LEVEL_MESSAGE, log::Level::Info},
      {G_LOG_LEVEL_INFO, log::Level::Info},
      {G_LOG_LEVEL_DEBUG, log::Level::Debug},
      {1u << G_LOG_LEVEL_USER_SHIFT, log::Level::Info},  // a level of the application's own
  };
  for (const auto& [glib, ours] : cases) {
    // Streaming the raw bit value names the failing row.
    EXPECT_EQ(glib_log_level(glib), ours) << glib;
  }
  EXPECT_EQ(glib_log_target("GLib-GIO"), "GLib-GIO");
  // A null domain and an empty one both fall back to the target "glib".
  EXPECT_EQ(glib_log_target(nullptr), "glib");
  EXPECT_EQ(glib_log_target(""), "glib");
}

// GLib allows one writer per process, so installing and its refusal share one test.
TEST(GlibLogBridge, GLibRecordsBecomeOursAndASecondInstallIsRefused) {
  kelvora::testing::LogCapture capture;
  // ASSERT here: without a bridge none of the records below would arrive, and the refusal checked
  // at the end needs this install to have succeeded.
  ASSERT_TRUE(install_glib_log_bridge());

  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "watch %s", "out");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion '%s' failed", "widget");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("WebKit", G_LOG_LEVEL_INFO, "some info");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "some detail");
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  // A structured record goes through the same writer, and its printf-style message is formatted
  // before it arrives, as "structured 7" shows.
  g_log_structured("Structured", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 7);

  struct Expected {
    log::Level level;
    std::string target;
    std::string message;
  };
  const Expected expected[] = {
      {log::Level::Warn, "GLib-GIO", "watch out"},
      {log::Level::Error, "Gtk", "gtk_widget_show: assertion 'widget' failed"},
      {log::Level::Info, "WebKit", "a message"},
      {log::Level::Info, "WebKit", "some info"},
      {log::Level::Debug, "WebKit", "some detail"},
      {log::Level::Warn, "glib", "no domain"},
      {log::Level::Warn, "Structured", "structured 7"},
  };
  const auto records = capture.records();
  // The sizes must match before the loop indexes expected by the records' index.
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].level) << i;
    EXPECT_EQ(records[i].target, expected[i].target) << i;
    EXPECT_EQ(records[i].message, expected[i].message) << i;
  }

  const auto again = install_glib_log_bridge();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "failed to set global default subscriber");
  // After the refusal the first bridge still works, so exactly one more record arrives.
  g_log("GLib", G_LOG_LEVEL_WARNING, "still bridged");
  EXPECT_EQ(capture.records().size(), std::size(expected) + 1);
}

}  // namespace
}  // namespace kelvora::shell::gtk
