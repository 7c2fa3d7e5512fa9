#pragma once
// Directive filters: "debug,curl=info" style texts that decide, per target, the least severe
// level an output accepts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace kelvora::log {

class Filter {
 public:
  // Comma-separated directives, each "level" (the default), "target=level" or a bare "target"
  // (every level of it). Levels are trace, debug, info, warn, error or off, in any case. A text
  // without any directive passes ERROR only.
  static std::expected<Filter, std::string> parse(std::string_view directives);

  // The most specific directive whose target begins the record's target decides alone; a
  // target no directive matches is off.
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty for the default
    std::optional<Level> least;  // empty: off
  };
  std::vector<Directive> directives_;  // longest target first
};

// The directive text of the console and file outputs: DEBUG by default, INFO for the HTTP
// library.
std::string log_filter_directives();
// A fresh instance of that filter; each output keeps its own.
Filter log_filter();

}  // namespace kelvora::log
