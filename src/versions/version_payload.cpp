/*
 * Formats and serializes the version records, treating a version of "n/a" as the mark of a failed
 * lookup.
 */
#include "versions/version_payload.hpp"

namespace kelvora {

namespace {
constexpr std::string_view kUnavailable = "n/a";
}  // namespace

AppVersion unavailable_version() {
  return AppVersion{std::string(kUnavailable), std::string(kUnavailable), true};
}

std::string format_app_version(const AppVersion& version) {
  // Only the version text is checked, so an "n/a" record shows no suffix; for example, {"1.2",
  // "1.3", false} gives "1.2 (latest: 1.3)".
  if (version.version == kUnavailable) return std::string(kUnavailable);
  if (version.up_to_date) return version.version + " (up to date)";
  return version.version + " (latest: " + version.latest + ")";
}

nlohmann::ordered_json serialize_app_version(const AppVersion& version) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = version.version;
  out["latest"] = version.latest;
  out["up_to_date"] = version.up_to_date;
  return out;
}

nlohmann::ordered_json serialize_version_payload(const VersionPayload& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["daemon"] = serialize_app_version(payload.daemon);
  out["gui"] = serialize_app_version(payload.gui);
  out["app"] = serialize_app_version(payload.app);
  return out;
}

}  // namespace kelvora
