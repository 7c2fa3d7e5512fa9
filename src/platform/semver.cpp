#include "platform/semver.hpp"

#include <algorithm>
#include <limits>

#include "platform/debug_text.hpp"
#include "platform/utf.hpp"

namespace kelvora::platform {
namespace {

enum class Part { kMajor, kMinor, kPatch, kPre, kBuild };

std::string_view part_name(Part part) {
  switch (part) {
    case Part::kMajor:
      return "major version number";
    case Part::kMinor:
      return "minor version number";
    case Part::kPatch:
      return "patch version number";
    case Part::kPre:
      return "pre-release identifier";
    case Part::kBuild:
      return "build metadata";
  }
  return "";
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Walks the text once; every step returns false after recording the first error, which is the
// one reported.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool version(Version& v) {
    if (!number(Part::kMajor, v.major) || !dot_after(Part::kMajor)) return false;
    if (!number(Part::kMinor, v.minor) || !dot_after(Part::kMinor)) return false;
    if (!number(Part::kPatch, v.patch)) return false;

    // Whatever trails the version is reported against the last part that parsed.
    Part last = Part::kPatch;
    if (consume('-')) {
      if (!identifiers(Part::kPre, v.pre)) return false;
      last = Part::kPre;
    }
    if (consume('+')) {
      if (!identifiers(Part::kBuild, v.build)) return false;
      last = Part::kBuild;
    }
    if (!at_end()) return fail_char("unexpected character ", " after ", last);
    return true;
  }

  SemverError take_error() { return std::move(error_); }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  bool consume(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool number(Part part, std::uint64_t& out) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && is_digit(text_[pos_])) {
      // A zero followed by any further digit is a leading zero, whatever the value would be.
      if (pos_ > start && value == 0) return fail("invalid leading zero in ", part);
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return fail("value of ", part, " exceeds u64::MAX");
      }
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) {
      if (at_end()) return fail("unexpected end of input while parsing ", part);
      return fail_char("unexpected character ", " while parsing ", part);
    }
    out = value;
    return true;
  }

  // The dot that ends a number; what stands in its place is blamed on that number.
  bool dot_after(Part part) {
    if (consume('.')) return true;
    if (at_end()) return fail("unexpected end of input while parsing ", part);
    return fail_char("unexpected character ", " after ", part);
  }

  // One or more dot-separated identifiers. Stops at the first character that cannot belong to
  // one; whether that character may follow is for the caller to judge.
  bool identifiers(Part part, std::string& out) {
    const std::size_t start = pos_;
    std::size_t segment_start = pos_;
    bool digits_only = true;
    for (;;) {
      if (!at_end() && is_identifier_char(text_[pos_])) {
        digits_only = digits_only && is_digit(text_[pos_]);
        ++pos_;
        continue;
      }
      const std::size_t segment_len = pos_ - segment_start;
      if (segment_len == 0) return fail("empty identifier segment in ", part);
      if (part == Part::kPre && digits_only && segment_len > 1 && text_[segment_start] == '0') {
        return fail("invalid leading zero in ", part);
      }
      if (!consume('.')) break;
      segment_start = pos_;
      digits_only = true;
    }
    out = text_.substr(start, pos_ - start);
    return true;
  }

  bool fail(std::string_view prefix, Part part, std::string_view suffix = {}) {
    error_.message = std::string(prefix).append(part_name(part)).append(suffix);
    return false;
  }

  // The offending character is shown whole, even when it takes several bytes.
  bool fail_char(std::string_view prefix, std::string_view middle, Part part) {
    std::size_t at = pos_;
    const std::string shown = debug_quote_char(next_code_point(text_, at));
    return fail(std::string(prefix).append(shown).append(middle), part);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  SemverError error_;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Numeric identifiers of any length, without converting them: fewer digits is smaller.
std::strong_ordering compare_pre_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a <=> b;
}

// Build numbers keep their leading zeros, so equal values are told apart by how many zeros
// were written: 0 < 00 < 1 < 01.
std::strong_ordering compare_build_numbers(std::string_view a, std::string_view b) {
  const std::string_view sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (const auto c = compare_pre_numbers(sa, sb); c != 0) return c;
  return a.size() <=> b.size();
}

template <typename CompareNumbers>
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b,
                                         CompareNumbers compare_numbers) {
  for (;;) {
    const std::size_t a_dot = a.find('.');
    const std::size_t b_dot = b.find('.');
    const std::string_view ia = a.substr(0, a_dot);
    const std::string_view ib = b.substr(0, b_dot);
    const bool na = all_digits(ia);
    const bool nb = all_digits(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numbers(ia, ib);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia <=> ib;
    }
    if (c != 0) return c;
    const bool a_more = a_dot != std::string_view::npos;
    const bool b_more = b_dot != std::string_view::npos;
    if (!a_more || !b_more) return a_more <=> b_more;
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // A release ranks above every pre-release of the same version.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  return compare_identifiers(a, b, compare_pre_numbers);
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  // Metadata, when present, only ever adds: a version without it sorts first.
  if (a.empty() || b.empty()) return b.empty() <=> a.empty();
  return compare_identifiers(a, b, compare_build_numbers);
}

}  // namespace

std::string SemverError::debug() const {
  return "Error(" + debug_quote(message) + ")";
}

std::expected<Version, SemverError> Version::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(SemverError{"empty string, expected a semver version"});

  Parser parser(text);
  Version v;
  if (!parser.version(v)) return std::unexpected(parser.take_error());
  return v;
}

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) out += '-' + pre;
  if (!build.empty()) out += '+' + build;
  return out;
}

std::string Version::debug() const {
  std::string out = "Version { major: " + std::to_string(major) +
                    ", minor: " + std::to_string(minor) + ", patch: " + std::to_string(patch);
  if (!pre.empty()) out += ", pre: Prerelease(" + debug_quote(pre) + ")";
  if (!build.empty()) out += ", build: BuildMetadata(" + debug_quote(build) + ")";
  out += " }";
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  if (const auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  return compare_build(a.build, b.build);
}

}  // namespace kelvora::platform
