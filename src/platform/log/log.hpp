#pragma once
// The process-wide structured log: records with a level, a target (the module that logs), a
// message, named fields and the spans that enclose them. Outputs are installed once as the
// process's subscriber; until then records go nowhere.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvora::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_name(Level level);

// Target prefix of the HTTP library's own records (libcurl and our transport code right on top
// of it). The log filter holds every target that begins with it to INFO and above.
inline constexpr std::string_view http_library_target = "curl";

// How a field's value is written in a log line: Debug quotes a text ("a \"b\""), Display writes
// it as it is (numbers, flags, values that already carry their own form).
enum class FieldStyle : std::uint8_t { Debug, Display };

// A number as a field value: the shortest text that reads back as the same value, always with
// a fractional part or an exponent ("1.5", "1.0", "1e16", "2.5e-7", "NaN", "inf").
std::string float_text(double value);
std::string float_text(float value);

struct Field {
  Field(std::string name_, std::string value_, FieldStyle style_ = FieldStyle::Debug)
      : name(std::move(name_)), value(std::move(value_)), style(style_) {}
  Field(std::string name_, const char* value_)
      : Field(std::move(name_), std::string(value_ ? value_ : "")) {}
  Field(std::string name_, std::string_view value_)
      : Field(std::move(name_), std::string(value_)) {}
  Field(std::string name_, bool value_)
      : Field(std::move(name_), value_ ? "true" : "false", FieldStyle::Display) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
      Field(std::string name_, T value_)
      : Field(std::move(name_), std::to_string(value_), FieldStyle::Display) {}
  template <typename T>
  requires(std::is_floating_point_v<T>) Field(std::string name_, T value_)
      : Field(std::move(name_),
              std::same_as<T, float> ? float_text(static_cast<float>(value_))
                                     : float_text(static_cast<double>(value_)),
              FieldStyle::Display) {}

  std::string name;
  std::string value;
  FieldStyle style;
};

// A field written as it is, without quotes.
inline Field display(std::string name, std::string value) {
  return Field(std::move(name), std::move(value), FieldStyle::Display);
}

// A span: a named stretch of work (with its own level, target and fields) that encloses the
// records written on its thread while it is entered.
struct SpanData {
  Level level;
  std::string target;
  std::string name;
  std::vector<Field> fields;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  // The spans entered on the writing thread, outermost first.
  std::span<const SpanData* const> spans = {};
  // When the record was written: read once, so that every output shows the same time.
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  // Numbers the records written on one thread (0: not numbered). Outputs that format a record the
  // same way share the text through it.
  std::uint64_t sequence = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // A cheap pre-check, so a record nobody wants is never formatted.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void record(const Record& record) = 0;
  // The same for a record whose `enabled` was just asked and said yes: an output may skip its
  // own check then.
  virtual void record_enabled(const Record& record) { this->record(record); }
};

// Why a process-wide log hook could not be installed: what start-up prints as
// "<message>: <detail>", the detail being the debug text of the cause.
struct InstallError {
  std::string message;
  std::string detail;
};

// Installs the process-wide subscriber; false when one is installed already.
bool set_global_default(std::shared_ptr<Subscriber> subscriber);

// Replaces the installed subscriber (or removes it with nullptr) and returns the previous one.
// Meant for tests and tools that capture records.
std::shared_ptr<Subscriber> replace_global_default(std::shared_ptr<Subscriber> subscriber);

// Whether a subscriber is installed at all.
bool has_global_default();

// The most a record's message (or one field's value) keeps; the rest is cut off, with a marker
// saying how much was left out.
inline constexpr std::size_t max_record_text = std::size_t{1} << 20;

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The same with fields made at run time.
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);

inline void trace(std::string_view target, std::string_view message) {
  write(Level::Trace, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(Level::Debug, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}

// Enters a span on the calling thread for the guard's lifetime. Guards must end in the reverse
// order of their creation and on the thread that made them.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanData data_;
};

// The spans entered on the calling thread, outermost first.
std::span<const SpanData* const> current_spans();

}  // namespace kelvora::log
