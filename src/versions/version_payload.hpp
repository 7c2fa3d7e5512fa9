#pragma once
// The version records shown by `show_version` and the About box.

#include <nlohmann/json.hpp>
#include <string>

namespace kelvora {

// One component's installed and latest version, and whether it is up to date. The texts are
// free-form: nothing here parses them.
struct AppVersion {
  std::string version;
  std::string latest;
  bool up_to_date = false;
};

struct VersionPayload {
  AppVersion daemon;
  AppVersion gui;
  AppVersion app;
};

// The record of a component whose version could not be read: "n/a", "n/a", up to date, so that
// a failed lookup never shows a component as outdated.
AppVersion unavailable_version();

// "n/a" | "<version> (up to date)" | "<version> (latest: <latest>)"
std::string format_app_version(const AppVersion& version);

// {"version": ..., "latest": ..., "up_to_date": ...}
nlohmann::ordered_json serialize_app_version(const AppVersion& version);
// {"daemon": ..., "gui": ..., "app": ...}
nlohmann::ordered_json serialize_version_payload(const VersionPayload& payload);

}  // namespace kelvora
