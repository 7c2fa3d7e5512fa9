#pragma once
// Sends envelopes to the service from a thread of its own. Capturing hands an envelope to a
// bounded queue and returns. Without an outbox, an envelope is dropped when the queue is full,
// the service asked us to back off, or it cannot be delivered; with one, it is kept on disk
// instead, as is whatever is still undelivered when the transport shuts down, and the next start
// sends what earlier runs kept.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sentry/dsn.hpp"
#include "platform/sentry/types.hpp"

namespace kelvora::sentry {

struct Envelope {
  Json header = Json::object();  // "sent_at" is added when it goes out
  std::string items;             // the framed items, each "<header>\n<payload>\n"
  // A crash file the envelope came from: removed once the service has taken the envelope (or
  // refused it for good), kept for the next start otherwise.
  std::filesystem::path source_file;
};

// Frames one item: its header with type and length, the payload and a line break.
void append_item(std::string& items, Json header, std::string_view payload);

// Backs off per category after X-Sentry-Rate-Limits or Retry-After.
class RateLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads a response's headers; `status` 429 without either header means 60 s for everything.
  void update(long status, std::string_view rate_limits_header, std::string_view retry_after,
              Clock::time_point now = Clock::now());
  bool is_limited(std::string_view category, Clock::time_point now = Clock::now()) const;
  // The limits as (category, until) pairs ("" for every category), and one put back.
  std::vector<std::pair<std::string, Clock::time_point>> entries() const {
    return {until_.begin(), until_.end()};
  }
  void restore(const std::string& category, Clock::time_point until) { limit(category, until); }

 private:
  void limit(const std::string& category, Clock::time_point until);
  std::map<std::string, Clock::time_point> until_;  // "" stands for every category
};

struct TransportOptions {
  Dsn dsn;
  std::string proxy;  // "" for none
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};
  // Where undelivered envelopes wait for the next start; empty: they are dropped.
  std::filesystem::path outbox_directory;
  std::size_t outbox_max_envelopes = 100;
  std::size_t outbox_max_bytes = std::size_t{20} << 20;
};

class Outbox;

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();  // stops at once: an envelope in flight is abandoned
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // False when dropped (queue full, rate-limited or shut down, with no outbox to keep it in).
  bool send(Envelope envelope);
  // Waits until the queue is empty and nothing is in flight, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes for at most `timeout`, then stops the thread; what is left (the envelope in flight
  // included) goes to the outbox, or is abandoned without one. A thread that does not stop by
  // then (stuck in a name lookup) is left to end on its own; closing never waits for it past the
  // deadline (or a brief grace when the timeout is zero).
  void shutdown(std::chrono::milliseconds timeout);

 private:
  // What the sending thread uses; it keeps its own reference, so a thread left behind at
  // shutdown never touches a destroyed transport.
  struct State;
  static void run(const std::shared_ptr<State>& state);
  // True when the envelope needs no further attempt (sent, or refused for good).
  static bool post(State& state, const Envelope& envelope);
  // Keeps an envelope that has no file yet in the outbox; false without one.
  static bool keep(State& state, const Envelope& envelope);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kelvora::sentry
