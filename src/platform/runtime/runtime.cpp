#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <system_error>
#include <thread>

namespace kelvora::platform {

struct ElasticPool::Impl {
  explicit Impl(const Options& options)
      : max_threads(std::max<std::size_t>(options.max_threads, 1)),
        keep_alive(options.keep_alive),
        thread_name(options.thread_name != nullptr ? options.thread_name : "") {}

  void submit(std::function<void()> job);
  void run(std::list<std::thread>::iterator self);
  void shut_down();

  const std::size_t max_threads;
  const std::chrono::milliseconds keep_alive;
  const std::string thread_name;

  mutable std::mutex mutex;
  std::condition_variable work;    // a job was queued, or the pool is stopping
  std::condition_variable quiet;   // nothing queued and nothing running
  std::condition_variable exited;  // the last thread left
  std::deque<std::function<void()>> queue;
  // Every live thread's handle. A thread moves its own handle out when it leaves.
  std::list<std::thread> threads;
  std::size_t live = 0;     // threads that have not left yet
  std::size_t waiting = 0;  // threads blocked waiting for a job
  std::size_t busy = 0;     // jobs running right now
  std::size_t submitted = 0;
  bool stopping = false;
  // The most recent thread to leave. Each leaving thread joins the one before it, so the whole
  // chain of retired threads is joined without the submitter ever waiting on a join, and the
  // destructor only has to join this one.
  std::thread last_retired;
};

void ElasticPool::Impl::submit(std::function<void()> job) {
  std::lock_guard lock(mutex);
  queue.push_back(std::move(job));
  ++submitted;
  // A thread that was woken for an earlier job still counts as waiting until it takes that job,
  // so only waiting threads beyond the queued jobs are really free.
  if (waiting >= queue.size() || live >= max_threads) {
    work.notify_one();
    return;
  }
  auto slot = threads.emplace(threads.end());
  try {
    *slot = std::thread([this, slot] { run(slot); });
  } catch (const std::system_error&) {
    threads.erase(slot);
    // Out of threads: the busy ones will get to the job. With none at all it would never run.
    if (live == 0) {
      queue.pop_back();
      --submitted;
      throw;
    }
    return;
  }
  ++live;
}

void ElasticPool::Impl::run(std::list<std::thread>::iterator self) {
  if (!thread_name.empty()) {
    // The kernel keeps 15 bytes of a thread's name; a longer one is refused, not cut.
    char name[16] = {};
    std::strncpy(name, thread_name.c_str(), sizeof(name) - 1);
    pthread_setname_np(pthread_self(), name);
  }

  std::unique_lock lock(mutex);
  for (;;) {
    if (!queue.empty()) {
      std::function<void()> job = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A raw job has nobody to report to; the thread must outlive it.
      }
      // Whatever the job captured is released before the thread looks for more work.
      job = nullptr;
      lock.lock();
      --busy;
      if (busy == 0 && queue.empty()) quiet.notify_all();
      continue;
    }
    if (stopping) break;
    ++waiting;
    const bool woken = work.wait_until(lock, std::chrono::steady_clock::now() + keep_alive,
                                       [&] { return !queue.empty() || stopping; });
    --waiting;
    if (!woken) break;  // idle for keep_alive: retire
  }

  --live;
  std::thread previous = std::move(last_retired);
  last_retired = std::move(*self);
  threads.erase(self);
  if (live == 0) exited.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void ElasticPool::Impl::shut_down() {
  std::unique_lock lock(mutex);
  stopping = true;
  work.notify_all();
  // Jobs may still submit more jobs while the pool stops; those run too, and may start threads.
  exited.wait(lock, [&] { return live == 0; });
  std::thread last = std::move(last_retired);
  lock.unlock();
  if (last.joinable()) last.join();
}

ElasticPool::ElasticPool(Options options) : impl_(std::make_unique<Impl>(options)) {}

ElasticPool::~ElasticPool() {
  impl_->shut_down();
}

void ElasticPool::submit(std::function<void()> job) {
  impl_->submit(std::move(job));
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live;
}

std::size_t ElasticPool::drain() {
  std::unique_lock lock(impl_->mutex);
  impl_->quiet.wait(lock, [&] { return impl_->queue.empty() && impl_->busy == 0; });
  return impl_->submitted;
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : workers_(options.workers), blocking_(options.blocking) {}

Runtime::~Runtime() {
  // Work on one pool may spawn work on the other, so neither pool may go away while the other
  // can still feed it. Both are done once a full round finds both quiet with no new submissions.
  for (;;) {
    const std::size_t workers_seen = workers_.drain();
    const std::size_t blocking_seen = blocking_.drain();
    if (workers_.drain() == workers_seen && blocking_.drain() == blocking_seen) break;
  }
}

Runtime& Runtime::shared() {
  // Never destroyed: at exit, tasks may still be running on its threads, and tearing the pools
  // down under them would hang or crash the exit.
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

}  // namespace kelvora::platform
