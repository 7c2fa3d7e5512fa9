#pragma once
// The version records shown by `show_version` and the About box.

#include <nlohmann/json.hpp>
#include <string>

namespace kelvora {

// One component's installed and latest version, and whether it is up to date.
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

// {"version": ..., "latest": ..., "up_to_date": ...}
nlohmann::ordered_json serialize_app_version(const AppVersion& version);
// {"daemon": ..., "gui": ..., "app": ...}
nlohmann::ordered_json serialize_version_payload(const VersionPayload& payload);

}  // namespace kelvora
