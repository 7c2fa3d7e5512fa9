#pragma once
// The About box: the product's description and the three components' versions.

#include <chrono>
#include <string>
#include <string_view>

#include "node/error.hpp"
#include "shell/shell.hpp"
#include "versions/version_payload.hpp"

namespace kelvora {

inline constexpr std::string_view about_title = "Kelvora AI Node";
inline constexpr std::string_view product_description =
    "The Kelvora AI node can be deployed in one click and automates the deployment and management "
    "of any blockchain node.";

// The box's text: the description, a blank line and one line each for the app, the daemon and
// the web interface. For an error, which the version command never gives, the description alone
// (the error is logged).
std::string about_text(const Result<VersionPayload>& versions);

// Collects the versions on a runtime thread, so the window goes on redrawing and reacting
// meanwhile, and then opens the About box owned by `window`. Returns at once; each call opens a
// box of its own.
void open_about_box(const shell::WindowHandle& window);

// Waits until every About box asked for so far has been handed to the shell (for tools and
// tests, which end once it has); false on timeout.
bool wait_for_about_boxes(std::chrono::milliseconds timeout);

}  // namespace kelvora
