/*
 * Checks that app_log_dir and app_config_dir build per-app folders from HOME, XDG_DATA_HOME and
 * XDG_CONFIG_HOME, and return no folder when neither gives a usable base. ScopedEnv sets or clears
 * each variable for one case and restores it when the case's scope ends.
 */
#include "shell/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelvora::shell {
namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, since the pointer getenv returns
    // may not survive a later change to the environment.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept only as a pointer, so the name must outlive this object; string literals do here.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppPathsTest, LogAndConfigFoldersFollowTheUsersDirectories) {
  struct Case {
    const char* home;
    const char* xdg_data;
    const char* xdg_config;
    std::optional<std::string> log_dir;
    std::optional<std::string> config_dir;
  };
  // An empty HOME counts as unset, like a missing one, and with no usable home neither folder
  // exists even when XDG values are given.
  const Case cases[] = {
      {"/home/ann", nullptr, nullptr, "/home/ann/.local/share/id.x/logs", "/home/ann/.config/id.x"},
      {"/home/ann", "/data", "/conf", "/data/id.x/logs", "/conf/id.x"},
      // Relative XDG values are not trusted; the home folder decides.
      {"/home/ann", "data", "conf", "/home/ann/.local/share/id.x/logs", "/home/ann/.config/id.x"},
      {nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
      {"", "", "", std::nullopt, std::nullopt},
  };
  // The three ScopedEnv objects are destroyed at the end of each iteration, so each case starts
  // from the process's own environment.
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.xdg_data);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg_config);
    auto log_dir = app_log_dir("id.x");
    auto config_dir = app_config_dir("id.x");
    // Paths are turned into strings so they can be compared with the optional strings in the
    // table.
    EXPECT_EQ(log_dir ? std::optional(log_dir->string()) : std::nullopt, c.log_dir);
    EXPECT_EQ(config_dir ? std::optional(config_dir->string()) : std::nullopt, c.config_dir);
  }
}

}  // namespace
}  // namespace kelvora::shell
