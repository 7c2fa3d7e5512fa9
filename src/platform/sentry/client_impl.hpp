#pragma once
// The bound client's inner parts, shared by capture and crash handling.

#include <memory>
#include <string>
#include <vector>

#include "platform/sentry/client.hpp"
#include "platform/sentry/context.hpp"
#include "platform/sentry/transport.hpp"

namespace kelvora::sentry::detail {

struct ClientState {
  ClientOptions options;
  std::string environment;
  std::string server_name;
  Json contexts;
  std::vector<Module> modules;
  Json modules_json;
  Json debug_meta;
  std::unique_ptr<Transport> transport;
};

std::shared_ptr<ClientState> current_client();

// The event's payload with the client's and the scope's data.
Json event_payload(const ClientState& client, const Event& event, const Scope* scope);
// The envelope of an event with its attachments.
Envelope event_envelope(const ClientState& client, const EventId& id, const Json& payload,
                        const std::vector<Attachment>& attachments);

// Crash capture (crash.cpp).
void install_crash_handlers(const std::shared_ptr<ClientState>& client);
void remove_crash_handlers();
void keep_crash_handlers();
// Captures the fatal event of std::terminate on the calling thread (the exception in flight, if
// any, with the stack) and waits for it to be sent, at most the shutdown time-out.
void capture_uncaught_exception(const ClientState& client, long long thread_id);
// Queues the events that crashed runs left in the client's crash directory.
void send_pending_crashes(const ClientState& client);

}  // namespace kelvora::sentry::detail
