/*
 * Tests the updater end to end against a local release server and a headless app. The app records
 * dialogs, events and progress in a journal, and answers questions from a queue. Each test gets a
 * fresh temporary folder, with TMPDIR pointed inside it so leftover download folders can be seen.
 * Proxies and APPIMAGE are cleared, and a signing key is created whose public setting is given to
 * the app. Tests cover the page-facing run_update_check with its events and install listener, and
 * the dialog flow of check_and_offer and its Outcome values. They also cover time and size Limits,
 * replace_file, PrivateFile and address_refusal.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../support/capture_log.hpp"
#include "../support/fake_crash_server.hpp"
#include "../support/files.hpp"
#include "../support/release_server.hpp"
#include "../support/scoped_env.hpp"
#include "shell/headless/headless.hpp"
#include "shell/update_handover.hpp"

namespace kelvora::shell::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Serving;

// Polls every 20 ms until done returns true. It returns false once the deadline has passed without
// rechecking, so callers can ASSERT on the result and print the journal.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Padded to 1 MiB, so that its download reports its progress in many steps.
std::string stand_in(const std::string& version) {
  // 1 << 20 is 1,048,576 bytes, which is also why a 600,000-byte limit rejects it later.
  return testing::stand_in_release(version, 1 << 20);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "kelvora-updater-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer, so dir holds the real name
    // afterwards; a null return stops SetUp.
    ASSERT_TRUE(::mkdtemp(dir.data()));
    dir_ = dir;
    fs::create_directories(dir_ / "tmp");
    // Unset proxies keep requests to the local server direct. With APPIMAGE unset, only tests that
    // call install_appimage look installed as an AppImage, which the download-hint test relies on.
    env_.unset_proxies();
    env_.unset("APPIMAGE");
    // The private download folders are made here, so the test sees what is left behind.
    env_.set("TMPDIR", (dir_ / "tmp").string());
    // The install test expects "started <version>" in this file once the new release runs; the
    // cancel test expects it never to appear.
    env_.set("KELVORA_TEST_MARKER", (dir_ / "marker").string());
    // An optional lets the key be built here, once dir_ exists.
    key_.emplace(dir_ / "key");
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }

  // Each call replaces app_, so entries_with reads the newest app's journal. Queued answers reply
  // to question dialogs in order; cancel makes the progress window report a cancel.
  std::shared_ptr<headless::HeadlessApp> make_app(std::deque<bool> answers = {},
                                                  bool cancel = false) {
    headless::Options options;
    options.settings.version = "1.7.2";
    options.settings.updater_endpoint = server_.endpoint();
    options.settings.updater_public_key = key_->setting();
    // Needed because the local server is reached by plain http on loopback, which address_refusal
    // turns down without this flag.
    options.settings.updater_allow_loopback_http = true;
    options.answers = std::move(answers);
    options.cancel_progress = cancel;
    app_ = headless::HeadlessApp::create(std::move(options));
    return app_;
  }

  // Publishes `version` as the file `name`, signed with the test key.
  void publish(const std::string& version, const std::string& name,
               Serving serving = Serving::Whole, const std::string& notes = "") {
    // The file is written to disk only to be signed, and the server gets the same bytes, so the
    // signature matches what is downloaded. Each call replaces the manifest, so the last publish
    // is the release offered; earlier files stay served.
    const fs::path file = dir_ / "releases" / name;
    testing::write_file(file, stand_in(version));
    const std::string signature = key_->sign(file);
    server_.put_file(name, stand_in(version), serving);
    server_.set_manifest(200, testing::release_manifest(version, testing::release_target(),
                                                        server_.file_url(name), signature, notes)
                                  .dump());
  }

  // The running "AppImage": an old stand-in with a mode of its own.
  fs::path install_appimage() {
    const fs::path path = dir_ / "apps" / "Kelvora.AppImage";
    testing::write_file(path, stand_in("1.7.2"));
    // 0751 is an unusual mode, so the install test can see that replacing the file kept it.
    fs::permissions(path, static_cast<fs::perms>(0751));
    env_.set("APPIMAGE", path.string());
    return path;
  }

  // Journal entries differ by key: "event", "dialog" and "progress" select the kind wanted.
  std::vector<Json> entries_with(std::string_view member) const {
    std::vector<Json> out;
    for (const auto& entry : app_->journal())
      if (entry.contains(member)) out.push_back(entry);
    return out;
  }

  // Empty means every private download folder was removed again.
  bool tmp_is_empty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  testing::ScopedEnv env_;
  testing::ReleaseServer server_;
  std::optional<testing::SigningKey> key_;
  std::shared_ptr<headless::HeadlessApp> app_;
};

TEST_F(UpdaterTest, ChecksWithEventsLeaveOneInstallListenerThatInstallsTheNewestRelease) {
  const fs::path appimage = install_appimage();
  auto app = make_app();
  publish("1.8.0", "Kelvora-1.8.0.AppImage", Serving::Whole, "Faster start");

  // The first check emits one updater-available event, with the date, version and notes from the
  // manifest.
  auto first = run_update_check(app, Limits{});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->current_version, "1.7.2");
  EXPECT_EQ(first->latest_version, "1.8.0");
  EXPECT_TRUE(first->available);
  EXPECT_EQ(
      entries_with("event"),
      (std::vector<Json>{Json{
          {"event", "updater-available"},
          {"payload",
           {{"version", "1.8.0"}, {"date", "2026-12-01T10:00:00Z"}, {"body", "Faster start"}}}}}));
  // Served in pieces, so the download passes every tenth of the way.
  publish("1.9.0", "Kelvora-1.9.0.AppImage", Serving::Slowly);
  // Two more checks after a new publish must still leave a single install listener, not one per
  // check.
  ASSERT_TRUE(run_update_check(app, Limits{}));
  ASSERT_TRUE(run_update_check(app, Limits{}));
  EXPECT_EQ(app->listener_count("updater-install"), 1u);
  // Nothing is fetched or shown before a page asks.
  EXPECT_EQ(server_.file_requests(), 0);
  EXPECT_TRUE(entries_with("dialog").empty());

  testing::LogCapture log;
  // trigger returns the number of listeners reached. The count then drops to zero, so the listener
  // fires once.
  EXPECT_EQ(app->trigger("updater-install", nullptr), 1u);
  EXPECT_EQ(app->listener_count("updater-install"), 0u);
  ASSERT_TRUE(wait_until([&] { return app->exit_status().has_value(); })) << Json(app->journal());
  EXPECT_EQ(app->exit_status(), 0);
  // Only the release named by the newest manifest is fetched, and only once.
  EXPECT_EQ(server_.file_requests("Kelvora-1.8.0.AppImage"), 0);
  EXPECT_EQ(server_.file_requests("Kelvora-1.9.0.AppImage"), 1);
  EXPECT_EQ(testing::read_file(appimage), stand_in("1.9.0"));
  EXPECT_EQ(testing::file_mode(appimage), 0751u);
  // The marker is written by the started release, so it is polled rather than read at once.
  EXPECT_TRUE(wait_until([&] { return testing::read_file(dir_ / "marker") == "started 1.9.0\n"; }));
  EXPECT_TRUE(tmp_is_empty());
  // The progress window opened and closed; the log has the way there in tenths.
  auto progress = entries_with("dialog");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["dialog"], "progress");
  EXPECT_EQ(progress[0]["owner"], "main");
  EXPECT_EQ(entries_with("progress").back(), (Json{{"progress", "closed"}}));
  std::vector<std::string> tenths;
  // Messages such as "downloaded 30% of ..." are cut after the percent sign. The exact list shows
  // each tenth logged once and in order.
  for (const auto& message : log.messages(log::Level::Info, kTarget))
    if (message.starts_with("downloaded ") && message.find("% of") != std::string::npos)
      tenths.push_back(message.substr(0, message.find('%') + 1));
  EXPECT_EQ(tenths, (std::vector<std::string>{"downloaded 10%", "downloaded 20%", "downloaded 30%",
                                              "downloaded 40%", "downloaded 50%", "downloaded 60%",
                                              "downloaded 70%", "downloaded 80%", "downloaded 90%",
                                              "downloaded 100%"}));

  // A later check that finds a release leaves a listener again.
  ASSERT_TRUE(run_update_check(app, Limits{}));
  EXPECT_EQ(app->listener_count("updater-install"), 1u);
}

TEST_F(UpdaterTest, CheckOutcomesReachThePagesAsStatus) {
  auto app = make_app();
  // A 204 answer is an error for the caller, but pages see it as "up-to-date", the same as finding
  // the current version. Only the 500 answer reaches them as an error with its text.
  server_.set_manifest(204, "");
  auto none = run_update_check(app, Limits{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no update is published (the server answered 204 No Content)");
  publish("1.7.2", "Kelvora-1.7.2.AppImage");
  auto same = run_update_check(app, Limits{});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->available);
  server_.set_manifest(500, "oops");
  ASSERT_FALSE(run_update_check(app, Limits{}));
  const std::string failure = "could not fetch the release manifest from " + server_.endpoint() +
                              ": the server answered 500 Internal Server Error";
  EXPECT_EQ(
      entries_with("event"),
      (std::vector<Json>{Json{{"event", "updater-status"}, {"payload", {{"status", "up-to-date"}}}},
                         Json{{"event", "updater-status"}, {"payload", {{"status", "up-to-date"}}}},
                         Json{{"event", "updater-status"},
                              {"payload", {{"status", "error"}, {"error", failure}}}}}));
  EXPECT_EQ(app->listener_count("updater-install"), 0u);
}

TEST_F(UpdaterTest, AFailedStartUpCheckIsAWarningAndShowsNothing) {
  // RefusingPort supplies a port that refuses connections. Status 0 in the loop below selects it
  // instead of the release server.
  testing::RefusingPort dead;
  const std::string refused = "http://127.0.0.1:" + std::to_string(dead.port()) + "/latest.json";
  // Four ways to fail: a refused connection, a 500, truncated JSON and a 404. Each must give
  // exactly one warning, no error log and an empty journal, so a failed start-up check shows the
  // user nothing.
  for (const auto& [status, body] :
       {std::pair{0, std::string()}, std::pair{500, std::string("x")},
        std::pair{200, std::string("{\"version\": ")}, std::pair{404, std::string()}}) {
    headless::Options options;
    options.settings.version = "1.7.2";
    options.settings.updater_endpoint = status == 0 ? refused : server_.endpoint();
    options.settings.updater_allow_loopback_http = true;
    server_.set_manifest(status, body);
    auto app = headless::HeadlessApp::create(std::move(options));
    testing::LogCapture log;
    EXPECT_EQ(check_and_offer(app), Outcome::CheckFailed);
    EXPECT_TRUE(log.messages(log::Level::Error).empty()) << status;
    auto warnings = log.messages(log::Level::Warn, kTarget);
    ASSERT_EQ(warnings.size(), 1u) << status;
    EXPECT_TRUE(warnings[0].starts_with("the update check failed: ")) << warnings[0];
    EXPECT_TRUE(app->journal().empty()) << status;
  }
}

TEST_F(UpdaterTest, TheDialogOffersTheReleaseAndNoLeavesEverythingAsItWas) {
  const fs::path appimage = install_appimage();
  // A single "no" reply is queued. The journal then holds only the question, with that reply
  // recorded, and nothing is downloaded.
  auto app = make_app({false});
  publish("1.8.0", "Kelvora-1.8.0.AppImage", Serving::Whole, "Faster start");
  EXPECT_EQ(check_and_offer(app), Outcome::Declined);
  EXPECT_EQ(app->journal(),
            (std::vector<Json>{Json{{"dialog", "question"},
                                    {"title", "A new version of Kelvora is available"},
                                    {"text",
                                     "Kelvora 1.8.0 is available. You have 1.7.2.\n\nRelease "
                                     "notes:\nFaster start\n\nDo you want to download and install "
                                     "it now?"},
                                    {"level", "info"},
                                    {"owner", "main"},
                                    {"reply", "no"}}}));
  EXPECT_EQ(server_.file_requests(), 0);
  EXPECT_EQ(testing::read_file(appimage), stand_in("1.7.2"));
}

TEST_F(UpdaterTest, WithoutAnAppImageTheBoxSaysWhereToDownload) {
  // Only one dialog appears, a message, so the queued "yes" is never asked for. Without APPIMAGE
  // set, the box gives the file address instead of offering an install.
  auto app = make_app({true});
  publish("1.8.0", "Kelvora-1.8.0.AppImage");
  EXPECT_EQ(check_and_offer(app), Outcome::DownloadHint);
  auto boxes = entries_with("dialog");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["dialog"], "message");
  EXPECT_EQ(boxes[0]["title"], "A new version of Kelvora is available");
  EXPECT_EQ(boxes[0]["owner"], "main");
  EXPECT_TRUE(boxes[0]["text"].get<std::string>().ends_with(
      "was not installed as an AppImage, so it cannot replace itself. Download the new release "
      "from:\n" +
      server_.file_url("Kelvora-1.8.0.AppImage")))
      << boxes[0];
  EXPECT_EQ(server_.file_requests(), 0);
}

TEST_F(UpdaterTest, CancelStopsTheDownloadAndDeletesIt) {
  const fs::path appimage = install_appimage();
  // The cancel flag ends the slow download. The three dialogs are the question, the progress
  // window and the final message; nothing is replaced, started or left in TMPDIR.
  auto app = make_app({true}, true);
  publish("1.8.0", "Kelvora-1.8.0.AppImage", Serving::Slowly);
  EXPECT_EQ(check_and_offer(app), Outcome::Cancelled);
  auto boxes = entries_with("dialog");
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1]["dialog"], "progress");
  EXPECT_EQ(boxes[2]["text"],
            "The download of Kelvora 1.8.0 was cancelled. Nothing was installed.");
  EXPECT_EQ(testing::read_file(appimage), stand_in("1.7.2"));
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_FALSE(fs::exists(dir_ / "marker"));
  EXPECT_FALSE(app->exit_status());
}

TEST_F(UpdaterTest, EveryWaitAndSizeIsBounded) {
  // SilentListener accepts connections but never answers. The 500 ms total limit must end the
  // check, reported as "0.5 s", well within 5 s.
  testing::SilentListener silent;
  {
    headless::Options options;
    options.settings.version = "1.7.2";
    options.settings.updater_endpoint =
        "http://127.0.0.1:" + std::to_string(silent.port()) + "/latest.json";
    options.settings.updater_allow_loopback_http = true;
    auto app = headless::HeadlessApp::create(std::move(options));
    Limits limits;
    limits.manifest.total = 500ms;
    const auto start = std::chrono::steady_clock::now();
    auto found = check(*app, limits);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().message.ends_with(": no answer within 0.5 s"))
        << found.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // 2 << 20 is 2 MiB of digits, twice the 1 MiB limit on a manifest body.
    server_.set_manifest(200, "{\"version\": \"" + std::string(2 << 20, '1') + "\"}");
    auto found = check(*make_app(), Limits{});
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().message.ends_with(": it is larger than 1 MiB"))
        << found.error().message;
  }

  const fs::path appimage = install_appimage();
  Limits limits;
  limits.download.stall = 1s;
  // Shared by all the cases below. Each case sets max_bytes itself, while the 1 s stall limit
  // holds for all of them.
  limits.download.max_bytes = 600'000;
  const std::string size = std::to_string(stand_in("1.8.0").size());
  const struct {
    Serving serving;
    std::uint64_t max_bytes;
    std::string reason;
  } cases[] = {
      {Serving::Stalling, 0, "no data arrived for 1 s"},
      {Serving::Whole, 600'000, "the release file is larger than 585.9 KiB"},
      {Serving::Chunked, 600'000, "the release file is larger than 585.9 KiB"},
      {Serving::CutShort, 0,
       "the download ended after " + std::to_string(std::stoul(size) / 2) + " of " + size +
           " bytes"},
  };
  for (const auto& c : cases) {
    auto app = make_app({true});
    publish("1.8.0", "Kelvora-1.8.0.AppImage", c.serving);
    limits.download.max_bytes = c.max_bytes;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_and_offer(app, limits), Outcome::Failed) << c.reason;
    // Each failure must end within 8 s despite the slow or stalling server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.reason;
    auto boxes = entries_with("dialog");
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back()["text"],
              "Kelvora 1.8.0 could not be downloaded: " + c.reason + ". Nothing was installed.");
    EXPECT_EQ(boxes.back()["level"], "error");
    EXPECT_EQ(testing::read_file(appimage), stand_in("1.7.2"));
    // After every failure, the old file is intact and the private download folder is gone.
    EXPECT_TRUE(tmp_is_empty()) << c.reason;
  }
}

TEST_F(UpdaterTest, APageAsksForAnotherCheckWithTheDialog) {
  server_.set_manifest(204, "");
  auto app = make_app();
  // The check runs in the background, so the test waits for the server to see the request.
  // Triggering updater-check starts a second fetch; the 204 answers show nothing.
  start_update_check(app);
  ASSERT_TRUE(wait_until([&] { return server_.manifest_requests() == 1; }));
  EXPECT_EQ(app->trigger("updater-check", nullptr), 1u);
  EXPECT_TRUE(wait_until([&] { return server_.manifest_requests() == 2; }));
  EXPECT_TRUE(app->journal().empty());
}

TEST_F(UpdaterTest, ReplacingAFileKeepsItsModeAndAFailureKeepsTheFile) {
  const fs::path target = dir_ / "apps" / "Kelvora.AppImage";
  testing::write_file(target, "old");
  fs::permissions(target, static_cast<fs::perms>(0705));
  const fs::path source = dir_ / "new";
  testing::write_file(source, "new");
  // A null result means success. The target takes the new bytes but keeps its own 0705 mode, and
  // the folder still holds one entry, so no temporary sibling remains.
  EXPECT_EQ(replace_file(source, target), std::nullopt);
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(testing::file_mode(target), 0705u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);

  // When the source is missing, the error names the read failure and the previous target content
  // is left as it was.
  auto missing = replace_file(dir_ / "no-such-file", target);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("cannot read the download: ")) << *missing;
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(UpdaterTest, TheDownloadsPlaceIsPrivateAndGoesWithIt) {
  fs::path dir;
  {
    // The file is created inside a new 0700 folder under TMPDIR and opened with mode 0600.
    // Destroying the object at the end of this block removes the whole folder, even after close.
    auto file = PrivateFile::create("Kelvora-1.8.0.AppImage");
    ASSERT_TRUE(file) << file.error();
    dir = file->path().parent_path();
    EXPECT_EQ(dir.parent_path(), dir_ / "tmp");
    EXPECT_EQ(file->path().filename(), "Kelvora-1.8.0.AppImage");
    EXPECT_EQ(testing::file_mode(dir), 0700u);
    EXPECT_EQ(testing::file_mode(file->path()), 0600u);
    EXPECT_GE(std::fputs("partial", file->stream()), 0);
    EXPECT_TRUE(file->close());
  }
  EXPECT_FALSE(fs::exists(dir));
}

// strict is the expected acceptance with the loopback flag off, and loopback with it on. The
// scheme is matched without regard to case. A host that only begins with a loopback address, a
// file scheme, https with an empty host and an empty string are refused either way.
TEST(UpdaterAddressTest, OnlyHttpsUnlessLoopbackHttpIsAllowed) {
  const struct {
    const char* url;
    bool strict;
    bool loopback;
  } cases[] = {
      {"https://releases.kelvora.network/latest.json", true, true},
      {"HTTPS://releases.kelvora.network/latest.json", true, true},
      {"http://127.0.0.1:8080/latest.json", false, true},
      {"http://localhost/latest.json", false, true},
      {"http://[::1]:80/latest.json", false, true},
      {"http://releases.kelvora.network/latest.json", false, false},
      {"http://127.0.0.1.example.org/latest.json", false, false},
      {"file:///etc/passwd", false, false},
      {"https:///latest.json", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // address_refusal yields a refusal reason, so a false result means the address is accepted.
    EXPECT_EQ(!address_refusal(c.url, false), c.strict) << c.url;
    EXPECT_EQ(!address_refusal(c.url, true), c.loopback) << c.url;
  }
}

}  // namespace
}  // namespace kelvora::shell::updater
