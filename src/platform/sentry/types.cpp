/*
 * Turns an event's parts into the forms the protocol writes: level names, event ids as plain or
 * dashed hex, Unix timestamps in seconds with microseconds, and breadcrumb JSON objects. EventId
 * keeps 16 bytes; random fills them and parse reads them from hex, while simple and hyphenated
 * print them. breadcrumb_json uses unix_seconds and level_text, so a breadcrumb's time and level
 * are written the same way as elsewhere.
 */
#include "platform/sentry/types.hpp"

#include <fmt/format.h>

#include <random>

namespace kelvora::sentry {

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only for a value outside the enumerators, such as a cast from a stray number; such a
  // level is written as "error".
  return "error";
}

EventId EventId::random() {
  // Each thread has its own engine, seeded once, so concurrent calls share no state and need no
  // lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  EventId id;
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t value = engine();
    for (std::size_t j = 0; j < 8; ++j)
      id.bytes_[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
  }
  // Byte 6 gets the high nibble 4 and byte 8 gets the top bits 10, which marks the id as a version
  // 4 id.
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0f) | 0x40);
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3f) | 0x80);
  return id;
}

std::optional<EventId> EventId::parse(std::string_view text) {
  EventId id;
  std::size_t n = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (char c : text) {
    if (c == '-') continue;
    const int v = nibble(c);
    // Any character that is neither a hex digit nor a dash rejects the whole text, and so does a
    // 33rd digit; dashes are skipped wherever they stand.
    if (v < 0 || n >= 32) return std::nullopt;
    // Even-numbered digits fill a byte's high nibble and odd ones its low nibble, so "3f" gives
    // 0x3f; the bytes start at zero, so OR-ing is enough.
    id.bytes_[n / 2] = static_cast<std::uint8_t>(id.bytes_[n / 2] | (n % 2 == 0 ? v << 4 : v));
    ++n;
  }
  // Fewer than 32 digits, empty text included, gives nullopt.
  if (n != 32) return std::nullopt;
  return id;
}

bool EventId::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string EventId::simple() const {
  std::string out;
  out.reserve(32);
  for (auto b : bytes_) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string EventId::hyphenated() const {
  const std::string s = simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

double unix_seconds(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return static_cast<double>(micros) / 1e6;
}

Json breadcrumb_json(const Breadcrumb& breadcrumb) {
  Json out = Json::object();
  out["timestamp"] = unix_seconds(breadcrumb.timestamp);
  out["type"] = breadcrumb.type;
  // An empty category or message is left out; type, level and timestamp are always written.
  if (!breadcrumb.category.empty()) out["category"] = breadcrumb.category;
  out["level"] = level_text(breadcrumb.level);
  if (!breadcrumb.message.empty()) out["message"] = breadcrumb.message;
  if (!breadcrumb.data.empty()) {
    Json data = Json::object();
    // A repeated name overwrites the earlier value but keeps the first one's position.
    for (const auto& [name, value] : breadcrumb.data) data[name] = value;
    out["data"] = std::move(data);
  }
  return out;
}

}  // namespace kelvora::sentry
