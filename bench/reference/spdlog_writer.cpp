// The reference for the cost of one log record: spdlog writing the installer's INFO line (the
// same text, time stamp and upper-case level included) to the same two outputs, a console on
// /dev/null and an appended file, with a flush after every record so that each output gets one
// write per record as ours does.

#define SPDLOG_LEVEL_NAMES \
  { "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF" }

#include <benchmark/benchmark.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

// Our line: "<time>  INFO node_installer: handle check_install, url:  url=\"http://...\"".
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v";
constexpr const char* kMessage = "handle check_install, url:  url=\"http://localhost:44004/\"";

void BM_SpdlogConsoleAndFile(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "kelvora-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  FILE* null = std::fopen("/dev/null", "w");
  {
    auto console =
        std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(null);
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir + "/logs/app.log");
    spdlog::logger logger("node_installer", {console, file});
    logger.set_pattern(kPattern, spdlog::pattern_time_type::utc);
    logger.set_level(spdlog::level::trace);
    logger.flush_on(spdlog::level::trace);
    for (auto _ : state) logger.info(kMessage);
    state.SetItemsProcessed(state.iterations());
  }
  std::fclose(null);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpdlogConsoleAndFile);

void BM_SpdlogFormatOnly(benchmark::State& state) {
  spdlog::pattern_formatter formatter(kPattern, spdlog::pattern_time_type::utc);
  spdlog::memory_buf_t line;
  for (auto _ : state) {
    line.clear();
    spdlog::details::log_msg msg("node_installer", spdlog::level::info, kMessage);
    formatter.format(msg, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFormatOnly);

}  // namespace

BENCHMARK_MAIN();
