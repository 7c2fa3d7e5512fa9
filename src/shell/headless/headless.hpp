#pragma once
// An in-process window shell without a screen, for tests and command-line tools. It does what a
// command asks of a window shell and records every request in order (events, menu changes,
// dialogs with the answers given, scripts, window changes, opened addresses, call answers), so
// a caller can see exactly what a user would have seen.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace kelvora::shell::headless {

struct Options {
  Settings settings;
  Menu menu;
  // Answers for questions, in the order they are asked; when they run out, `default_answer`.
  std::deque<bool> answers;
  bool default_answer = false;
  std::string start_url = "http://localhost/index.html";
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> log_dir;
  // When set, every event emission fails with this message (to exercise a broken bridge).
  std::optional<std::string> emit_failure;
  // When set, every menu change fails with this message.
  std::optional<std::string> menu_failure;
  // When set, the user chooses Cancel in the first progress window at its first update.
  bool cancel_progress = false;
  // Called for each recorded entry, on the thread that caused it, in recording order.
  std::function<void(const Json&)> on_entry;
};

class HeadlessApp : public App {
 public:
  // Creates the application with one window per window setting (the first is "main").
  static std::shared_ptr<HeadlessApp> create(Options options);

  WindowHandle get_window(std::string_view label) override;
  std::vector<WindowHandle> windows() override;
  ShellResult<> emit_all(std::string_view event, const Json& payload) override;
  void ask(WindowHandle parent, Question question, std::function<void(bool)> on_answer) override;
  bool ask_blocking(Question question) override;
  void message(WindowHandle parent, Message message, std::function<void()> on_close) override;
  std::optional<std::filesystem::path> resource_dir() override { return options_.resource_dir; }
  std::optional<std::filesystem::path> app_config_dir() override { return options_.config_dir; }
  std::optional<std::filesystem::path> app_log_dir() override { return options_.log_dir; }
  ShellResult<> shell_open(std::string_view url) override;
  std::shared_ptr<Progress> show_progress(WindowHandle parent, std::string title, std::string text,
                                          std::function<void()> on_cancel) override;
  void exit(int status) override;

  // The status `exit` was called with, if it was.
  std::optional<int> exit_status() const;

  // Everything recorded so far, in order.
  std::vector<Json> journal() const;
  // Whether menu item `id` is enabled now (empty for an unknown id).
  std::optional<bool> menu_item_enabled(std::string_view id) const;
  // Waits until `count` calls have been answered; false on timeout.
  bool wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits for every dialog thread started so far to finish its callback.
  void join_dialogs();

  ~HeadlessApp() override;

  // Used by the windows.
  void record(Json entry);
  ShellResult<> set_menu_item(std::string_view id, bool enabled);

 private:
  explicit HeadlessApp(Options options);
  bool next_answer();

  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> journal_;
  std::size_t answered_ = 0;
  std::optional<int> exit_status_;
  bool progress_cancelled_ = false;
  std::map<std::string, bool, std::less<>> menu_items_;
  std::vector<WindowHandle> windows_;
  std::vector<std::thread> dialog_threads_;
};

// A call of a page of `window`, as the shell would hand it to the command hook.
Call make_call(const WindowHandle& window, std::string command, Json payload,
               std::uint32_t success_id = 1, std::uint32_t error_id = 2);

}  // namespace kelvora::shell::headless
