/*
 * Implements the screenless shell by turning each request from a window, dialog or progress object
 * into a JSON entry appended to the application's journal under one mutex, with a condition
 * variable woken after each entry. Windows and progress objects hold the application only weakly,
 * so once it is gone their recordings are dropped, while a menu change from a window fails with an
 * error. Questions take the scripted answers in order. Dialog callbacks run on threads of their
 * own that join_dialogs and the destructor join, so on_answer and on_close may not have run yet
 * when ask or message returns.
 */
#include "shell/headless/headless.hpp"

#include <thread>
#include <utility>

namespace kelvora::shell::headless {
namespace {

// Falls back to "info" after the switch, for a value outside the three enumerators, so every path
// returns a text.
std::string_view level_text(DialogLevel level) {
  switch (level) {
    case DialogLevel::Info:
      return "info";
    case DialogLevel::Warning:
      return "warning";
    case DialogLevel::Error:
      return "error";
  }
  return "info";
}

// A window whose address is fixed at the start address it was created with; scripts, size changes
// and call answers are only recorded.
class HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessApp> app, std::string label, std::string url)
      : app_(std::move(app)), label_(std::move(label)), url_(std::move(url)) {}

  const std::string& label() const override { return label_; }
  // Null once the application has been destroyed, since only a weak pointer is kept.
  AppHandle app() const override { return app_.lock(); }

  ShellResult<std::string> url() const override { return url_; }

  ShellResult<> eval(std::string script) override {
    record(Json{{"eval", script}, {"window", label_}});
    return {};
  }

  ShellResult<> maximize() override {
    record(Json{{"window", label_}, {"action", "maximize"}});
    return {};
  }

  ShellResult<> unmaximize() override {
    record(Json{{"window", label_}, {"action", "unmaximize"}});
    return {};
  }

  // Enabled states live in the application, so every window sees the same state; unlike the
  // recordings, a change after the application is gone is reported as an error.
  ShellResult<> set_menu_item_enabled(std::string_view id, bool enabled) override {
    auto app = app_.lock();
    if (!app) return std::unexpected(Error{"the application has closed"});
    return app->set_menu_item(id, enabled);
  }

  void answer(std::uint32_t success_id, std::uint32_t error_id, bool ok,
              const Json& value) override {
    // For example, ok=false with error_id 2 and value "x" records
    // {"answer":{"err":"x"},"callback":2}; the "answer" key makes the application count it for
    // wait_for_answers.
    Json entry{{"answer", Json{{ok ? "ok" : "err", value}}}};
    entry["callback"] = ok ? success_id : error_id;
    record(std::move(entry));
  }

 private:
  void record(Json entry) const {
    if (auto app = app_.lock()) app->record(std::move(entry));
  }

  std::weak_ptr<HeadlessApp> app_;
  std::string label_;
  std::string url_;
};

// Records what the window shows; the user's Cancel comes from the options.
class HeadlessProgress : public Progress {
 public:
  HeadlessProgress(std::weak_ptr<HeadlessApp> app, std::function<void()> on_cancel, bool cancel)
      : app_(std::move(app)), on_cancel_(std::move(on_cancel)), cancel_(cancel) {}

  void update(std::string text, std::optional<double> fraction) override {
    // With cancel set, the callback is taken out under the lock, so only the first update fires it
    // and later ones find it empty. It runs after the update and "cancel" entries are recorded,
    // outside the lock, so whatever it records follows them. Updates after close record nothing.
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (cancel_) cancel = std::exchange(on_cancel_, nullptr);
    }
    record(Json{{"progress", text}, {"fraction", fraction ? Json(*fraction) : Json(nullptr)}});
    if (cancel) {
      record(Json{{"progress", "cancel"}});
      cancel();
    }
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      // Only the first close records "closed"; repeated calls do nothing.
      if (std::exchange(closed_, true)) return;
    }
    record(Json{{"progress", "closed"}});
  }

 private:
  void record(Json entry) {
    if (auto app = app_.lock()) app->record(std::move(entry));
  }

  std::weak_ptr<HeadlessApp> app_;
  std::mutex mutex_;
  std::function<void()> on_cancel_;
  bool cancel_;
  bool closed_ = false;
};

}  // namespace

HeadlessApp::HeadlessApp(Options options) : App(options.settings), options_(std::move(options)) {
  // Collects every MenuItem of every submenu with its initial state; other kinds of entry are
  // skipped, and of two items with one id the later one's state is kept.
  for (const auto& submenu : options_.menu.submenus) {
    for (const auto& entry : submenu.entries) {
      if (const auto* item = std::get_if<MenuItem>(&entry)) menu_items_[item->id] = item->enabled;
    }
  }
}

std::shared_ptr<HeadlessApp> HeadlessApp::create(Options options) {
  // The constructor is private, so make_shared cannot be used; the shared pointer has to exist
  // before the windows are made, because each window keeps a weak pointer to it.
  std::shared_ptr<HeadlessApp> app(new HeadlessApp(std::move(options)));
  for (const auto& window : app->settings().windows) {
    app->windows_.push_back(
        std::make_shared<HeadlessWindow>(app, window.label, app->options_.start_url));
  }
  return app;
}

HeadlessApp::~HeadlessApp() {
  // Joins the dialog threads before the members go, since destroying a joinable std::thread
  // terminates the process.
  join_dialogs();
}

WindowHandle HeadlessApp::get_window(std::string_view label) {
  for (const auto& window : windows_) {
    if (window->label() == label) return window;
  }
  // Null when no window has the label; with duplicate labels the first one wins.
  return nullptr;
}

std::vector<WindowHandle> HeadlessApp::windows() {
  return windows_;
}

void HeadlessApp::record(Json entry) {
  // answered_ and the journal change under the same lock, so a waiter never sees the count without
  // the entry. on_entry runs under that non-recursive mutex, so it must not call journal, record
  // or other locking members.
  std::unique_lock lock(mutex_);
  if (entry.contains("answer")) ++answered_;
  journal_.push_back(entry);
  // Called under the lock so that observers see entries in exactly the recorded order.
  if (options_.on_entry) options_.on_entry(entry);
  lock.unlock();
  // Notified after unlocking, so woken waiters can take the lock at once.
  changed_.notify_all();
}

ShellResult<> HeadlessApp::emit_all(std::string_view event, const Json& payload) {
  // The failure is returned before recording, so a failed emission leaves no journal entry.
  if (options_.emit_failure) return std::unexpected(Error{*options_.emit_failure});
  record(Json{{"event", event}, {"payload", payload}});
  return {};
}

ShellResult<> HeadlessApp::set_menu_item(std::string_view id, bool enabled) {
  if (options_.menu_failure) return std::unexpected(Error{*options_.menu_failure});
  {
    std::lock_guard lock(mutex_);
    auto it = menu_items_.find(id);
    if (it == menu_items_.end())
      return std::unexpected(Error{"menu item not found: " + std::string(id)});
    it->second = enabled;
  }
  record(Json{{"menu", id}, {"enabled", enabled}});
  return {};
}

std::optional<bool> HeadlessApp::menu_item_enabled(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessApp::next_answer() {
  // Questions from ask and ask_blocking draw from one sequence: with answers {true, false} and
  // default false, the third question gets false.
  std::lock_guard lock(mutex_);
  if (options_.answers.empty()) return options_.default_answer;
  bool answer = options_.answers.front();
  options_.answers.pop_front();
  return answer;
}

void HeadlessApp::ask(WindowHandle parent, Question question, std::function<void(bool)> on_answer) {
  bool answer = next_answer();
  Json entry{{"dialog", "question"},
             {"title", question.title},
             {"text", question.text},
             {"level", level_text(question.level)},
             {"owner", parent ? Json(parent->label()) : Json(nullptr)},
             {"reply", answer ? "yes" : "no"}};
  // The reply is recorded before the callback thread starts, so the journal shows it even if the
  // callback has not run.
  record(std::move(entry));
  // The thread is added under the lock so join_dialogs, which swaps the list out, cannot miss it.
  std::lock_guard lock(mutex_);
  dialog_threads_.emplace_back([answer, cb = std::move(on_answer)] {
    if (cb) cb(answer);
  });
}

bool HeadlessApp::ask_blocking(Question question) {
  bool answer = next_answer();
  record(Json{{"dialog", "question"},
              {"title", question.title},
              {"text", question.text},
              {"level", level_text(question.level)},
              {"owner", nullptr},
              {"reply", answer ? "yes" : "no"}});
  return answer;
}

void HeadlessApp::message(WindowHandle parent, Message message, std::function<void()> on_close) {
  record(Json{{"dialog", "message"},
              {"title", message.title},
              {"text", message.text},
              {"level", level_text(message.level)},
              {"owner", parent ? Json(parent->label()) : Json(nullptr)}});
  std::lock_guard lock(mutex_);
  dialog_threads_.emplace_back([cb = std::move(on_close)] {
    if (cb) cb();
  });
}

void HeadlessApp::join_dialogs() {
  // The threads are joined without the lock, because callbacks may record or open further dialogs;
  // threads started during the join stay in the list for a later call.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(dialog_threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

ShellResult<> HeadlessApp::shell_open(std::string_view url) {
  if (!shell_open_allowed(settings().shell_open_pattern, url)) {
    // A refused address is still recorded, marked refused, before the error is returned.
    record(Json{{"open", url}, {"refused", true}});
    return std::unexpected(Error{"address outside the shell-open scope: " + std::string(url)});
  }
  record(Json{{"open", url}});
  return {};
}

std::shared_ptr<Progress> HeadlessApp::show_progress(WindowHandle parent, std::string title,
                                                     std::string text,
                                                     std::function<void()> on_cancel) {
  record(Json{{"dialog", "progress"},
              {"title", title},
              {"text", text},
              {"owner", parent ? Json(parent->label()) : Json(nullptr)}});
  bool cancel = false;
  {
    std::lock_guard lock(mutex_);
    // Only the first progress window after cancel_progress is set gets a cancelling user, because
    // progress_cancelled_ flips once and stays true.
    cancel = options_.cancel_progress && !std::exchange(progress_cancelled_, true);
  }
  return std::make_shared<HeadlessProgress>(
      std::static_pointer_cast<HeadlessApp>(shared_from_this()), std::move(on_cancel), cancel);
}

void HeadlessApp::exit(int status) {
  {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
  }
  record(Json{{"exit", status}});
}

std::optional<int> HeadlessApp::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

std::vector<Json> HeadlessApp::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

bool HeadlessApp::wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is the total since creation, not since this call, and the predicate is checked
  // first, so answers recorded earlier count at once.
  return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
}

Call make_call(const WindowHandle& window, std::string command, Json payload,
               std::uint32_t success_id, std::uint32_t error_id) {
  return Call{std::move(command), std::move(payload), window, success_id, error_id};
}

}  // namespace kelvora::shell::headless
