// Runtime: the pool of worker threads that runs the background tasks the core
// spawns (log sync, expiry cleanup, expiry deletions). Foreground operations
// never run here: they are ordinary thread-safe calls made on the caller's
// thread.
//
// Each stateful object owns one Runtime in shared ownership. Worker threads
// start lazily on the first spawn (so an object that never spawns costs no
// thread), one per CPU to begin with; a task that is queued while every
// worker is busy gets a new worker, so long-running periodic tasks never
// starve short ones. Destroying the last reference (or shutdown()) cancels
// the running tasks, drops the queued ones unstarted and joins the workers.
//
// All members are safe to call from any thread. Tasks must not touch Python
// objects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zindo/error.h>
#include <zindo/internal/mutex.h>
#include <zindo/result.h>

namespace zindo {

class StopSignal;
class PeriodicTimer;

// The view a running task has of itself: whether it has been cancelled, and
// waits that end early when it is.
class TaskContext {
 public:
  enum class Wake { Tick, Stopped, Cancelled };

  // True once the task's handle (or the runtime) has cancelled it.
  bool cancelled() const;

  // Blocks until the timer's next tick, `stop` fires, or the task is
  // cancelled, whichever comes first. Cancellation wins over a stop, a stop
  // over a tick that is due at the same time.
  Wake wait(PeriodicTimer& timer, const StopSignal* stop = nullptr);

  // Blocks until `stop` fires or the task is cancelled.
  Wake wait(const StopSignal& stop);

  // Blocks for `d` unless cancelled first. True when the full time passed.
  bool sleep_for(std::chrono::steady_clock::duration d);

  struct State;  // shared between the task, its handle and the runtime
  explicit TaskContext(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// A handle on a spawned task. wait() blocks until the task has finished (or
// was dropped unstarted); cancel() asks it to stop at its next wait. Dropping
// the handle detaches the task: it runs on. Movable, not copyable.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskContext::State> s) : s_(std::move(s)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  bool valid() const { return s_ != nullptr; }
  void cancel();
  void wait();
  bool finished() const;

 private:
  std::shared_ptr<TaskContext::State> s_;
};

// A one-shot signal: once fired it stays fired and wakes every waiter.
// Copies share the same signal.
class StopSignal {
 public:
  StopSignal();
  void fire();
  bool fired() const;

  struct State;

 private:
  friend class TaskContext;
  std::shared_ptr<State> s_;
};

// A period of `secs` whole seconds for a PeriodicTimer. Periods beyond ten
// years are held at ten years (a task that waits that long has stopped in
// all but name), so the clock arithmetic never overflows into a zero or
// negative period.
std::chrono::steady_clock::duration whole_seconds_period(uint64_t secs);

// A periodic timer. Its first tick is due immediately; later ticks fall every
// `period` after that. A tick missed because the task was busy is delivered
// at once on the next wait (missed ticks come back to back). Used by one
// task at a time.
class PeriodicTimer {
 public:
  // A zero period is refused (Internal "`period` must be non-zero.").
  static Result<PeriodicTimer> create(std::chrono::steady_clock::duration period);

  std::chrono::steady_clock::duration period() const { return period_; }
  std::chrono::steady_clock::time_point next_tick() const { return next_; }

 private:
  friend class TaskContext;
  explicit PeriodicTimer(std::chrono::steady_clock::duration period);
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

class Runtime {
 public:
  using Task = std::function<void(TaskContext&)>;

  // `initial_workers` 0 means one per available CPU.
  explicit Runtime(size_t initial_workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `task` and returns its handle. Fails with an Internal error whose
  // detail() is the system's text when a worker thread cannot be started
  // ("Failed to create runtime: " is for the caller to add), or "runtime is
  // shut down" after shutdown.
  Result<TaskHandle> spawn(Task task);

  // Cancels running tasks, drops queued ones (their handles report finished)
  // and joins the workers. Idempotent; later spawns fail. Must not be called
  // from one of this runtime's own tasks.
  void shutdown();

  // Number of worker threads started so far (0 until the first spawn).
  size_t worker_count() const;

 private:
  void worker_loop() ABSL_LOCKS_EXCLUDED(mu_);

  const size_t initial_workers_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::shared_ptr<TaskContext::State>, Task>> queue_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<TaskContext::State>> running_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(mu_);
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zindo
