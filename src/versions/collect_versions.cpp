/*
 * Runs three version lookups as tasks on the shared runtime and gathers their results, waiting at
 * most a given bound. Each task stores its result in a shared inbox under its mutex, counts it and
 * notifies waiters. collect_versions repeatedly records the finished count, polls the join to move
 * arrived results into slots, and otherwise waits for another arrival. At the deadline it cuts off
 * the slots still waiting with an error, so the next poll completes.
 */
#include "versions/collect_versions.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "platform/runtime/runtime.hpp"

namespace kelvora {

// Where the lookups' tasks leave their results. Shared with the tasks, so that a lookup that
// outlives a cut-off join still has somewhere to put its result.
struct VersionJoin::Inbox {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::array<std::optional<Result<AppVersion>>, 3> results;
  // Counts arrivals and never falls when poll takes results, so wait_for_more can compare it
  // against an earlier reading.
  std::size_t finished = 0;
};

namespace {

// A lookup that throws has failed like any other; it must not leave the join waiting.
Result<AppVersion> run_source(const VersionSource& source) {
  try {
    return source();
  } catch (const std::exception& e) {
    return fail(AnyhowError(fmt::format("the lookup stopped unexpectedly: {}", e.what())));
  } catch (...) {
    return fail(AnyhowError("the lookup stopped unexpectedly"));
  }
}

// 45000 ms gives "45 seconds", 1000 gives "1 second", and 1500 gives "1500 ms".
std::string bound_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  if (ms % 1000 != 0) return fmt::format("{} ms", ms);
  return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
}

}  // namespace

VersionJoin::VersionJoin(VersionSource app, VersionSource daemon, VersionSource gui)
    : inbox_(std::make_shared<Inbox>()) {
  std::array<VersionSource, 3> sources{std::move(app), std::move(daemon), std::move(gui)};
  for (std::size_t slot = 0; slot < sources.size(); ++slot) {
    // Each task holds its own copy of the inbox pointer, so a task that ends after the join is
    // gone still writes to live storage.
    platform::Runtime::shared().spawn([inbox = inbox_, slot, source = std::move(sources[slot])] {
      Result<AppVersion> result = run_source(source);
      {
        std::lock_guard lock(inbox->mutex);
        inbox->results[slot] = std::move(result);
        ++inbox->finished;
      }
      // Notifies after the lock is released, so woken waiters need not block on the mutex again.
      inbox->arrived.notify_all();
    });
  }
}

VersionJoin::~VersionJoin() = default;

std::optional<VersionResults> VersionJoin::poll() {
  if (completed_) throw std::logic_error("a version join that has completed was polled again");
  const unsigned first = start_index_;
  start_index_ = (start_index_ + 1) % 3;

  bool pending = false;
  {
    std::lock_guard lock(inbox_->mutex);
    for (unsigned step = 0; step < 3; ++step) {
      const unsigned index = (first + step) % 3;
      SourceSlot& slot = slots_[index];
      if (slot.state != SlotState::Running) continue;
      if (auto& arrived = inbox_->results[index]; arrived) {
        slot.result = std::move(arrived);
        arrived.reset();
        slot.state = SlotState::Finished;
      } else {
        pending = true;
      }
    }
  }
  if (pending) return std::nullopt;

  for (auto& slot : slots_) slot.state = SlotState::Taken;
  completed_ = true;
  return VersionResults{std::move(*slots_[0].result), std::move(*slots_[1].result),
                        std::move(*slots_[2].result)};
}

std::size_t VersionJoin::finished_count() const {
  std::lock_guard lock(inbox_->mutex);
  return inbox_->finished;
}

bool VersionJoin::wait_for_more(std::size_t seen,
                                std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(inbox_->mutex);
  return inbox_->arrived.wait_until(lock, deadline, [&] { return inbox_->finished > seen; });
}

void VersionJoin::cut_off(const AppError& error) {
  std::lock_guard lock(inbox_->mutex);
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    SourceSlot& slot = slots_[index];
    // A result that has already arrived but not yet been polled is kept rather than replaced by
    // the error; the next poll takes it.
    if (slot.state != SlotState::Running || inbox_->results[index]) continue;
    slot.result.emplace(std::unexpected(error));
    slot.state = SlotState::Finished;
  }
}

VersionResults collect_versions(VersionSource app, VersionSource daemon, VersionSource gui,
                                std::chrono::milliseconds bound) {
  VersionJoin join(std::move(app), std::move(daemon), std::move(gui));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // The count is read before polling, so an arrival between poll and wait makes wait_for_more
    // return at once instead of sleeping.
    const std::size_t seen = join.finished_count();
    if (auto results = join.poll()) return std::move(*results);
    if (!join.wait_for_more(seen, deadline)) {
      // After this, every slot is finished or has an arrived result, so the next poll returns all
      // three.
      join.cut_off(AnyhowError("no answer within " + bound_text(bound)));
    }
  }
}

}  // namespace kelvora
