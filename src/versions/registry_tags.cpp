#include "versions/registry_tags.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "platform/debug_text.hpp"
#include "platform/json_describe.hpp"
#include "platform/utf.hpp"

namespace kelvora {
namespace {

constexpr std::size_t kDepthLimit = 128;

// An error and the byte index its position is taken at. Errors about the data rather than the
// syntax (a missing field, a wrong type) get their position only once they reach the value that
// could not be read, as the reader has moved on by then (to the end of the object, say).
struct Failure {
  std::string message;
  std::optional<std::size_t> at;
};

template <class T>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> data_error(std::string message) {
  return std::unexpected(Failure{std::move(message), std::nullopt});
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Tags, JsonError> read() {
    auto tags = one_field_record<Tags>("Tags", "manifest", [this]() -> Step<Tags> {
      auto map = manifest_map();
      if (!map) return std::unexpected(std::move(map.error()));
      return Tags{std::move(*map)};
    });
    if (!tags) return std::unexpected(to_json_error(tags.error()));
    if (skip_whitespace()) return std::unexpected(to_json_error(peek_error("trailing characters")));
    return std::move(*tags);
  }

 private:
  // --- positions -----------------------------------------------------------------------------
  // Lines count from 1 and only "\n" starts one; a column counts the bytes of its line up to the
  // position, so 0 right after a line break.
  JsonError to_json_error(const Failure& failure) const {
    std::size_t at = std::min(failure.at.value_or(index_), text_.size());
    std::string_view before = text_.substr(0, at);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return JsonError{failure.message, line, at - line_start};
  }
  // At the last byte read.
  Failure error(std::string message) const { return Failure{std::move(message), index_}; }
  // At the next byte, not yet read (the end of the text when there is none).
  Failure peek_error(std::string message) const {
    return Failure{std::move(message), std::min(text_.size(), index_ + 1)};
  }
  void fix_position(Failure& failure) const {
    if (!failure.at) failure.at = index_;
  }

  // --- bytes ---------------------------------------------------------------------------------
  std::optional<unsigned char> peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
  }
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat() { ++index_; }
  std::optional<unsigned char> next() {
    auto c = peek();
    if (c) ++index_;
    return c;
  }
  std::optional<unsigned char> skip_whitespace() {
    while (auto c = peek()) {
      if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
      eat();
    }
    return std::nullopt;
  }

  // Every container, read or skipped, counts against one bound; the bracket that reaches it is
  // refused before it is read.
  Step<void> enter_container() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    return {};
  }
  void leave_container() { ++remaining_depth_; }

  // --- scalars -------------------------------------------------------------------------------
  Step<void> ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) return std::unexpected(error("EOF while parsing a value"));
      if (*c != static_cast<unsigned char>(expected))
        return std::unexpected(error("expected ident"));
    }
    return {};
  }

  Step<std::uint16_t> hex_escape() {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return std::unexpected(error("EOF while parsing a string"));
    }
    int value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(static_cast<unsigned char>(text_[index_ + i]));
      if (digit < 0) valid = false;
      value = value * 16 + std::max(digit, 0);
    }
    index_ += 4;
    if (!valid) return std::unexpected(error("invalid escape"));
    return static_cast<std::uint16_t>(value);
  }

  Step<void> unicode_escape(std::string& out) {
    auto first = hex_escape();
    if (!first) return std::unexpected(std::move(first.error()));
    char32_t n = *first;
    if (n >= 0xDC00 && n <= 0xDFFF)
      return std::unexpected(error("lone leading surrogate in hex escape"));
    if (n < 0xD800 || n > 0xDBFF) {
      platform::append_utf8(out, n);
      return {};
    }
    for (unsigned char expected : {'\\', 'u'}) {
      auto c = peek();
      if (!c) return std::unexpected(error("EOF while parsing a string"));
      eat();
      if (*c != expected) return std::unexpected(error("unexpected end of hex escape"));
    }
    auto second = hex_escape();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF)
      return std::unexpected(error("lone leading surrogate in hex escape"));
    platform::append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (*second - 0xDC00));
    return {};
  }

  Step<void> escape(std::string& out) {
    // The one-character escapes and what they stand for, position by position.
    constexpr std::string_view kNames = "\"\\/bfnrt";
    constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    auto c = next();
    if (!c) return std::unexpected(error("EOF while parsing a string"));
    if (*c == 'u') return unicode_escape(out);
    std::size_t at = kNames.find(static_cast<char>(*c));
    if (at == std::string_view::npos) return std::unexpected(error("invalid escape"));
    out.push_back(kMeanings[at]);
    return {};
  }

  // The rest of a string whose opening quote has been read, escapes decoded.
  Step<std::string> string_rest() {
    std::string out;
    while (true) {
      auto c = peek();
      if (!c) return std::unexpected(error("EOF while parsing a string"));
      if (*c == '"') {
        eat();
        if (!platform::validate_utf8(out))
          return std::unexpected(error("invalid unicode code point"));
        return out;
      }
      eat();
      if (*c == '\\') {
        if (auto done = escape(out); !done) return std::unexpected(std::move(done.error()));
      } else if (*c < 0x20) {
        return std::unexpected(
            error("control character (\\u0000-\\u001F) found while parsing a string"));
      } else {
        out.push_back(static_cast<char>(*c));
      }
    }
  }

  // A number whose sign (if any) has been read. With `describe` its value is worked out for an
  // "invalid type" message ("integer `5`", "floating point `1.5`"); a skipped number is only
  // checked for its form.
  Step<std::string> number(bool negative, bool describe) {
    const std::size_t start = index_ - (negative ? 1 : 0);
    auto first = next();
    if (!first) return std::unexpected(error("EOF while parsing a value"));
    if (*first == '0') {
      if (is_digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
    } else if (is_digit(*first)) {
      while (is_digit(peek_or_null())) eat();
    } else {
      return std::unexpected(error("invalid number"));
    }
    bool integer = true;
    if (peek_or_null() == '.') {
      eat();
      integer = false;
      bool digits = false;
      while (is_digit(peek_or_null())) {
        eat();
        digits = true;
      }
      if (!digits) {
        return std::unexpected(peek() ? peek_error("invalid number")
                                      : peek_error("EOF while parsing a value"));
      }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      eat();
      integer = false;
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      auto digit = next();
      if (!digit) return std::unexpected(error("EOF while parsing a value"));
      if (!is_digit(*digit)) return std::unexpected(error("invalid number"));
      while (is_digit(peek_or_null())) eat();
    }
    if (!describe) return std::string();

    const std::string text(text_.substr(start, index_ - start));
    if (integer) {
      // Whole numbers within the 64-bit ranges stay integers; "-0" and anything beyond become
      // floating point, as the reader's number model has it.
      if (!negative) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) return "integer `" + text + "`";
      } else {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && value != 0)
          return "integer `" + text + "`";
      }
    }
    errno = 0;
    double value = std::strtod(text.c_str(), nullptr);
    if (std::isinf(value)) return std::unexpected(error("number out of range"));
    return "floating point `" + platform::format_json_float(value) + "`";
  }

  // The scalar that starts here, read whole; with `describe` also how an "invalid type"
  // message names it. Nothing when no scalar starts here (a container, or no value at all).
  Step<std::optional<std::string>> scalar(bool describe) {
    using Found = std::optional<std::string>;
    auto word = [&](std::string_view rest, std::string_view name) -> Step<Found> {
      eat();
      if (auto ok = ident(rest); !ok) return std::unexpected(std::move(ok.error()));
      return Found(name);
    };
    const unsigned char c = peek_or_null();
    if (c == 'n') return word("ull", "null");
    if (c == 't') return word("rue", "boolean `true`");
    if (c == 'f') return word("alse", "boolean `false`");
    if (c == '-' || is_digit(c)) {
      if (c == '-') eat();
      auto described = number(c == '-', describe);
      if (!described) return std::unexpected(std::move(described.error()));
      return Found(std::move(*described));
    }
    if (c == '"') {
      eat();
      auto text = string_rest();
      if (!text) return std::unexpected(std::move(text.error()));
      return Found(describe ? "string " + platform::debug_quote(*text) : std::string());
    }
    return Found();
  }

  // --- values of the wrong type --------------------------------------------------------------
  // "invalid type: <the value found>, expected <what>". A scalar is read whole first, so the
  // position is at its end; a container is not entered, so the position stays before it.
  Failure invalid_type(std::string_view expected) {
    auto found = scalar(true);
    if (!found) return std::move(found.error());
    std::string what;
    if (*found) {
      what = std::move(**found);
    } else if (peek_or_null() == '[') {
      what = "sequence";
    } else if (peek_or_null() == '{') {
      what = "map";
    } else {
      return peek_error("expected value");
    }
    Failure failure{"invalid type: " + what + ", expected " + std::string(expected), std::nullopt};
    fix_position(failure);
    return failure;
  }

  // --- containers ----------------------------------------------------------------------------
  // Past the comma before the next member of a list or object (none before the first, after which
  // `first` is cleared): the byte the member starts with, or nothing when the container closes
  // with `close` here. A comma right before `close` is a trailing comma.
  Step<std::optional<unsigned char>> next_member(bool& first, unsigned char close,
                                                 std::string_view eof, std::string_view expected) {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(eof)));
    if (*c == close) return std::optional<unsigned char>();
    if (*c == ',' && !first) {
      eat();
      c = skip_whitespace();
    } else if (first) {
      first = false;
    } else {
      return std::unexpected(peek_error(std::string(expected)));
    }
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == close) return std::unexpected(peek_error("trailing comma"));
    return c;
  }

  // Whether another element follows; the reader then stands before it.
  Step<bool> next_element(bool& first) {
    auto c = next_member(first, ']', "EOF while parsing a list", "expected `,` or `]`");
    if (!c) return std::unexpected(std::move(c.error()));
    return c->has_value();
  }

  // The next member's name, or nothing at the end of the object; the reader then stands before
  // the colon.
  Step<std::optional<std::string>> next_key(bool& first) {
    auto c = next_member(first, '}', "EOF while parsing an object", "expected `,` or `}`");
    if (!c) return std::unexpected(std::move(c.error()));
    if (!*c) return std::optional<std::string>();
    if (**c != '"') return std::unexpected(peek_error("key must be a string"));
    eat();
    auto key = string_rest();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string>(std::move(*key));
  }

  Step<void> colon() {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peek_error("expected `:`"));
    eat();
    return {};
  }

  Step<void> end_list() {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') {
      eat();
      return {};
    }
    if (*c == ',') {
      eat();
      if (skip_whitespace() == ']') return std::unexpected(peek_error("trailing comma"));
    }
    return std::unexpected(peek_error("trailing characters"));
  }

  Step<void> end_object() {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') {
      eat();
      return {};
    }
    if (*c == ',') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }

  // A container's body read by `body`, then its end. The body's error wins over the end's, and
  // an error about the data is placed where the reader stands after the end (on the closing
  // bracket of an object without its field, say).
  template <class T, class Body>
  Step<T> container(Body&& body, Step<void> (Reader::*end)()) {
    if (auto ok = enter_container(); !ok) return std::unexpected(std::move(ok.error()));
    eat();
    Step<T> result = body();
    leave_container();
    Step<void> ended = (this->*end)();
    if (result && !ended) result = std::unexpected(std::move(ended.error()));
    if (!result) fix_position(result.error());
    return result;
  }

  // A record of one field: an object whose member `field` is read by `read_field` (any other
  // member skipped, a second `field` refused), or an array whose one element is that field.
  template <class T, class ReadField>
  Step<T> one_field_record(std::string_view type, std::string_view field, ReadField read_field) {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '[') {
      return container<T>(
          [&]() -> Step<T> {
            bool first = true;
            auto more = next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
              return data_error("invalid length 0, expected struct " + std::string(type) +
                                " with 1 element");
            }
            return read_field();
          },
          &Reader::end_list);
    }
    if (*c == '{') {
      return container<T>(
          [&]() -> Step<T> {
            std::optional<T> found;
            bool first = true;
            while (true) {
              auto key = next_key(first);
              if (!key) return std::unexpected(std::move(key.error()));
              if (!*key) break;
              if (**key == field && found)
                return data_error("duplicate field `" + std::string(field) + "`");
              if (auto ok = colon(); !ok) return std::unexpected(std::move(ok.error()));
              if (**key == field) {
                auto value = read_field();
                if (!value) return std::unexpected(std::move(value.error()));
                found = std::move(*value);
              } else if (auto skipped = skip_value(); !skipped) {
                return std::unexpected(std::move(skipped.error()));
              }
            }
            if (!found) return data_error("missing field `" + std::string(field) + "`");
            return std::move(*found);
          },
          &Reader::end_object);
    }
    auto failure = invalid_type("struct " + std::string(type));
    return std::unexpected(std::move(failure));
  }

  Step<std::vector<std::pair<std::string, Manifest>>> manifest_map() {
    using Entries = std::vector<std::pair<std::string, Manifest>>;
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '{') return std::unexpected(invalid_type("a map"));
    return container<Entries>(
        [&]() -> Step<Entries> {
          Entries entries;
          std::unordered_map<std::string, std::size_t> places;
          bool first = true;
          while (true) {
            auto key = next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (auto ok = colon(); !ok) return std::unexpected(std::move(ok.error()));
            auto entry = manifest();
            if (!entry) return std::unexpected(std::move(entry.error()));
            auto [place, fresh] = places.try_emplace(**key, entries.size());
            if (fresh) {
              entries.emplace_back(std::move(**key), std::move(*entry));
            } else {
              entries[place->second].second = std::move(*entry);
            }
          }
          return entries;
        },
        &Reader::end_object);
  }

  Step<Manifest> manifest() {
    return one_field_record<Manifest>("Manifest", "tag", [this]() -> Step<Manifest> {
      auto tags = tag_list();
      if (!tags) return std::unexpected(std::move(tags.error()));
      return Manifest{std::move(*tags)};
    });
  }

  Step<std::vector<std::string>> tag_list() {
    using List = std::vector<std::string>;
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(invalid_type("a sequence"));
    return container<List>(
        [&]() -> Step<List> {
          List list;
          bool first = true;
          while (true) {
            auto more = next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return list;
            auto text = string_value();
            if (!text) return std::unexpected(std::move(text.error()));
            list.push_back(std::move(*text));
          }
        },
        &Reader::end_list);
  }

  Step<std::string> string_value() {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(invalid_type("a string"));
    eat();
    return string_rest();
  }

  // --- skipping ------------------------------------------------------------------------------
  // A value of any shape, checked but not kept. Iterative: the open containers are a list of
  // brackets, not a chain of calls.
  Step<void> skip_value() {
    std::vector<char> open;
    while (true) {
      // One value, or the start of a container.
      if (!skip_whitespace()) return std::unexpected(peek_error("EOF while parsing a value"));
      auto read = scalar(false);
      if (!read) return std::unexpected(std::move(read.error()));
      bool opened = false;
      if (!*read) {
        const unsigned char c = peek_or_null();
        if (c != '[' && c != '{') return std::unexpected(peek_error("expected value"));
        if (auto ok = enter_container(); !ok) return std::unexpected(std::move(ok.error()));
        eat();
        open.push_back(static_cast<char>(c));
        opened = true;
      }

      // What follows: the first member of a container just opened, or the comma or bracket after
      // a value.
      bool first = opened;
      while (!open.empty()) {
        const char kind = open.back();
        Step<bool> more;
        if (kind == '[') {
          more = next_element(first);
        } else {
          auto key = next_key(first);
          if (!key) return std::unexpected(std::move(key.error()));
          more = key->has_value();
          if (*more) {
            if (auto ok = colon(); !ok) return std::unexpected(std::move(ok.error()));
          }
        }
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) break;
        eat();  // the closing bracket
        open.pop_back();
        leave_container();
        first = false;
      }
      if (open.empty()) return {};
    }
  }

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_ = kDepthLimit;
};

}  // namespace

std::expected<Tags, JsonError> deserialize_tags(std::string_view text) {
  return Reader(text).read();
}

}  // namespace kelvora
