#pragma once
// How a JSON value is named in type-mismatch messages ("invalid type: integer `5`, expected a
// string"). The wording is part of what callers see when they send a wrong argument.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvora::platform {

// null | boolean `true` | integer `5` | floating point `1.5` | string "x" | sequence | map
std::string describe_json_value(const nlohmann::ordered_json& value);

// The shortest text that reads back as the same double: plain notation with a fractional part
// when the decimal exponent lies in -5..15 ("1.0", "0.00001", "1000000000000000.0"), scientific
// otherwise with an explicit sign on positive exponents ("1e+16", "2.5e-6", "5e-324").
std::string format_json_float(double value);

// "invalid type: <described value>, expected <expected>"
std::string invalid_type_message(const nlohmann::ordered_json& value, std::string_view expected);

}  // namespace kelvora::platform
