// Cost of a log record through the program's three outputs: one the filters drop (DEBUG of the
// HTTP library) and one that is formatted and written (to the console and the log file).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/log/filter.hpp"
#include "platform/log/format.hpp"
#include "platform/log/log.hpp"
#include "platform/log/sinks.hpp"
#include "platform/sentry/log_sink.hpp"

namespace {

namespace log = kelvora::log;

// The stack of the program's set-up, the console going to /dev/null and the file to a
// temporary folder.
class ProgramStack {
 public:
  ProgramStack() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelvora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto file = log::FileWriter::open(dir_ / "logs" / "app.log");
    if (!file) std::abort();
    auto stack = std::make_shared<log::Stack>(std::vector<std::shared_ptr<log::Subscriber>>{
        std::make_shared<log::FormatSink>(std::make_shared<log::ConsoleWriter>(null_fd_), true,
                                          log::log_filter()),
        std::make_shared<log::FormatSink>(*file, false, log::log_filter()),
        std::make_shared<kelvora::sentry::CrashSink>()});
    previous_ = log::replace_global_default(stack);
  }
  ~ProgramStack() {
    log::replace_global_default(previous_);
    ::close(null_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  int null_fd_ = -1;
  std::shared_ptr<log::Subscriber> previous_;
};

void BM_FilteredOutDebug(benchmark::State& state) {
  ProgramStack stack;
  for (auto _ : state) {
    log::write(log::Level::Debug, "curl::connect", "connection reused", {{"host", "example"}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutDebug);

void BM_WrittenInfo(benchmark::State& state) {
  ProgramStack stack;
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
