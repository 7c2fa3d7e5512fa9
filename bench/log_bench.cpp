// Cost of a log record through the program's three outputs: one the filters drop (DEBUG of the
// HTTP library) and one that is formatted and written (to the console and the log file, both
// without colours, as with NO_COLOR set).

#include <benchmark/benchmark.h>

#include "platform/log/filter.hpp"
#include "platform/log/format.hpp"
#include "platform/log/log.hpp"
#include "program_log_stack.hpp"

namespace {

namespace log = kelvora::log;

void BM_FilteredOutDebug(benchmark::State& state) {
  bench::ProgramLogStack stack;
  for (auto _ : state) {
    log::write(log::Level::Debug, "curl::connect", "connection reused", {{"host", "example"}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutDebug);

void BM_WrittenInfo(benchmark::State& state) {
  bench::ProgramLogStack stack;
  for (auto _ : state) {
    log::write(log::Level::Info, "node_installer",
               "handle check_install, url: ", {{"url", "http://localhost:44004/"}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrittenInfo);

// The formatting part of a written record alone, without the two writes.
void BM_FormatOnly(benchmark::State& state) {
  const log::Filter filter = log::log_filter();
  const std::vector<log::Field> fields = {log::Field("url", "http://localhost:44004/")};
  const log::Record record{log::Level::Info, "node_installer",
                           "handle check_install, url: ", fields};
  std::string line;
  for (auto _ : state) {
    line.clear();
    log::format_line(line, record, false, filter, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatOnly);

}  // namespace

BENCHMARK_MAIN();
