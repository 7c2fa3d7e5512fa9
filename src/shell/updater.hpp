#pragma once
// The self-updater of the window shell.
//
// A check reads the release manifest at the updater endpoint and compares its version with the
// running package version. Two kinds of check exist:
//  - with the dialog (the start-up check, and each "updater-check" a page sends): a newer
//    release is offered in a Yes/No box owned by the window "main"; Yes downloads it, verifies
//    its minisign signature with the updater's public key and hands over to it;
//  - with events (`run_update_check`, for the version command): no dialog; the outcome goes to
//    every page as "updater-available" {version, date, body} or "updater-status" {status, error},
//    and a newer release leaves one pending listener for "updater-install", whose arrival
//    downloads, verifies and hands over as above.
// Only a download whose signature holds is ever run or put in place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "shell/update_http.hpp"
#include "shell/update_manifest.hpp"

namespace kelvora::shell {

// The start-up check: building the application calls it once when the updater is active. It
// starts one check with the dialog in the background and listens for "updater-check".
void start_update_check(const AppHandle& app);

namespace updater {

inline constexpr std::string_view kTarget = "kelvora::shell::updater";

// Events between the pages and the updater.
inline constexpr std::string_view kCheckEvent = "updater-check";      // page -> shell
inline constexpr std::string_view kInstallEvent = "updater-install";  // page -> shell
inline constexpr std::string_view kAvailableEvent = "updater-available";
inline constexpr std::string_view kStatusEvent = "updater-status";

struct Limits {
  // The manifest: 10 s to connect, 30 s in all, 1 MiB at most.
  HttpBounds manifest{std::chrono::seconds(10), std::chrono::seconds(30), {}, 1u << 20};
  // The release file: 10 s to connect, then as long as it takes while bytes keep coming (60 s
  // without any end it), 512 MiB at most.
  HttpBounds download{std::chrono::seconds(10), {}, std::chrono::seconds(60), 512ull << 20};
};

struct Found {
  std::string current_version;  // display text of the running version
  Release release;
  bool available = false;
};

struct CheckFailure {
  std::string message;
  bool no_update = false;  // the endpoint's HTTP 204: nothing is published for this installation
};

// One look at the manifest; no event, no dialog, no log record.
std::expected<Found, CheckFailure> check(const App& app, const Limits& limits = {});

// `run_update_check` with other limits.
ShellResult<UpdateCheck> run_update_check(const AppHandle& app, const Limits& limits);

// What a check with the dialog came to.
enum class Outcome {
  CheckFailed,   // logged at WARN (INFO for the 204 answer), nothing shown
  UpToDate,      // nothing shown
  Declined,      // the user said No
  DownloadHint,  // this installation cannot be replaced; the box said where to download
  Busy,          // another check with the dialog or an install was under way
  Refused,       // no signature, a bad signature or key: nothing was run or replaced
  Cancelled,     // the user cancelled the download
  Failed,        // the download or the hand-over failed
  HandedOver,    // the new release is in place (or its installer runs) and the program ends
};

std::string_view outcome_name(Outcome outcome);

// A check with the dialog, on the calling thread (never the event loop): it waits for the
// user's answer and, on Yes, for the download, the check of its signature and the hand-over.
Outcome check_and_offer(const AppHandle& app, const Limits& limits = {});

// Downloads `release`, verifies it and hands over, on the calling thread, with the progress
// window and the message boxes; at most one runs per application at a time (Busy otherwise).
Outcome install(const AppHandle& app, const Release& release, const Limits& limits = {});

}  // namespace updater
}  // namespace kelvora::shell
