#include "versions/collect_versions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvora {
namespace {

using namespace std::chrono_literals;

AppVersion record(std::string version) {
  return {std::move(version), "9.9.9", false};
}

// Holds the lookups that wait on it until it is opened.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::string text_of(const Result<AppVersion>& result) {
  return result ? result->version : "error: " + format_app_error(result.error());
}

// The results come out in the order app, daemon, gui, whichever lookup ends first.
TEST(CollectVersions, HandsOutTheResultsInTheirOrderWhateverOrderTheyFinishIn) {
  Gate daemon_may_end;
  Gate gui_may_end;
  auto results = collect_versions(
      [&] {
        gui_may_end.open();
        return Result<AppVersion>(record("app"));
      },
      [&] {
        daemon_may_end.wait();
        return Result<AppVersion>(fail(AppError::anyhow("daemon failed")));
      },
      [&] {
        gui_may_end.wait();
        daemon_may_end.open();
        return Result<AppVersion>(record("gui"));
      });
  EXPECT_EQ(text_of(results.app), "app");
  EXPECT_EQ(text_of(results.daemon), "error: daemon failed");
  EXPECT_EQ(text_of(results.gui), "gui");
}

// Each lookup waits until all three have started: run one after the other, none would ever see
// the other two, and all three would be cut off.
TEST(CollectVersions, RunsTheThreeLookupsAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  auto lookup = [&](std::string name) {
    return [&, name]() -> Result<AppVersion> {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      if (!changed.wait_for(lock, 10s, [&] { return started == 3; }))
        return fail(AppError::anyhow("alone"));
      return record(name);
    };
  };
  auto results = collect_versions(lookup("app"), lookup("daemon"), lookup("gui"));
  EXPECT_EQ(text_of(results.app), "app");
  EXPECT_EQ(text_of(results.daemon), "daemon");
  EXPECT_EQ(text_of(results.gui), "gui");
}

TEST(CollectVersions, ALookupThatThrowsOrNeverEndsFailsAloneAndTheOthersArrive) {
  auto gate = std::make_shared<Gate>();
  auto results = collect_versions([] { return Result<AppVersion>(record("app")); },
                                  []() -> Result<AppVersion> { throw std::runtime_error("boom"); },
                                  [gate] {
                                    gate->wait();
                                    return Result<AppVersion>(record("late"));
                                  },
                                  300ms);
  EXPECT_EQ(text_of(results.app), "app");
  EXPECT_EQ(text_of(results.daemon), "error: the lookup stopped unexpectedly: boom");
  EXPECT_EQ(text_of(results.gui), "error: no answer within 300 ms");
  gate->open();  // the abandoned lookup ends now; its result goes nowhere
}

// Each poll starts one slot further on; a join that has handed out its results is done with.
TEST(VersionJoin, EachPollStartsAtTheNextSlotAndAFinishedJoinIsNotPolledAgain) {
  auto gate = std::make_shared<Gate>();
  auto waiting = [gate] {
    gate->wait();
    return Result<AppVersion>(record("x"));
  };
  VersionJoin join(waiting, waiting, waiting);
  EXPECT_EQ(join.start_index(), 0u);
  EXPECT_FALSE(join.poll());
  EXPECT_EQ(join.start_index(), 1u);
  EXPECT_FALSE(join.poll());
  EXPECT_EQ(join.start_index(), 2u);
  EXPECT_FALSE(join.poll());
  EXPECT_EQ(join.start_index(), 0u);

  gate->open();
  std::optional<VersionResults> results;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!results && std::chrono::steady_clock::now() < deadline) {
    const auto seen = join.finished_count();
    results = join.poll();
    if (!results) join.wait_for_more(seen, deadline);
  }
  ASSERT_TRUE(results);
  EXPECT_EQ(text_of(results->gui), "x");
  EXPECT_THROW(join.poll(), std::logic_error);
}

}  // namespace
}  // namespace kelvora
