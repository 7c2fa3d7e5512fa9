/*
 * Routes the process's global log subscriber into an in-memory sink for as long as a LogCapture
 * lives: the constructor swaps the sink in, the destructor puts back the subscriber it replaced,
 * and records() and messages() read copies taken under the sink's mutex, so records may arrive
 * from other threads while the test reads.
 */
#pragma once
// Captures the process's log records for the duration of a test.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace kelvora::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = log::replace_global_default(sink_); }
  // Each capture restores exactly what it replaced, so nested captures must end in reverse order
  // of creation.
  ~LogCapture() { log::replace_global_default(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
  }
  // The messages of the records at `level`, of every target or only of `target`, in order.
  std::vector<std::string> messages(log::Level level,
                                    std::optional<std::string_view> target = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.level == level && (!target || r.target == *target)) out.push_back(r.message);
    return out;
  }

 private:
  struct Sink : log::Subscriber {
    // Every level and target is accepted, so filtering happens only in messages().
    bool enabled(log::Level, std::string_view) const override { return true; }
    void record(const log::Record& r) override {
      std::lock_guard lock(mutex);
      records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Subscriber> previous_;
};

}  // namespace kelvora::testing
