// How fast streamed script output reaches the UI: the delay from a program printing a line to
// the "install-output" event for it, and the lines per second of a script printing 100,000 lines.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/runners.hpp"
#include "program_log_stack.hpp"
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

// A window shell that only counts the events it is sent, so the runner's own cost is measured
// and not a journal's.
class EventCounter : public kelvora::shell::App {
 public:
  EventCounter() : App({}) {}
  kelvora::shell::WindowHandle get_window(std::string_view) override { return nullptr; }
  std::vector<kelvora::shell::WindowHandle> windows() override { return {}; }
  kelvora::shell::ShellResult<> emit_all(std::string_view, const kelvora::shell::Json&) override {
    events.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  void ask(kelvora::shell::WindowHandle, kelvora::shell::Question,
           std::function<void(bool)> on_answer) override {
    on_answer(false);
  }
  bool ask_blocking(kelvora::shell::Question) override { return false; }
  void message(kelvora::shell::WindowHandle, kelvora::shell::Message,
               std::function<void()> on_close) override {
    on_close();
  }
  std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> app_config_dir() override { return std::nullopt; }
  std::optional<std::filesystem::path> app_log_dir() override { return std::nullopt; }
  kelvora::shell::ShellResult<> shell_open(std::string_view) override { return {}; }
  std::shared_ptr<kelvora::shell::Progress> show_progress(kelvora::shell::WindowHandle, std::string,
                                                          std::string,
                                                          std::function<void()>) override {
    return nullptr;
  }
  void exit(int) override {}

  std::atomic<std::size_t> events{0};
};

// One million lines with the events on, as an install streams them: with the program's whole log
// stack (each line a DEBUG record to the console and the file), or with no log output at all.
// bench_ref_popen_reader reads the same child the plainest way.
void BM_Stream1MLines(benchmark::State& state) {
  const bool logged = state.range(0) != 0;
  std::optional<bench::ProgramLogStack> stack;
  if (logged) stack.emplace();
  std::size_t total = 0;
  for (auto _ : state) {
    auto app = std::make_shared<EventCounter>();
    auto output = kelvora::run_streaming_command(app, "sh", {"-c", "seq 1 1000000"}, true, true);
    if (!output) {
      state.SkipWithError("the script failed");
      break;
    }
    total += 1000000;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stream1MLines)
    ->ArgName("logged")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
