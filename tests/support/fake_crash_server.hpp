#pragma once
// A crash-reporting service on 127.0.0.1 for tests: it takes envelope POSTs, checks their
// framing (header line, item headers with their lengths) and keeps what it parsed for
// assertions. Badly framed envelopes are answered with 400 and listed in framing_errors(). Its
// user-feedback route (feedback_url()) keeps each request and answers as respond_to_feedback()
// says.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::testing {

struct EnvelopeItem {
  nlohmann::ordered_json header;
  std::string payload;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(payload); }
};

struct FeedbackRequest {
  std::string target;
  std::string content_type;
  std::string authorization;
  std::string body;
};

struct ReceivedEnvelope {
  std::string target;  // the request target as sent (absolute through a proxy)
  std::string auth;    // X-Sentry-Auth
  std::string content_type;
  nlohmann::ordered_json header;
  std::vector<EnvelopeItem> items;

  const EnvelopeItem* item(std::string_view type) const {
    for (const auto& i : items) {
      if (i.header.value("type", "") == type) return &i;
    }
    return nullptr;
  }
  // The event payload; throws when the envelope carries none.
  nlohmann::ordered_json event() const {
    const EnvelopeItem* e = item("event");
    if (e == nullptr) throw std::runtime_error("envelope without an event");
    return e->json();
  }
};

// The messages of an event's breadcrumbs, oldest first.
inline std::vector<std::string> crumb_messages(const nlohmann::ordered_json& event) {
  std::vector<std::string> out;
  if (!event.contains("breadcrumbs")) return out;
  for (const auto& crumb : event["breadcrumbs"]["values"])
    out.push_back(crumb.value("message", ""));
  return out;
}

// Parses an envelope body; the error text says what is wrong with its framing.
inline std::optional<ReceivedEnvelope> parse_envelope(const std::string& body, std::string& error) {
  using Json = nlohmann::ordered_json;
  ReceivedEnvelope envelope;
  std::size_t pos = body.find('\n');
  try {
    envelope.header = Json::parse(body.substr(0, pos));
  } catch (const Json::exception& e) {
    error = std::string("envelope header is not JSON: ") + e.what();
    return std::nullopt;
  }
  if (!envelope.header.is_object()) {
    error = "envelope header is not an object";
    return std::nullopt;
  }
  pos = pos == std::string::npos ? body.size() : pos + 1;
  while (pos < body.size()) {
    const std::size_t end = body.find('\n', pos);
    if (end == std::string::npos) {
      error = "item header without a line break";
      return std::nullopt;
    }
    EnvelopeItem item;
    try {
      item.header = Json::parse(body.substr(pos, end - pos));
    } catch (const Json::exception& e) {
      error = std::string("item header is not JSON: ") + e.what();
      return std::nullopt;
    }
    if (!item.header.is_object() || !item.header.contains("type")) {
      error = "item header without a type";
      return std::nullopt;
    }
    pos = end + 1;
    if (item.header.contains("length")) {
      const auto length = item.header["length"].get<std::size_t>();
      if (pos + length > body.size()) {
        error = "item payload shorter than its length";
        return std::nullopt;
      }
      item.payload = body.substr(pos, length);
      pos += length;
      if (pos < body.size()) {
        if (body[pos] != '\n') {
          error = "item payload not followed by a line break";
          return std::nullopt;
        }
        ++pos;
      }
    } else {
      const std::size_t payload_end = body.find('\n', pos);
      item.payload = body.substr(
          pos, payload_end == std::string::npos ? std::string::npos : payload_end - pos);
      pos = payload_end == std::string::npos ? body.size() : payload_end + 1;
    }
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

class FakeCrashServer {
 public:
  FakeCrashServer() {
    // Any target ending in the envelope path: plain, or absolute when reached through a proxy.
    server_.Post(R"(.*/api/(\d+)/envelope/)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::string error;
                   auto envelope = parse_envelope(req.body, error);
                   std::lock_guard lock(mutex_);
                   if (!envelope) {
                     framing_errors_.push_back(error);
                     res.status = 400;
                   } else {
                     envelope->target = req.target;
                     envelope->auth = req.get_header_value("X-Sentry-Auth");
                     envelope->content_type = req.get_header_value("Content-Type");
                     envelopes_.push_back(std::move(*envelope));
                     res.status = status_;
                     for (const auto& [name, value] : response_headers_)
                       res.set_header(name, value);
                     res.set_content(R"({"id":"ok"})", "application/json");
                   }
                   changed_.notify_all();
                 });
    server_.Post(R"(/api/0/projects/([^/]+)/([^/]+)/user-feedback/)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   feedback_.push_back({req.target, req.get_header_value("Content-Type"),
                                        req.get_header_value("Authorization"), req.body});
                   res.status = feedback_status_;
                   res.set_content(feedback_body_, "application/json");
                   changed_.notify_all();
                 });
    // The same route moved elsewhere: a redirect that keeps the method and the body.
    server_.Post(R"(/moved(/api/0/projects/[^/]+/[^/]+/user-feedback/))",
                 [](const httplib::Request& req, httplib::Response& res) {
                   res.status = 307;
                   res.set_header("Location", req.matches[1].str());
                   res.set_content("see the new address", "text/plain");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake crash server cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeCrashServer() {
    server_.stop();
    thread_.join();
  }
  FakeCrashServer(const FakeCrashServer&) = delete;
  FakeCrashServer& operator=(const FakeCrashServer&) = delete;

  int port() const { return port_; }
  std::string dsn(const std::string& key = "0123456789abcdef0123456789abcdef",
                  const std::string& project = "42") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
  }

  std::string feedback_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) +
           "/api/0/projects/dravik/kelvora-app/user-feedback/";
  }

  // The answer to every later user-feedback request.
  void respond_to_feedback(int status, std::string body) {
    std::lock_guard lock(mutex_);
    feedback_status_ = status;
    feedback_body_ = std::move(body);
  }
  std::vector<FeedbackRequest> feedback() const {
    std::lock_guard lock(mutex_);
    return feedback_;
  }

  // The answer to every later envelope.
  void respond_with(int status, std::map<std::string, std::string> headers = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    response_headers_ = std::move(headers);
  }

  std::vector<ReceivedEnvelope> envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }
  std::vector<std::string> framing_errors() const {
    std::lock_guard lock(mutex_);
    return framing_errors_;
  }
  // Waits until `count` envelopes arrived; false after the timeout.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return envelopes_.size() >= count; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedEnvelope> envelopes_;
  std::vector<std::string> framing_errors_;
  int status_ = 200;
  std::vector<FeedbackRequest> feedback_;
  int feedback_status_ = 200;
  std::string feedback_body_ = "{}";
  std::map<std::string, std::string> response_headers_;
};

// A loopback port on which no service answers, bound for the test's lifetime so nobody else can
// take it. A silent one accepts connections into its backlog and never answers (a service that
// hangs); a refusing one does not listen, so every connection is refused.
class DeadPort {
 public:
  enum class Kind { Silent, Refusing };
  explicit DeadPort(Kind kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        (kind == Kind::Silent && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  int port() const { return port_; }
  // The socket, for a test that answers on it itself.
  int fd() const { return fd_; }
  std::string dsn() const {
    return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/42";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct SilentListener : DeadPort {
  SilentListener() : DeadPort(Kind::Silent) {}
};

struct RefusingPort : DeadPort {
  RefusingPort() : DeadPort(Kind::Refusing) {}
};

}  // namespace kelvora::testing
