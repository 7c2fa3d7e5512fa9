/*
 * Parses a comma-separated log filter of directives (a level word, a target, or target=level) into
 * a list. The list is ordered so that the first directive whose target is a prefix of a record's
 * target decides whether the record passes. Longer targets sort first, so the most specific
 * directive wins, and the empty target acts as the default. log_filter builds the program's own
 * filter from a fixed text.
 */
#include "platform/log/filter.hpp"

#include <algorithm>
#include <cctype>

#include "platform/text.hpp"

namespace kelvora::log {
namespace {

using platform::trim_ascii;

// Compares byte by byte through tolower, so only ASCII letters fold; lengths must match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The least severe level that passes, or empty for "off"; nullopt-of-nullopt for no level word.
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  // The order matters: a single digit indexes this table, so "0" means off and "5" means trace.
  static constexpr std::pair<std::string_view, std::optional<Level>> kWords[] = {
      {"off", std::nullopt}, {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kWords) {
    if (equals_ignoring_case(word, name)) return level;
  }
  // Example: "3" selects kWords[3], which is Info.
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') {
    return kWords[static_cast<std::size_t>(word[0] - '0')].second;
  }
  // An outer nullopt means the word is no level word, whereas an inner nullopt means "off".
  return std::nullopt;
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items from ",," or a trailing comma are skipped.
    if (item.empty()) continue;

    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      // A bare level word sets the default (empty target); any other bare word is a target enabled
      // at Trace.
      if (auto level = parse_level(item)) {
        filter.directives_.push_back({"", *level});
      } else {
        filter.directives_.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    const std::string_view target = trim_ascii(item.substr(0, equals));
    const std::string_view level_text = trim_ascii(item.substr(equals + 1));
    // "=info" is rejected, while "foo=" enables foo at Trace.
    if (target.empty())
      return std::unexpected("invalid filter directive `" + std::string(item) + "`");
    if (level_text.empty()) {
      filter.directives_.push_back({std::string(target), Level::Trace});
      continue;
    }
    auto level = parse_level(level_text);
    if (!level) {
      return std::unexpected("invalid level in filter directive `" + std::string(item) + "`");
    }
    filter.directives_.push_back({std::string(target), *level});
  }
  // An empty or all-blank filter lets only errors through.
  if (filter.directives_.empty()) filter.directives_.push_back({"", Level::Error});
  // A later directive for the same target wins, so keep the order stable and put it first.
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  // Example: "info,debug" reverses to [debug, info]; both have the empty target, so debug decides.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& directive : directives_) {
    // The prefix test is on raw text, so target "ab" also governs "abc".
    if (target.starts_with(directive.target)) {
      // An "off" directive rejects every level for the targets it matches. With no matching
      // directive, nothing passes.
      return directive.least.has_value() && level >= *directive.least;
    }
  }
  return false;
}

std::string log_filter_directives() {
  // The HTTP library's target is longer than the empty default, so its "info" overrides "debug"
  // for that library's records.
  return "debug," + std::string(http_library_target) + "=info";
}

Filter log_filter() {
  // The text is a constant that parses.
  return *Filter::parse(log_filter_directives());
}

}  // namespace kelvora::log
