#pragma once
// The concurrent collection of the three version lookups: each runs as a task of its own on the
// runtime, and a join with three slots hands their results out together, in the order app,
// daemon, gui, whichever finishes first.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "node/error.hpp"
#include "versions/version_payload.hpp"

namespace kelvora {

// One version lookup. It may block its thread (program runs, HTTP requests): it has one of its own.
using VersionSource = std::function<Result<AppVersion>()>;

struct VersionResults {
  Result<AppVersion> app;
  Result<AppVersion> daemon;
  Result<AppVersion> gui;
};

// How long the collection waits in all. Every request of the lookups is bounded below this (the
// slowest road, the node's endpoint and then the registry, takes at most 5 + 30 s), so the bound
// only catches what has no bound of its own: a program that never ends, a stuck update check.
inline constexpr std::chrono::milliseconds version_collection_bound{45'000};

// The join over the three running lookups. `poll` visits the slots once each, starting at
// `start_index` (which turns 0, 1, 2, 0, ... from one poll to the next), moves the result of
// each lookup that has finished into its slot, and hands out the three results once every slot
// holds one. Polling a join that has completed is a programming error (std::logic_error).
class VersionJoin {
 public:
  // Starts the three lookups (app, daemon, gui) on the runtime.
  VersionJoin(VersionSource app, VersionSource daemon, VersionSource gui);
  ~VersionJoin();
  VersionJoin(const VersionJoin&) = delete;
  VersionJoin& operator=(const VersionJoin&) = delete;

  std::optional<VersionResults> poll();
  // How many lookups have finished so far; `wait_for_more` waits until more than `seen` have, at
  // most until `deadline`, and tells whether they did.
  std::size_t finished_count() const;
  bool wait_for_more(std::size_t seen, std::chrono::steady_clock::time_point deadline) const;
  // Ends every slot still running with `error`; its lookup runs on, and its result is dropped.
  void cut_off(const AppError& error);

  unsigned start_index() const { return start_index_; }

 private:
  enum class SlotState { Running, Finished, Taken };
  struct SourceSlot {
    SlotState state = SlotState::Running;
    std::optional<Result<AppVersion>> result;
  };
  struct Inbox;

  std::array<SourceSlot, 3> slots_;
  unsigned start_index_ = 0;
  bool completed_ = false;
  std::shared_ptr<Inbox> inbox_;
};

// Runs the three lookups concurrently and waits for all of them, at most `bound`: a lookup that
// has not finished by then fails with Anyhow "no answer within N seconds". Never fails as a whole.
VersionResults collect_versions(VersionSource app, VersionSource daemon, VersionSource gui,
                                std::chrono::milliseconds bound = version_collection_bound);

}  // namespace kelvora
