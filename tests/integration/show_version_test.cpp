// The version lookups and show_version against the doubles of cmd, wsl and the daemon's tool and
// loopback stand-ins of the release channel, the node's version endpoint and the container
// registry, through the headless shell.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "../support/capture_log.hpp"
#include "../support/fake_crash_server.hpp"
#include "../support/headless_tool.hpp"
#include "../support/lifecycle_fixture.hpp"
#include "../support/release_server.hpp"
#include "versions/commands.hpp"
#include "versions/version_sources.hpp"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using Kind = AppError::Kind;
using shell::Json;
using testing::LogCapture;

// Default registry reply: only the second manifest is tagged latest, and its first tag starting
// with v is "v1.5.0", so the GUI lookup's latest is 1.5.0 even though "v1.4.9" is listed as well.
const std::string kLatestIs150 =
    R"({"manifest": {"sha256:old": {"tag": ["v1.4.9"]},
        "sha256:new": {"tag": ["latest", "v1.5.0", "v1.4.9"]}}})";

// What a lookup should give: a record, or an error of a kind with its display text.
struct Outcome {
  // Set when the lookup should succeed; expect_outcome then ignores kind and error.
  std::optional<AppVersion> record;
  // Read only when record is empty, so the default matters only for failures built without an
  // explicit kind.
  Kind kind = Kind::Anyhow;
  // Compared exactly with format_app_error; some tests treat an empty string as "text not fixed,
  // check only the kind".
  std::string error;
};
// Success expectation; kind and error keep their defaults and are never compared.
Outcome gives(std::string version, std::string latest, bool up_to_date) {
  return {AppVersion{std::move(version), std::move(latest), up_to_date}, {}, {}};
}
Outcome fails(Kind kind, std::string error) {
  return {std::nullopt, kind, std::move(error)};
}

// The ASSERTs return from this helper at the first mismatch of success versus failure. A wrong
// failure prints its error text, and a wrong success prints version and latest.
void expect_outcome(const Result<AppVersion>& result, const Outcome& expected) {
  if (expected.record) {
    ASSERT_TRUE(result) << format_app_error(result.error());
    EXPECT_EQ(result->version, expected.record->version);
    EXPECT_EQ(result->latest, expected.record->latest);
    EXPECT_EQ(result->up_to_date, expected.record->up_to_date);
    return;
  }
  ASSERT_FALSE(result) << result->version << " / " << result->latest;
  // Kinds are compared through variant_name so a mismatch prints readable names instead of enum
  // values.
  EXPECT_EQ(variant_name(result.error().kind()), variant_name(expected.kind));
  EXPECT_EQ(format_app_error(result.error()), expected.error);
}

// Two loopback HTTP servers stand in for the node's version endpoint and the registry's tag list.
// Their bodies, statuses and delays can be changed per case while they run. A refusing port gives
// unreachable URLs, and a release server serves the updater manifest.
class ShowVersionTest : public testing::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    // The servers are started after the base setup so their URLs can be written into config_
    // before any test reads it.
    node_version_server_ = serve(node_version_, node_version_delay_);
    registry_server_ = serve(registry_, registry_delay_);
    config_.node_version_address = node_version_server_->url("/version");
    // The handler matches every path, so this path only has to be well formed.
    config_.registry_tags_url =
        registry_server_->url("/v2/kelvora-platform/kelvora-public/kelvora-gui/tags/list");
    // The running version against the release manifest of a loopback stand-in.
    config_.shell.version = "1.7.2";
    config_.shell.updater_endpoint = releases_.endpoint();
    config_.shell.updater_allow_loopback_http = true;
    // Publishing the running version means an unchanged test sees the app record as up to date
    // (1.7.2 against 1.7.2).
    publish("1.7.2");
  }

  // Replaces the manifest with a 200 answer offering the version for this machine's target,
  // pointing at the release server's file.
  void publish(const std::string& version) {
    releases_.set_manifest(200, testing::release_manifest(version, testing::release_target(),
                                                          releases_.file_url("kelvora"), "")
                                    .dump());
  }
  // Both servers stop before the base teardown, so no handler thread is still using the response
  // and delay members it references.
  void TearDown() override {
    node_version_server_.reset();
    registry_server_.reset();
    LifecycleTest::TearDown();
  }

  // A URL on a port that refuses connections; a lookup against it fails with a RequestError whose
  // text contains this port.
  std::string dead_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(dead_.port()) + path;
  }

  // The handler keeps references to response and delay_ms, so both must outlive the server, which
  // holds for the fixture members. Every GET on any path is counted, waits the current delay and
  // answers the current status and body.
  static std::unique_ptr<testing::LoopbackServer> serve(testing::FakeResponse& response,
                                                        std::atomic<int>& delay_ms) {
    return std::make_unique<testing::LoopbackServer>([&](httplib::Server& server) {
      server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        // The request is counted before the delay, so it counts even if the client gives up while
        // the handler sleeps.
        response.count();
        // The delay is read on every request, so a test can set it after SetUp and before the
        // lookup.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        // Status and body are taken together as one snapshot of what the test set last.
        auto [status, body] = response.get();
        res.status = status;
        // The content type is always text/plain, even for JSON bodies; the registry cases show the
        // lookup parses the body regardless.
        res.set_content(body, "text/plain; charset=utf-8");
      });
    });
  }

  // Default endpoint answer 1.4.0 with a trailing line break, which the lookup trims.
  testing::FakeResponse node_version_{200, "1.4.0\n"};
  testing::FakeResponse registry_{200, kLatestIs150};
  // Atomic because the test thread writes the delays while server threads read them.
  std::atomic<int> node_version_delay_{0};
  std::atomic<int> registry_delay_{0};
  std::unique_ptr<testing::LoopbackServer> node_version_server_;
  std::unique_ptr<testing::LoopbackServer> registry_server_;
  testing::RefusingPort dead_;
  testing::ReleaseServer releases_;
};

// --- the node's web interface ----------------------------------------------------------------

TEST_F(ShowVersionTest, GuiVersionComparesTheEndpointsVersionWithTheReleaseTaggedLatest) {
  // One GUI lookup: the endpoint and registry bodies and statuses, the expected outcome, and
  // whether the registry should have been asked.
  struct Case {
    const char* what;
    std::string endpoint;  // the version endpoint's body (status 200), or "refused"
    std::string registry;  // the registry's body (status 200), or "refused"
    Outcome outcome;
    // False where the endpoint's version already fails; the lookup then returns before asking the
    // registry.
    bool registry_asked = true;
    int endpoint_status = 200;
    int registry_status = 200;
  };
  // Sentinel body: instead of serving it, the case points the matching URL at the refusing port.
  const std::string refused = "refused";
  // The endpoint text is normalised by trimming blanks and line breaks and removing every
  // lower-case v, while an upper-case V is not removed. The comparison is semver: 1.5.0-rc.1 is
  // below 1.5.0, and 1.5.1 is above it. When no manifest is tagged exactly "latest" (case
  // matters), latest is "n/a" and the record counts as up to date. Statuses are ignored: a 503
  // with a version body is accepted, and a 404 error document fails only on JSON shape.
  const Case cases[] = {
      {"blanks, v prefixes and a line break are normalised", " v1.4.0\n", kLatestIs150,
       gives("1.4.0", "1.5.0", false)},
      {"every leading v goes", "vv1.4.0", kLatestIs150, gives("1.4.0", "1.5.0", false)},
      {"an error status with a version as body is accepted", "1.5.0", kLatestIs150,
       gives("1.5.0", "1.5.0", true), true, 503},
      {"an installed version newer than the release is up to date", "1.5.1", kLatestIs150,
       gives("1.5.1", "1.5.0", true)},
      {"a pre-release of the latest release is not", "1.5.0-rc.1", kLatestIs150,
       gives("1.5.0-rc.1", "1.5.0", false)},
      {"an upper-case V is no prefix", "V1.4.0", kLatestIs150,
       fails(Kind::SemverError, "unexpected character 'V' while parsing major version number"),
       false},
      {"an empty answer", "", kLatestIs150,
       fails(Kind::SemverError, "empty string, expected a semver version"), false},
      {"nothing listens on the endpoint", refused, kLatestIs150, fails(Kind::RequestError, ""),
       false},
      {"no manifest is tagged latest", "1.4.0",
       R"({"manifest": {"a": {"tag": ["v1.5.0"]}, "b": {"tag": ["Latest", "v1.6.0"]}}})",
       gives("1.4.0", "n/a", true)},
      {"no manifest at all", "1.4.0", R"({"manifest": {}})", gives("1.4.0", "n/a", true)},
      {"the first tag beginning with v counts, empty ones are passed over", "1.4.0",
       R"({"manifest": {"a": {"tag": ["", "latest", "1.6.0", "vv1.5.0", "v1.4.9"]}}})",
       gives("1.4.0", "1.5.0", false)},
      {"of several manifests tagged latest the first in the reply wins", "1.4.0",
       R"({"manifest": {"z": {"tag": ["latest", "v2.0.0"]}, "a": {"tag": ["latest", "v1.0.0"]}}})",
       gives("1.4.0", "2.0.0", false)},
      {"the manifest tagged latest has no v tag", "1.4.0",
       R"({"manifest": {"a": {"tag": ["latest", "1.5.0"]}, "b": {"tag": ["v1.6.0"]}}})",
       fails(Kind::Anyhow, "GUI release not found in registry")},
      {"its v tag is no version", "1.4.0", R"({"manifest": {"a": {"tag": ["latest", "v1.5"]}}})",
       fails(Kind::SemverError, "unexpected end of input while parsing minor version number")},
      {"the registry's error document", "1.4.0",
       R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known to registry"}]})",
       fails(Kind::JsonError, "missing field `manifest` at line 1 column 86"), true, 200, 404},
      {"a reply that is not JSON", "1.4.0", "<html>rate limited</html>",
       fails(Kind::JsonError, "expected value at line 1 column 1")},
      {"nothing listens on the registry", "1.4.0", refused, fails(Kind::RequestError, "")},
  };
  // Each case restarts from this copy, so a URL swapped to the refusing port does not leak into
  // later cases.
  const Config base = config_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config_ = base;
    // Changes what the already running server answers.
    node_version_.set(c.endpoint_status, c.endpoint);
    registry_.set(c.registry_status, c.registry);
    if (c.endpoint == refused) config_.node_version_address = dead_url("/version");
    if (c.registry == refused) config_.registry_tags_url = dead_url("/tags/list");
    // The server's count is cumulative, so each case compares against the count before its own
    // lookup.
    const int asked_before = registry_.requests();

    auto result = get_gui_version(config_);
    // The HTTP client's message is not fixed, so a failing RequestError case checks only the kind
    // and the failed port. An unexpected success falls through to expect_outcome, which reports
    // it.
    if (c.outcome.kind == Kind::RequestError && !result) {
      // The HTTP client's own words; what matters is which address failed.
      EXPECT_EQ(result.error().kind(), Kind::RequestError);
      EXPECT_NE(format_app_error(result.error()).find(std::to_string(dead_.port())),
                std::string::npos)
          << format_app_error(result.error());
    } else {
      expect_outcome(result, c.outcome);
    }
    // The registry counts a request only when the case expects it and its URL is reachable. For
    // example, the empty endpoint body fails semver before the registry is asked, so the count
    // stays unchanged.
    EXPECT_EQ(registry_.requests() > asked_before, c.registry_asked && c.registry != refused);
  }
}

// The endpoint is on this machine and is asked directly; the registry through the proxies.
TEST_F(ShowVersionTest, GuiVersionAsksTheNodeDirectlyAndTheRegistryThroughTheProxy) {
  // Routes proxied requests to the refusing port, and an empty no_proxy exempts no host.
  env_.set("http_proxy", dead_url(""));
  env_.set("no_proxy", "");
  auto result = get_gui_version(config_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::RequestError);
  // The endpoint still receives its single request, so it bypassed the proxy; the registry
  // receives none because its request went to the dead proxy and failed.
  EXPECT_EQ(node_version_.requests(), 1);
  EXPECT_EQ(registry_.requests(), 0);
}

// An endpoint that takes the connection and never answers is given up after the local bound.
TEST_F(ShowVersionTest, GuiVersionGivesUpOnAnEndpointThatNeverAnswers) {
  // Accepts the connection but never replies, so only the client's time limit ends the lookup.
  testing::SilentListener silent;
  config_.node_version_address = "http://127.0.0.1:" + std::to_string(silent.port()) + "/version";
  auto result = get_gui_version(config_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::RequestError);
  // The failed endpoint ends the lookup before the registry is asked.
  EXPECT_EQ(registry_.requests(), 0);
}

// --- the node daemon -------------------------------------------------------------------------

TEST_F(ShowVersionTest, DaemonVersionComparesTheInstalledDaemonWithTheReleaseChannel) {
  const std::string kTool =
      "--distribution Ubuntu-22.04 --user root --exec /bin/bash -c kelvora version";
  // One daemon lookup: how the WSL double is arranged, the expected outcome and the exact WSL
  // calls recorded.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Outcome outcome;
    // A full lookup checks the WSL version, lists running distributions, then runs the daemon's
    // tool as root inside the distribution.
    std::vector<std::string> wsl_calls = {"--version", "--list --running",
                                          "--distribution Ubuntu-22.04 --user root --exec "
                                          "/bin/bash -c kelvora version"};
  };
  // The calls made when the running list does not name the distribution; the tool is never run.
  const std::vector<std::string> not_running_calls = {"--version", "--list --running"};
  // Before each arrange the release channel answers "v1.5.0", so latest is 1.5.0, and an installed
  // "v1.5.0" is normalised like the channel's. The parsing cases show the version is cut from the
  // tool's output between a start and an end marker. Text after "1.4" is cut off at ", commit",
  // leaving "1.4", which then fails semver.
  const Case cases[] = {
      {"an older daemon", [&] { working_node("1.4.0"); }, gives("1.4.0", "1.5.0", false)},
      {"the latest daemon", [&] { working_node("v1.5.0"); }, gives("1.5.0", "1.5.0", true)},
      {"a daemon newer than the release", [&] { working_node("1.6.0"); },
       gives("1.6.0", "1.5.0", true)},
      {"no WSL", [] {}, fails(Kind::Anyhow, "WSL distribution is not running"), {"--version"}},
      {"the distribution is not running",
       [&] {
         working_node();
         // An empty running list means the distribution is not listed.
         wsl_file("running", "");
       },
       fails(Kind::Anyhow, "WSL distribution is not running"), not_running_calls},
      {"the running list fails",
       [&] {
         working_node();
         // A failing running list gives the same answer as a distribution that is not running.
         wsl_file("list-running.status", "1");
       },
       fails(Kind::Anyhow, "WSL distribution is not running"), not_running_calls},
      {"the daemon's tool writes only to standard error",
       [&] {
         working_node();
         // The tool then writes only to standard error, which the lookup reports as not installed.
         daemon_stops();
       },
       fails(Kind::Anyhow, "Kelvora is not installed")},
      {"the tool's output has no version marker",
       [&] {
         working_node();
         wsl_file("kelvora-version", "kelvora version 1.4.0\n");
       },
       fails(Kind::Anyhow, "Version start not found")},
      {"the version has no end",
       [&] {
         working_node();
         wsl_file("kelvora-version", "kelvora version\nCLI version: 1.4.0\n");
       },
       fails(Kind::Anyhow, "Version end not found")},
      {"the installed version is no version",
       [&] {
         working_node();
         wsl_file("kelvora-version", "version\nCLI version: 1.4, commit: 1a2b\n");
       },
       fails(Kind::SemverError, "unexpected end of input while parsing minor version number")},
      {"the release channel answers an error page",
       [&] {
         working_node();
         // The channel's status is ignored and its HTML body is parsed as a version.
         release_.set(404, "<html>not found</html>");
       },
       fails(Kind::SemverError, "unexpected character '<' while parsing major version number")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt per case so files written by one arrange cannot affect the next.
    std::filesystem::remove_all(wsl_state_);
    std::filesystem::create_directories(wsl_state_ / "rootfs" / "bin");
    // Reset before arrange so the error-page case can override it.
    release_.set(200, "v1.5.0\n");
    c.arrange();
    // A fresh app per case, so events() holds only this lookup's events.
    auto app = make_app();
    expect_outcome(get_daemon_version(app), c.outcome);
    EXPECT_EQ(wsl_calls(), c.wsl_calls);
    // Version lookups send no events to the pages.
    EXPECT_TRUE(events(*app).empty());
  }
}

TEST_F(ShowVersionTest, DaemonVersionFailsWithTheReleaseChannelsRequestError) {
  working_node();
  // The node works but the latest version cannot be fetched; the client's RequestError comes back
  // unchanged.
  config_.latest_version_url = dead_url("/kelvora-releases/stable/linux/latest-version");
  auto result = get_daemon_version(make_app());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::RequestError);
}

// The command interpreter answers the two WSL queries and then cannot be started any more.
TEST_F(ShowVersionTest, DaemonVersionFailsWithIoWhenTheCommandInterpreterCannotBeStarted) {
  working_node();
  const auto bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  // The wrapper forwards to the cmd double. After the call whose arguments contain --running, it
  // removes its own execute bit, so the next start of cmd, the tool's run, fails.
  testing::write_file(
      bin / "cmd",
      "#!/bin/sh\n\"" + (fakes_bin() / "cmd").string() +
          "\" \"$@\"\ncode=$?\ncase \"$*\" in *--running*) chmod -x \"$0\" ;; esac\nexit "
          "$code\n",
      true);
  // The wsl double itself is used unchanged.
  std::filesystem::create_symlink(fakes_bin() / "wsl", bin / "wsl");
  // The wrapper directory comes first, so its cmd is found before any other.
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  auto result = get_daemon_version(make_app());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Io);
  // The failed start surfaces as an Io error carrying the operating system's EACCES text.
  EXPECT_EQ(format_app_error(result.error()), "Permission denied (os error 13)");
}

// Without WSL the daemon's tool on this machine answers; its output goes nowhere but the result.
TEST_F(ShowVersionTest, DaemonVersionWithoutWslRunsTheToolOnThisMachine) {
  config_.variant = Variant::Linux;
  // The Linux variant runs the tool directly, and the release answer "1.5.0" has no v prefix.
  daemon_runs("1.4.0");
  release_.set(200, "1.5.0");
  auto app = make_app();
  expect_outcome(get_daemon_version(app), gives("1.4.0", "1.5.0", false));
  EXPECT_TRUE(events(*app).empty());
  EXPECT_TRUE(wsl_calls().empty());

  // The same app is reused; with the tool writing only to standard error the answer becomes "not
  // installed".
  daemon_stops();
  expect_outcome(get_daemon_version(app), fails(Kind::Anyhow, "Kelvora is not installed"));

  // With no tool on PATH the start itself fails, giving Io rather than the "not installed" answer.
  env_.set("PATH", "/nonexistent");
  auto missing = get_daemon_version(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

// --- this application ------------------------------------------------------------------------

// The updater's answer as the record shows it; its events go to the pages, and no dialog opens.
TEST_F(ShowVersionTest, AppVersionComparesTheRunningVersionWithTheReleaseManifest) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Outcome outcome;
    // The single event the updater sends to the pages for this case.
    std::string event;  // the updater's event to the pages
  };
  // Only a strictly newer release gives updater-available. An older release or a pre-release of
  // 1.7.2 is reported as latest, yet the record stays up to date. An empty error text marks
  // failures whose message is not fixed.
  const Case cases[] = {
      {"a newer release", [&] { publish("1.8.0"); }, gives("1.7.2", "1.8.0", false),
       "updater-available"},
      {"the running release", [&] { publish("1.7.2"); }, gives("1.7.2", "1.7.2", true),
       "updater-status"},
      {"an older release", [&] { publish("1.6.0"); }, gives("1.7.2", "1.6.0", true),
       "updater-status"},
      {"a pre-release of the running version", [&] { publish("1.7.2-rc.1"); },
       gives("1.7.2", "1.7.2-rc.1", true), "updater-status"},
      {"the endpoint's no-update answer", [&] { releases_.set_manifest(204, ""); },
       fails(Kind::UpdaterError, ""), "updater-status"},
      {"a manifest that is not JSON", [&] { releases_.set_manifest(200, "<html></html>"); },
       fails(Kind::UpdaterError, ""), "updater-status"},
      {"no release for this platform",
       [&] {
         // The manifest offers a release only for a target this machine is not.
         releases_.set_manifest(
             200,
             testing::release_manifest("1.8.0", "plan9-mips", releases_.file_url("k"), "").dump());
       },
       fails(Kind::UpdaterError, "no release for " + testing::release_target()), "updater-status"},
      {"nothing listens on the endpoint",
       [&] { config_.shell.updater_endpoint = dead_url("/latest.json"); },
       fails(Kind::UpdaterError, ""), "updater-status"},
  };
  const Config base = config_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the configuration so the refusing update endpoint of one case does not reach later
    // ones.
    config_ = base;
    c.arrange();
    auto app = make_app();
    auto result = get_app_version(app);
    // Exact comparison only when a record or a text is expected; otherwise only the UpdaterError
    // kind and a non-empty message are checked.
    if (c.outcome.record || !c.outcome.error.empty()) {
      expect_outcome(result, c.outcome);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), Kind::UpdaterError);
      EXPECT_FALSE(format_app_error(result.error()).empty());
    }
    auto sent = events(*app);
    // Each lookup, successful or failed, sends exactly one updater event and asks no question.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, c.event);
    EXPECT_TRUE(questions(*app).empty());
  }
}

// --- the command -----------------------------------------------------------------------------

// The fast lookups (the app's and the daemon's, which fail at once) are noted only once the slow
// one (the web interface, its endpoint answering after 300 ms) has ended.
TEST_F(ShowVersionTest, WarningsComeAfterTheSlowestLookupInTheOrderAppDaemonGui) {
  // The endpoint answers 300 ms late, while the app lookup (refusing update endpoint) and the
  // daemon lookup (no WSL set up) fail at once.
  node_version_delay_ = 300;
  config_.shell.updater_endpoint = dead_url("/latest.json");
  LogCapture log;
  // Starts at 99 so the check below fails if the registry handler never runs.
  std::atomic<std::size_t> warnings_while_slow{99};
  // Counted by the registry's handler: the web interface's lookup is still running then.
  registry_delay_ = 0;
  // Its handler runs after the slow endpoint has answered but before the GUI lookup ends. It
  // records how many warnings are logged at that moment.
  std::unique_ptr<testing::LoopbackServer> counting_registry =
      std::make_unique<testing::LoopbackServer>([&](httplib::Server& server) {
        server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
          warnings_while_slow = log.messages(log::Level::Warn).size();
          res.set_content(kLatestIs150, "application/json");
        });
      });
  config_.registry_tags_url = counting_registry->url("/tags/list");

  auto payload = show_version(make_app());
  ASSERT_TRUE(payload);
  // No warning was logged while the GUI lookup was still running, although both fast lookups had
  // already failed.
  EXPECT_EQ(warnings_while_slow.load(), 0u);
  EXPECT_EQ(log.messages(log::Level::Info, "node_installer::version"),
            std::vector<std::string>{"handle show_version"});
  auto warnings = log.messages(log::Level::Warn, "node_installer::version");
  // The GUI lookup succeeds (1.4.0 against 1.5.0), so only two warnings appear: the app's first,
  // then the daemon's.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("get app version: ")) << warnings[0];
  EXPECT_EQ(warnings[1], "get daemon version: WSL distribution is not running");
  // Serialisation order is daemon, gui, app; a failed lookup becomes "n/a", "n/a", up to date.
  EXPECT_EQ(serialize_version_payload(*payload).dump(),
            R"({"daemon":{"version":"n/a","latest":"n/a","up_to_date":true},)"
            R"("gui":{"version":"1.4.0","latest":"1.5.0","up_to_date":false},)"
            R"("app":{"version":"n/a","latest":"n/a","up_to_date":true}})");
}

TEST_F(ShowVersionTest, WhenEveryLookupFailsTheCallStillAnswersWithThreeUnavailableRecords) {
  config_.node_version_address = dead_url("/version");
  config_.shell.updater_endpoint = dead_url("/latest.json");
  LogCapture log;
  auto payload = show_version(make_app());
  ASSERT_TRUE(payload);
  auto warnings = log.messages(log::Level::Warn, "node_installer::version");
  // Warnings follow the order app, daemon, gui, and the GUI's text names the refused URL.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with("get app version: ")) << warnings[0];
  EXPECT_EQ(warnings[1], "get daemon version: WSL distribution is not running");
  EXPECT_TRUE(warnings[2].starts_with("get gui version: error sending request for url (" +
                                      dead_url("/version") + ")"))
      << warnings[2];
  for (const AppVersion* record : {&payload->app, &payload->daemon, &payload->gui}) {
    EXPECT_EQ(record->version, "n/a");
    EXPECT_EQ(record->latest, "n/a");
    EXPECT_TRUE(record->up_to_date);
  }
  // Failed lookups are logged as warnings only; no error record is written.
  EXPECT_TRUE(log.messages(log::Level::Error).empty());
}

// With everything working, the node_installer targets log only the command's own info line.
TEST_F(ShowVersionTest, WhenEveryLookupSucceedsTheCommandWritesOnlyItsOwnRecord) {
  working_node("1.4.0");
  release_.set(200, "1.5.0");
  LogCapture log;
  auto payload = show_version(make_app());
  ASSERT_TRUE(payload);
  std::vector<std::string> own;
  // Records of other targets, such as library logging, are ignored by filtering on the target
  // prefix.
  for (const auto& record : log.records())
    if (record.target.starts_with("node_installer")) own.push_back(record.message);
  EXPECT_EQ(own, std::vector<std::string>{"handle show_version"});
  EXPECT_EQ(serialize_version_payload(*payload).dump(),
            R"({"daemon":{"version":"1.4.0","latest":"1.5.0","up_to_date":false},)"
            R"("gui":{"version":"1.4.0","latest":"1.5.0","up_to_date":false},)"
            R"("app":{"version":"1.7.2","latest":"1.7.2","up_to_date":true}})");
}

TEST_F(ShowVersionTest, AnUnreachableUpdateEndpointLeavesTheDaemonAndGuiRecordsAlone) {
  working_node("1.5.0");
  release_.set(200, "1.5.0");
  config_.shell.updater_endpoint = dead_url("/latest.json");
  LogCapture log;
  auto payload = show_version(make_app());
  ASSERT_TRUE(payload);
  // A failed record prints as "n/a", an up-to-date one as "X (up to date)", an outdated one as "X
  // (latest: Y)".
  EXPECT_EQ(format_app_version(payload->app), "n/a");
  EXPECT_EQ(format_app_version(payload->daemon), "1.5.0 (up to date)");
  EXPECT_EQ(format_app_version(payload->gui), "1.4.0 (latest: 1.5.0)");
  auto warnings = log.messages(log::Level::Warn, "node_installer::version");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("get app version: ")) << warnings[0];
}

// Through the tool, as a caller sees them: the command's JSON answer and the About box's text.
TEST_F(ShowVersionTest, TheToolAnswersTheCommandAndShowsTheAboutBox) {
  working_node("1.4.0");
  release_.set(200, "1.4.0");
  node_version_.set(200, "1.5.0");
  publish("1.8.0");
  const auto config_file = root_ / "config.json";
  testing::write_file(config_file, Json{{"variant", "windows"},
                                        {"updater_endpoint", config_.shell.updater_endpoint},
                                        {"latest_version_url", config_.latest_version_url},
                                        {"node_version_address", config_.node_version_address},
                                        {"registry_tags_url", config_.registry_tags_url}}
                                       .dump());

  // The command's answer comes back wrapped in {"ok": ...}. Expected: the daemon 1.4.0 against
  // channel 1.4.0, the GUI endpoint 1.5.0 against registry 1.5.0, and the app 1.7.2 against
  // published 1.8.0.
  auto command = testing::run_headless(
      {"--command", "show_version", "--config", config_file.string(), "--timeout", "60"});
  EXPECT_EQ(command.exit_status, 0);
  EXPECT_EQ(command.answer().dump(),
            R"({"ok":{"daemon":{"version":"1.4.0","latest":"1.4.0","up_to_date":true},)"
            R"("gui":{"version":"1.5.0","latest":"1.5.0","up_to_date":true},)"
            R"("app":{"version":"1.7.2","latest":"1.8.0","up_to_date":false}}})");

  // The About menu event opens one dialog whose text ends with the three records formatted by
  // format_app_version.
  auto about = testing::run_headless(
      {"--menu-event", "about", "--config", config_file.string(), "--timeout", "60"});
  EXPECT_EQ(about.exit_status, 0);
  std::vector<Json> dialogs;
  // Only journal lines with a "dialog" key count; events are skipped.
  for (const auto& line : about.lines)
    if (line.contains("dialog")) dialogs.push_back(line);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["title"], "Kelvora AI Node");
  EXPECT_EQ(dialogs[0]["text"],
            "The Kelvora AI node can be deployed in one click and automates the deployment and "
            "management of any blockchain node.\n\nApp version: 1.7.2 (latest: 1.8.0)\nDaemon "
            "version: 1.4.0 (up to "
            "date)\nGUI version: 1.5.0 (up to date)\n");
  EXPECT_EQ(dialogs[0]["owner"], "main");
}

}  // namespace
}  // namespace kelvora
