/*
 * Reads the self-updater's release manifest into a Release for one platform target, and names the
 * running build's own target. parse_manifest parses the body with a size bound and then takes, in
 * order: the required "version", which must be a semantic version; the optional "notes" and
 * "pub_date", whose date is checked by is_rfc3339; and the target's entry under "platforms", with
 * its "url", which goes through address_refusal, and its optional "signature". It returns at the
 * first fault. Each fault is phrased through invalid, except a target with no entry. digits is the
 * numeric helper the date check relies on.
 */
#include "shell/update_manifest.hpp"

#include "platform/bounded_json.hpp"
#include "shell/update_http.hpp"

namespace kelvora::shell::updater {
namespace {

using Json = nlohmann::ordered_json;

// Puts one fixed phrase in front of every manifest fault, e.g. "the release manifest is not valid:
// \"version\" is missing".
std::unexpected<std::string> invalid(std::string fault) {
  return std::unexpected("the release manifest is not valid: " + std::move(fault));
}

// Digits at `text[at..at+count)` as a number, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // The bounds check comes first, so a text that is too short gives -1 instead of a read past its
  // end; e.g. digits("2026", 2, 4) is -1.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// The OS macro is a string literal that adjacent-literal concatenation joins to the arch suffix,
// e.g. "linux" "-x86_64" becomes "linux-x86_64"; any other architecture gives "<os>-unknown".
std::string_view platform_target() {
#if defined(_WIN32)
#define KELVORA_UPDATE_OS "windows"
#elif defined(__APPLE__)
#define KELVORA_UPDATE_OS "darwin"
#else
#define KELVORA_UPDATE_OS "linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return KELVORA_UPDATE_OS "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return KELVORA_UPDATE_OS "-aarch64";
#else
  return KELVORA_UPDATE_OS "-unknown";
#endif
#undef KELVORA_UPDATE_OS
}

bool is_rfc3339(std::string_view t) {
  // YYYY-MM-DD(T| )HH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const int month = digits(t, 5, 2), day = digits(t, 8, 2);
  // digits checks bounds on its own, so these fields can be read before the length test below; on
  // a short text they are simply -1.
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  // A size of at least 20 makes t[4] through t[19] readable, including t[19], which the fraction
  // test reads.
  if (digits(t, 0, 4) < 0 || t.size() < 20 || t[4] != '-' || t[7] != '-' || t[13] != ':' ||
      t[16] != ':')
    return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  // A second of 60 is allowed so that a leap second passes; the day is checked only against 31,
  // not against the month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return false;
  // An optional fraction follows the seconds and needs at least one digit: "10:00:00.5Z" passes,
  // "10:00:00.Z" fails.
  std::size_t i = 19;
  if (t[i] == '.') {
    const std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  // The rest must be exactly the zone: "Z", "z" or a six-character "+HH:MM"/"-HH:MM"; "+02:00"
  // passes, "+2:00" fails on its length.
  auto zone = t.substr(i);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
         digits(zone, 1, 2) >= 0 && digits(zone, 1, 2) <= 23 && digits(zone, 4, 2) >= 0 &&
         digits(zone, 4, 2) <= 59;
}

std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view target,
                                                   bool allow_loopback_http) {
  auto document = platform::parse_bounded_json(body);
  if (!document) return invalid(document.error());
  const Json& manifest = *document;
  if (!manifest.is_object()) return invalid("it is not a JSON object");

  Release release;
  release.target = std::string(target);
  auto version = manifest.find("version");
  if (version == manifest.end()) return invalid("\"version\" is missing");
  if (!version->is_string()) return invalid("\"version\" is not a text");
  release.version = version->get<std::string>();
  // The published text is kept as it stands for display, and the parsed form is what check
  // compares with the running version.
  auto parsed = platform::Version::parse(release.version);
  if (!parsed) return invalid("\"version\" is not a semantic version: " + parsed.error().message);
  release.parsed = std::move(*parsed);

  // A null member counts as absent here, for "pub_date" and for "signature" too, so "notes": null
  // leaves notes empty.
  if (auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
    if (!notes->is_string()) return invalid("\"notes\" is not a text");
    release.notes = notes->get<std::string>();
  }
  if (auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339(date->get_ref<const std::string&>()))
      return invalid("\"pub_date\" is not an RFC 3339 date and time");
    release.pub_date = date->get<std::string>();
  }

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end()) return invalid("\"platforms\" is missing");
  if (!platforms->is_object()) return invalid("\"platforms\" is not an object");
  auto entry = platforms->find(std::string(target));
  // A valid manifest that only lacks this target is not called invalid; the user sees e.g. "no
  // release for linux-x86_64".
  if (entry == platforms->end()) return std::unexpected("no release for " + std::string(target));
  const std::string where = "\"platforms\".\"" + std::string(target) + "\"";
  if (!entry->is_object()) return invalid(where + " is not an object");
  auto url = entry->find("url");
  if (url == entry->end()) return invalid(where + " has no \"url\"");
  if (!url->is_string()) return invalid(where + ".\"url\" is not a text");
  release.url = url->get<std::string>();
  // A refused release address fails the manifest itself, so such a release is never offered.
  if (auto why = address_refusal(release.url, allow_loopback_http))
    return invalid(where + ".\"url\": " + *why);
  // Without a signature the field stays empty.
  if (auto signature = entry->find("signature");
      signature != entry->end() && !signature->is_null()) {
    if (!signature->is_string()) return invalid(where + ".\"signature\" is not a text");
    release.signature = signature->get<std::string>();
  }
  return release;
}

}  // namespace kelvora::shell::updater
