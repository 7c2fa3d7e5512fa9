#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests is bounded by this, so a broken pool fails a test instead of hanging
// the suite. It is far above anything a loaded machine needs.
constexpr auto kPatience = 10s;

// Counts arrivals and lets each arrival wait until `expected` have arrived.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}

  // False when the others did not all arrive in time.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) all_here_.notify_all();
    return all_here_.wait_for(lock, kPatience, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int arrived_ = 0;
  const int expected_;
};

class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate as soon as its wait returns.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Polls `condition` until it holds or the patience runs out.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Command bodies block on each other (a dialog waiting for a script, and so on); a pool that only
// grows up to a fixed size would leave the later ones unstarted and every one of them waiting.
void expect_all_meet(Runtime& runtime, int count, bool blocking_pool) {
  Rendezvous rendezvous(count);
  std::vector<JoinHandle<bool>> handles;
  for (int i = 0; i < count; ++i) {
    auto body = [&rendezvous] { return rendezvous.arrive_and_wait(); };
    handles.push_back(blocking_pool ? runtime.spawn_blocking(body) : runtime.spawn(body));
  }
  int timed_out = 0;
  for (auto& handle : handles) {
    if (!handle.get()) ++timed_out;
  }
  EXPECT_EQ(timed_out, 0) << "of " << count << " tasks, some never saw all the others start";
}

TEST(RuntimeGrowth, ThirtyTwoTasksWaitingForEachOtherAllStart) {
  expect_all_meet(Runtime::shared(), 32, /*blocking_pool=*/false);
  expect_all_meet(Runtime::shared(), 32, /*blocking_pool=*/true);
}

TEST(RuntimeGrowth, AWarmPoolStillGrowsWhenMoreTasksArriveThanThreadsAreIdle) {
  // The second round finds idle threads left over from the first; tasks arriving faster than
  // those threads wake up must still get threads of their own.
  Runtime runtime;
  expect_all_meet(runtime, 8, /*blocking_pool=*/false);
  expect_all_meet(runtime, 40, /*blocking_pool=*/false);
  expect_all_meet(runtime, 40, /*blocking_pool=*/false);
}

TEST(RuntimeGrowth, ATaskBlockedForeverDoesNotDelayLaterTasks) {
  Gate never_until_the_end;
  Runtime runtime;
  auto stuck = runtime.spawn([&] { never_until_the_end.wait(); });
  auto later = runtime.spawn([] { return 7; });
  const bool finished = later.wait_for(kPatience);
  never_until_the_end.open();
  ASSERT_TRUE(finished);
  EXPECT_EQ(later.get(), 7);
  stuck.get();
}

TEST(RuntimeHandles, GetReturnsTheResultOrRethrowsTheTasksException) {
  std::atomic<bool> ran{false};
  Runtime runtime;
  auto number = runtime.spawn([] { return 42; });
  auto owned = runtime.spawn([] { return std::make_unique<std::string>("moved out"); });
  auto nothing = runtime.spawn([&] { ran = true; });
  auto failing = runtime.spawn([]() -> int { throw std::runtime_error("script exited with 3"); });
  auto failing_blocking = runtime.spawn_blocking([] { throw std::logic_error("disk full"); });

  EXPECT_EQ(number.get(), 42);
  std::unique_ptr<std::string> text = owned.get();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "moved out");
  nothing.get();
  EXPECT_TRUE(ran);
  try {
    failing.get();
    ADD_FAILURE() << "the task's exception was not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "script exited with 3");
  }
  EXPECT_THROW(failing_blocking.get(), std::logic_error);
}

TEST(RuntimeHandles, ADroppedHandleDoesNotStopItsTask) {
  Gate go;
  Gate done;
  Runtime runtime;
  runtime.spawn([&] {
    go.wait();
    done.open();
  });  // handle dropped here, before the task can finish
  go.open();
  EXPECT_TRUE(done.wait());
}

TEST(RuntimePools, SpawnBlockingRunsOffTheWorkerPool) {
  Runtime runtime;
  const std::string worker = runtime.spawn(current_thread_name).get();
  const std::string blocking = runtime.spawn_blocking(current_thread_name).get();
  EXPECT_EQ(worker, "kelvora-worker");
  // Thread names hold 15 bytes: a longer name must be cut, not refused.
  EXPECT_EQ(blocking, "kelvora-blockin");
  EXPECT_GE(runtime.blocking_count(), 1u);
}

TEST(RuntimePools, BlockOnRunsOnTheCallingThreadWhileSpawnedWorkRuns) {
  Runtime runtime;
  const auto caller = std::this_thread::get_id();
  const auto [ran_on, spawned_result] = runtime.block_on([&] {
    auto inner = runtime.spawn([] { return 5; });
    return std::make_pair(std::this_thread::get_id(), inner.get());
  });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(spawned_result, 5);
}

// A small pool whose idle threads leave quickly.
const ElasticPool::Options kShortLived{4, 20ms, "kv-test"};

TEST(PoolThreads, IdleThreadsRetireAndThePoolStartsAgainOnDemand) {
  ElasticPool pool{kShortLived};
  for (int round = 0; round < 2; ++round) {
    Gate done;
    pool.submit([&] { done.open(); });
    ASSERT_TRUE(done.wait()) << "round " << round;
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "round " << round;
  }
}

TEST(PoolThreads, NeverExceedsMaxThreadsAndQueuesTheRest) {
  std::atomic<std::size_t> most_seen{0};
  std::atomic<int> finished{0};
  Rendezvous first_four(4);
  ElasticPool pool{kShortLived};
  for (int i = 0; i < 4; ++i) {
    // Holds all four threads at once so the next jobs can only queue.
    pool.submit([&] { first_four.arrive_and_wait(); });
  }
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] {
      std::size_t now = pool.thread_count();
      std::size_t seen = most_seen.load();
      while (now > seen && !most_seen.compare_exchange_weak(seen, now)) {
      }
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished == 20; }));
  EXPECT_LE(most_seen.load(), 4u);
}

TEST(PoolJobs, AThrowingJobLeavesItsThreadServing) {
  std::thread::id first_thread;
  std::thread::id second_thread;
  Gate done;
  ElasticPool single{ElasticPool::Options{1, 10s, "kv-single"}};
  single.submit([&] {
    first_thread = std::this_thread::get_id();
    throw std::runtime_error("raw job failed");
  });
  single.submit([&] {
    second_thread = std::this_thread::get_id();
    done.open();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(first_thread, second_thread);
  EXPECT_EQ(single.thread_count(), 1u);
}

TEST(PoolShutdown, RunsEveryQueuedJobAndJobsTheySubmit) {
  std::atomic<int> ran{0};
  {
    ElasticPool pool{ElasticPool::Options{1, 10s, "kv-shutdown"}};
    pool.submit([&] {
      std::this_thread::sleep_for(20ms);  // lets the destructor start while jobs are queued
      ++ran;
      pool.submit([&] {
        ++ran;
        pool.submit([&] { ++ran; });
      });
    });
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 53);
}

TEST(PoolShutdown, RuntimeOutlivesWorkThatHopsBetweenItsPools) {
  // Whichever pool goes first, a task on the other may still be about to spawn onto it.
  std::atomic<int> stages{0};
  {
    Runtime runtime;
    runtime.spawn([&] {
      std::this_thread::sleep_for(30ms);
      ++stages;
      runtime.spawn_blocking([&] {
        std::this_thread::sleep_for(10ms);
        ++stages;
        runtime.spawn([&] { ++stages; });
      });
    });
  }
  EXPECT_EQ(stages, 3);
}

TEST(RuntimeShared, IsOneRuntimeFromEveryThread) {
  std::vector<Runtime*> seen(8, nullptr);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Runtime::shared(); });
  }
  for (Runtime* runtime : seen) EXPECT_EQ(runtime, &Runtime::shared());
}

}  // namespace
}  // namespace kelvora::platform
