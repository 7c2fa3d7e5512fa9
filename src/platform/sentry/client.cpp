/*
 * Binds one process-wide crash-reporting client and keeps a stack of scopes for each thread. A
 * never-destroyed hub holds the bound client, the main thread's scopes, the breadcrumb maximum and
 * a generation counter that each init raises. local_scopes compares a thread's generation with the
 * hub's and, when they differ, rebuilds that thread's stack from a copy of the main thread's top
 * scope. init closes any earlier client, builds the new ClientState and transport, then binds it
 * and resets the main scope under the hub lock. Capture turns the top scope and the event into a
 * payload and an envelope under the thread's scope lock, then hands the envelope to the transport.
 */
#include "platform/sentry/client.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/sentry/client_impl.hpp"
#include "platform/signal_stack.hpp"

namespace kelvora::sentry {
namespace {

// One per thread, held through a shared_ptr so that the hub's main_scopes can reach the main
// thread's stack from other threads.
struct ThreadScopes {
  // Recursive: a scope's configure callback may log, and an INFO record adds a breadcrumb.
  std::recursive_mutex mutex;
  std::vector<Scope> stack;
  // Starts at 0, which never equals the hub's generation (from 1 upward), so a thread's first use
  // always builds its stack.
  std::uint64_t generation = 0;
  // Left alone when local_scopes rebuilds the stack, so it outlives a rebinding.
  EventId last_event;
};

struct Hub {
  // Guards client, main_scopes and max_breadcrumbs.
  std::mutex mutex;
  std::shared_ptr<detail::ClientState> client;
  std::shared_ptr<ThreadScopes> main_scopes;
  std::size_t max_breadcrumbs = 100;
  // Raised by each init. A thread whose own value differs has a stack from an earlier binding.
  std::atomic<std::uint64_t> generation{1};
  // Whether a client is bound, readable without the lock: every INFO record asks.
  std::atomic<bool> bound{false};
};

Hub& hub() {
  // Never destroyed: other threads may capture while the process exits.
  static auto* instance = new Hub();
  return *instance;
}

std::shared_ptr<ThreadScopes>& this_thread_scopes() {
  thread_local auto scopes = std::make_shared<ThreadScopes>();
  return scopes;
}

// The calling thread's scope stack, brought up to date with the bound client: a thread other
// than the main one starts from a copy of the main thread's current scope.
ThreadScopes& local_scopes() {
  // A thread that uses the client gets a signal stack, so its stack overflow is reported too.
  platform::ensure_signal_stack();
  auto& mine = this_thread_scopes();
  Hub& h = hub();
  // Acquire pairs with init's acq_rel increment. An unchanged generation takes the fast path below
  // without touching the hub lock.
  const std::uint64_t generation = h.generation.load(std::memory_order_acquire);
  if (mine->generation == generation) return *mine;

  std::shared_ptr<ThreadScopes> main;
  std::size_t max = 100;
  {
    // The hub lock is released before the main thread's scope lock is taken, so this path never
    // holds both.
    std::lock_guard lock(h.mutex);
    main = h.main_scopes;
    max = h.max_breadcrumbs;
  }
  Scope start(max);
  // On the main thread itself, or with no main thread set, the stack restarts from an empty scope
  // with the hub's maximum.
  if (main && main != mine) {
    std::lock_guard lock(main->mutex);
    if (!main->stack.empty()) start = main->stack.back();
  }
  std::lock_guard lock(mine->mutex);
  // Any pushed scopes are dropped with the old stack. A ScopeGuard from before the rebinding then
  // pops against the bottom scope and does nothing.
  mine->stack.assign(1, std::move(start));
  mine->generation = generation;
  return *mine;
}

template <typename F>
void with_current_scope(F&& f) {
  ThreadScopes& scopes = local_scopes();
  std::lock_guard lock(scopes.mutex);
  f(scopes.stack.back());
}

}  // namespace

namespace detail {

std::shared_ptr<ClientState> current_client() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  return h.client;
}

// Scope tags and extras go in first and the event's own come after, so the event wins on a shared
// key: scope source=a and event source=b send source=b.
Json event_payload(const ClientState& client, const Event& event, const Scope* scope) {
  Json payload = Json::object();
  payload["event_id"] = event.event_id.simple();
  payload["timestamp"] = unix_seconds(event.timestamp);
  payload["platform"] = "native";
  payload["level"] = level_text(event.level);
  if (!event.logger.empty()) payload["logger"] = event.logger;
  if (!event.message.empty()) payload["message"] = event.message;
  if (!client.options.release.empty()) payload["release"] = client.options.release;
  payload["environment"] = client.environment;
  if (!client.server_name.empty()) payload["server_name"] = client.server_name;

  Json tags = Json::object();
  if (scope) {
    for (const auto& [key, value] : scope->tags()) tags[key] = value;
  }
  for (const auto& [key, value] : event.tags) tags[key] = value;
  if (!tags.empty()) payload["tags"] = std::move(tags);

  Json extra = scope ? scope->extra() : Json::object();
  for (const auto& [key, value] : event.extra.items()) extra[key] = value;
  if (!extra.empty()) payload["extra"] = std::move(extra);

  if (scope && scope->has_breadcrumbs()) {
    Json values = Json::array();
    scope->for_each_breadcrumb(
        [&](const Breadcrumb& crumb) { values.push_back(breadcrumb_json(crumb)); });
    payload["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
  if (event.exception) payload["exception"] = *event.exception;
  // Computed once by init and the same for every event of this client.
  payload["contexts"] = client.contexts;
  payload["modules"] = client.modules_json;
  payload["debug_meta"] = client.debug_meta;
  Json sdk = Json::object();
  sdk["name"] = sdk_name;
  sdk["version"] = sdk_version;
  payload["sdk"] = std::move(sdk);
  return payload;
}

Envelope event_envelope(const ClientState& client, const EventId& id, const Json& payload,
                        const std::vector<Attachment>& attachments) {
  Envelope envelope;
  envelope.header["event_id"] = id.simple();
  envelope.header["dsn"] = client.options.dsn.to_string();
  envelope.header["sdk"] = Json{{"name", sdk_name}, {"version", sdk_version}};
  // Compact output. Invalid UTF-8 in a string is replaced rather than making the dump throw.
  const std::string event = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Room for every item at once: log tails of megabytes are copied once, never regrown.
  std::size_t size = event.size() + 64;
  for (const auto& attachment : attachments)
    size += attachment.bytes.size() + attachment.filename.size() + 160;
  envelope.items.reserve(size);
  // The event item comes first, then the attachments in scope order.
  append_item(envelope.items, Json{{"type", "event"}}, event);
  for (const auto& attachment : attachments) {
    Json header = Json::object();
    header["type"] = "attachment";
    header["filename"] = attachment.filename;
    header["attachment_type"] = attachment.attachment_type;
    header["content_type"] = attachment.content_type;
    append_item(envelope.items, std::move(header), attachment.bytes);
  }
  return envelope;
}

}  // namespace detail

void Scope::add_breadcrumb(Breadcrumb breadcrumb) {
  fill_breadcrumb([&](Breadcrumb& slot) { slot = std::move(breadcrumb); });
}

// A ring of at most max_breadcrumbs: it grows until full, then reuses the oldest slot. With a
// maximum of 3, the fourth fill writes slot 0 and moves oldest_ to 1; the sixth writes slot 2 and
// moves it back to 0.
void Scope::fill_breadcrumb(const std::function<void(Breadcrumb&)>& fill) {
  // With a maximum of 0 nothing is kept and fill is never called.
  if (max_breadcrumbs_ == 0) return;
  if (breadcrumbs_.size() < max_breadcrumbs_) {
    fill(breadcrumbs_.emplace_back());
    return;
  }
  fill(breadcrumbs_[oldest_]);
  oldest_ = (oldest_ + 1) % breadcrumbs_.size();
}

std::string resolve_environment(const std::optional<std::string>& configured) {
  // An empty configured name counts as none.
  if (configured && !configured->empty()) return *configured;
  const char* value = std::getenv("SENTRY_ENVIRONMENT");
  if (value != nullptr && *value != '\0') return value;
  return "production";
}

std::string proxy_from_environment(std::string_view scheme) {
  // For https the lower-case and upper-case HTTPS names are tried before the HTTP ones. Other
  // schemes only try the HTTP ones. The first non-empty value wins.
  std::vector<const char*> names;
  if (scheme == "https") names = {"HTTPS_PROXY", "https_proxy"};
  names.push_back("HTTP_PROXY");
  names.push_back("http_proxy");
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::unique_ptr<ClientGuard> init(ClientOptions options) {
  Hub& h = hub();
  {
    // A client bound before is closed first.
    std::shared_ptr<detail::ClientState> previous;
    {
      // The old client is unbound under the lock. Its shutdown, which may wait up to its timeout,
      // runs after the lock is released.
      std::lock_guard lock(h.mutex);
      previous = std::move(h.client);
      h.bound.store(false, std::memory_order_release);
    }
    if (previous) {
      detail::remove_crash_handlers();
      previous->transport->shutdown(previous->options.shutdown_timeout);
    }
  }

  auto client = std::make_shared<detail::ClientState>();
  client->environment = resolve_environment(options.environment);
  client->server_name = host_name();
  client->contexts = default_contexts();
  client->modules = loaded_modules();
  client->modules_json = modules_json(client->modules);
  client->debug_meta = debug_meta_json(client->modules);
  TransportOptions transport;
  transport.dsn = options.dsn;
  // A configured proxy, even an empty one, takes precedence over the environment.
  transport.proxy = options.proxy ? *options.proxy : proxy_from_environment(options.dsn.scheme);
  transport.queue_capacity = options.queue_capacity;
  transport.connect_timeout = options.connect_timeout;
  transport.request_timeout = options.request_timeout;
  transport.outbox_directory = options.outbox_directory;
  transport.outbox_max_envelopes = options.outbox_max_envelopes;
  transport.outbox_max_bytes = options.outbox_max_bytes;
  // Moved only after the transport settings were copied out of it.
  client->options = std::move(options);
  client->transport = std::make_unique<Transport>(std::move(transport));

  // The binding thread is the main thread; its scope starts empty, and every other thread
  // starts again from a copy of it.
  auto& mine = this_thread_scopes();
  {
    std::lock_guard lock(h.mutex);
    h.client = client;
    h.bound.store(true, std::memory_order_release);
    h.main_scopes = mine;
    h.max_breadcrumbs = client->options.max_breadcrumbs;
    // Fresh before any other thread can copy it under the new generation.
    std::lock_guard own(mine->mutex);
    mine->stack.assign(1, Scope(h.max_breadcrumbs));
    // fetch_add returns the old value, so +1 is the hub's new one. From 1, the first init leaves
    // both at 2, and only the other threads rebuild.
    mine->generation = h.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  }

  // Earlier crashes are queued before the new handlers go in.
  detail::send_pending_crashes(*client);
  if (client->options.capture_crashes) detail::install_crash_handlers(client);
  return std::make_unique<ClientGuard>(client);
}

ClientGuard::~ClientGuard() {
  Hub& h = hub();
  std::shared_ptr<detail::ClientState> client;
  {
    std::lock_guard lock(h.mutex);
    // An init that replaced this guard's client already closed it.
    if (h.client != client_) return;
    client = std::move(h.client);
    h.bound.store(false, std::memory_order_release);
  }
  // Nothing to close when the hub held no client.
  if (!client) return;
  detail::remove_crash_handlers();
  client->transport->shutdown(client->options.shutdown_timeout);
}

void keep_crash_handlers() {
  if (detail::current_client()) detail::keep_crash_handlers();
}

bool is_enabled() {
  // Lock-free read, so INFO records can ask it cheaply.
  return hub().bound.load(std::memory_order_acquire);
}

std::optional<Dsn> current_dsn() {
  auto client = detail::current_client();
  if (!client) return std::nullopt;
  return client->options.dsn;
}

// Unlike the breadcrumb calls, this runs with no client bound. A later init rebuilds every stack,
// though, so what it sets before then is lost.
void configure_scope(const std::function<void(Scope&)>& configure) {
  with_current_scope([&](Scope& scope) { configure(scope); });
}

void add_breadcrumb(Breadcrumb breadcrumb) {
  // Breadcrumbs are dropped while no client is bound.
  if (!is_enabled()) return;
  with_current_scope([&](Scope& scope) { scope.add_breadcrumb(std::move(breadcrumb)); });
}

void fill_breadcrumb(const std::function<void(Breadcrumb&)>& fill) {
  if (!is_enabled()) return;
  with_current_scope([&](Scope& scope) { scope.fill_breadcrumb(fill); });
}

void set_tag(std::string key, std::string value) {
  with_current_scope([&](Scope& scope) { scope.set_tag(std::move(key), std::move(value)); });
}

void add_attachment(Attachment attachment) {
  with_current_scope([&](Scope& scope) { scope.add_attachment(std::move(attachment)); });
}

void push_scope() {
  ThreadScopes& scopes = local_scopes();
  std::lock_guard lock(scopes.mutex);
  // The copy carries tags, breadcrumbs and attachments, so changes made inside are dropped by the
  // matching pop.
  Scope copy = scopes.stack.back();
  scopes.stack.push_back(std::move(copy));
}

void pop_scope() {
  ThreadScopes& scopes = local_scopes();
  std::lock_guard lock(scopes.mutex);
  // An unmatched pop leaves the bottom scope in place.
  if (scopes.stack.size() > 1) scopes.stack.pop_back();
}

EventId capture_event(Event event) {
  auto client = detail::current_client();
  if (!client) return {};
  ThreadScopes& scopes = local_scopes();
  // The id comes with the event and is not made here.
  const EventId id = event.event_id;
  Envelope envelope;
  {
    // The attachments go straight from the scope into the envelope: a bug report's log tails
    // are held once more, not twice.
    std::lock_guard lock(scopes.mutex);
    const Scope& scope = scopes.stack.back();
    // The payload is built while the scope lock is held, so another call on this thread cannot
    // change the scope halfway.
    envelope = detail::event_envelope(*client, id, detail::event_payload(*client, event, &scope),
                                      scope.attachments());
  }
  // A refused envelope returns the nil id and leaves last_event unchanged.
  if (!client->transport->send(std::move(envelope))) return {};
  std::lock_guard lock(scopes.mutex);
  scopes.last_event = id;
  return id;
}

EventId capture_message(std::string_view message, Level level) {
  Event event;
  event.level = level;
  event.message = std::string(message);
  return capture_event(std::move(event));
}

EventId last_event_id() {
  ThreadScopes& scopes = local_scopes();
  std::lock_guard lock(scopes.mutex);
  return scopes.last_event;
}

bool flush(std::chrono::milliseconds timeout) {
  auto client = detail::current_client();
  // With no client there is nothing pending, so it reports true.
  return client ? client->transport->flush(timeout) : true;
}

}  // namespace kelvora::sentry
