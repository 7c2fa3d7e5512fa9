#pragma once
// The log outputs of the program's own set-up for a benchmark: the console (on /dev/null), the
// log file (in a temporary folder) and the crash-reporting sink with a running client (whose
// service is a loopback port nobody listens on; INFO records only become breadcrumbs), installed
// for the object's lifetime.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/log/filter.hpp"
#include "platform/log/log.hpp"
#include "platform/log/sinks.hpp"
#include "platform/sentry/client.hpp"
#include "platform/sentry/dsn.hpp"
#include "platform/sentry/log_sink.hpp"

namespace bench {

namespace log = kelvora::log;

class ProgramLogStack {
 public:
  // `colours`: the console's colours, as the program has them unless NO_COLOR is set.
  explicit ProgramLogStack(bool colours = false) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelvora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto file = log::FileWriter::open(dir_ / "logs" / "app.log");
    if (!file) std::abort();
    auto stack = std::make_shared<log::Stack>(std::vector<std::shared_ptr<log::Subscriber>>{
        std::make_shared<log::FormatSink>(std::make_shared<log::ConsoleWriter>(null_fd_), colours,
                                          log::log_filter()),
        std::make_shared<log::FormatSink>(*file, false, log::log_filter()),
        std::make_shared<kelvora::sentry::CrashSink>()});
    previous_ = log::replace_global_default(stack);
    kelvora::sentry::ClientOptions options;
    options.dsn = *kelvora::sentry::parse_dsn("http://public@127.0.0.1:9/1");
    options.release = "bench";
    options.capture_crashes = false;
    client_ = kelvora::sentry::init(std::move(options));
  }
  ~ProgramLogStack() {
    client_.reset();
    log::replace_global_default(previous_);
    ::close(null_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProgramLogStack(const ProgramLogStack&) = delete;
  ProgramLogStack& operator=(const ProgramLogStack&) = delete;

 private:
  std::filesystem::path dir_;
  int null_fd_ = -1;
  std::shared_ptr<log::Subscriber> previous_;
  std::unique_ptr<kelvora::sentry::ClientGuard> client_;
};

}  // namespace bench
