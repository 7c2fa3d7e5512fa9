/*
 * Turns one log record into a single text line: the time, the padded and coloured level, the
 * enclosing spans that pass the span filter, the target, the message and the record's fields, then
 * a line break. format_line calls the helpers in that order and appends to the caller's buffer
 * without clearing it. styled adds an escape sequence and a reset only when ansi is on, so the
 * same path also yields plain text. Padded level names are built once per process, and the
 * date-time prefix once per second per thread.
 */
#include "platform/log/format.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>

#include "platform/debug_text.hpp"
#include "platform/time.hpp"

namespace kelvora::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// The level right-aligned in five columns (" INFO", "DEBUG"), as every line carries it.
std::string_view padded_level(Level level) {
  // Built on first use from level_name and indexed by the enum's value, so it relies on the five
  // levels being numbered 0 to 4.
  static const std::array<std::string, 5> padded = [] {
    std::array<std::string, 5> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = fmt::format("{:>5}", level_name(static_cast<Level>(i)));
    return out;
  }();
  return padded[static_cast<std::size_t>(level)];
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  // Reached only for a value outside the enum, which gets the Error colour.
  return "\x1b[31m";
}

void styled(std::string& out, bool ansi, std::string_view style, std::string_view text) {
  if (!ansi) {
    out += text;
    return;
  }
  out += style;
  out += text;
  out += kReset;
}

// A message could carry terminal control sequences from outside input (a script's output, a
// server's answer); written raw they would rewrite the user's terminal.
void append_sanitized(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Runs of bytes that are written as they are go out in one append.
    std::size_t end = i;
    // Scans to the next byte that may need escaping; 0xc2 ends the run because it can begin a C1
    // control character.
    while (end < text.size()) {
      const auto b = static_cast<unsigned char>(text[end]);
      if (b == 0x1b || b == 0x07 || b == 0x08 || b == 0x0c || b == 0x7f || b == 0xc2) break;
      ++end;
    }
    if (end != i) {
      out.append(text.data() + i, end - i);
      i = end;
      // Without this break, text[i] below would read one past the end.
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case 0x1b:
        out += "\\x1b";
        // continue goes through the loop's ++i, moving past the escaped byte.
        continue;
      case 0x07:
        out += "\\x07";
        continue;
      case 0x08:
        out += "\\x08";
        continue;
      case 0x0c:
        out += "\\x0c";
        continue;
      case 0x7f:
        out += "\\x7f";
        continue;
      default:
        break;
    }
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    // A C2 that is followed by anything else, or that ends the text, is copied unchanged.
    out += static_cast<char>(c);
  }
}

void append_field(std::string& out, bool ansi, const Field& field) {
  styled(out, ansi, kItalic, field.name);
  styled(out, ansi, kDim, "=");
  if (field.style == FieldStyle::Debug) {
    platform::append_debug_quoted(out, field.value);
  } else {
    out += field.value;
  }
}

// Appends the RFC 3339 text of `time`. The part up to the seconds is made once per second and
// thread; only the micro-seconds are written for every record.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // Division truncates toward zero, so times before the epoch are floored by hand: -1 µs becomes
  // second -1 with fraction 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  struct SecondText {
    // seconds can never reach this value, so the first call on each thread always formats.
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string text;  // "2024-05-01T09:30:00." or "<unknown time>"
    bool valid = false;
  };
  thread_local SecondText cached;
  if (cached.second != seconds) {
    cached.second = seconds;
    cached.text.clear();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    cached.valid = platform::utc_time(t, tm);
    if (cached.valid) {
      const int year = tm.tm_year + 1900;
      // A year above 9999 gets a leading "+", because four digits no longer hold it.
      fmt::format_to(std::back_inserter(cached.text), "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                     year > 9999 ? "+" : "", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    } else {
      cached.text = "<unknown time>";
    }
  }
  out += cached.text;
  // If the conversion failed, the line keeps "<unknown time>" and gets no fraction and no Z.
  if (!cached.valid) return;
  char digits[7];
  auto rest = static_cast<std::uint32_t>(fraction);
  // Writes the fraction zero-padded to six digits: 42 µs gives "000042", and then 'Z' is appended.
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  digits[6] = 'Z';
  out.append(digits, sizeof digits);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  std::string out;
  append_timestamp(out, time);
  return out;
}

void format_line(std::string& out, const Record& record, bool ansi, const Filter& span_filter,
                 std::chrono::system_clock::time_point time) {
  // The timestamp goes through append_timestamp directly, so the dim style is opened and reset
  // around it by hand.
  if (ansi) out += kDim;
  append_timestamp(out, time);
  if (ansi) out += kReset;
  out += ' ';
  styled(out, ansi, level_colour(record.level), padded_level(record.level));
  out += ' ';

  // Each written span ends with a dimmed colon, and one space follows the whole chain, as in
  // "outer{id=1}:inner: target: ".
  bool any_span = false;
  for (const SpanData* span : record.spans) {
    if (!span_filter.enabled(span->level, span->target)) continue;
    any_span = true;
    styled(out, ansi, kBold, span->name);
    if (!span->fields.empty()) {
      styled(out, ansi, kBold, "{");
      bool first = true;
      for (const auto& field : span->fields) {
        if (!first) out += ' ';
        first = false;
        append_field(out, ansi, field);
      }
      styled(out, ansi, kBold, "}");
    }
    styled(out, ansi, kDim, ":");
  }
  if (any_span) out += ' ';

  styled(out, ansi, kDim, record.target);
  styled(out, ansi, kDim, ":");
  out += ' ';

  append_sanitized(out, record.message);
  // With an empty message the first field follows the target's space directly, with no second
  // space.
  bool first = record.message.empty();
  for (const auto& field : record.fields) {
    if (!first) out += ' ';
    first = false;
    append_field(out, ansi, field);
  }
  out += '\n';
}

}  // namespace kelvora::log
