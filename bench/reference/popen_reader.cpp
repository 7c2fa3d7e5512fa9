// The plain way to read a child's output line by line: popen and getline, each line copied into a
// string. The streaming runner's own cost is measured against it on the same child.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void BM_PopenReader1MLines(benchmark::State& state) {
  std::size_t total = 0;
  for (auto _ : state) {
    FILE* child = ::popen("seq 1 1000000", "r");
    if (!child) {
      state.SkipWithError("popen failed");
      break;
    }
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::string line;
    std::size_t lines = 0;
    ssize_t n = 0;
    while ((n = ::getline(&buffer, &capacity, child)) > 0) {
      line.assign(buffer, static_cast<std::size_t>(n));
      benchmark::DoNotOptimize(line.data());
      ++lines;
    }
    std::free(buffer);
    ::pclose(child);
    total += lines;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PopenReader1MLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
