// How fast streamed script output reaches the UI: the delay from a program printing a line to
// the "install-output" event for it, and the lines per second of a script printing 100,000 lines.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "node/runners.hpp"
#include "shell/headless/headless.hpp"

namespace {

using Clock = std::chrono::system_clock;

double now_us() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// bash prints its own clock ($EPOCHREALTIME, microseconds) without starting another program;
// the event handler compares it with the clock when the line arrives.
void BM_LineToEventLatency(benchmark::State& state) {
  constexpr int lines = 200;
  std::vector<double> delays;
  std::mutex mutex;
  for (auto _ : state) {
    kelvora::shell::headless::Options options;
    options.on_entry = [&](const kelvora::shell::Json& entry) {
      double arrived = now_us();
      const auto& payload = entry["payload"].get_ref<const std::string&>();
      std::string digits;
      for (char c : payload)
        if (c != '.' && c != ',') digits += c;
      std::lock_guard lock(mutex);
      delays.push_back(arrived - std::stod(digits));
    };
    auto app = kelvora::shell::headless::HeadlessApp::create(std::move(options));
    auto output = kelvora::run_streaming_command(
        app, "bash",
        {"-c", "for i in $(seq 1 " + std::to_string(lines) +
                   "); do printf '%s\\n' \"$EPOCHREALTIME\"; sleep 0.005; done"},
        true, true);
    if (!output) state.SkipWithError("the script failed");
  }
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return delays[static_cast<std::size_t>(q * (delays.size() - 1))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = delays.back();
  state.counters["lines"] = static_cast<double>(delays.size());
}
BENCHMARK(BM_LineToEventLatency)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Throughput100kLines(benchmark::State& state) {
  const bool emit = state.range(0) != 0;
  std::size_t total = 0;
  for (auto _ : state) {
    auto app = kelvora::shell::headless::HeadlessApp::create({});
    auto output = kelvora::run_streaming_command(app, "sh", {"-c", "seq 1 100000"}, emit, true);
    if (!output) {
      state.SkipWithError("the script failed");
      break;
    }
    total += 100000;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Throughput100kLines)
    ->ArgName("emit")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
