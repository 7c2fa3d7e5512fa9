#include "platform/utf.hpp"

#include <cstring>

namespace kelvora::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

enum class StepKind { kOk, kInvalid, kIncomplete };

// One decoding step at a byte offset. On failure `length` is the maximal subpart: the longest
// prefix that could still have started a well-formed sequence (at least one byte), which is the
// unit both the strict error position and the lossy replacement are counted in.
struct Step {
  StepKind kind;
  std::size_t length;
  char32_t code_point;
};

Step decode_step(std::string_view text, std::size_t pos) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte_at(pos);
  if (lead < 0x80) return {StepKind::kOk, 1, lead};

  // The second byte carries the range limits that exclude overlong forms, encoded surrogates
  // and values above U+10FFFF; later bytes only need to be continuation bytes.
  std::size_t width = 0;
  unsigned second_min = 0x80;
  unsigned second_max = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return {StepKind::kInvalid, 1, 0};
  }

  for (std::size_t i = 1; i < width; ++i) {
    if (pos + i >= text.size()) return {StepKind::kIncomplete, i, 0};
    const unsigned b = byte_at(pos + i);
    const unsigned min = i == 1 ? second_min : 0x80;
    const unsigned max = i == 1 ? second_max : 0xBF;
    if (b < min || b > max) return {StepKind::kInvalid, i, 0};
    value = (value << 6) | (b & 0x3F);
  }
  return {StepKind::kOk, width, value};
}

bool is_high_surrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Walks UTF-16 units and hands every decoded code point to `emit`; an unpaired surrogate is
// passed as itself so the caller decides between failing and replacing.
template <typename Emit>
void walk_utf16(std::span<const char16_t> units, Emit&& emit) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      const char32_t hi = u - 0xD800u;
      const char32_t lo = units[i + 1] - 0xDC00u;
      emit(0x10000 + ((hi << 10) | lo));
      ++i;
    } else {
      emit(static_cast<char32_t>(u));
    }
  }
}

bool is_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    const char32_t v = c - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string Utf8Error::debug() const {
  std::string len = error_len ? "Some(" + std::to_string(*error_len) + ")" : "None";
  return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) + ", error_len: " + len + " }";
}

std::vector<char16_t> utf16le_units(std::span<const std::uint8_t> bytes) {
  std::vector<char16_t> units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return units;
}

std::vector<char16_t> utf16le_units(std::string_view bytes) {
  return utf16le_units(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, Utf16Error> utf16_to_utf8(std::span<const char16_t> units) {
  std::string out;
  out.reserve(units.size());
  bool lone_surrogate = false;
  walk_utf16(units, [&](char32_t c) {
    if (is_surrogate(c)) lone_surrogate = true;
    if (!lone_surrogate) append_utf8(out, c);
  });
  if (lone_surrogate) return std::unexpected(Utf16Error{});
  return out;
}

std::string utf16_to_utf8_lossy(std::span<const char16_t> units) {
  std::string out;
  out.reserve(units.size());
  // append_utf8 already turns a surrogate into U+FFFD.
  walk_utf16(units, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) append_utf16(out, next_code_point(text, pos));
  return out;
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Runs of ASCII, most of any log, are taken 64 bytes at a time.
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    while (pos + 64 <= bytes.size()) {
      std::uint64_t words[8];
      std::memcpy(words, bytes.data() + pos, sizeof words);
      std::uint64_t any = 0;
      for (std::uint64_t word : words) any |= word;
      if ((any & high_bits) != 0) break;
      pos += 64;
    }
    if (pos >= bytes.size()) break;
    if (pos + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & high_bits) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Step step = decode_step(bytes, pos);
    switch (step.kind) {
      case StepKind::kOk:
        pos += step.length;
        break;
      case StepKind::kInvalid:
        return std::unexpected(Utf8Error{pos, static_cast<std::uint8_t>(step.length)});
      case StepKind::kIncomplete:
        return std::unexpected(Utf8Error{pos, std::nullopt});
    }
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step step = decode_step(bytes, pos);
    if (step.kind == StepKind::kOk) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  char32_t c = code_point;
  if (is_surrogate(c) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // Past the end there is nothing to decode; `pos` is left alone so a caller's
  // `pos < size()` loop condition stays the single place that ends the walk.
  if (pos >= text.size()) return kReplacement;
  const Step step = decode_step(text, pos);
  pos += step.length;
  return step.kind == StepKind::kOk ? step.code_point : kReplacement;
}

}  // namespace kelvora::platform
