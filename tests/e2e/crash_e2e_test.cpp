// The program's crash reports and its end on a signal: a stack overflow on its main thread after
// the web engine has started, and SIGTERM, SIGINT and SIGHUP while an error event is still on its
// way to a crash-reporting service that hangs. Both runs of a case (the crash or the signal, then
// the next start) share one home; the reports go to a fake service on an ephemeral port.

#include "../support/child_process.hpp"
#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

// The folders of one user, kept across the program's runs.
class Home {
 public:
  Program::Env env(Program::Env extra = {}) const {
    Program::Env env = {{"HOME", dir_.path().string()},
                        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                        {"XDG_CACHE_HOME", (dir_.path() / "cache").string()}};
    for (auto& [name, value] : extra) env[name] = value;
    return env;
  }
  // The files of one of the program's folders beside "logs", but those being written.
  std::vector<fs::path> files_in(std::string_view folder) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator(dir_.path() / "data" / "network.kelvora.installer" / folder, ec)) {
      if (entry.path().extension() != ".part") out.push_back(entry.path());
    }
    return out;
  }

 private:
  kelvora::testing::TempDir dir_;
};

Json reports_to(const kelvora::testing::FakeCrashServer& server) {
  return {{"crash_reporting_dsn", server.dsn()}};
}

TEST(CrashReports, AStackOverflowOnTheMainThreadIsReportedAtTheNextStart) {
  kelvora::testing::FakeCrashServer server;
  Home home;
  std::string report_id;
  {
    // The trigger fires at the page's first call, after the web engine has set up its own
    // signal handlers.
    Program crashing(home.env({{"KELVORA_TEST_CRASH", "stack-overflow"}}), {KELVORA_E2E_PROGRAM},
                     reports_to(server));
    // Killed by the signal; in a sanitizer build ended with a failure by the sanitizer's own
    // handler, which ours hands the signal on to.
    const auto status = crashing.wait_for_exit(60s);
    ASSERT_TRUE(status == 128 + SIGSEGV ||
                (status && *status != 0 &&
                 crashing.output().find("Sanitizer") != std::string::npos))
        << crashing.output();
    EXPECT_NE(crashing.output().find("test crash: overflowing the main thread's stack"),
              std::string::npos)
        << crashing.output();
    const auto reports = home.files_in("crashes");
    ASSERT_EQ(reports.size(), 1u) << "no crash report was left";
    report_id = reports[0].stem().string();
  }

  Program next(home.env(), {KELVORA_E2E_PROGRAM}, reports_to(server));
  ASSERT_TRUE(server.wait_for(1, 30s)) << next.output();
  const auto envelope = server.envelopes()[0];
  const auto event = envelope.event();
  EXPECT_EQ(envelope.header["event_id"], report_id);
  EXPECT_EQ(event["level"], "fatal");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  // The overflowed stack: a long run of frames of the same recursion.
  EXPECT_GE(exception["stacktrace"]["frames"].size(), 50u);
  EXPECT_TRUE(wait_until([&] { return home.files_in("crashes").empty(); }, 10s));
}

TEST(Signals, EndTheProgramAsQuitDoesAndPendingEventsWaitForTheNextStart) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    kelvora::testing::SilentListener hanging;
    Home home;
    {
      // Without the doubles on PATH the page's check fails: an error event, which the hanging
      // service never takes.
      const char* path = std::getenv("PATH");
      Program first(home.env({{"PATH", path ? path : "/usr/bin:/bin"}}), {KELVORA_E2E_PROGRAM},
                    {{"crash_reporting_dsn", hanging.dsn()}});
      ASSERT_TRUE(first.wait_for_output("ERROR node_installer::error")) << first.output();
      first.send(signal);
      EXPECT_EQ(first.wait_for_exit(20s), 0) << first.output();
      EXPECT_NE(first.output().find("asked to end by a signal: quitting"), std::string::npos)
          << first.output();
      ASSERT_FALSE(home.files_in("outbox").empty()) << "the pending event was lost";
    }

    kelvora::testing::FakeCrashServer server;
    Program next(home.env(), {KELVORA_E2E_PROGRAM}, reports_to(server));
    ASSERT_TRUE(server.wait_for(1, 20s)) << next.output();
    const auto event = server.envelopes()[0].event();
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "node_installer::error");
    EXPECT_TRUE(wait_until(
        [&] {
          for (const auto& file : home.files_in("outbox"))
            if (file.extension() == ".envelope") return false;
          return true;
        },
        10s));
  }
}

}  // namespace
}  // namespace kelvora::e2e
