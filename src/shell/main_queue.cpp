/*
 * Queues work for the main loop from any thread: tasks and events share one first-in-first-out
 * list under a mutex. post and post_event return true only when no run was pending, telling the
 * caller to schedule one, and run_batch clears that flag only when it leaves the list empty.
 * Consecutive events join one batch task, delivered together.
 */
#include "shell/main_queue.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "platform/log/log.hpp"

namespace kelvora::shell {

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  open_batch_.reset();  // later events must not overtake this task
  tasks_.push_back(std::move(task));
  return !std::exchange(scheduled_, true);
}

bool MainQueue::post_event(QueuedEvent event,
                           std::function<void(std::vector<QueuedEvent>&)> deliver) {
  std::lock_guard lock(mutex_);
  // With a limit of 3, four events posted in a row give two tasks, holding 3 and 1 events.
  if (open_batch_ && open_batch_->events.size() < max_events_per_batch) {
    open_batch_->events.push_back(std::move(event));
    return false;  // its task is queued, so a run is scheduled
  }
  auto batch = std::make_shared<Batch>();
  batch->events.push_back(std::move(event));
  open_batch_ = batch;
  tasks_.push_back([this, batch, deliver = std::move(deliver)] {
    std::vector<QueuedEvent> events;
    {
      // From here on the batch takes nothing more; later events start a batch of their own.
      std::lock_guard lock(mutex_);
      if (open_batch_ == batch) open_batch_.reset();
      events.swap(batch->events);
    }
    deliver(events);
  });
  return !std::exchange(scheduled_, true);
}

bool MainQueue::run_batch() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  // Tasks posted while these run wait for the next call, and a failing task is logged so later
  // tasks still run.
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("kelvora::shell", std::string("a main-loop task failed: ") + e.what());
    } catch (...) {
      log::error("kelvora::shell", "a main-loop task failed with an exception of unknown type");
    }
  }
  std::lock_guard lock(mutex_);
  // True means more tasks arrived, so the caller must run again; the flag stays set meanwhile.
  if (!tasks_.empty()) return true;
  scheduled_ = false;
  return false;
}

bool await_answer(std::future<bool>& answer, const std::atomic<bool>& loop_ended) {
  using namespace std::chrono_literals;
  // Polls every 200 ms so a wait ends with false once the loop has ended; a broken promise also
  // gives false.
  while (answer.wait_for(200ms) != std::future_status::ready) {
    if (loop_ended) return false;
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace kelvora::shell
