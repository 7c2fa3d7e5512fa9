// The self-updater through kelvora-headless, against a release server on loopback whose
// releases are signed at test time with a throwaway minisign key: the check and its events
// (--update-check), and the whole road to a replaced, restarted AppImage (--update-install),
// with every refusal leaving the installed file byte for byte as it was and nothing run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "../support/files.hpp"
#include "../support/headless_tool.hpp"
#include "../support/release_server.hpp"
#include "../support/scoped_env.hpp"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::Serving;
using namespace std::chrono_literals;

// Log target that every refusal's ERROR record must carry; the refused-release test compares it
// against each log record's "target" member.
constexpr const char* kTarget = "kelvora::shell::updater";

// Each test gets a fresh directory from SetUp that holds both signing keys, the scratch files that
// get signed, the tool's TMPDIR, the config, the marker and the apps directory with the installed
// file; TearDown removes all of it.
class UpdaterToolTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX inside the string's own buffer, so `dir` names the created
  // directory only after the call succeeds; the ASSERT stops SetUp if it fails.
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "kelvora-update-tool-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(dir.data()));
    dir_ = dir;
    // Given to the tool as TMPDIR and created empty, so every install test can check it is empty
    // again afterwards, proving no temporary file was left behind.
    fs::create_directories(dir_ / "tmp");
    env_.unset_proxies();
    // key_ signs the releases and is the key configured in the tool; other_key_ signs only the
    // "another key" case, so that a valid signature by the wrong key must be refused.
    key_.emplace(dir_ / "key");
    other_key_.emplace(dir_ / "other-key");
    // Written into every config by run(); a case may overwrite it (the unreadable-key case) before
    // running, and the refused-release test restores it at the start of each case.
    key_setting_ = key_->setting();
    // Only the path is set here; the file exists once install_appimage() has run.
    appimage_ = dir_ / "apps" / "Kelvora.AppImage";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The signature text of `bytes` saved as `name`, by `key`.
  std::string signature_of(const std::string& name, const std::string& bytes, bool legacy = false,
                           const testing::SigningKey* key = nullptr) {
    // Written under signing/ so the scratch copy never lands in apps/ or tmp/, which the tests
    // count or expect empty; the name matters too, since the replay case signs under the 1.7.0
    // name and expects the refusal to quote it.
    const fs::path file = dir_ / "signing" / name;
    testing::write_file(file, bytes);
    // A null `key` means the configured key_; `legacy` picks the other signature form, which both
    // the install and the tampered-byte cases exercise.
    return (key ? *key : *key_).sign(file, legacy);
  }

  // `served` and `signature` are separate so a case can serve bytes other than the ones signed;
  // the manifest always answers 200 and names this build's target.
  void publish(const std::string& version, const std::string& name, const std::string& served,
               const std::string& signature, Serving serving = Serving::Whole) {
    server_.put_file(name, served, serving);
    server_.set_manifest(200, testing::release_manifest(version, kelvora::testing::release_target(),
                                                        server_.file_url(name), signature, "Notes")
                                  .dump());
  }

  // The config is rewritten on every call, so a key_setting_ changed by a case's setup takes
  // effect on the next run; 1.7.2 is the current version every check case compares against.
  testing::ToolRun run(const std::vector<std::string>& flags, bool appimage = true) {
    const fs::path config = dir_ / "config.json";
    testing::write_file(config, ordered_json{{"version", "1.7.2"},
                                             {"updater_endpoint", server_.endpoint()},
                                             {"updater_public_key", key_setting_}}
                                    .dump());
    std::vector<std::string> args{"--config", config.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    // TMPDIR points into the fixture so leftovers are visible; the marker path travels through
    // KELVORA_TEST_MARKER, and the install test expects "started 1.8.0" there once the new release
    // runs.
    std::string env = "TMPDIR=" + testing::shell_quote((dir_ / "tmp").string()) +
                      " KELVORA_TEST_MARKER=" + testing::shell_quote(marker().string());
    // With `appimage` false, APPIMAGE is set but empty; the no-AppImage test expects a download
    // hint instead of an install in that case.
    env += appimage ? " APPIMAGE=" + testing::shell_quote(appimage_.string()) : " APPIMAGE=";
    return testing::run_headless(args, env);
  }

  // Resets the installed file to the 1.7.2 release with mode 0751, a mode no default would give,
  // so the tests can tell that the replacement kept the original's permissions.
  void install_appimage() {
    testing::write_file(appimage_, kelvora::testing::stand_in_release("1.7.2"));
    fs::permissions(appimage_, static_cast<fs::perms>(0751));
  }

  fs::path marker() const { return dir_ / "marker"; }

  // Keeps the tool's output lines that have `member` at top level (for example "event", "dialog"
  // or "exit"), in their original order.
  static std::vector<ordered_json> with(const testing::ToolRun& run, std::string_view member) {
    std::vector<ordered_json> out;
    for (const auto& line : run.lines)
      if (line.contains(member)) out.push_back(line);
    return out;
  }

  fs::path dir_;
  testing::ScopedEnv env_;
  testing::ReleaseServer server_;
  std::optional<testing::SigningKey> key_;
  std::optional<testing::SigningKey> other_key_;
  std::string key_setting_;
  fs::path appimage_;
};

TEST_F(UpdaterToolTest, UpdateCheckAnswersAndTellsThePages) {
  const std::string manifest_error = "could not fetch the release manifest from ";
  // A platforms entry for this build's target, shared by every case that must get past the
  // platform lookup to its version comparison.
  const std::string entry = R"("platforms": {")" + kelvora::testing::release_target() +
                            R"(": {"url": "http://127.0.0.1/k", "signature": "eA=="}})";
  // The cases pin the version order: 1.8.0-rc.1 is newer than 1.7.2, but 1.7.2-rc.1 ranks below
  // 1.7.2. "too large" sends (1 << 20) + 1 = 1048577 bytes, one byte over 1 MiB.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::optional<bool> available;  // nullopt: the check fails with `error`
    std::string error;
  } cases[] = {
      {"newer", 200, R"({"version": "1.8.0", )" + entry + "}", true, ""},
      {"newer pre-release", 200, R"({"version": "1.8.0-rc.1", )" + entry + "}", true, ""},
      {"same", 200, R"({"version": "1.7.2", )" + entry + "}", false, ""},
      {"older", 200, R"({"version": "1.7.1", )" + entry + "}", false, ""},
      {"pre-release of this one", 200, R"({"version": "1.7.2-rc.1", )" + entry + "}", false, ""},
      {"no content", 204, "", std::nullopt,
       "no update is published (the server answered 204 No Content)"},
      {"not found", 404, "gone", std::nullopt,
       manifest_error + server_.endpoint() + ": the server answered 404 Not Found"},
      {"server error", 500, "", std::nullopt,
       manifest_error + server_.endpoint() + ": the server answered 500 Internal Server Error"},
      {"malformed", 200, R"({"version": "1.8.0", )", std::nullopt,
       "the release manifest is not valid: parse error at line 1, "
       "column 22: syntax error while parsing object key - unexpected end of input; expected "
       "string literal"},
      {"missing platform", 200, R"({"version": "1.8.0", "platforms": {"darwin-aarch64": {}}})",
       std::nullopt, "no release for " + kelvora::testing::release_target()},
      {"too large", 200, std::string((1 << 20) + 1, ' '), std::nullopt,
       manifest_error + server_.endpoint() + ": it is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    server_.set_manifest(c.status, c.body);
    auto result = run({"--update-check"});
    const auto events = with(result, "event");
    // Every case, whether it succeeds or fails, must emit exactly one event.
    ASSERT_EQ(events.size(), 1u) << c.name;
    // A set `available` means the check succeeds, and its value says whether an update is offered.
    if (c.available) {
      EXPECT_EQ(result.exit_status, 0) << c.name;
      ASSERT_TRUE(result.answer().contains("ok")) << c.name << result.answer().dump();
      EXPECT_EQ(result.answer()["ok"]["current_version"], "1.7.2");
      EXPECT_EQ(result.answer()["ok"]["available"], *c.available) << c.name;
      if (*c.available) {
        EXPECT_EQ(events[0]["event"], "updater-available") << c.name;
        // The manifests carry no date or notes, so the event shows a null date and an empty body.
        EXPECT_EQ(events[0]["payload"]["version"], result.answer()["ok"]["latest_version"]);
        EXPECT_EQ(events[0]["payload"]["date"], nullptr);
        EXPECT_EQ(events[0]["payload"]["body"], "");
      } else {
        EXPECT_EQ(events[0], (ordered_json{{"event", "updater-status"},
                                           {"payload", {{"status", "up-to-date"}}}}))
            << c.name;
      }
    } else {
      EXPECT_EQ(result.exit_status, 1) << c.name;
      EXPECT_EQ(result.answer(), (ordered_json{{"err", c.error}})) << c.name;
      // A 204 still ends with exit 1 and an err answer, but its status event says up-to-date
      // rather than error.
      const ordered_json status = c.status == 204
                                      ? ordered_json{{"status", "up-to-date"}}
                                      : ordered_json{{"status", "error"}, {"error", c.error}};
      EXPECT_EQ(events[0], (ordered_json{{"event", "updater-status"}, {"payload", status}}))
          << c.name;
    }
    // The check itself never logs an error (it would become a crash report).
    for (const auto& log : result.logs()) EXPECT_NE(log["level"], "ERROR") << c.name << log.dump();
  }
}

TEST_F(UpdaterToolTest, AVerifiedReleaseReplacesTheAppImageAndStarts) {
  // Both signature forms go through the full install, and each pass reinstalls 1.7.2 and clears
  // the marker because the previous pass replaced the file and started the new release.
  for (bool legacy : {false, true}) {
    install_appimage();
    fs::remove(marker());
    const std::string release = kelvora::testing::stand_in_release("1.8.0");
    publish("1.8.0", "Kelvora-1.8.0.AppImage", release,
            signature_of("Kelvora-1.8.0.AppImage", release, legacy));
    // "--answer yes" accepts the install question without a person at the keyboard.
    auto result = run({"--update-install", "--answer", "yes"});
    EXPECT_EQ(result.exit_status, 0) << legacy;
    EXPECT_EQ(result.answer(), (ordered_json{{"ok", "handed-over"}})) << legacy;
    // Exactly one exit line, with status 0, is expected before the handover.
    EXPECT_EQ(with(result, "exit"), (std::vector<ordered_json>{{{"exit", 0}}}));
    EXPECT_EQ(testing::read_file(appimage_), release);
    EXPECT_EQ(testing::file_mode(appimage_), 0751u);
    // The restarted release runs after the tool has returned, so the marker is polled for up to 5
    // s in 20 ms steps rather than read once.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (testing::read_file(marker()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(testing::read_file(marker()), "started 1.8.0\n") << legacy;
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    // Beside the AppImage nothing is left of the replacement.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(appimage_.parent_path()), fs::directory_iterator()),
        1);
  }
}

TEST_F(UpdaterToolTest, ARefusedReleaseLeavesTheAppImageAsItWasAndRunsNothing) {
  const std::string release = kelvora::testing::stand_in_release("1.8.0");
  const std::string name = "Kelvora-1.8.0.AppImage";
  std::string tampered = release;
  // Flips one bit of one byte, so the size stays the same and only the signature check can notice
  // the change.
  tampered[12] ^= 0x20;
  const struct {
    const char* name;
    std::function<void()> setup;
    const char* outcome;
    std::string reason;  // in the box and, for a refusal, in the ERROR record
    // Whether the release file's URL must have been requested; the missing-signature and
    // unreadable-key cases are refused before any download.
    bool fetched;
  } cases[] = {
      {"signature of another file",
       [&] {
         publish("1.8.0", name, release,
                 signature_of(name, kelvora::testing::stand_in_release("6.6.6")));
       },
       "refused", "the signature does not match the downloaded file", true},
      {"another key",
       [&] { publish("1.8.0", name, release, signature_of(name, release, false, &*other_key_)); },
       "refused", "the signature was made with the key ", true},
      {"tampered byte", [&] { publish("1.8.0", name, tampered, signature_of(name, release)); },
       "refused", "the signature does not match the downloaded file", true},
      {"legacy signature, tampered byte",
       [&] { publish("1.8.0", name, tampered, signature_of(name, release, true)); }, "refused",
       "the signature does not match the downloaded file", true},
      {"truncated download",
       [&] { publish("1.8.0", name, release, signature_of(name, release), Serving::CutShort); },
       "failed", "the download ended after ", true},
      {"missing signature", [&] { publish("1.8.0", name, release, ""); }, "refused",
       "the release carries no signature", false},
      {"older signed release replayed under a newer version",
       [&] {
         const std::string old = kelvora::testing::stand_in_release("1.7.0");
         publish("1.8.0", name, old, signature_of("Kelvora-1.7.0.AppImage", old));
       },
       "refused",
       "the signature is for the file \"Kelvora-1.7.0.AppImage\", not for "
       "\"Kelvora-1.8.0.AppImage\"",
       true},
      {"unreadable public key",
       [&] {
         publish("1.8.0", name, release, signature_of(name, release));
         key_setting_ = "not a key";
       },
       "refused", "the updater's public key is not base64 text", false},
      {"release file missing",
       [&] {
         // The manifest points at a file the server never got, signed under the name "nothing", so
         // the download itself answers 404.
         server_.set_manifest(200,
                              testing::release_manifest("1.8.0", kelvora::testing::release_target(),
                                                        server_.file_url("nothing"),
                                                        signature_of("nothing", release))
                                  .dump());
       },
       "failed", "the server answered 404 Not Found", true},
  };
  for (const auto& c : cases) {
    install_appimage();
    fs::remove(marker());
    key_setting_ = key_->setting();
    c.setup();
    // file_requests() counts across the whole test, so each case compares against the count taken
    // just before its own run.
    const int fetched_before = server_.file_requests();
    auto result = run({"--update-install", "--answer", "yes"});
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.answer(), (ordered_json{{"err", c.outcome}})) << c.name;
    EXPECT_EQ(server_.file_requests() > fetched_before, c.fetched) << c.name;
    // Whatever the reason, the installed bytes, the 0751 mode, the empty tmp directory and the
    // lone file in apps/ must all be as before, and no exit line may appear.
    EXPECT_EQ(testing::read_file(appimage_), kelvora::testing::stand_in_release("1.7.2")) << c.name;
    EXPECT_EQ(testing::file_mode(appimage_), 0751u) << c.name;
    EXPECT_TRUE(with(result, "exit").empty()) << c.name;
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.name;
    EXPECT_EQ(
        std::distance(fs::directory_iterator(appimage_.parent_path()), fs::directory_iterator()), 1)
        << c.name;

    // The first dialog is the install question; the last is the error box, which must carry the
    // case's reason and say that nothing was installed.
    const auto boxes = with(result, "dialog");
    ASSERT_FALSE(boxes.empty()) << c.name;
    EXPECT_EQ(boxes.front()["dialog"], "question");
    EXPECT_EQ(boxes.back()["dialog"], "message") << c.name;
    EXPECT_EQ(boxes.back()["level"], "error") << c.name;
    EXPECT_EQ(boxes.back()["owner"], "main") << c.name;
    const std::string text = boxes.back()["text"];
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("Nothing was installed."), std::string::npos) << c.name << ": " << text;
    // Only refusals must also log the reason at ERROR under kTarget; download failures ("failed")
    // are checked only in the box.
    if (std::string_view(c.outcome) == "refused") {
      bool logged = false;
      for (const auto& log : result.logs())
        logged = logged || (log["level"] == "ERROR" && log["target"] == kTarget &&
                            log["message"].get<std::string>().find(c.reason) != std::string::npos);
      EXPECT_TRUE(logged) << c.name;
    }
  }
  // No case may start anything, so this wait gives a wrongly started release time to write the
  // marker before the final check.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker()));
}

// "no" declines before any download, and an empty APPIMAGE turns "yes" into a single message box
// that points at the release URL; neither run fetches the file or touches the installed one.
TEST_F(UpdaterToolTest, NoOrANonAppImageInstallationFetchesNothing) {
  install_appimage();
  const std::string release = kelvora::testing::stand_in_release("1.8.0");
  publish("1.8.0", "Kelvora-1.8.0.AppImage", release,
          signature_of("Kelvora-1.8.0.AppImage", release));

  auto declined = run({"--update-install", "--answer", "no"});
  EXPECT_EQ(declined.answer(), (ordered_json{{"ok", "declined"}}));
  auto hint = run({"--update-install", "--answer", "yes"}, false);
  EXPECT_EQ(hint.answer(), (ordered_json{{"ok", "download-hint"}}));
  const auto boxes = with(hint, "dialog");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["dialog"], "message");
  EXPECT_NE(boxes[0]["text"].get<std::string>().find(server_.file_url("Kelvora-1.8.0.AppImage")),
            std::string::npos);
  // Zero requests across both runs means neither the decline nor the hint downloaded the file.
  EXPECT_EQ(server_.file_requests(), 0);
  EXPECT_EQ(testing::read_file(appimage_), kelvora::testing::stand_in_release("1.7.2"));
}

}  // namespace
}  // namespace kelvora
