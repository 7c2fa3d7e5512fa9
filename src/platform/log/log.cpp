#include "platform/log/log.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/signal_stack.hpp"
#include "platform/text.hpp"

namespace kelvora::log {
namespace {

std::atomic<std::shared_ptr<Subscriber>>& global() {
  // Never destroyed: records may still arrive from other threads while the process exits.
  static auto* subscriber = new std::atomic<std::shared_ptr<Subscriber>>();
  return *subscriber;
}

// Whether a subscriber is installed: a plain flag, so that a record with no output to go to
// costs no reference count (the shared pointer's atomic load takes a lock).
std::atomic<bool>& installed() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::vector<const SpanData*>& span_stack() {
  thread_local std::vector<const SpanData*> stack;
  return stack;
}

// Lays out the shortest round-trip digits of a finite value: plain notation for decimal
// exponents from -4 to 15, scientific beyond, the way numbers read in log lines elsewhere.
template <typename F>
std::string shortest_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // "-d.ddde-05": sign, digits without the point, decimal exponent.
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string sign;
  if (mantissa.starts_with('-')) {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < -4 || exponent > 15) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    return sign + digits + std::string(whole - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace

std::string float_text(double value) {
  return shortest_text(value);
}

std::string float_text(float value) {
  return shortest_text(value);
}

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
  const bool present = subscriber != nullptr;
  if (!global().compare_exchange_strong(expected, std::move(subscriber))) return false;
  installed().store(present, std::memory_order_release);
  return true;
}

std::shared_ptr<Subscriber> replace_global_default(std::shared_ptr<Subscriber> subscriber) {
  // Set before the exchange when one arrives and after it when it leaves, so the flag is never
  // false while a subscriber is in place.
  const bool present = subscriber != nullptr;
  if (present) installed().store(true, std::memory_order_release);
  auto previous = global().exchange(std::move(subscriber));
  if (!present) installed().store(false, std::memory_order_release);
  return previous;
}

bool has_global_default() {
  return global().load() != nullptr;
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  // Every thread that logs gets a signal stack, so a stack overflow on it is still reported.
  platform::ensure_signal_stack();
  if (!installed().load(std::memory_order_acquire)) return;
  auto subscriber = global().load();
  if (!subscriber || !subscriber->enabled(level, target)) return;
  thread_local std::uint64_t written = 0;
  const auto now = std::chrono::system_clock::now();
  // Outside output (a program's answer, a server's reply) can be any size; one record of it must
  // not take the log file, the console and the crash report with it.
  bool oversized = message.size() > max_record_text;
  for (const auto& field : fields) oversized = oversized || field.value.size() > max_record_text;
  if (!oversized) {
    subscriber->record(Record{level, target, message, fields, current_spans(), now, ++written});
    return;
  }
  const std::string cut = platform::bounded_text(message, max_record_text);
  std::vector<Field> cut_fields(fields.begin(), fields.end());
  for (auto& field : cut_fields) {
    if (field.value.size() > max_record_text)
      field.value = platform::bounded_text(field.value, max_record_text);
  }
  subscriber->record(Record{level, target, cut, cut_fields, current_spans(), now, ++written});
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
