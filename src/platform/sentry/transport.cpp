#include "platform/sentry/transport.hpp"

#if defined(_WIN32)
#include "platform/windows/winhttp.hpp"
#else
#include "platform/curl_easy.hpp"
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>

#include "platform/bounded_json.hpp"
#include "platform/sentry/client.hpp"
#include "platform/sentry/outbox.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace kelvora::sentry {
namespace {

using platform::trim_ascii;

std::optional<double> parse_seconds(std::string_view text) {
  text = trim_ascii(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
  return value;
}

// The category an envelope's items count under: events are "error", other items their type.
std::string envelope_category(const Envelope& envelope) {
  const auto newline = envelope.items.find('\n');
  // Envelopes may come back from disk (crash reports, the outbox): read like any outside JSON.
  const auto header =
      platform::parse_bounded_json(std::string_view(envelope.items).substr(0, newline));
  if (!header || !header->is_object()) return "default";
  const auto type = header->find("type");
  if (type == header->end() || !type->is_string()) return "default";
  return *type == "event" ? std::string("error") : type->get<std::string>();
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  platform::utc_time(t, tm);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros % 1'000'000));
  return buffer;
}

struct ResponseHeaders {
  std::string rate_limits;
  std::string retry_after;
};

#if !defined(_WIN32)
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& headers = *static_cast<ResponseHeaders*>(user);
  std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(trim_ascii(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string value(trim_ascii(line.substr(colon + 1)));
    if (name == "x-sentry-rate-limits") headers.rate_limits = value;
    if (name == "retry-after") headers.retry_after = value;
  }
  return size * count;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

#endif

}  // namespace

void append_item(std::string& items, Json header, std::string_view payload) {
  header["length"] = payload.size();
  // Keep "type" first, as every reader of envelopes expects to see it.
  Json ordered = Json::object();
  ordered["type"] = header.value("type", "event");
  ordered["length"] = payload.size();
  for (auto& [key, value] : header.items()) {
    if (key != "type" && key != "length") ordered[key] = value;
  }
  // A file name from outside need not be valid UTF-8; it must not stop the envelope.
  items += ordered.dump(-1, ' ', false, Json::error_handler_t::replace);
  items += '\n';
  items += payload;
  items += '\n';
}

void RateLimits::limit(const std::string& category, Clock::time_point until) {
  auto& current = until_[category];
  current = std::max(current, until);
}

void RateLimits::update(long status, std::string_view header, std::string_view retry_after,
                        Clock::time_point now) {
  auto after = [&](double seconds) {
    return now + std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds) * 1000));
  };
  if (!trim_ascii(header).empty()) {
    while (!header.empty()) {
      const auto comma = header.find(',');
      std::string_view entry = trim_ascii(header.substr(0, comma));
      header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
      const auto colon = entry.find(':');
      auto seconds = parse_seconds(entry.substr(0, colon));
      if (!seconds) continue;
      std::string_view categories =
          colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1);
      categories = categories.substr(0, categories.find(':'));
      if (trim_ascii(categories).empty()) {
        limit("", after(*seconds));
        continue;
      }
      while (!categories.empty()) {
        const auto semi = categories.find(';');
        const std::string category(trim_ascii(categories.substr(0, semi)));
        categories =
            semi == std::string_view::npos ? std::string_view{} : categories.substr(semi + 1);
        if (!category.empty()) limit(category, after(*seconds));
      }
    }
    return;
  }
  if (auto seconds = parse_seconds(retry_after)) {
    limit("", after(*seconds));
    return;
  }
  if (status == 429) limit("", after(60));
}

bool RateLimits::is_limited(std::string_view category, Clock::time_point now) const {
  for (const auto& key : {std::string(), std::string(category)}) {
    auto it = until_.find(key);
    if (it != until_.end() && it->second > now) return true;
  }
  return false;
}

struct Transport::State {
  TransportOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Envelope> queue;
  bool in_flight = false;
  // The envelope in flight, for the outbox when shutting down cuts it off (the sending thread
  // only reads it meanwhile).
  std::optional<Envelope> current;
  bool stopping = false;
  bool finished = false;  // the thread is done with curl and about to end
  RateLimits limits;
  std::unique_ptr<Outbox> outbox;
#if !defined(_WIN32)
  CURLM* multi = nullptr;  // woken up to stop a transfer at once; the thread cleans it up
#endif
};

Transport::Transport(TransportOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.outbox_directory.empty()) {
    state_->outbox = std::make_unique<Outbox>(state_->options.outbox_directory,
                                              state_->options.outbox_max_envelopes,
                                              state_->options.outbox_max_bytes);
    // What earlier runs could not deliver goes first, within the limits they were given.
    state_->outbox->load_limits(state_->limits);
    for (auto& kept : state_->outbox->load()) state_->queue.push_back(std::move(kept));
  }
#if !defined(_WIN32)
  platform::curl_global_once();
  state_->multi = curl_multi_init();
#endif
  thread_ = std::thread([state = state_] { run(state); });
}

Transport::~Transport() {
  shutdown(std::chrono::milliseconds(0));
}

bool Transport::keep(State& state, const Envelope& envelope) {
  // One with a file of its own (a crash, a kept envelope) is on disk already.
  if (!envelope.source_file.empty()) return true;
  return state.outbox && state.outbox->keep(envelope);
}

bool Transport::send(Envelope envelope) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    const bool refused = s.stopping || s.queue.size() >= s.options.queue_capacity ||
                         s.limits.is_limited(envelope_category(envelope));
    if (!refused) {
      s.queue.push_back(std::move(envelope));
      s.changed.notify_all();
      return true;
    }
  }
  // Kept for the next start rather than lost; written outside the lock, so the sending thread
  // is not held up by the disk.
  return keep(s, envelope);
}

bool Transport::flush(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, timeout,
                            [&] { return (s.queue.empty() && !s.in_flight) || s.stopping; }) &&
         s.queue.empty() && !s.in_flight;
}

void Transport::shutdown(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  flush(timeout);
  bool finished = false;
  std::deque<Envelope> left;
  {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.changed.notify_all();
#if !defined(_WIN32)
    if (s.multi != nullptr) curl_multi_wakeup(s.multi);
#endif
    left = std::move(s.queue);
    s.queue.clear();
    // Whether the service got it is unknown; it keeps the first of two events with one id.
    if (s.in_flight && s.current) left.push_front(*s.current);
  }
  if (state_->outbox) {
    for (const auto& envelope : left) (void)keep(*state_, envelope);
    std::lock_guard lock(state_->mutex);
    state_->outbox->save_limits(state_->limits);
  }
  {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Woken up, the thread ends within milliseconds, unless libcurl holds it in a name lookup.
    const auto until = std::max(deadline, Clock::now() + std::chrono::milliseconds(100));
    finished = s.changed.wait_until(lock, until, [&] { return s.finished; });
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void Transport::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      if (s.stopping) break;
      Envelope envelope = std::move(s.queue.front());
      s.queue.pop_front();
      if (s.limits.is_limited(envelope_category(envelope))) {
        // Queued before the service asked us to back off: kept for later, not lost.
        lock.unlock();
        (void)keep(s, envelope);
        s.changed.notify_all();
        continue;
      }
      s.current = std::move(envelope);
      s.in_flight = true;
    }
    const Envelope& envelope = *s.current;
    bool done = false;
    bool failed_here = false;
    try {
      done = post(s, envelope);
    } catch (const std::exception&) {
      // Out of memory while building the request: this envelope is lost, the thread goes on.
      failed_here = true;
    }
    bool stopping = false;
    {
      std::lock_guard lock(s.mutex);
      stopping = s.stopping;
    }
    if (done && !envelope.source_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(envelope.source_file, ec);
    } else if (!done && !stopping && !failed_here) {
      // Down, hanging past the request timeout, rate-limited or a server error: the next start
      // tries again. (Cut off by shutting down, it is kept there.)
      (void)keep(s, envelope);
      if (s.outbox) {
        std::lock_guard lock(s.mutex);
        s.outbox->save_limits(s.limits);
      }
    }
    std::lock_guard lock(s.mutex);
    s.in_flight = false;
    s.current.reset();
    s.changed.notify_all();
  }
  std::lock_guard lock(s.mutex);
#if !defined(_WIN32)
  curl_multi_cleanup(s.multi);
  s.multi = nullptr;
#endif
  s.finished = true;
  s.changed.notify_all();
}

bool Transport::post(State& state, const Envelope& envelope) {
  Json header = envelope.header;
  header["sent_at"] = rfc3339_now();
  std::string body = header.dump(-1, ' ', false, Json::error_handler_t::replace);
  body.reserve(body.size() + 1 + envelope.items.size());
  body += '\n';
  body += envelope.items;

#if defined(_WIN32)
  // WinHTTP cannot be woken up: a request in flight at shutdown ends by its time-outs, on a
  // thread that shutdown has left behind.
  namespace winhttp = platform::winhttp;
  winhttp::Request request;
  request.method = "POST";
  request.url = state.options.dsn.envelope_url();
  request.user_agent = std::string(sdk_name) + "/" + std::string(sdk_version);
  request.headers = {{"X-Sentry-Auth", state.options.dsn.auth_header(request.user_agent)},
                     {"Content-Type", "application/x-sentry-envelope"}};
  request.body = std::move(body);
  request.proxy = state.options.proxy.empty() ? winhttp::Proxy::Direct : winhttp::Proxy::Named;
  request.proxy_url = state.options.proxy;
  request.connect = state.options.connect_timeout;
  request.stall = state.options.request_timeout;
  request.total = state.options.request_timeout;
  long status = 0;
  ResponseHeaders response;
  if (auto answer = winhttp::send(request)) {
    status = answer->status;
    if (auto it = answer->headers.find("x-sentry-rate-limits"); it != answer->headers.end())
      response.rate_limits = it->second;
    if (auto it = answer->headers.find("retry-after"); it != answer->headers.end())
      response.retry_after = it->second;
  }
#else
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return false;
  const std::string url = state.options.dsn.envelope_url();
  const std::string auth =
      "X-Sentry-Auth: " +
      state.options.dsn.auth_header(std::string(sdk_name) + "/" + std::string(sdk_version));
  const std::string agent = std::string(sdk_name) + "/" + std::string(sdk_version);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, "Expect:");
  ResponseHeaders response;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, state.options.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(state.options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(state.options.request_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#if LIBCURL_VERSION_NUM >= 0x075700
  // Stopping must not wait for the resolver thread of a name lookup still going on.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif

  CURLM* multi = state.multi;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    {
      std::lock_guard lock(state.mutex);
      if (state.stopping) break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    std::lock_guard lock(state.mutex);
    if (state.stopping) break;
  }
  long status = 0;
  if (finished && result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

#endif

  if (status != 0) {
    std::lock_guard lock(state.mutex);
    state.limits.update(status, response.rate_limits, response.retry_after);
  }
  // A 2xx took it; a 4xx other than 429 will never take it; anything else may later.
  return (status >= 200 && status < 300) || (status >= 400 && status < 500 && status != 429);
}

}  // namespace kelvora::sentry
