// The real program's crash reports and its end on a signal, seen from outside: a stack overflow
// on its main thread after the web engine has started, and SIGTERM, SIGINT and SIGHUP while an
// error event is still on its way to a crash-reporting service that hangs. Each run has its own
// home; the reports go to a fake service on an ephemeral loopback port.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.hpp"
#include "../support/fake_crash_server.hpp"
#include "../support/files.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kelvora::testing::EnvChanges;
using kelvora::testing::read_file;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The program's folders, kept across its runs (a crash, then the next start).
class Home {
 public:
  Home() : services_() {}

  // One run with the crash reports sent to `dsn`; `with_tools` puts the doubles of cmd and wsl
  // first on PATH (without them the page's check fails, which logs an error).
  kelvora::testing::ChildRun start(const std::string& dsn, EnvChanges extra = {},
                                   bool with_tools = true) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(services_.port());
    nlohmann::json config = {{"variant", "windows"},
                             {"crash_reporting_dsn", dsn},
                             {"user_feedback_url", refused + "/feedback"},
                             {"latest_version_url", refused + "/latest-version"},
                             {"registry_tags_url", refused + "/tags"},
                             {"node_gui_address", refused},
                             {"node_version_address", refused + "/version"},
                             {"updater_endpoint", refused + "/latest.json"}};
    kelvora::testing::write_file(dir_.path() / "config.json", config.dump());
    fs::create_directories(dir_.path() / "wsl");
    const char* path = std::getenv("PATH");
    const std::string system_path = path ? path : "/usr/bin:/bin";
    EnvChanges env = {
        {"KELVORA_TEST_CONFIG", (dir_.path() / "config.json").string()},
        {"KELVORA_WSL_STATE", (dir_.path() / "wsl").string()},
        {"PATH", with_tools ? std::string(KELVORA_FAKES_DIR) + "/bin:" + system_path
                            : system_path},
        {"HOME", dir_.path().string()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
        {"NO_AT_BRIDGE", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"NO_COLOR", "1"},
        {"KELVORA_TEST_CRASH", std::nullopt},
    };
    // Every host but loopback goes to the refusing port (the page's font service).
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      env[name] = refused;
    for (const char* name : {"no_proxy", "NO_PROXY"}) env[name] = "localhost,127.0.0.1,::1";
    for (auto& [name, value] : extra) env[name] = value;
    last_ = kelvora::testing::start_child({KELVORA_E2E_PROGRAM}, env, dir_.path());
    return last_;
  }

  std::string output() const { return read_file(last_.out_file) + read_file(last_.err_file); }
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
  }

  fs::path bundle() const { return dir_.path() / "data" / "network.kelvora.installer"; }
  std::vector<fs::path> files_in(std::string_view folder) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(bundle() / folder, ec)) {
      if (entry.path().extension() != ".part") out.push_back(entry.path());
    }
    return out;
  }

 private:
  kelvora::testing::TempDir dir_;
  kelvora::testing::RefusingPort services_;
  kelvora::testing::ChildRun last_;
};

constexpr std::string_view kStartPage = "page loaded: kelvora://localhost/index.html";

TEST(CrashReports, AStackOverflowOnTheMainThreadIsReportedAtTheNextStart) {
  kelvora::testing::FakeCrashServer server;
  Home home;
  // The page's first call comes after the web engine has set up its own signal handlers.
  auto crashing = home.start(server.dsn(), {{"KELVORA_TEST_CRASH", "stack-overflow"}});
  const auto crashed = kelvora::testing::wait_child(crashing, 60s);
  ASSERT_FALSE(crashed.timed_out);
  ASSERT_EQ(crashed.signal, SIGSEGV) << crashed.out << crashed.err;
  EXPECT_NE(crashed.out.find("test crash: overflowing the main thread's stack"), std::string::npos)
      << crashed.out;
  const auto reports = home.files_in("crashes");
  ASSERT_EQ(reports.size(), 1u) << "no crash report was left";
  const std::string report_id = reports[0].stem().string();

  auto next = home.start(server.dsn());
  ASSERT_TRUE(server.wait_for(1, 30s)) << home.output();
  const auto envelope = server.envelopes()[0];
  const auto event = envelope.event();
  EXPECT_EQ(envelope.header["event_id"], report_id);
  EXPECT_EQ(event["level"], "fatal");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  // The overflowed stack: a long run of frames of the same recursion.
  EXPECT_GE(exception["stacktrace"]["frames"].size(), 50u);
  EXPECT_TRUE(eventually([&] { return home.files_in("crashes").empty(); }, 10s));

  ASSERT_TRUE(home.wait_for_output(kStartPage)) << home.output();
  ::kill(next.pid, SIGTERM);
  const auto ended = kelvora::testing::wait_child(next, 20s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST(Signals, EndTheProgramAsQuitDoesAndPendingEventsWaitForTheNextStart) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    kelvora::testing::SilentListener hanging;
    Home home;
    // Without the doubles on PATH the page's check fails: an error event, which the hanging
    // service never takes.
    auto first = home.start(hanging.dsn(), {}, /*with_tools=*/false);
    ASSERT_TRUE(home.wait_for_output("ERROR node_installer::error")) << home.output();
    ::kill(first.pid, signal);
    const auto ended = kelvora::testing::wait_child(first, 20s);
    ASSERT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("asked to end by a signal: quitting"), std::string::npos)
        << ended.out;
    ASSERT_FALSE(home.files_in("outbox").empty()) << "the pending event was lost";

    kelvora::testing::FakeCrashServer server;
    auto next = home.start(server.dsn());
    ASSERT_TRUE(home.wait_for_output(kStartPage)) << home.output();
    ASSERT_TRUE(server.wait_for(1, 20s));
    const auto event = server.envelopes()[0].event();
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "node_installer::error");
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& file : home.files_in("outbox"))
            if (file.extension() == ".envelope") return false;
          return true;
        },
        10s));
    ::kill(next.pid, SIGTERM);
    EXPECT_EQ(kelvora::testing::wait_child(next, 20s).exit_code, 0);
  }
}

}  // namespace
