// An install of a release the updater found: the private download with its progress window,
// the signature check, and the hand-over to the new release. Every refusal leaves the installed
// program as it was and says why.

#include "shell/update_install.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/log/log.hpp"
#include "shell/minisign.hpp"
#include "shell/update_handover.hpp"
#include "shell/updater.hpp"

namespace kelvora::shell::updater {
namespace {

// Stored in the App through manage, so every install on that App shares one busy flag.
struct InstallState {
  std::shared_ptr<std::atomic<bool>> busy;
};

// The first call stores a new flag set to false; later calls return that same flag.
std::shared_ptr<std::atomic<bool>> busy_flag(App& app) {
  if (auto state = app.state<InstallState>()) return state->busy;
  app.manage(InstallState{std::make_shared<std::atomic<bool>>(false)});
  return app.state<InstallState>()->busy;
}

// Gives 0–15 for a hexadecimal digit in either case and -1 otherwise, so release_file_name can
// leave a malformed escape as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name that is safe as one path segment of the download's folder.
std::string safe_file_name(std::string name) {
  // Separators, colons and control characters become '_'. A decoded name such as "a/b" becomes
  // "a_b" and stays one segment inside the private folder.
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  // An empty, "." or ".." name would refer to the folder itself or its parent, so a fixed name is
  // used instead.
  if (name.empty() || name == "." || name == "..") return "release";
  return name;
}

// Phrases each kind with the bound that caused it, in seconds; connect 10 000 ms reads "within 10
// s". Address and Transport fall through to the detail text from the library or the system.
std::string download_failure_text(const HttpFailure& failure, const HttpBounds& bounds) {
  switch (failure.kind) {
    case HttpFailure::Kind::ConnectTimeout:
      return fmt::format("no connection to the server within {} s",
                         bounds.connect.count() / 1000.0);
    case HttpFailure::Kind::Timeout:
      return fmt::format("it was not done within {} s", bounds.total.count() / 1000.0);
    case HttpFailure::Kind::Stalled:
      return fmt::format("no data arrived for {} s", bounds.stall.count() / 1000.0);
    case HttpFailure::Kind::TooLarge:
      return "the release file is larger than " + size_text(bounds.max_bytes);
    case HttpFailure::Kind::Truncated:
      return failure.total
                 ? fmt::format("the download ended after {} of {} bytes", failure.received,
                               *failure.total)
                 : fmt::format("the download ended early, after {} bytes", failure.received);
    case HttpFailure::Kind::Status:
      return "the server answered " + status_text(failure.status);
    case HttpFailure::Kind::Write:
      return "the download could not be stored: " + failure.detail;
    case HttpFailure::Kind::Cancelled:
      return "it was cancelled";
    case HttpFailure::Kind::Address:
    case HttpFailure::Kind::Transport:
      break;
  }
  return failure.detail;
}

// The signature and key as the release and the settings give them; why not, when they cannot
// be read.
struct Proof {
  minisign::Signature signature;
  minisign::PublicKey key;
};

// Checks in order: the release has a signature, the configured key is base64 and a valid key, and
// the signature is base64 and parses. The first failure gives the reason. No file is checked here.
std::expected<Proof, std::string> read_proof(const App& app, const Release& release) {
  if (release.signature.empty()) return std::unexpected("the release carries no signature");
  auto key_file = minisign::decode_base64(app.settings().updater_public_key);
  if (!key_file) return std::unexpected("the updater's public key is not base64 text");
  auto key = minisign::parse_public_key(*key_file);
  if (!key) return std::unexpected("the updater's public key is not valid: " + key.error());
  auto signature_file = minisign::decode_base64(release.signature);
  if (!signature_file) return std::unexpected("the release's signature is not base64 text");
  auto signature = minisign::parse_signature(*signature_file);
  if (!signature)
    return std::unexpected("the release's signature is not a minisign signature: " +
                           signature.error());
  return Proof{std::move(*signature), *key};
}

// Reports the download's progress to the window and, every tenth of the way, to the log.
class ProgressReport {
 public:
  ProgressReport(std::shared_ptr<Progress> window, std::string name)
      : window_(std::move(window)), name_(std::move(name)) {}

  // With a known total, the log gets one line per tenth crossed, and the window is redrawn only
  // when the whole percent changes. For example, 37 MiB of 100 MiB gives 37, logs the 30% mark
  // once and draws 37 once.
  void operator()(std::uint64_t received, std::optional<std::uint64_t> total) {
    const auto now = std::chrono::steady_clock::now();
    if (total && *total > 0) {
      const auto percent = static_cast<int>(received * 100 / *total);
      if (percent / 10 > logged_) {
        logged_ = percent / 10;
        log::info(kTarget, fmt::format("downloaded {}% of {} ({} of {})", logged_ * 10, name_,
                                       size_text(received), size_text(*total)));
      }
      if (percent == shown_percent_) return;
      shown_percent_ = percent;
      window_->update(
          fmt::format("Downloading {}: {} of {}", name_, size_text(received), size_text(*total)),
          static_cast<double>(received) / static_cast<double>(*total));
      return;
    }
    // Without a total, the log gets a line every 10 MiB (10 485 760 bytes). The window is redrawn
    // at most every 250 ms, and only when the count has grown.
    constexpr std::uint64_t kStep = 10u << 20;
    if (received / kStep > unknown_logged_) {
      unknown_logged_ = received / kStep;
      log::info(kTarget, fmt::format("downloaded {} of {}", size_text(received), name_));
    }
    if (received == shown_bytes_ || now - shown_at_ < std::chrono::milliseconds(250)) return;
    shown_bytes_ = received;
    shown_at_ = now;
    window_->update(fmt::format("Downloading {}: {}", name_, size_text(received)), std::nullopt);
  }

 private:
  std::shared_ptr<Progress> window_;
  std::string name_;
  // logged_ counts the tenths already logged. shown_percent_ starts at -1 so that the first
  // report, at 0%, is still drawn.
  int logged_ = 0;
  int shown_percent_ = -1;
  std::uint64_t unknown_logged_ = 0;
  std::uint64_t shown_bytes_ = 0;
  std::chrono::steady_clock::time_point shown_at_{};
};

}  // namespace

// Divides by 1024 up to GiB at most: 1536 bytes reads "1.5 KiB", 1 048 576 reads "1 MiB" and 2 TiB
// reads "2048 GiB". Whole values drop the decimal.
std::string size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (value == static_cast<double>(static_cast<std::uint64_t>(value)))
    return fmt::format("{} {}", static_cast<std::uint64_t>(value), kUnits[unit]);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Prefers the window labelled "main", then the first window, and otherwise gives null, so the
// message has no owner.
WindowHandle owner_window(App& app) {
  if (auto main = app.get_window("main")) return main;
  auto all = app.windows();
  return all.empty() ? nullptr : all.front();
}

// Gives the text to show instead of installing. On Windows there is never a hint and on macOS
// there always is; on Linux there is one only when no AppImage is found.
std::optional<std::string> download_hint(const App& app, const Release& release) {
  const auto& product = app.settings().product_name;
#if defined(_WIN32)
  (void)product;
  (void)release;
  return std::nullopt;
#elif defined(__APPLE__)
  return "This copy of " + product +
         " cannot install updates itself on macOS. Download the new release from:\n" + release.url;
#else
  if (appimage_target()) return std::nullopt;
  return "This copy of " + product +
         " was not installed as an AppImage, so it cannot replace itself. Download the new "
         "release from:\n" +
         release.url;
#endif
}

std::string release_file_name(std::string_view url) {
  auto path = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  auto segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // An escape needs two hex digits after the percent; anything else, such as "%zz", is copied
    // literally.
    if (segment[i] == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 &&
        hex_value(segment[i + 2]) >= 0) {
      name += static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
      i += 2;
    } else {
      name += segment[i];
    }
  }
  return name;
}

// Runs the steps in order: hint, proof, private file, download with progress, signature and
// file-name check, then hand-over. A failed step tells the user and returns before the next one.
// The PrivateFile's destructor removes the download on each return unless keep was called.
Outcome install(const AppHandle& app, const Release& release, const Limits& limits) {
  auto busy = busy_flag(*app);
  // exchange returns the old value, so a second install while one is running gets Busy and leaves
  // the first untouched.
  if (busy->exchange(true)) {
    log::info(kTarget, "an update is being installed already");
    return Outcome::Busy;
  }
  // Clears the flag on every return path, including early refusals.
  struct Done {
    std::atomic<bool>& busy;
    ~Done() { busy = false; }
  } done{*busy};

  const auto& settings = app->settings();
  const std::string name = settings.product_name + " " + release.version;
  const std::string title = settings.product_name + " update";
  auto owner = owner_window(*app);
  auto tell = [&](DialogLevel level, std::string text) {
    app->message(owner, Message{title, std::move(text), level}, nullptr);
  };
  auto refuse = [&](const std::string& why) {
    log::error(kTarget, fmt::format("refused the update to {}: {}", name, why));
    tell(DialogLevel::Error,
         fmt::format("The update to {} was refused: {}. Nothing was installed.", name, why));
    return Outcome::Refused;
  };

  // Checked before the proof, so a build that cannot install itself only points the user to the
  // release.
  if (auto hint = download_hint(*app, release)) {
    tell(DialogLevel::Info, *hint);
    return Outcome::DownloadHint;
  }
  // No signature, no install: nothing is fetched that could not be checked.
  auto proof = read_proof(*app, release);
  if (!proof) return refuse(proof.error());

  // The name as decoded is kept for the later comparison with the signed name; only the copy used
  // on disk is made safe.
  const std::string file_name = release_file_name(release.url);
  auto file = PrivateFile::create(safe_file_name(file_name));
  if (!file) {
    log::error(kTarget,
               fmt::format("the update to {} cannot be downloaded: {}", name, file.error()));
    tell(DialogLevel::Error,
         fmt::format("{} could not be downloaded: {}. Nothing was installed.", name, file.error()));
    return Outcome::Failed;
  }

  log::info(kTarget, fmt::format("downloading {} from {}", name, release.url));
  // Shared with the window's cancel callback, which may fire while http_download blocks. The
  // progress lambda turns it into a false return, which stops the transfer.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto window = app->show_progress(owner, title, "Downloading " + name + "\u2026",
                                   [cancelled] { *cancelled = true; });
  ProgressReport report(window, name);
  auto downloaded = http_download(release.url, limits.download,
                                  settings.updater_allow_loopback_http, file->stream(),
                                  [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                                    if (*cancelled) return false;
                                    report(received, total);
                                    return true;
                                  });
  // Closed before the result is judged, so a failed flush counts as a storage failure even when
  // the transfer succeeded.
  const bool stored = file->close();
  window->close();
  // A cancel pressed after the last byte arrived still counts as a cancel, so nothing is
  // installed.
  if (*cancelled || (!downloaded && downloaded.error().kind == HttpFailure::Kind::Cancelled)) {
    log::info(kTarget, fmt::format("the download of {} was cancelled", name));
    tell(DialogLevel::Info,
         fmt::format("The download of {} was cancelled. Nothing was installed.", name));
    return Outcome::Cancelled;
  }
  if (!downloaded || !stored) {
    // When the transfer succeeded, only closing the file can have failed.
    const std::string why = downloaded ? std::string("the download could not be stored")
                                       : download_failure_text(downloaded.error(), limits.download);
    log::warn(kTarget, fmt::format("the download of {} failed: {}", name, why));
    tell(DialogLevel::Error,
         fmt::format("{} could not be downloaded: {}. Nothing was installed.", name, why));
    return Outcome::Failed;
  }
  log::info(kTarget, fmt::format("downloaded {} ({})", name, size_text(*downloaded)));

  // The trusted comment is only worth reading once its own signature holds; it must name this
  // very file, so an older signed release cannot be passed off under a newer version.
  std::optional<std::string> why =
      minisign::verify_file(file->path(), proof->signature, proof->key);
  // verify_file gives nothing when the signature holds. Only then is the file name in the trusted
  // comment compared with the decoded name from the URL.
  if (!why) {
    auto signed_name = minisign::trusted_file_name(proof->signature.trusted_comment);
    if (!signed_name)
      why = "the signature's trusted comment names no file";
    else if (*signed_name != file_name)
      why = "the signature is for the file \"" + *signed_name + "\", not for \"" + file_name + "\"";
  }
  if (why) {
    log::error(kTarget, fmt::format("the download of {} failed verification and was deleted: {}",
                                    name, *why));
    tell(DialogLevel::Error,
         fmt::format("The download of {} was refused: {}. It was deleted. Nothing was installed.",
                     name, *why));
    return Outcome::Refused;
  }
  log::info(kTarget, fmt::format("the download of {} is verified (key {})", name,
                                 minisign::key_id_text(proof->key.key_id)));

#ifdef _WIN32
  // Started before keep, so a failed start leaves the download to be removed with the folder.
  if (auto failed = start_installer(file->path())) {
    log::error(kTarget, fmt::format("could not install {}: {}", name, *failed));
    tell(DialogLevel::Error, fmt::format("{} could not be installed: {}.", name, *failed));
    return Outcome::Failed;
  }
  // The installer runs from the download's folder; it is left to it.
  file->keep();
  log::info(kTarget, fmt::format("handing over to the installer of {}", name));
#else
  // Looked up again because the earlier hint check does not pass the path on. If the AppImage is
  // gone, the user gets the hint or the bare URL.
  auto target = appimage_target();
  if (!target) {
    tell(DialogLevel::Info, download_hint(*app, release).value_or(release.url));
    return Outcome::DownloadHint;
  }
  // replace_file leaves the target as it was on failure, so the installed program still works.
  if (auto failed = replace_file(file->path(), *target)) {
    log::error(kTarget, fmt::format("could not install {}: {}", name, *failed));
    tell(DialogLevel::Error,
         fmt::format("{} could not be installed: {}. The installed program is unchanged.", name,
                     *failed));
    return Outcome::Failed;
  }
  log::info(kTarget, fmt::format("{} is in place at {}", name, target->string()));
  // The new file is already in place here, so this failure only asks the user to start it by hand.
  if (auto failed = start_detached(*target)) {
    log::error(kTarget, fmt::format("{} is installed but could not be started: {}", name, *failed));
    tell(DialogLevel::Warning,
         fmt::format("{} is installed but could not be started: {}. Start it again yourself.", name,
                     *failed));
    return Outcome::Failed;
  }
  log::info(kTarget, fmt::format("handing over to {}", name));
#endif
  // Reached only after the new release or its installer has been started.
  app->exit(0);
  return Outcome::HandedOver;
}

}  // namespace kelvora::shell::updater
