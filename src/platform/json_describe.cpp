/*
 * Turns JSON values into the short descriptions used in type-mismatch messages. Scalars show their
 * value in backticks, strings are debug-quoted and containers are named by kind alone. Floats go
 * through format_json_float, which takes the shortest scientific form from to_chars and lays its
 * digits out itself. invalid_type_message wraps a description with the expected type.
 */
#include "platform/json_describe.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/debug_text.hpp"

namespace kelvora::platform {

namespace {

std::string in_backticks(std::string_view kind, std::string_view text) {
  std::string out;
  // The 3 extra bytes are the space and the two backticks.
  out.reserve(kind.size() + text.size() + 3);
  out.append(kind).append(" `").append(text).append("`");
  return out;
}

}  // namespace

std::string format_json_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The scientific shortest form gives the round-trip digits and the decimal exponent without
  // any layout decision; the layout is ours.
  // Always "d[.ddd]e(+|-)XX"; 32 bytes hold the longest one with room to spare.
  char buf[32];
  // The magnitude is formatted and the sign is added from signbit below. So -0.0 gives "0e+00",
  // digits "0", exponent 0, and finally "-0.0".
  const char* end =
      std::to_chars(buf, buf + sizeof(buf), std::abs(value), std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // Parsing starts past the exponent's sign character, and the sign is applied on the next line.
  std::from_chars(sci.data() + e_pos + 2, end, exponent);
  if (sci[e_pos + 1] == '-') exponent = -exponent;

  std::string out;
  if (std::signbit(value)) out.push_back('-');

  // Example: 0.00001 is "1e-05", exponent -5, so the output is "0.", then four zeros, then "1".
  // 2.5e-6 has exponent -6 and falls through to scientific.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // Example: 123.45 gives digits "12345" and int_len 3, so the output is "123.45". 1e15 gives
      // digits "1" and int_len 16, so the output is "1", fifteen zeros and ".0".
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    }
    return out;
  }

  // Example: 1e16 gives "1e+16" and 5e-324 gives "5e-324"; a single digit gets no decimal point.
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  if (exponent > 0) out.push_back('+');
  out.append(std::to_string(exponent));
  return out;
}

std::string describe_json_value(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
    // A discarded value carries nothing, like null.
    case Type::discarded:
      return "null";
    case Type::boolean:
      return in_backticks("boolean", value.get<bool>() ? "true" : "false");
    case Type::number_integer:
      return in_backticks("integer", std::to_string(value.get<std::int64_t>()));
    case Type::number_unsigned:
      return in_backticks("integer", std::to_string(value.get<std::uint64_t>()));
    case Type::number_float:
      return in_backticks("floating point", format_json_float(value.get<double>()));
    case Type::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
  }
  // Fallback for a type value not listed in the switch.
  return "null";
}

std::string invalid_type_message(const nlohmann::ordered_json& value, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(describe_json_value(value)).append(", expected ").append(expected);
  return out;
}

}  // namespace kelvora::platform
