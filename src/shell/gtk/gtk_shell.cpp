/*
 * The GTK and WebKitGTK side of the shell. Builder::build creates a GtkApp and one GtkWindowImpl
 * per configured window, each holding a web view, the injected bridge script and its message
 * handler, an optional menu bar, and its start page. Threads other than the main one reach GTK
 * only by posting to the LoopQueue. A page message flows on_script_message → bridge::read_posted →
 * handle_shell_call or the command hook, and answers come back as answer_script on the main loop.
 * on_load_changed records the committed address, and bridge_page checks it before any answer or
 * event runs. Dialogs and progress windows are built on the loop, and answers leave on detached
 * threads.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/debug_text.hpp"
#include "platform/log/log.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/main_queue.hpp"
#include "shell/paths.hpp"
#include "shell/updater.hpp"
#include "shell/window_icon.hpp"

namespace kelvora::shell::gtk {
namespace {

constexpr std::string_view kTarget = "kelvora::shell";

// The event loop's side of the main queue: one idle source runs it, one batch per dispatch, and
// it is the only way work reaches the loop, so nothing can overtake anything else. The source
// sits below input and painting, so a flood of posts slows the page's updates, not the window.
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  // An idle source is added only when MainQueue's post returns true; otherwise no new source is
  // scheduled for this task.
  void post(std::function<void()> task) {
    if (tasks_.post(std::move(task))) schedule();
  }

  void post_event(QueuedEvent event, std::function<void(std::vector<QueuedEvent>&)> deliver) {
    if (tasks_.post_event(std::move(event), std::move(deliver))) schedule();
  }

 private:
  void schedule() {
    // The source holds a heap-allocated shared_ptr to the queue, which the destroy notify deletes
    // once the source is removed. This keeps the queue alive for as long as its source exists,
    // even after the application lets go of it.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &LoopQueue::run,
                    new std::shared_ptr<LoopQueue>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<LoopQueue>*>(data); });
  }

  static gboolean run(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<LoopQueue>*>(data);
    // Returning G_SOURCE_CONTINUE while run_batch reports more work keeps the same source for the
    // next batch instead of adding another.
    return self.tasks_.run_batch() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  MainQueue tasks_;
};

// Sixteen random bytes from libsodium become 32 lower-case hex characters, high nibble first.
// page_script depends on the key containing only hex.
std::string random_key() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0xf];
  }
  // The raw bytes are wiped once the hex text is built.
  sodium_memzero(bytes, sizeof bytes);
  return key;
}

GtkMessageType message_type(DialogLevel level) {
  switch (level) {
    case DialogLevel::Info:
      return GTK_MESSAGE_INFO;
    case DialogLevel::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogLevel::Error:
      return GTK_MESSAGE_ERROR;
  }
  // Reached only for a value outside the enumerators.
  return GTK_MESSAGE_INFO;
}

// Where a window's start page is loaded from: an absolute address as given, otherwise the
// embedded asset of that name (or, in a development build, the development server).
std::string start_address(std::string_view url) {
  // Any colon makes the text an address taken as given; otherwise it names an embedded asset. For
  // example, "/index.html" has its leading slashes stripped and becomes
  // "<kScheme>://localhost/index.html".
  if (!bridge::uri_host(url).empty() || url.find(':') != std::string_view::npos)
    return std::string(url);
#ifdef KELVORA_DEV_SERVER_URL
  return KELVORA_DEV_SERVER_URL;
#else
  while (url.starts_with('/')) url.remove_prefix(1);
  return fmt::format("{}://localhost/{}", kScheme, url);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(std::weak_ptr<GtkApp> app, GtkApp::Impl* shared, std::shared_ptr<LoopQueue> queue,
                std::string label, std::string bridge_host)
      : shared_(shared),
        bridge_host(std::move(bridge_host)),
        queue_(std::move(queue)),
        app_(std::move(app)),
        label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  AppHandle app() const override { return app_.lock(); }

  ShellResult<std::string> url() const override {
    // The lock is needed because url() may be called from any thread, while commit and
    // note_uncommitted write uri_ on the main thread.
    std::lock_guard lock(uri_mutex_);
    if (closed_) return std::unexpected(Error{"the window has closed"});
    return uri_;
  }

  ShellResult<> eval(std::string script) override {
    // The script is moved into the task and runs on the main loop, and only while the window still
    // has its view.
    return on_main([script = std::move(script)](GtkWindowImpl& self) { self.run_script(script); });
  }

  ShellResult<> maximize() override {
    return on_main([](GtkWindowImpl& self) { gtk_window_maximize(GTK_WINDOW(self.window)); });
  }

  ShellResult<> unmaximize() override {
    return on_main([](GtkWindowImpl& self) { gtk_window_unmaximize(GTK_WINDOW(self.window)); });
  }

  ShellResult<> set_menu_item_enabled(std::string_view id, bool enabled) override {
    // menu_items is read here without a lock because it does not change after build. An unknown id
    // is refused on the calling thread, before anything is queued.
    bool known = false;
    for (const auto& item : menu_items) known = known || item.first == id;
    if (!known) return std::unexpected(Error{"menu item not found: " + std::string(id)});
    return on_main([id = std::string(id), enabled](GtkWindowImpl& self) {
      for (auto& [item_id, widget] : self.menu_items) {
        if (item_id == id) gtk_widget_set_sensitive(widget, enabled);
      }
    });
  }

  void answer(std::uint32_t success_id, std::uint32_t error_id, bool ok,
              const Json& value) override {
    // The script is built on the calling thread. Whether the page may still receive it is checked
    // on the main loop, because the page may have changed between the call and its answer.
    auto script = bridge::answer_script(ok ? success_id : error_id, value, bridge_host);
    (void)on_main([script = std::move(script)](GtkWindowImpl& self) {
      if (self.bridge_page()) self.run_script(script);
    });
  }

  // Main thread only from here on.

  // Whether the page shown now may use the bridge; answers and events go to no other page.
  bool bridge_page() const;

  void run_script(const std::string& script) {
    // The evaluation has no cancellable. Its JSC result is released, and any error is only logged
    // at debug level.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) {
            log::debug(kTarget, fmt::format("a script in the page failed: {}", error->message));
            g_error_free(error);
          }
        },
        nullptr);
  }

  // The document the main frame has committed to. Only this address says which page is posting
  // and may be answered: the view's own address already names a load that is still provisional.
  void commit(std::string uri) {
    std::lock_guard lock(uri_mutex_);
    // Both copies are written: committed_uri for the main thread's bridge checks, and uri_ under
    // the lock for url().
    committed_uri = uri;
    uri_ = std::move(uri);
  }

  // Until a page commits, url() answers with the address the window was sent to, as the
  // page-load hook is told; the bridge still counts no page as shown.
  void note_uncommitted(std::string uri) {
    std::lock_guard lock(uri_mutex_);
    // Applies only before the first commit; after that, a failed load does not change what url()
    // reports.
    if (committed_uri.empty()) uri_ = std::move(uri);
  }

  std::string shown_uri() const {
    std::lock_guard lock(uri_mutex_);
    return uri_;
  }

  void mark_closed() {
    // After the toplevel is destroyed, clearing the pointers makes on_main refuse new work. Tasks
    // already queued see view as null and skip their action.
    std::lock_guard lock(uri_mutex_);
    closed_ = true;
    window = nullptr;
    view = nullptr;
  }

  bool closed() const {
    std::lock_guard lock(uri_mutex_);
    return closed_;
  }

  // Set by build right after construction, so callbacks that hold only raw pointers can still hand
  // out owning handles.
  std::weak_ptr<GtkWindowImpl> self;
  // The application's own state; used only by the window's signal handlers on the main thread,
  // which cannot outlive it. Other threads only ever reach the window through queue_.
  GtkApp::Impl* shared_;
  const std::string bridge_host;
  // Main thread only.
  std::string committed_uri;
  bridge::RefusalLog refusals;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Built once before the window is shared, read-only afterwards.
  std::vector<std::pair<std::string, GtkWidget*>> menu_items;

 private:
  template <class F>
  ShellResult<> on_main(F action);

  // Shared, not borrowed from the application: a command or dialog thread may still hold the
  // window after the application has gone, and posting must stay safe then.
  std::shared_ptr<LoopQueue> queue_;
  std::weak_ptr<GtkApp> app_;
  std::string label_;
  mutable std::mutex uri_mutex_;
  std::string uri_;
  bool closed_ = false;
};

// State shared by the application and its windows. open_windows counts toplevels still alive, and
// main_thread lets ask_blocking tell the loop's thread apart. ended is given to await_answer so
// waiting threads can stop once the program ends.
struct GtkApp::Impl {
  std::shared_ptr<LoopQueue> queue = std::make_shared<LoopQueue>();
  std::vector<std::shared_ptr<GtkWindowImpl>> windows;
  Hooks hooks;
  std::vector<MenuEventHook> menu_hooks;
  std::string key;
  WebKitWebContext* context = nullptr;
  std::thread::id main_thread;
  int open_windows = 0;
  int exit_status = 0;
  bool running = false;
  std::atomic<bool> ended{false};
  GtkApp* app = nullptr;

  // Only the toplevels are destroyed here. Each destroy runs on_window_destroy, and the last one
  // leaves gtk_main.
  void quit() {
    for (auto& window : windows) {
      if (window->window) gtk_widget_destroy(window->window);
    }
  }
};

template <class F>
ShellResult<> GtkWindowImpl::on_main(F action) {
  // The closed check runs on the caller's thread. The task holds only a weak pointer and acts only
  // if the window still exists and still has its view when it runs.
  if (closed()) return std::unexpected(Error{"the window has closed"});
  queue_->post([weak = self, action = std::move(action)]() mutable {
    auto window = weak.lock();
    if (window && window->view) action(*window);
  });
  return {};
}

bool GtkWindowImpl::bridge_page() const {
  // committed_uri is checked rather than the view's address, which may already name a provisional
  // load.
  return view && bridge::host_allowed(committed_uri, bridge_host);
}

namespace {

struct MenuBinding {
  GtkWindowImpl* window;
  std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  // The binding points to the window directly; self.lock() confirms the window is still owned
  // before the hooks get a handle.
  auto* binding = static_cast<MenuBinding*>(data);
  auto window = binding->window->self.lock();
  if (!window) return;
  MenuEvent event{binding->id, window};
  // Every registered menu hook is called, in the order Builder::on_menu_event added them.
  for (const auto& hook : binding->window->shared_->menu_hooks) {
    if (hook) hook(event);
  }
}

void on_quit_activate(GtkMenuItem*, gpointer data) {
  static_cast<GtkApp::Impl*>(data)->quit();
}

// Each submenu's list shares the window's accel group. An entry that is neither a MenuItem nor a
// separator becomes the fixed Quit item with Ctrl+Q. Item ids and widgets are recorded for
// set_menu_item_enabled.
GtkWidget* build_menu_bar(const Menu& menu, GtkWindowImpl& window, GtkApp::Impl& impl,
                          GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    for (const auto& entry : submenu.entries) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        widget = gtk_menu_item_new_with_label(item->label.c_str());
        gtk_widget_set_sensitive(widget, item->enabled);
        if (item->accelerator) {
          auto text = bridge::gtk_accelerator(*item->accelerator);
          guint key = 0;
          GdkModifierType mods{};
          // A key of 0 after parsing, or an empty conversion, means the accelerator is dropped
          // with a warning; the item itself is still added.
          if (!text.empty()) gtk_accelerator_parse(text.c_str(), &key, &mods);
          if (key != 0) {
            gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
          } else {
            log::warn(kTarget,
                      fmt::format("the menu item {} has an accelerator {} that names no key",
                                  platform::debug_quote(item->id),
                                  platform::debug_quote(*item->accelerator)));
          }
        }
        // The closure's destroy notify frees the MenuBinding together with the signal connection.
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_menu_activate), new MenuBinding{&window, item->id},
            [](gpointer data, GClosure*) { delete static_cast<MenuBinding*>(data); },
            GConnectFlags{});
        window.menu_items.emplace_back(item->id, widget);
      } else if (std::holds_alternative<MenuSeparator>(entry)) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_mnemonic("_Quit");
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse("<Control>q", &key, &mods);
        gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        g_signal_connect(widget, "activate", G_CALLBACK(on_quit_activate), &impl);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(list), widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The main resource is the committed document's; the view's address would name a load
    // started through the API right after this one.
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    const char* uri = resource ? webkit_web_resource_get_uri(resource) : nullptr;
    if (!uri) uri = webkit_web_view_get_uri(view);
    window->commit(uri ? uri : "");
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Copied so that the hook receives the committed address even if commit runs again during it.
  std::string uri = window->committed_uri;
  // A first load that failed committed nothing; it still tells which page the window meant: the
  // address the failure named (by then the view's own is empty), else the view's.
  if (uri.empty()) {
    const char* active = webkit_web_view_get_uri(view);
    if (active && *active) window->note_uncommitted(active);
    uri = window->shown_uri();
  }
  log::debug(kTarget, fmt::format("page loaded: {}", uri));
  // The page-load hook runs only while the window is still owned and a hook is set.
  auto handle = window->self.lock();
  if (handle && window->shared_->hooks.on_page_load)
    window->shared_->hooks.on_page_load(handle, PageLoad{uri});
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  log::warn(kTarget, fmt::format("the page {} failed to load: {}", uri ? uri : "",
                                 error ? error->message : "unknown error"));
  // Records the failed address so that url() and the later FINISHED handling can name the page the
  // window meant.
  if (uri && *uri) static_cast<GtkWindowImpl*>(data)->note_uncommitted(uri);
  // FALSE lets other handlers and WebKit's default handling of the failure run.
  return FALSE;
}

// Serves the reserved "shell|" calls. listen only checks for an event name and acknowledges,
// because the listeners themselves live on the page. maximize reports only whether the request
// could be queued.
void handle_shell_call(GtkWindowImpl& window, const bridge::Message& message) {
  auto app = window.app();
  const auto& payload = message.payload;
  // Returns a member only when the payload is an object and that member is a string; anything else
  // counts as missing.
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Success is answered with a JSON null and failure with the error's message, both through
  // window.answer.
  auto reply = [&](ShellResult<> result) {
    if (result)
      window.answer(message.success_id, message.error_id, true, nullptr);
    else
      window.answer(message.success_id, message.error_id, false, result.error().message);
  };
  if (message.cmd == bridge::kListen) {
    if (!text_member("event")) return reply(std::unexpected(Error{"listen needs an event name"}));
    return reply({});
  }
  if (message.cmd == bridge::kEmit) {
    auto event = text_member("event");
    if (!event) return reply(std::unexpected(Error{"emit needs an event name"}));
    if (!app) return reply(std::unexpected(Error{"the application has closed"}));
    // A missing "payload" member reaches the listeners as null.
    Json event_payload = payload.contains("payload") ? payload["payload"] : Json(nullptr);
    // Answered first: a listener may take its time, the page need not wait for it.
    reply({});
    app->trigger(*event, event_payload);
    return;
  }
  if (message.cmd == bridge::kOpen) {
    auto url = text_member("url");
    if (!url) return reply(std::unexpected(Error{"open needs an address"}));
    if (!app) return reply(std::unexpected(Error{"the application has closed"}));
    // Whether the address falls inside the allowed scope is decided by shell_open, not here.
    return reply(app->shell_open(*url));
  }
  if (message.cmd == bridge::kMaximize) return reply(window.maximize());
  reply(std::unexpected(Error{"unknown shell call " + message.cmd}));
}

// One member of a posted object, read on its own: a text as the JSON literal of that text (an
// unpaired surrogate stays an escape, where a conversion to UTF-8 would have to guess), a
// number as it is. Objects and arrays are never converted: what the page nests is not looked at.
bridge::PostedValue posted_member(JSCValue* object, const char* name) {
  using Kind = bridge::PostedValue::Kind;
  // Left as Missing when the property is absent. A present member starts as Other and becomes Text
  // or Number only when its type is recognised.
  bridge::PostedValue out;
  if (!jsc_value_object_has_property(object, name)) return out;
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (!member) return out;
  out.kind = Kind::Other;
  if (jsc_value_is_string(member)) {
    // The string is serialised to its JSON literal; if serialisation gives nothing, the member
    // stays Other.
    if (char* literal = jsc_value_to_json(member, 0)) {
      out.kind = Kind::Text;
      out.literal = literal;
      g_free(literal);
    }
  } else if (jsc_value_is_number(member)) {
    out.kind = Kind::Number;
    out.number = jsc_value_to_double(member);
  }
  g_object_unref(member);
  return out;
}

bridge::Posted read_posted_members(JSCValue* value) {
  bridge::Posted posted;
  // A JS array is also an object, so it is excluded explicitly and object stays false.
  if (!value || !jsc_value_is_object(value) || jsc_value_is_array(value)) return posted;
  posted.object = true;
  posted.cmd = posted_member(value, "cmd");
  posted.key = posted_member(value, "key");
  posted.callback = posted_member(value, "callback");
  posted.error = posted_member(value, "error");
  posted.payload = posted_member(value, "payload");
  return posted;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  if (!window->view) return;
  auto app = window->app();
  if (!app) return;
  // Copied now, so the check and the log line use the address as it was when the message arrived.
  const std::string uri = window->committed_uri;
  // admit may return several lines (a closing count, the line itself, a suppression notice), and
  // each is logged in order.
  auto refuse = [&](std::string line, bridge::Counted against) {
    for (auto& text :
         window->refusals.admit(uri, std::move(line), bridge::RefusalLog::Clock::now(), against))
      log::warn(kTarget, text);
  };

  const auto& settings = app->settings();
  auto reading = bridge::read_posted(
      read_posted_members(webkit_javascript_result_get_js_value(result)), {window->label(), uri},
      {window->shared_->key, settings.bridge_window, settings.bridge_host});
  // A refused message is only logged; the page is not answered.
  if (auto* refused = std::get_if<bridge::Refused>(&reading)) {
    refuse(std::move(refused->line), refused->against);
    return;
  }
  auto handle = window->self.lock();
  if (!handle) return;
  if (auto* unreadable = std::get_if<bridge::Unreadable>(&reading)) {
    // An unreadable call uses the page's budget and is also answered with its error, so the page's
    // promise settles.
    refuse(std::move(unreadable->line), bridge::Counted::Page);
    handle->answer(unreadable->success_id, unreadable->error_id, false, unreadable->error);
    return;
  }
  auto& message = std::get<bridge::Message>(reading);
  // The "shell|" prefix is reserved: such calls never reach the command hook, even when the name
  // is not one of the four known calls.
  if (message.cmd.starts_with("shell|")) return handle_shell_call(*window, message);

  const auto& hook = window->shared_->hooks.on_command;
  if (!hook) {
    // Without a hook the call is answered with an error rather than left unanswered.
    handle->answer(message.success_id, message.error_id, false, "no command handler is set");
    return;
  }
  hook(Call{std::move(message.cmd), std::move(message.payload), handle, message.success_id,
            message.error_id});
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path_text = webkit_uri_scheme_request_get_path(request);
  std::string path = path_text ? path_text : "";
  // An empty path or "/" serves index.html.
  if (path.empty() || path == "/") path = "/index.html";

  // Only "kelvora://localhost/..." serves the UI: an address without a host would give a page
  // the bridge refuses.
  const assets::Asset* asset =
      bridge::uri_host(uri ? uri : "") == "localhost" ? assets::find(path) : nullptr;
  std::optional<std::string> bytes = asset ? assets::decompress(*asset) : std::nullopt;
  std::string content_type = asset ? std::string(asset->content_type) : "text/plain";
  int status = 200;
  if (!bytes) {
    // An asset that exists but fails to decompress is logged as damaged; a missing asset is not
    // logged.
    if (asset) log::error(kTarget, fmt::format("the embedded asset {} is damaged", path));
    bytes = "not found";
    content_type = "text/plain";
    status = 404;
  }
  // The bytes move into a heap string that the GBytes frees through its free function, so the
  // response's memory stays valid without a copy.
  auto* holder = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Also as a header, so that the page's own requests (fetch) see the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here, after the request has been finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  auto* impl = window->shared_;
  window->mark_closed();
  // gtk_main_quit is called only while run is inside gtk_main. Windows destroyed before run, or by
  // the destructor after clearing running, only lower the count.
  if (--impl->open_windows <= 0 && impl->running) gtk_main_quit();
}

#ifdef KELVORA_SHELL_AUTOMATION
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  for (auto& window : impl->windows) {
    // Hands the automation session the first window that still has a view.
    if (window->view) return window->view;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->app->settings().product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  // A close request from the view destroys the toplevel, which goes through on_window_destroy like
  // any other close.
  if (window->window) gtk_widget_destroy(window->window);
}
#endif

WebKitWebContext* make_context(const Settings& settings, GtkApp::Impl& impl, bool automation) {
  WebKitWebsiteDataManager* manager = nullptr;
  auto base = user_data_dir();
  // With a user data directory and a bundle identifier, site data and cache persist under
  // <data>/<bundle>/webview; otherwise the context keeps nothing on disk.
  if (base && !settings.bundle_identifier.empty()) {
    auto root = *base / settings.bundle_identifier / "webview";
    auto data_dir = (root / "data").string();
    auto cache_dir = (root / "cache").string();
    manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr));
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps the manager, so the local reference is dropped.
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request,
                                         &impl, nullptr);
#ifdef KELVORA_SHELL_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &impl);
  }
#else
  (void)automation;
#endif
  return context;
}

void set_window_icon(GtkWindow* window) {
  auto rgba = window_icon_rgba();
  // Only an exact 32×32 RGBA buffer (4096 bytes) is used, which matches the row stride of 128
  // given below; any other size leaves the default icon.
  if (rgba.size() != 32 * 32 * 4) return;
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

GtkApp::GtkApp(Settings settings) : App(std::move(settings)), impl_(std::make_unique<Impl>()) {
  impl_->app = this;
}

GtkApp::~GtkApp() {
  // ended is set first so threads waiting in await_answer can stop. running is cleared so that the
  // destroys from quit do not call gtk_main_quit outside the loop.
  impl_->ended = true;
  impl_->running = false;
  impl_->quit();
  if (impl_->context) g_object_unref(impl_->context);
}

int GtkApp::run() {
  // With no window open, the loop is not entered and the exit status is returned at once.
  if (impl_->open_windows > 0) {
    impl_->running = true;
    // Asked to end from outside (a logout, a service manager, Ctrl+C in a terminal), the
    // program ends the way Quit ends it, so that what is pending (crash reports) is not lost.
    std::vector<guint> sources;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      sources.push_back(g_unix_signal_add(
          signal,
          [](gpointer data) -> gboolean {
            log::info(kTarget, "asked to end by a signal: quitting");
            static_cast<GtkApp::Impl*>(data)->quit();
            // The source stays installed, so a repeated signal quits again. All three sources are
            // removed after the loop.
            return G_SOURCE_CONTINUE;
          },
          impl_.get()));
    }
    gtk_main();
    for (guint source : sources) g_source_remove(source);
    impl_->running = false;
  }
  impl_->ended = true;
  return impl_->exit_status;
}

void GtkApp::exit(int status) {
  // The task holds only a weak pointer, so an application already destroyed when it runs is left
  // alone. The status is stored before quit closes the windows and gtk_main returns.
  std::weak_ptr<App> weak = weak_from_this();
  impl_->queue->post([weak, status] {
    auto app = std::static_pointer_cast<GtkApp>(weak.lock());
    if (!app) return;
    app->impl_->exit_status = status;
    app->impl_->quit();
  });
}

WindowHandle GtkApp::get_window(std::string_view label) {
  for (const auto& window : impl_->windows) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

std::vector<WindowHandle> GtkApp::windows() {
  return {impl_->windows.begin(), impl_->windows.end()};
}

ShellResult<> GtkApp::emit_all(std::string_view event, const Json& payload) {
  // One task for all windows: two threads emitting at once still give every window the same
  // order of events.
  // Events that are ready together reach each page in one script, in order; a listener that
  // throws stops only its own event.
  std::vector<std::weak_ptr<GtkWindowImpl>> targets(impl_->windows.begin(), impl_->windows.end());
  impl_->queue->post_event(
      QueuedEvent{std::string(event), payload},
      [targets = std::move(targets)](std::vector<QueuedEvent>& events) {
        for (const auto& weak : targets) {
          auto window = weak.lock();
          // Events go only to windows whose committed page is at the bridge host.
          if (!window || !window->bridge_page()) continue;
          // A single ready event uses the plain event script; a batch goes through events_script
          // as one literal.
          window->run_script(
              events.size() == 1
                  ? bridge::event_script(events[0].name, events[0].payload, window->bridge_host)
                  : bridge::events_script(events, window->bridge_host));
        }
      });
  return {};
}

namespace {

// Shows a Yes/No or OK box on the main loop; `on_response` gets the response once, on the main
// loop, after the box has gone.
void show_dialog(GtkWindowImpl* owner_window, GtkButtonsType buttons, const std::string& title,
                 const std::string& text, DialogLevel level, std::function<void(int)> on_response) {
  // An owner that has no live toplevel gives a dialog without a parent.
  GtkWindow* owner =
      owner_window && owner_window->window ? GTK_WINDOW(owner_window->window) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             message_type(level), buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* callback = new std::function<void(int)>(std::move(on_response));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(int)>*>(data);
        // The handler is taken out before the box is destroyed, so a second response cannot run it
        // and it runs only after the box has gone. The closure's destroy notify deletes the
        // holder.
        auto handler = std::exchange(*fn, nullptr);
        gtk_widget_destroy(GTK_WIDGET(box));
        if (handler) handler(response);
      }),
      callback,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
      GConnectFlags{});
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  // What the box says is otherwise out of reach of anyone reading the log afterwards.
  log::write(log::Level::Debug, kTarget, "dialog shown", {{"title", title}, {"text", text}});
}

GtkWindowImpl* as_gtk(const WindowHandle& window) {
  // Gives null for a null handle or for a window of another kind, and show_dialog then makes an
  // ownerless box.
  return dynamic_cast<GtkWindowImpl*>(window.get());
}

}  // namespace

void GtkApp::ask(WindowHandle parent, Question question, std::function<void(bool)> on_answer) {
  impl_->queue->post(
      [parent, question = std::move(question), on_answer = std::move(on_answer)]() mutable {
        show_dialog(
            as_gtk(parent), GTK_BUTTONS_YES_NO, question.title, question.text, question.level,
            [on_answer = std::move(on_answer)](int response) mutable {
              // The answer is handed over on a thread of its own, as if the box had lived
              // there: the callback may block (on a command, a window operation) without
              // stopping the main loop.
              std::thread([on_answer = std::move(on_answer), yes = response == GTK_RESPONSE_YES] {
                if (on_answer) on_answer(yes);
              }).detach();
            });
      });
}

// Waits for a Yes/No answer. Off the main thread it posts the box and waits on a promise through
// await_answer, which also watches ended.
bool GtkApp::ask_blocking(Question question) {
  if (std::this_thread::get_id() == impl_->main_thread) {
    // Not meant for the main loop; answer anyway through a nested loop rather than deadlock.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(question.level),
                               GTK_BUTTONS_YES_NO, "%s", question.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    // gtk_dialog_run spins a nested main loop until a response, so the outer loop's work keeps
    // running meanwhile.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_YES;
  }
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  impl_->queue->post([answer, question = std::move(question)] {
    show_dialog(nullptr, GTK_BUTTONS_YES_NO, question.title, question.text, question.level,
                [answer](int response) { answer->set_value(response == GTK_RESPONSE_YES); });
  });
  return await_answer(future, impl_->ended);
}

void GtkApp::message(WindowHandle parent, Message message, std::function<void()> on_close) {
  impl_->queue->post(
      [parent, message = std::move(message), on_close = std::move(on_close)]() mutable {
        show_dialog(as_gtk(parent), GTK_BUTTONS_OK, message.title, message.text, message.level,
                    [on_close = std::move(on_close)](int) mutable {
                      // on_close runs on a detached thread, like ask's answer, so it may block
                      // without stopping the loop.
                      std::thread([on_close = std::move(on_close)] {
                        if (on_close) on_close();
                      }).detach();
                    });
      });
}

namespace {

// The progress window: a text, a bar and Cancel, built and changed on the main loop only.
class GtkProgress : public Progress, public std::enable_shared_from_this<GtkProgress> {
 public:
  GtkProgress(std::shared_ptr<LoopQueue> queue, std::function<void()> on_cancel)
      : queue_(std::move(queue)), on_cancel_(std::move(on_cancel)) {}

  void show(GtkWindowImpl* owner_window, const std::string& title, const std::string& text) {
    GtkWindow* owner =
        owner_window && owner_window->window ? GTK_WINDOW(owner_window->window) : nullptr;
    // The dialog is owned by the parent window when there is one, and is destroyed with it.
    dialog_ = gtk_dialog_new_with_buttons(title.c_str(), owner, GTK_DIALOG_DESTROY_WITH_PARENT,
                                          "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
    gtk_window_set_default_size(GTK_WINDOW(dialog_), 420, -1);
    gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 10);
    label_ = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label_), 0);
    bar_ = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(area), label_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), bar_, FALSE, FALSE, 0);
    // Cancel and the window's close button both cancel; the updater closes the window once the
    // download has stopped.
    g_signal_connect_data(
        dialog_, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer data) {
          // The closure holds a weak pointer, so a response arriving after the progress object is
          // gone does nothing. The Cancel button and the close button both produce a response.
          if (auto self = static_cast<std::weak_ptr<GtkProgress>*>(data)->lock()) self->cancel();
        }),
        new std::weak_ptr<GtkProgress>(weak_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkProgress>*>(data); },
        GConnectFlags{});
    g_signal_connect(dialog_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       // Clearing dialog_ on destroy turns later update and close tasks into
                       // no-ops.
                       static_cast<GtkProgress*>(data)->dialog_ = nullptr;
                     }),
                     this);
    gtk_widget_show_all(dialog_);
    gtk_window_present(GTK_WINDOW(dialog_));
  }

  void update(std::string text, std::optional<double> fraction) override {
    // Posted to the same queue as show, so an update made after show_progress returns runs after
    // the window exists.
    queue_->post([weak = weak_from_this(), text = std::move(text), fraction] {
      auto self = weak.lock();
      if (!self || !self->dialog_) return;
      gtk_label_set_text(GTK_LABEL(self->label_), text.c_str());
      // The fraction is clamped, so 1.3 shows as full and -0.2 as empty; without a fraction the
      // bar pulses.
      if (fraction)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(self->bar_),
                                      std::clamp(*fraction, 0.0, 1.0));
      else
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(self->bar_));
    });
  }

  void close() override {
    // Only the first close posts a destroy. The task holds a shared_ptr, so the object lives until
    // the destroy has run.
    if (closed_.exchange(true)) return;
    queue_->post([self = shared_from_this()] {
      if (self->dialog_) gtk_widget_destroy(self->dialog_);
    });
  }

 private:
  void cancel() {
    // Exchanged with null, so only the first response calls the handler. The window stays open,
    // showing "Cancelling…" with Cancel disabled, until close is called.
    auto handler = std::exchange(on_cancel_, nullptr);
    if (!handler) return;
    gtk_label_set_text(GTK_LABEL(label_), "Cancelling\u2026");
    gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL, FALSE);
    handler();
  }

  std::shared_ptr<LoopQueue> queue_;
  std::function<void()> on_cancel_;  // main loop only
  std::atomic<bool> closed_{false};
  GtkWidget* dialog_ = nullptr;  // main loop only, as are the two below
  GtkWidget* label_ = nullptr;
  GtkWidget* bar_ = nullptr;
};

}  // namespace

std::shared_ptr<Progress> GtkApp::show_progress(WindowHandle parent, std::string title,
                                                std::string text, std::function<void()> on_cancel) {
  // The object is returned before it is shown. Its show task is queued first, so later updates and
  // close follow it in order.
  auto progress = std::make_shared<GtkProgress>(impl_->queue, std::move(on_cancel));
  impl_->queue->post([progress, parent, title = std::move(title), text = std::move(text)] {
    progress->show(as_gtk(parent), title, text);
  });
  return progress;
}

std::optional<std::filesystem::path> GtkApp::resource_dir() {
  return shell::resource_dir(settings().product_name);
}

std::optional<std::filesystem::path> GtkApp::app_config_dir() {
  return shell::app_config_dir(settings().bundle_identifier);
}

std::optional<std::filesystem::path> GtkApp::app_log_dir() {
  return shell::app_log_dir(settings().bundle_identifier);
}

ShellResult<> GtkApp::shell_open(std::string_view url) {
  // The scope check comes before any launch, and a refusal is both logged and returned.
  if (!shell_open_allowed(settings().shell_open_pattern, url)) {
    log::warn(kTarget,
              fmt::format("refused to open {}: the address is outside the shell-open scope",
                          platform::debug_quote(bridge::excerpt(url))));
    return std::unexpected(Error{"address outside the shell-open scope: " + std::string(url)});
  }
  GError* error = nullptr;
  const std::string address(url);
  // The URI goes to the desktop's default handler for its scheme, and GLib's error text is carried
  // into the result.
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    log::warn(kTarget, fmt::format("opening {} failed: {}", platform::debug_quote(url), text));
    return std::unexpected(Error{"opening " + address + " failed: " + text});
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::menu(Menu menu) {
  menu_ = std::move(menu);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  hooks_.on_page_load = std::move(hook);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHook hook) {
  menu_hooks_.push_back(std::move(hook));
  return *this;
}

Builder& Builder::on_command(CommandHook hook) {
  hooks_.on_command = std::move(hook);
  return *this;
}

#ifdef KELVORA_SHELL_AUTOMATION
Builder& Builder::allow_automation(bool allow) {
  automation_ = allow;
  return *this;
}
#endif

Builder& Builder::console_to_stdout(bool enable) {
  console_to_stdout_ = enable;
  return *this;
}

ShellResult<std::shared_ptr<GtkApp>> Builder::build(Settings settings) {
  // Checked in this order: a configured window, then the display, then libsodium, which must be
  // ready before random_key is called.
  if (settings.windows.empty()) return std::unexpected(Error{"no window is configured"});
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(Error{"cannot open the display (is DISPLAY set?)"});
  if (sodium_init() < 0) return std::unexpected(Error{"the random number source is unavailable"});

  auto app = std::make_shared<GtkApp>(std::move(settings));
  auto& impl = *app->impl_;
  impl.main_thread = std::this_thread::get_id();
  impl.hooks = hooks_;
  impl.menu_hooks = menu_hooks_;
  impl.key = random_key();
  // The setup callbacks run after the key and hooks are in place, and before any window exists.
  for (auto& setup : setup_) setup(*app);

  const auto& config = app->settings();
  // The dark-theme preference is taken from the first window only and applies to the whole
  // process.
  if (config.windows.front().dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  g_set_application_name(config.product_name.c_str());

  impl.context = make_context(config, impl, automation_);
  const std::string script = bridge::page_script(impl.key);
  // Only pages at the bridge host get the script, and with it the key; WebKit's patterns match
  // any port of a host ("http://localhost/*" covers localhost:44004), and take no port at all.
  std::vector<std::string> patterns;
  // One pattern per scheme, lower-cased, so that only pages at the bridge host receive the script.
  for (std::string_view scheme : {kScheme, std::string_view("http"), std::string_view("https")}) {
    std::string pattern = fmt::format("{}://{}/*", scheme, config.bridge_host);
    std::transform(pattern.begin(), pattern.end(), pattern.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    patterns.push_back(std::move(pattern));
  }
  std::vector<const gchar*> allow_list;
  for (const auto& pattern : patterns) allow_list.push_back(pattern.c_str());
  // WebKit reads the allow list as a NULL-terminated array; the pattern strings stay alive in
  // `patterns` for the whole loop.
  allow_list.push_back(nullptr);

  for (const auto& ws : config.windows) {
    auto window =
        std::make_shared<GtkWindowImpl>(app, &impl, impl.queue, ws.label, config.bridge_host);
    // self must be set before any signal handler or menu binding can run and lock it.
    window->self = window;
    impl.windows.push_back(window);

    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = top;
    gtk_window_set_title(GTK_WINDOW(top), ws.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(top), ws.resizable);
    gtk_window_set_decorated(GTK_WINDOW(top), ws.decorations);
    gtk_window_set_deletable(GTK_WINDOW(top), ws.closable);
    gtk_window_set_keep_above(GTK_WINDOW(top), ws.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(top), ws.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(top), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(top), ws.focus);
    if (ws.center) gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_CENTER);
    if (ws.maximized) gtk_window_maximize(GTK_WINDOW(top));
    if (ws.fullscreen) gtk_window_fullscreen(GTK_WINDOW(top));
    set_window_icon(GTK_WINDOW(top));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string signal = "script-message-received::" + std::string(bridge::kHandlerName);
    // The handler gets the window as a raw pointer; on_script_message checks the view and the
    // application before acting.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), window.get());
    webkit_user_content_manager_register_script_message_handler(
        content, std::string(bridge::kHandlerName).c_str());

    WebKitSettings* view_settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(view_settings, console_to_stdout_);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                              "user-content-manager", content, "settings",
                                              view_settings, "is-controlled-by-automation",
                                              automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(view_settings);
    g_object_unref(content);
    window->view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), window.get());
#ifdef KELVORA_SHELL_AUTOMATION
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), window.get());
#endif

    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(top), accel);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* menu_bar = nullptr;
    if (!menu_.submenus.empty()) {
      menu_bar = build_menu_bar(menu_, *window, impl, accel);
      gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    }
    g_object_unref(accel);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(top), box);
    // The configured size is the page's: the window grows by the menu bar above it, as a window
    // whose menu sits outside its client area would. The bar is measured with its items shown.
    int menu_bar_height = 0;
    if (menu_bar) {
      gtk_widget_show_all(menu_bar);
      gtk_widget_get_preferred_height(menu_bar, nullptr, &menu_bar_height);
    }
    // The height adds the menu bar's measured height, so the web view itself gets the configured
    // size.
    gtk_window_set_default_size(GTK_WINDOW(top), ws.width, ws.height + menu_bar_height);
    g_signal_connect(top, "destroy", G_CALLBACK(on_window_destroy), window.get());
    // Counted only after the destroy handler is connected, so every counted window also decrements
    // the count when it goes.
    ++impl.open_windows;

    // The start page begins loading before the window is shown; invisible windows load too.
    webkit_web_view_load_uri(view, start_address(ws.url).c_str());
    if (ws.visible) {
      gtk_widget_show_all(top);
      if (ws.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
    }
  }

  // The update check starts only after every window has been built.
  if (config.updater_active) start_update_check(app);
  return app;
}

}  // namespace kelvora::shell::gtk
