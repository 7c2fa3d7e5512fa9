// How long show_version takes when each of its three lookups waits 300 ms on its stand-in (the
// update endpoint, the release channel behind the daemon's tool, the node's version endpoint),
// against the slowest lookup run alone. The lookups run side by side, so the ratio should stay
// close to 1 (the target is at most 1.1).
//
// Counters: slowest_ms (the slowest lookup alone), show_version_ms, ratio.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../tests/support/loopback_server.hpp"
#include "config/config.hpp"
#include "shell/headless/headless.hpp"
#include "versions/commands.hpp"
#include "versions/version_sources.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kDelay = std::chrono::milliseconds(300);

// Starts a loopback HTTP server whose single handler matches every GET path and sleeps `delay`
// before replying with `status`. It sets `body` as text/plain only when the body is non-empty. The
// returned pointer owns the server, so each one is kept alive until the function ends.
std::unique_ptr<kelvora::testing::LoopbackServer> stand_in(int status, std::string body,
                                                           std::chrono::milliseconds delay) {
  return std::make_unique<kelvora::testing::LoopbackServer>([=](httplib::Server& server) {
    server.Get(".*", [=](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.status = status;
      if (!body.empty()) res.set_content(body, "text/plain");
    });
  });
}

void write(const fs::path& path, const std::string& text) {
  // The temporary stream writes the text and closes the file at the end of this statement.
  std::ofstream(path) << text;
}

double ms_since(Clock::time_point start) {
  // Fractional milliseconds, so a lookup of 300.4 ms is not rounded down to 300.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ShowVersionAgainstTheSlowestLookup(benchmark::State& state) {
  // A Windows machine whose distribution runs the daemon 1.4.0, through the doubles.
  std::string dir = (fs::temp_directory_path() / "kelvora-versions-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside `dir`'s own buffer, so afterwards `dir` names the
  // directory it created. If it fails, the benchmark is skipped before any setup is done.
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  // The tree whose path is put into KELVORA_WSL_STATE below. Its files hold the texts for the
  // version, the distributions list, the running list and the daemon's version output, which
  // reports 1.4.0.
  const fs::path wsl = fs::path(dir) / "wsl";
  fs::create_directories(wsl / "rootfs" / "bin");
  write(wsl / "version", "WSL version: 2.0.9.0\n");
  write(wsl / "distributions", "Ubuntu-22.04\n");
  write(wsl / "running", "Ubuntu-22.04\n");
  write(wsl / "kelvora-version", "kelvora version\nCLI version: 1.4.0, commit: 1a2b3c4\n");
  const fs::path fakes = fs::path(KELVORA_FAKES_DIR) / "bin";
  fs::create_symlink(fakes / "kelvora", wsl / "rootfs" / "bin" / "kelvora");
  ::setenv("PATH", (fakes.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("KELVORA_WSL_STATE", wsl.c_str(), 1);
  // Clears the usual proxy variables so that no proxy in the environment can sit between the
  // client and the loopback servers and distort the timings.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
    ::unsetenv(name);

  auto updates = stand_in(200,
                          R"({"version": "1.7.2", "platforms": {"linux-x86_64": {"url": )"
                          R"("https://releases.invalid/kelvora"}, "linux-aarch64": {"url": )"
                          R"("https://releases.invalid/kelvora"}}})",
                          kDelay);
  auto release = stand_in(200, "1.5.0\n", kDelay);
  auto node = stand_in(200, "1.4.0\n", kDelay);
  // The registry answers at once, so it adds no wait beyond the three delayed lookups being
  // compared.
  auto registry = stand_in(200, R"({"manifest": {"sha256:a": {"tag": ["latest", "v1.5.0"]}}})",
                           std::chrono::milliseconds(0));

  kelvora::Config config = kelvora::Config::compiled();
  config.variant = kelvora::Variant::Windows;
  config.shell.version = "1.7.2";
  config.shell.updater_endpoint = updates->url("/latest.json");
  // The update server is plain HTTP on loopback, so the updater must be allowed to use it.
  config.shell.updater_allow_loopback_http = true;
  config.latest_version_url = release->url("/latest-version");
  config.node_version_address = node->url("/version");
  config.registry_tags_url = registry->url("/tags/list");
  kelvora::shell::headless::Options options;
  options.settings = config.shell;
  auto app = kelvora::shell::headless::HeadlessApp::create(std::move(options));
  // Puts the configuration into the app's managed state, which is where config_of reads it for
  // lookups that take the app.
  app->manage(config);

  double slowest_total = 0;
  double command_total = 0;
  // Each iteration first times the three lookups one after another and keeps the longest, then
  // times show_version once on its own.
  for (auto _ : state) {
    double slowest = 0;
    auto start = Clock::now();
    benchmark::DoNotOptimize(kelvora::get_app_version(app));
    slowest = std::max(slowest, ms_since(start));
    start = Clock::now();
    benchmark::DoNotOptimize(kelvora::get_daemon_version(app));
    slowest = std::max(slowest, ms_since(start));
    start = Clock::now();
    benchmark::DoNotOptimize(kelvora::get_gui_version(config));
    slowest = std::max(slowest, ms_since(start));

    start = Clock::now();
    auto payload = kelvora::show_version(app);
    const double command = ms_since(start);
    // A lookup that failed would make the comparison meaningless.
    if (!payload || payload->app.version == "n/a" || payload->daemon.version == "n/a" ||
        payload->gui.version == "n/a") {
      state.SkipWithError("a lookup failed");
      break;
    }
    // With manual time, only the show_version duration counts as the iteration's time, given in
    // seconds: 320 ms becomes 0.32.
    state.SetIterationTime(command / 1000.0);
    slowest_total += slowest;
    command_total += command;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["slowest_ms"] = slowest_total / runs;
  state.counters["show_version_ms"] = command_total / runs;
  // With slowest lookups totalling 3050 ms and show_version totalling 3200 ms, the ratio is 3200 /
  // 3050 ≈ 1.05, which is within the 1.1 target.
  state.counters["ratio"] = command_total / slowest_total;

  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing after the counters have been set.
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_ShowVersionAgainstTheSlowestLookup)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
