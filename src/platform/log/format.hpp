#pragma once
// The line form of a record, the same for the console and the file:
//   2024-05-01T09:30:00.123456Z  INFO outer{id=1}:inner: node_installer: message name="value"
// With colours the time and target are dimmed and the level is coloured by severity.

#include <chrono>
#include <string>

#include "platform/log/filter.hpp"
#include "platform/log/log.hpp"

namespace kelvora::log {

// UTC, RFC 3339, six fractional digits (truncated) and "Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Appends one complete line, the line break included. Spans the filter turns off are left out.
void format_line(std::string& out, const Record& record, bool ansi, const Filter& span_filter,
                 std::chrono::system_clock::time_point time);

}  // namespace kelvora::log
