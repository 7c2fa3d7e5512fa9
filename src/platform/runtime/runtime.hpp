#pragma once
// The program's task runtime. Command bodies are plain functions that run to their end on a
// worker thread and may block it (on a script, a dialog, a slow server). The worker pool grows
// whenever every worker is busy, so a blocked command never delays the start of another one;
// idle workers retire after a while. A separate blocking pool serves file and upload work.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvora::platform {

namespace detail {

template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

}  // namespace detail

// A waitable handle on one task. Dropping it does not stop or detach anything: the task runs on.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
  }

  // Waits at most `timeout`; true when the task has finished.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, timeout, [&] { return state_->finished; });
  }

  // Waits, then returns the task's result (moved out) or rethrows what the task threw.
  T get() {
    wait();
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// A pool of threads that grows when every thread is busy.
class ElasticPool {
 public:
  struct Options {
    std::size_t max_threads = 1024;
    std::chrono::milliseconds keep_alive{10'000};
    const char* thread_name = "kelvora-worker";
  };

  explicit ElasticPool(Options options);
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;
  // Runs every task already submitted to its end, then joins the threads.
  ~ElasticPool();

  void submit(std::function<void()> job);

  std::size_t thread_count() const;

 private:
  friend class Runtime;

  // Waits until nothing is queued or running; returns how many jobs were submitted so far, so a
  // caller can tell whether new work arrived since an earlier call.
  std::size_t drain();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Runtime {
 public:
  struct Options {
    ElasticPool::Options workers{};
    ElasticPool::Options blocking{1024, std::chrono::milliseconds{10'000}, "kelvora-blocking"};
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The process-wide runtime, started on first use.
  static Runtime& shared();

  // Starts `f` on a worker thread.
  template <class F>
  auto spawn(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    return submit_to(workers_, std::forward<F>(f));
  }

  // Starts `f` on the blocking pool.
  template <class F>
  auto spawn_blocking(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    return submit_to(blocking_, std::forward<F>(f));
  }

  // Runs `f` to its end on the calling thread and returns its result. Work that `f` spawns runs
  // on the pools meanwhile, so the caller may wait on it.
  template <class F>
  auto block_on(F&& f) -> std::invoke_result_t<F&&> {
    return std::forward<F>(f)();
  }

  std::size_t worker_count() const { return workers_.thread_count(); }
  std::size_t blocking_count() const { return blocking_.thread_count(); }

 private:
  template <class F>
  static auto submit_to(ElasticPool& pool, F&& f)
      -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    pool.submit([state, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          state->value.emplace(true);
        } else {
          state->value.emplace(fn());
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      {
        std::lock_guard lock(state->mutex);
        state->finished = true;
      }
      state->done.notify_all();
    });
    return JoinHandle<T>(std::move(state));
  }

  ElasticPool workers_;
  ElasticPool blocking_;
};

}  // namespace kelvora::platform
