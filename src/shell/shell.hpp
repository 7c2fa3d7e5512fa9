#pragma once
// The window shell as the program sees it: the application and its windows, events to the
// pages, the menu, native dialogs, per-user folders, managed state, opening addresses in the
// user's browser and answering the pages' calls. Backends (GTK/WebKit, the in-process headless
// one for tests and tools) implement it; commands never see a backend directly.

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace kelvora::shell {

using Json = nlohmann::ordered_json;

// A failure of the window shell, with its message.
struct Error {
  std::string message;
};

template <class T = void>
using ShellResult = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------------
// Settings the shell itself needs from the compiled-in configuration.

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // start page among the embedded assets
  std::string title = "Kelvora";
  int width = 800;
  int height = 600;
  bool dark_theme = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool file_drop = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool content_protected = false;
  bool skip_taskbar = false;
};

struct Settings {
  std::string product_name = "Kelvora";
  std::optional<std::string> version;
  std::string bundle_identifier;
  std::vector<WindowSettings> windows{WindowSettings{}};
  // Self-updater.
  bool updater_active = true;
  bool updater_dialog = true;
  std::string updater_endpoint;
  std::string updater_public_key;
  // Plain http:// to the loopback host, for the endpoint and the release files. Only a
  // configuration made for tests sets it; the compiled one speaks https alone.
  bool updater_allow_loopback_http = false;
  // Bridge security: pages of this host (any scheme) in the window "main" may call commands.
  std::string bridge_host = "localhost";
  std::string bridge_window = "main";
  // Addresses the pages may open in the user's browser.
  std::string shell_open_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
};

// ---------------------------------------------------------------------------------------------
// The application menu.

struct MenuItem {
  std::string id;
  std::string label;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+R"
  bool enabled = true;
};
struct MenuSeparator {};
struct MenuQuit {};  // the platform's own Quit item; handled by the shell, never a menu event

using MenuEntry = std::variant<MenuItem, MenuSeparator, MenuQuit>;

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// ---------------------------------------------------------------------------------------------
// Dialogs.

enum class DialogLevel { Info, Warning, Error };

struct Question {
  std::string title;
  std::string text;
  DialogLevel level = DialogLevel::Info;
};

struct Message {
  std::string title;
  std::string text;
  DialogLevel level = DialogLevel::Info;
};

// A native progress window: a text, a bar and a Cancel button. Safe from any thread.
class Progress {
 public:
  virtual ~Progress() = default;
  // `fraction` is between 0 and 1, or nullopt while the total is unknown.
  virtual void update(std::string text, std::optional<double> fraction) = 0;
  // Closes the window (once; later calls do nothing). Cancel does not close it by itself.
  virtual void close() = 0;
};

// ---------------------------------------------------------------------------------------------

class App;
class Window;
using AppHandle = std::shared_ptr<App>;
using WindowHandle = std::shared_ptr<Window>;

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // The application the window belongs to (empty once the application is gone).
  virtual AppHandle app() const = 0;

  // The address of the page the window shows.
  virtual ShellResult<std::string> url() const = 0;
  // Runs a script in the window's page. Safe from any thread; scripts run in the order given.
  virtual ShellResult<> eval(std::string script) = 0;
  virtual ShellResult<> maximize() = 0;
  virtual ShellResult<> unmaximize() = 0;
  // Enables or disables the item `id` of the window's menu.
  virtual ShellResult<> set_menu_item_enabled(std::string_view id, bool enabled) = 0;

  // Answers one call of the page: runs the page's function `success_id` with `value` when `ok`,
  // the function `error_id` otherwise. Safe from any thread; an answer whose page is gone is
  // dropped.
  virtual void answer(std::uint32_t success_id, std::uint32_t error_id, bool ok,
                      const Json& value) = 0;
};

// One call of a page, as the shell hands it to the command hook.
struct Call {
  std::string command;
  Json payload;  // the named arguments, one JSON object
  WindowHandle window;
  std::uint32_t success_id = 0;
  std::uint32_t error_id = 0;
};

struct MenuEvent {
  std::string id;
  WindowHandle window;
};

struct PageLoad {
  std::string url;
};

using CommandHook = std::function<void(Call)>;
using MenuEventHook = std::function<void(const MenuEvent&)>;
using PageLoadHook = std::function<void(const WindowHandle&, const PageLoad&)>;

struct Hooks {
  CommandHook on_command;
  MenuEventHook on_menu_event;
  PageLoadHook on_page_load;
};

class App : public std::enable_shared_from_this<App> {
 public:
  explicit App(Settings settings) : settings_(std::move(settings)) {}
  virtual ~App() = default;

  const Settings& settings() const { return settings_; }

  virtual WindowHandle get_window(std::string_view label) = 0;
  virtual std::vector<WindowHandle> windows() = 0;

  // Sends an event to the pages of every window, in the order of the calls.
  virtual ShellResult<> emit_all(std::string_view event, const Json& payload) = 0;

  // A Yes/No question owned by `parent` (may be empty), shown on a thread of its own. Returns at
  // once; `on_answer` runs on that thread after the box has closed, true for Yes.
  virtual void ask(WindowHandle parent, Question question, std::function<void(bool)> on_answer) = 0;
  // A Yes/No question with no owner window; blocks the calling thread (never the event loop)
  // until the user answers. True for Yes.
  virtual bool ask_blocking(Question question) = 0;
  // A message box owned by `parent`, shown on a thread of its own; `on_close` runs after it closes.
  virtual void message(WindowHandle parent, Message message, std::function<void()> on_close) = 0;

  // A progress window owned by `parent` (may be empty). `on_cancel` runs, at most once, when the
  // user chooses Cancel or closes the window; it must return quickly.
  virtual std::shared_ptr<Progress> show_progress(WindowHandle parent, std::string title,
                                                  std::string text,
                                                  std::function<void()> on_cancel) = 0;

  // Ends the event loop from any thread, closing every window; the run then gives `status`.
  virtual void exit(int status) = 0;

  // Native listeners of events, which the pages send with the bridge's `emit` (and the shell's
  // own code with `trigger`). A handler runs on the thread that triggers the event (the event
  // loop for a page's event), so it must return quickly; it may listen and unlisten itself.
  using EventHandler = std::function<void(const Json& payload)>;
  using ListenerId = std::uint64_t;
  ListenerId listen(std::string event, EventHandler handler);
  // A listener that is removed as the first event of its name arrives, before it runs.
  ListenerId once(std::string event, EventHandler handler);
  // Removes a listener; false when it is gone already (an `once` that has fired).
  bool unlisten(ListenerId id);
  // Hands `payload` to the native listeners of `event`, in the order they were added; gives how
  // many ran.
  std::size_t trigger(std::string_view event, const Json& payload);
  // How many native listeners of `event` are registered now.
  std::size_t listener_count(std::string_view event) const;

  // Per-application folders; empty when the platform knows none.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
  virtual std::optional<std::filesystem::path> app_config_dir() = 0;
  virtual std::optional<std::filesystem::path> app_log_dir() = 0;

  // Opens `url` with the user's default handler, if it lies within the shell-open scope.
  virtual ShellResult<> shell_open(std::string_view url) = 0;

  // Managed state: one value per type. `manage` stores the value only when none of its type is
  // stored yet and tells whether it did; `state` gives the stored value, if any. Safe from any
  // thread.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(state_mutex_);
    auto [it, inserted] = state_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<const T>(std::move(value));
    return inserted;
  }

  template <class T>
  std::shared_ptr<const T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<const T>>(it->second);
  }

 private:
  struct Listener {
    ListenerId id;
    std::string event;
    bool once;
    std::shared_ptr<EventHandler> handler;
  };
  ListenerId add_listener(std::string event, EventHandler handler, bool once);

  Settings settings_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::any> state_;
  mutable std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
  ListenerId next_listener_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The self-updater's check, as a command may run it: the release manifest at the settings'
// updater endpoint against the application's package version, with the updater's events sent to
// every window and no dialog shown.

struct UpdateCheck {
  std::string current_version;  // the running package version's display text
  std::string latest_version;   // the manifest's version text as published
  bool available = false;       // the published version is greater than the running one
};

// Blocks the calling thread (never the event loop) until the check is done. Its failure carries
// the updater's display text; the endpoint's "no update" answer (HTTP 204) is such a failure too.
ShellResult<UpdateCheck> run_update_check(const AppHandle& app);

// Whether `url` lies within the shell-open scope `pattern` (a regular expression that must match
// at the start of the address).
bool shell_open_allowed(std::string_view pattern, std::string_view url);

}  // namespace kelvora::shell
