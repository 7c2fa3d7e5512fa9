// The self-updater's checks: the manifest against the running version, the events of a check
// for the version command with its pending install listener, and the check with the dialog that
// the application starts when it is built and whenever a page asks for one.

#include "shell/updater.hpp"

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/update_install.hpp"

namespace kelvora::shell {
namespace updater {
namespace {

// The updater's own state, one per application.
struct Shared {
  // Guards every other field; keep_install_pending, its listener and check_and_offer take it
  // before they touch them.
  std::mutex mutex;
  // The one listener for "updater-install" that checks with events leave, and what it installs:
  // the newest release a check has found since.
  std::optional<App::ListenerId> pending_install;
  // Each later check that finds a release replaces this value, and the install listener empties it
  // when it fires.
  std::optional<Release> pending_release;
  Limits pending_limits;
  bool offering = false;  // a check with the dialog is under way
};

// The application manages only this wrapper; callers keep the shared_ptr it holds, so the Shared
// outlives any one call.
struct State {
  std::shared_ptr<Shared> shared;
};

// The first call for an application creates the Shared through manage, and later calls get the
// same one back.
std::shared_ptr<Shared> shared_of(App& app) {
  if (auto state = app.state<State>()) return state->shared;
  app.manage(State{std::make_shared<Shared>()});
  return app.state<State>()->shared;
}

// Produces the clause that follows "could not fetch the release manifest from <endpoint>: ". The
// timeout counts are divided by 1000 and printed as seconds.
std::string fetch_reason(const HttpFailure& failure, const HttpBounds& bounds) {
  switch (failure.kind) {
    case HttpFailure::Kind::ConnectTimeout:
      return fmt::format("no connection within {} s", bounds.connect.count() / 1000.0);
    case HttpFailure::Kind::Timeout:
      return fmt::format("no answer within {} s", bounds.total.count() / 1000.0);
    case HttpFailure::Kind::TooLarge:
      return fmt::format("it is larger than {}", size_text(bounds.max_bytes));
    case HttpFailure::Kind::Status:
      return "the server answered " + status_text(failure.status);
    default:
      return failure.detail;
  }
}

// A missing pub_date becomes JSON null, so "date" is present in every "updater-available" payload.
Json date_value(const Release& release) {
  return release.pub_date ? Json(*release.pub_date) : Json(nullptr);
}

// A delivery failure is only logged at debug, so a check never fails because no page could take
// its event.
void emit(App& app, std::string_view event, const Json& payload) {
  if (auto sent = app.emit_all(event, payload); !sent)
    log::debug(kTarget, fmt::format("the event {} was not sent: {}", event, sent.error().message));
}

// Leaves one listener for "updater-install" per application, whatever the number of checks that
// found a release: each check only brings the release it will install up to date.
void keep_install_pending(const AppHandle& app, Release release, const Limits& limits) {
  auto shared = shared_of(*app);
  std::lock_guard lock(shared->mutex);
  shared->pending_release = std::move(release);
  shared->pending_limits = limits;
  // If a listener is already waiting, only its release and limits change: checks finding 1.8.0,
  // then 1.9.0, then 1.9.0 leave one listener, and it installs 1.9.0.
  if (shared->pending_install) return;
  // The listener holds only a weak reference, so it does not keep the application alive; once the
  // application is gone it does nothing.
  std::weak_ptr<App> weak = app;
  shared->pending_install = app->once(std::string(kInstallEvent), [weak](const Json&) {
    auto app = weak.lock();
    if (!app) return;
    auto shared = shared_of(*app);
    std::optional<Release> release;
    Limits limits;
    {
      std::lock_guard lock(shared->mutex);
      // Clearing the id and taking the release under one lock lets the next check register a fresh
      // listener, and keeps this release from being installed twice.
      shared->pending_install.reset();
      release = std::exchange(shared->pending_release, std::nullopt);
      limits = shared->pending_limits;
    }
    if (!release) return;
    log::info(kTarget, fmt::format("installing {} {} as a page asked", app->settings().product_name,
                                   release->version));
    // The event arrives on the event loop, which the download must not hold.
    platform::Runtime::shared().spawn(
        [app, release = std::move(*release), limits] { (void)install(app, release, limits); });
  });
}

// Blocks the calling thread until the box is answered. The promise is shared so that the callback
// can outlive this frame; if the callback is dropped unanswered, the promise breaks and get
// throws.
bool ask_and_wait(App& app, const WindowHandle& owner, Question question) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  app.ask(owner, std::move(question), [answer](bool yes) { answer->set_value(yes); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The box went away unanswered (the application is closing).
    return false;
  }
}

// Builds e.g. "<product> 1.9.0 is available. You have 1.8.0.", and adds the notes after a blank
// line only when they are not empty.
std::string offer_text(const App& app, const Found& found) {
  const auto& product = app.settings().product_name;
  std::string text = fmt::format("{} {} is available. You have {}.", product, found.release.version,
                                 found.current_version);
  if (!found.release.notes.empty()) text += "\n\nRelease notes:\n" + found.release.notes;
  return text;
}

}  // namespace

// Failures come in this order: no package version, a version that is not semver, a failed fetch,
// 204, a status outside 2xx, a manifest fault. Only the 204 sets no_update.
std::expected<Found, CheckFailure> check(const App& app, const Limits& limits) {
  const auto& settings = app.settings();
  if (!settings.version)
    return std::unexpected(
        CheckFailure{"the application has no package version to compare releases with"});
  auto current = platform::Version::parse(*settings.version);
  if (!current)
    return std::unexpected(
        CheckFailure{"the running version \"" + *settings.version +
                     "\" is not a semantic version: " + current.error().message});
  const std::string& endpoint = settings.updater_endpoint;
  auto response = http_get(endpoint, limits.manifest, settings.updater_allow_loopback_http);
  if (!response)
    return std::unexpected(CheckFailure{"could not fetch the release manifest from " + endpoint +
                                        ": " + fetch_reason(response.error(), limits.manifest)});
  // 204 is tested before the 2xx range because it lies inside that range and its empty body would
  // otherwise be parsed as a manifest.
  if (response->status == 204)
    return std::unexpected(CheckFailure{
        "no update is published (the server answered " + status_text(204) + ")", true});
  if (response->status < 200 || response->status > 299)
    return std::unexpected(CheckFailure{"could not fetch the release manifest from " + endpoint +
                                        ": the server answered " + status_text(response->status)});
  auto release =
      parse_manifest(response->body, platform_target(), settings.updater_allow_loopback_http);
  if (!release) return std::unexpected(CheckFailure{release.error()});
  Found found{current->to_string(), std::move(*release), false};
  // Only a strictly newer release counts, so a published version equal to or older than the
  // running one means up to date.
  found.available = found.release.parsed > *current;
  return found;
}

ShellResult<UpdateCheck> run_update_check(const AppHandle& app, const Limits& limits) {
  auto found = check(*app, limits);
  if (!found) {
    // Pages see a 204 as "up-to-date", not as an error, while the caller still gets the failure
    // message.
    if (found.error().no_update)
      emit(*app, kStatusEvent, Json{{"status", "up-to-date"}});
    else
      emit(*app, kStatusEvent, Json{{"status", "error"}, {"error", found.error().message}});
    return std::unexpected(Error{found.error().message});
  }
  UpdateCheck result{found->current_version, found->release.version, found->available};
  if (found->available) {
    emit(*app, kAvailableEvent,
         Json{{"version", found->release.version},
              {"date", date_value(found->release)},
              {"body", found->release.notes}});
    // The release is moved only after the event payload has copied its fields.
    keep_install_pending(app, std::move(found->release), limits);
  } else {
    emit(*app, kStatusEvent, Json{{"status", "up-to-date"}});
  }
  return result;
}

// The switch names every enumerator; the return after it covers a value outside them.
std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::CheckFailed:
      return "check-failed";
    case Outcome::UpToDate:
      return "up-to-date";
    case Outcome::Declined:
      return "declined";
    case Outcome::DownloadHint:
      return "download-hint";
    case Outcome::Busy:
      return "busy";
    case Outcome::Refused:
      return "refused";
    case Outcome::Cancelled:
      return "cancelled";
    case Outcome::Failed:
      return "failed";
    case Outcome::HandedOver:
      return "handed-over";
  }
  return "failed";
}

Outcome check_and_offer(const AppHandle& app, const Limits& limits) {
  auto shared = shared_of(*app);
  {
    std::lock_guard lock(shared->mutex);
    // A second caller returns Busy at once instead of waiting for the first.
    if (shared->offering) {
      log::info(kTarget, "an update check with its dialog is under way already");
      return Outcome::Busy;
    }
    shared->offering = true;
  }
  // Done clears offering on every way out, including the install at the end and exceptions, so a
  // later check is not left Busy.
  struct Done {
    Shared& shared;
    ~Done() {
      std::lock_guard lock(shared.mutex);
      shared.offering = false;
    }
  } done{*shared};

  const auto& product = app->settings().product_name;
  auto found = check(*app, limits);
  if (!found) {
    // An offline user must not raise a crash report at every start: never ERROR here.
    if (found.error().no_update)
      log::info(kTarget, found.error().message);
    else
      log::warn(kTarget, "the update check failed: " + found.error().message);
    return Outcome::CheckFailed;
  }
  if (!found->available) {
    log::info(kTarget, fmt::format("{} {} is up to date (the latest release is {})", product,
                                   found->current_version, found->release.version));
    return Outcome::UpToDate;
  }
  log::info(kTarget, fmt::format("{} {} is available (this is {})", product, found->release.version,
                                 found->current_version));

  const std::string title = "A new version of " + product + " is available";
  auto owner = owner_window(*app);
  // An installation that cannot update in place gets an information box with the hint instead of
  // the Yes/No question.
  if (auto hint = download_hint(*app, found->release)) {
    app->message(owner, Message{title, offer_text(*app, *found) + "\n\n" + *hint}, nullptr);
    return Outcome::DownloadHint;
  }
  const bool yes =
      ask_and_wait(*app, owner,
                   Question{title, offer_text(*app, *found) +
                                       "\n\nDo you want to download and install it now?"});
  if (!yes) {
    log::info(kTarget, "the update to " + found->release.version + " was declined");
    return Outcome::Declined;
  }
  // install runs while offering is still set, because Done clears it only after install returns.
  return install(app, found->release, limits);
}

}  // namespace updater

// Uses the default Limits: 1 MiB for the manifest, 512 MiB for the release file.
ShellResult<UpdateCheck> run_update_check(const AppHandle& app) {
  return updater::run_update_check(app, updater::Limits{});
}

void start_update_check(const AppHandle& app) {
  // When the dialog is off in the settings, nothing starts: no check and no listener for
  // "updater-check".
  if (!app->settings().updater_dialog) return;
  std::weak_ptr<App> weak = app;
  // Each request starts another check of its own; the event loop that delivers it never waits.
  app->listen(std::string(updater::kCheckEvent), [weak](const Json&) {
    if (auto app = weak.lock())
      platform::Runtime::shared().spawn([app] { (void)updater::check_and_offer(app); });
  });
  // The start-up check runs in the background right away, apart from any later request.
  platform::Runtime::shared().spawn([app] { (void)updater::check_and_offer(app); });
}

}  // namespace kelvora::shell
