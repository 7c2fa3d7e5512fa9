#pragma once
// What the crash-reporting client sends: events, breadcrumbs and attachments.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::sentry {

using Json = nlohmann::ordered_json;

enum class Level : std::uint8_t { Debug, Info, Warning, Error, Fatal };
// "debug", "info", "warning", "error", "fatal"
std::string_view level_text(Level level);

// A random (version 4) id; the nil id stands for "nothing was captured".
class EventId {
 public:
  EventId() = default;
  static EventId random();
  // From 32 hex digits, with or without dashes.
  static std::optional<EventId> parse(std::string_view text);
  bool is_nil() const;
  std::string simple() const;      // 32 lower-case hex digits
  std::string hyphenated() const;  // 8-4-4-4-12
  friend bool operator==(const EventId&, const EventId&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

struct Breadcrumb {
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  std::string type = "default";  // "default", "log", "http", "navigation", ...
  std::string category{};
  Level level = Level::Info;
  std::string message{};
  // Named texts; written as the breadcrumb's "data" object, in this order.
  std::vector<std::pair<std::string, std::string>> data{};
};

// A file sent with an event: raw bytes, the file name (no directory part) and its content type.
struct Attachment {
  std::string bytes{};
  std::string filename{};
  std::string content_type = "application/octet-stream";
  std::string attachment_type = "event.attachment";  // an ordinary attachment
};

struct Event {
  EventId event_id = EventId::random();
  Level level = Level::Error;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  std::string message{};
  std::string logger{};
  Json extra = Json::object();  // named values, e.g. the fields of a log record
  std::map<std::string, std::string> tags{};
  // {"values": [...]} of the exception interface, when the event stands for a crash.
  std::optional<Json> exception{};
};

// Seconds since the epoch with microseconds, as the protocol's numeric timestamps.
double unix_seconds(std::chrono::system_clock::time_point time);

Json breadcrumb_json(const Breadcrumb& breadcrumb);

}  // namespace kelvora::sentry
