// The background sync work of the file-based backends.
//
// SyncTask: a periodic round on the backend's runtime, missed rounds back to
// back. The first round is due at once; it is run on the starting thread, in
// a form that does its fsync itself, so it has happened when the backend is
// handed out and no round (nor its fsync) races the backend's first calls.
// pause() (the backend's close()) stops it; resume()
// starts it again, and a backend calls it with every change, so that a change
// made after close() is written and synced as one made before it. The round
// must be safe to run while a round of the paused task is still finishing.
//
// CoalescingJob: one piece of work (an fsync) run on the runtime when asked,
// never twice at once: a request made while it runs makes it run once more
// afterwards, so every request is followed by a run that began after it. The
// periodic round asks for the fsync instead of doing it, so a slow fsync
// never holds back the next round's write-out.
//
// Both are thread-safe; the functions they run own (in shared ownership)
// what they touch, or the owner stops the task or job, which waits for it,
// before destroying what it uses. They report their own failures as single
// lines on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <zindo/error.h>
#include <zindo/internal/mutex.h>
#include <zindo/result.h>
#include <zindo/runtime.h>

namespace zindo {

// The period for a configured interval in whole seconds. An interval of 0
// (a setting below one second, truncated) becomes the shortest period,
// 100 ms, so the log is still written and synced.
std::chrono::steady_clock::duration sync_period(uint64_t interval_secs);

class SyncTask {
 public:
  // Runs `first` (the first round, done entirely on this thread), then
  // spawns the task, which runs `round` every period. Fails with "Failed to
  // create runtime: " + the runtime's message when the task cannot be
  // started.
  static Result<std::unique_ptr<SyncTask>> start(std::shared_ptr<Runtime> runtime,
                                                 uint64_t interval_secs,
                                                 std::function<void()> round,
                                                 const std::function<void()>& first);

  // Stops the task and waits for a round in progress.
  ~SyncTask();
  SyncTask(const SyncTask&) = delete;
  SyncTask& operator=(const SyncTask&) = delete;

  // Stops the task without waiting for a round in progress.
  void pause();
  // Starts the task again after pause(), its first round due at once; costs
  // one atomic load when the task runs. A task that cannot be started again
  // (the runtime is shutting down) is reported on standard error.
  void resume() {
    if (paused_.load(std::memory_order_acquire)) resume_slow();
  }

 private:
  SyncTask(std::shared_ptr<Runtime> runtime, std::chrono::steady_clock::duration period,
           std::function<void()> round);
  // Spawns the periodic task; `first_round_done` skips the immediate tick.
  Result<TaskHandle> spawn(bool first_round_done);
  void resume_slow();

  const std::shared_ptr<Runtime> runtime_;
  const std::chrono::steady_clock::duration period_;
  const std::function<void()> round_;
  std::atomic<bool> paused_{false};
  Mutex mu_;
  TaskHandle task_ ABSL_GUARDED_BY(mu_);
  // Paused tasks that may still be ending a round.
  std::vector<TaskHandle> stopping_ ABSL_GUARDED_BY(mu_);
};

class CoalescingJob {
 public:
  CoalescingJob(std::shared_ptr<Runtime> runtime, std::function<void()> work);
  // Stops the job and waits for a run in progress.
  ~CoalescingJob();
  CoalescingJob(const CoalescingJob&) = delete;
  CoalescingJob& operator=(const CoalescingJob&) = delete;

  // Runs the work on the runtime, or once more after the run in progress.
  // A job that cannot be started (the runtime is shutting down) is reported
  // on standard error.
  void request();

  struct State;

 private:
  const std::shared_ptr<Runtime> runtime_;
  const std::shared_ptr<State> state_;
};

}  // namespace zindo
