#pragma once
// Work handed to the event loop from any thread, kept apart from the loop itself so its order
// and fairness can be tested without a display.
//
// Tasks run strictly in the order they were posted. A run executes only the tasks that were
// queued when it began; tasks posted meanwhile wait for the next run, so a thread that posts
// faster than the loop works (script output, say) cannot keep the loop from input and painting.

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvora::shell {

// An event on its way to the pages.
struct QueuedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class MainQueue {
 public:
  // Queues `task`; true when the queue was idle, so the caller must schedule a run.
  bool post(std::function<void()> task);

  // Queues an event. Events posted one after another, with nothing else posted between them,
  // travel together: they join the last queued task when that is a batch of events that has not
  // begun and holds fewer than `max_events_per_batch`; otherwise a new batch is queued, whose
  // `deliver` (that of the event that opened it) gets all of its events, in order, once. True as
  // for `post`.
  bool post_event(QueuedEvent event, std::function<void(std::vector<QueuedEvent>&)> deliver);
  static constexpr std::size_t max_events_per_batch = 512;

  // Runs the tasks that were queued when it began, in order. True when more have been queued
  // since (schedule the run again); false when the queue is idle, and the next post says so.
  // A task that throws is logged and the run goes on.
  bool run_batch();

 private:
  struct Batch {
    std::vector<QueuedEvent> events;
  };

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  // The batch that is the last queued task and still takes events.
  std::shared_ptr<Batch> open_batch_;
};

// Waits for the answer of a question shown on the event loop. No (false) when the loop has
// ended or the answer can never come (the dialog or its task went away unanswered).
bool await_answer(std::future<bool>& answer, const std::atomic<bool>& loop_ended);

}  // namespace kelvora::shell
