#include "platform/log/log.hpp"

#include <atomic>

namespace kelvora::log {
namespace {

std::atomic<std::shared_ptr<Subscriber>>& global() {
  // Never destroyed: records may still arrive from other threads while the process exits.
  static auto* subscriber = new std::atomic<std::shared_ptr<Subscriber>>();
  return *subscriber;
}

std::vector<const SpanData*>& span_stack() {
  thread_local std::vector<const SpanData*> stack;
  return stack;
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

bool has_global_default() {
  return global().load() != nullptr;
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  auto subscriber = global().load();
  if (!subscriber || !subscriber->enabled(level, target)) return;
  subscriber->record(Record{level, target, message, fields, current_spans()});
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields)
    : data_{level, std::string(target), std::string(name), std::vector<Field>(fields)} {
  span_stack().push_back(&data_);
}

Span::~Span() {
  auto& stack = span_stack();
  if (!stack.empty() && stack.back() == &data_) stack.pop_back();
}

std::span<const SpanData* const> current_spans() {
  const auto& stack = span_stack();
  return {stack.data(), stack.size()};
}

}  // namespace kelvora::log
