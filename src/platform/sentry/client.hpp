#pragma once
// Our crash-reporting client: events with the current scope's tags, breadcrumbs and attachments,
// sent as envelopes from a thread of its own, and crash capture (uncaught exceptions at once,
// fatal signals through a file that the next start sends).
//
// Scopes are per thread. The thread that binds the client (the main thread) uses the process's
// own scope stack; every other thread, when it first uses the client, starts from a copy of the
// main thread's current scope, so what one thread records never accompanies another's events.
//
//   auto guard = sentry::init(options);          // bound while the guard lives
//   sentry::add_breadcrumb({...});
//   sentry::with_scope([](sentry::Scope& scope) { scope.set_tag("source", "bug-report"); },
//                      [] { return sentry::capture_message("report", sentry::Level::Warning); });

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sentry/dsn.hpp"
#include "platform/sentry/scope.hpp"
#include "platform/sentry/types.hpp"

namespace kelvora::sentry {

inline constexpr std::string_view sdk_name = "kelvora.native";
inline constexpr std::string_view sdk_version = "1.0.0";

struct ClientOptions {
  Dsn dsn;
  std::string release;
  // Empty: SENTRY_ENVIRONMENT when it names one, else "production".
  std::optional<std::string> environment;
  std::size_t max_breadcrumbs = 100;
  // How long releasing the guard waits for pending events.
  std::chrono::milliseconds shutdown_timeout{2000};
  // Envelopes waiting for the sending thread; more are dropped, never waited for.
  std::size_t queue_capacity = 64;
  // Empty: from HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy (the first two only for an
  // https DSN). An empty text means no proxy.
  std::optional<std::string> proxy;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};
  // Where a fatal signal leaves its event for the next start; empty turns that off.
  std::filesystem::path crash_directory;
  // Where events the service did not take before the end wait for the next start (at most
  // `outbox_max_envelopes` of them and `outbox_max_bytes`, the oldest dropped first); empty
  // turns that off.
  std::filesystem::path outbox_directory;
  std::size_t outbox_max_envelopes = 100;
  std::size_t outbox_max_bytes = std::size_t{20} << 20;
  // Install the handlers for uncaught exceptions and fatal signals.
  bool capture_crashes = true;
};

// The environment the events carry: `configured`, else SENTRY_ENVIRONMENT, else "production".
std::string resolve_environment(const std::optional<std::string>& configured);
// The proxy for the DSN's scheme from the environment ("" for none).
std::string proxy_from_environment(std::string_view scheme);

// While it lives the client is bound to the process. Releasing it waits up to the shutdown
// timeout for pending events and unbinds the client.
namespace detail {
struct ClientState;
}

class ClientGuard {
 public:
  explicit ClientGuard(std::shared_ptr<detail::ClientState> client) : client_(std::move(client)) {}
  // Unbinds only its own client: one that a later init replaced is closed already.
  ~ClientGuard();
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;

 private:
  std::shared_ptr<detail::ClientState> client_;
};

// Starts the client, sends the events that crashed runs left in the crash directory, installs
// the crash handlers and binds it; a client bound before is closed first. Scopes start empty.
std::unique_ptr<ClientGuard> init(ClientOptions options);

// Puts the fatal-signal handlers back in place where another library replaced them after the
// client started; that library's handler is then called first for each fault, and the fault
// is reported only when it hands the fault back (or gives up on it). Also gives the calling
// thread its alternate signal stack. Nothing happens without a bound client.
void keep_crash_handlers();

// Whether a client is bound.
bool is_enabled();
// The bound client's DSN (for requests beside the envelopes, such as user feedback).
std::optional<Dsn> current_dsn();

// --- the calling thread's scopes -------------------------------------------------------------
void configure_scope(const std::function<void(Scope&)>& configure);
void add_breadcrumb(Breadcrumb breadcrumb);
// Adds a breadcrumb that `fill` writes in place: every member is to be set, since the storage may
// be that of the oldest breadcrumb, reused once the scope holds its maximum.
void fill_breadcrumb(const std::function<void(Breadcrumb&)>& fill);
void set_tag(std::string key, std::string value);
void add_attachment(Attachment attachment);
// Pushes a copy of the current scope; pop_scope returns to the one before. The bottom scope is
// never popped.
void push_scope();
void pop_scope();

// Pushes a scope for its lifetime.
class ScopeGuard {
 public:
  ScopeGuard() { push_scope(); }
  ~ScopeGuard() { pop_scope(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
};

// Runs `body` inside a new scope that `configure` prepared; returns what `body` returns.
template <typename Configure, typename Body>
auto with_scope(Configure&& configure, Body&& body) {
  ScopeGuard guard;
  configure_scope(std::forward<Configure>(configure));
  return std::forward<Body>(body)();
}

// --- capture -----------------------------------------------------------------------------------
// Hands the event, with the current scope, to the sending thread and returns its id; the nil id
// when no client is bound or the event was dropped. Never waits for the network.
EventId capture_event(Event event);
EventId capture_message(std::string_view message, Level level);
// The id of the calling thread's last captured event.
EventId last_event_id();

// Waits until every captured event was handed to the service, or the timeout passed.
bool flush(std::chrono::milliseconds timeout);

}  // namespace kelvora::sentry
