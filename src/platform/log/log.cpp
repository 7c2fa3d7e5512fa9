#include "platform/log/log.hpp"

#include <atomic>

namespace kelvora::log {
namespace {

std::atomic<std::shared_ptr<Subscriber>>& global() {
  // Never destroyed: records may still arrive from other threads while the process exits.
  static auto* subscriber = new std::atomic<std::shared_ptr<Subscriber>>();
  return *subscriber;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

bool set_global_default(std::shared_ptr<Subscriber> subscriber) {
  std::shared_ptr<Subscriber> expected;
  return global().compare_exchange_strong(expected, std::move(subscriber));
}

std::shared_ptr<Subscriber> replace_global_default(std::shared_ptr<Subscriber> subscriber) {
  return global().exchange(std::move(subscriber));
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto subscriber = global().load();
  if (!subscriber || !subscriber->enabled(level, target)) return;
  subscriber->record(
      Record{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace kelvora::log
