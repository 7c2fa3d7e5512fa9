#include "shell/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::shell {
namespace {

TEST(MainQueue, ARunTakesOnlyWhatWasQueuedWhenItBeganAndKeepsTheOrder) {
  MainQueue queue;
  std::vector<std::string> ran;
  EXPECT_TRUE(queue.post([&] { ran.push_back("a"); }));
  // Already scheduled: nobody needs to schedule another run.
  EXPECT_FALSE(queue.post([&] {
    ran.push_back("b");
    // A task that keeps posting (a flood of output) must not keep the run going.
    queue.post([&] { ran.push_back("d"); });
  }));
  EXPECT_FALSE(queue.post([&] { ran.push_back("c"); }));

  EXPECT_TRUE(queue.run_batch());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(queue.run_batch());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Idle again: the next post schedules a run.
  EXPECT_TRUE(queue.post([] {}));
}

TEST(MainQueue, AFailingTaskDoesNotStopTheOthers) {
  MainQueue queue;
  std::vector<int> ran;
  queue.post([&] { ran.push_back(1); });
  queue.post([] { throw std::runtime_error("broken"); });
  queue.post([&] { ran.push_back(3); });
  // Not every throw is a std::exception.
  queue.post([] { throw 42; });
  queue.post([&] { ran.push_back(5); });
  EXPECT_FALSE(queue.run_batch());
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 5}));
}

TEST(MainQueue, TasksOfSeveralThreadsRunEachInTheOrderItsThreadPosted) {
  MainQueue queue;
  std::vector<std::pair<int, int>> ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) queue.post([&ran, t, i] { ran.emplace_back(t, i); });
    });
  }
  for (auto& thread : threads) thread.join();
  while (queue.run_batch()) {
  }
  ASSERT_EQ(ran.size(), 800u);
  int next[4] = {0, 0, 0, 0};
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++);
}

TEST(AwaitAnswer, GivesTheAnswerAndNoWhenItCanNeverCome) {
  std::atomic<bool> ended{false};
  {
    std::promise<bool> promise;
    auto future = promise.get_future();
    std::thread answer([&] { promise.set_value(true); });
    EXPECT_TRUE(await_answer(future, ended));
    answer.join();
  }
  {
    // The dialog's task was dropped unanswered: No, not an exception on the asking thread.
    auto promise = std::make_unique<std::promise<bool>>();
    auto future = promise->get_future();
    promise.reset();
    EXPECT_FALSE(await_answer(future, ended));
  }
  {
    // The event loop has ended while the question was open.
    std::promise<bool> promise;
    auto future = promise.get_future();
    ended = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(await_answer(future, ended));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(MainQueue, EventsInARowTravelTogetherAndNothingOvertakesAnything) {
  MainQueue queue;
  std::vector<std::string> ran;  // "batch:a,b" for a delivery, the name for a task
  std::function<void(std::vector<QueuedEvent>&)> deliver = [&](std::vector<QueuedEvent>& events) {
    std::string line = "batch:";
    for (const auto& e : events) line += e.name + (&e == &events.back() ? "" : ",");
    ran.push_back(line);
    // Once a batch is being delivered, a new event waits for the next batch.
    if (events.back().name == "d") queue.post_event({"f", nullptr}, deliver);
  };
  EXPECT_TRUE(queue.post_event({"a", nullptr}, deliver));
  EXPECT_FALSE(queue.post_event({"b", nullptr}, deliver));
  queue.post([&] { ran.push_back("task"); });
  // After a task, events start a batch of their own.
  queue.post_event({"c", nullptr}, deliver);
  queue.post_event({"d", nullptr}, deliver);
  EXPECT_TRUE(queue.run_batch());
  EXPECT_FALSE(queue.run_batch());
  EXPECT_EQ(ran, (std::vector<std::string>{"batch:a,b", "task", "batch:c,d", "batch:f"}));
}

TEST(MainQueue, ABatchHoldsABoundedNumberOfEventsAndLosesNone) {
  MainQueue queue;
  std::vector<std::size_t> sizes;
  std::vector<std::string> names;
  auto deliver = [&](std::vector<QueuedEvent>& events) {
    sizes.push_back(events.size());
    for (auto& e : events) names.push_back(e.name);
  };
  const std::size_t total = MainQueue::max_events_per_batch * 2 + 3;
  for (std::size_t i = 0; i < total; ++i) queue.post_event({std::to_string(i), i}, deliver);
  while (queue.run_batch()) {
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{MainQueue::max_events_per_batch,
                                             MainQueue::max_events_per_batch, 3}));
  ASSERT_EQ(names.size(), total);
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(names[i], std::to_string(i));
}

}  // namespace
}  // namespace kelvora::shell
