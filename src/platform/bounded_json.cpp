#include "platform/bounded_json.hpp"

#include <algorithm>
#include <optional>

#include "platform/utf.hpp"

namespace kelvora::platform {

namespace {

using Json = nlohmann::ordered_json;

// At most `limit` characters (code points) of `text`, followed by "…" when cut.
std::string quote_excerpt(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars++ == limit) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

// The reader's message without its "[json.exception.parse_error.N] " tag, with the token it last
// read (which can be a whole unterminated string of the input) cut short, and U+FFFD for any
// bytes of that token that are not UTF-8: the message goes into log lines and answers.
std::string parse_message(const nlohmann::detail::exception& e, const std::string& last_token) {
  std::string message = e.what();
  if (message.starts_with("[json.exception.")) {
    if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
  }
  const std::string quoted = "last read: '" + last_token + "'";
  if (auto at = message.find(quoted); at != std::string::npos) {
    message.replace(at, quoted.size(),
                    "last read: '" + quote_excerpt(last_token, max_json_error_quote) + "'");
  }
  return utf8_lossy(message);
}

// "line L, column C" of the byte at `offset` (both from 1, columns in bytes).
std::string position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Where the bracket that opens level `max_depth + 1` is. The reader stopped there, so the text
// before it is well-formed.
std::string too_deep_position(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return " (at " + position_of(text, i) + ")";
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return {};
}

// The reader's own tree builder with a depth count: returning false stops the parse at once, so
// no deeper level is ever built.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  BoundedBuilder(Json& target, std::size_t max_depth) : Base(target, false), max_(max_depth) {}

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& e) {
    error_ = parse_message(e, last_token);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= max_) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t max_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9')
      unit |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      unit |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      unit |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return unit;
}

}  // namespace

std::expected<Json, std::string> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  // The reader takes a NUL byte for the end of its input and would accept whatever follows it.
  // No JSON text holds one (not even in a string), so the text is read up to it, and a value
  // that ends there is refused.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto before = parse_bounded_json(text.substr(0, nul), max_depth);
    if (!before) return before;
    return std::unexpected("parse error at " + position_of(text, nul) +
                           ": syntax error - unexpected NUL byte; expected end of input");
  }
  Json document;
  BoundedBuilder builder(document, max_depth);
  if (Json::sax_parse(text, &builder)) return document;
  if (builder.too_deep())
    return std::unexpected("JSON nested deeper than " + std::to_string(max_depth) + " levels" +
                           too_deep_position(text, max_depth));
  return std::unexpected(builder.error().empty() ? std::string("JSON could not be read")
                                                 : builder.error());
}

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    // An escape inside a string.
    auto unit = i + 1 < text.size() && text[i + 1] == 'u' ? hex_unit(text, i + 2) : std::nullopt;
    if (!unit) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (*unit >= 0xd800 && *unit <= 0xdbff) {
      const bool paired = i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
      const auto low = paired ? hex_unit(text, i + 8) : std::nullopt;
      if (low && *low >= 0xdc00 && *low <= 0xdfff) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      out += "\\uFFFD";
    } else if (*unit >= 0xdc00 && *unit <= 0xdfff) {
      out += "\\uFFFD";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

}  // namespace kelvora::platform
