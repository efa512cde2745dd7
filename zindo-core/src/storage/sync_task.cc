// Implements the contract of storage/sync_task.h.
#include "storage/sync_task.h"

#include <algorithm>
#include <utility>

#include "base/posix_io.h"
#include "base/test_points.h"

namespace zindo {

std::chrono::steady_clock::duration sync_period(uint64_t interval_secs) {
  // A configured interval of 0 would otherwise give a zero period. It becomes 100 ms instead.
  if (interval_secs == 0) return std::chrono::milliseconds(100);
  return whole_seconds_period(interval_secs);
}

// ---- SyncTask ----------------------------------------------------------

Result<std::unique_ptr<SyncTask>> SyncTask::start(std::shared_ptr<Runtime> runtime,
                                                  uint64_t interval_secs,
                                                  std::function<void()> round,
                                                  const std::function<void()>& first) {
  // Uses new because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<SyncTask> task(
      new SyncTask(std::move(runtime), sync_period(interval_secs), std::move(round)));
  // `first` finishes on this thread before any task exists, so no round can overlap it.
  first();
  test_point(TestPoint::kSyncRound);
  // task_ is guarded by mu_, so the lock is held while it is spawned and stored.
  MutexLock lock(task->mu_);
  // true makes the task swallow the immediate tick, since `first` already covered that round.
  auto spawned = task->spawn(/*first_round_done=*/true);
  if (!spawned.ok()) {
    return Error::internal("Failed to create runtime: " + spawned.error().detail());
  }
  task->task_ = std::move(spawned).value();
  return task;
}

SyncTask::SyncTask(std::shared_ptr<Runtime> runtime, std::chrono::steady_clock::duration period,
                   std::function<void()> round)
    : runtime_(std::move(runtime)), period_(period), round_(std::move(round)) {}

// paused_ is set true so that resume() cannot make resume_slow run on this dying object. The
// current task and every paused task are collected under the lock, then waited for after the lock
// is released, so no round still uses the members once destruction continues.
SyncTask::~SyncTask() {
  std::vector<TaskHandle> all;
  {
    MutexLock lock(mu_);
    paused_.store(true, std::memory_order_release);
    task_.cancel();
    all = std::move(stopping_);
    all.push_back(std::move(task_));
  }
  for (TaskHandle& t : all) t.wait();
}

Result<TaskHandle> SyncTask::spawn(bool first_round_done) {
  auto timer = PeriodicTimer::create(period_);
  if (!timer.ok()) return make_err(std::move(timer).error());
  // The round is the task's own copy: a paused task may end its round after
  // this object has started another.
  return runtime_->spawn([timer = std::move(timer).value(), round = round_,
                          skip = first_round_done](TaskContext& ctx) mutable {
    // With skip set, the first wait consumes the immediate tick without running a round. If that
    // wait ends for any other reason, such as cancellation, no round runs at all. Without skip,
    // the immediate tick runs a round at once. Any wake other than Tick ends the loop.
    if (!skip || ctx.wait(timer) == TaskContext::Wake::Tick) {
      while (ctx.wait(timer) == TaskContext::Wake::Tick) {
        round();
        test_point(TestPoint::kSyncRound);
      }
    }
    test_point(TestPoint::kSyncTaskEnd);
  });
}

void SyncTask::pause() {
  MutexLock lock(mu_);
  // A second pause is a no-op.
  if (paused_.load(std::memory_order_relaxed)) return;
  paused_.store(true, std::memory_order_release);
  task_.cancel();
  // Forget the paused tasks that have ended.
  std::erase_if(stopping_, [](const TaskHandle& t) { return t.finished(); });
  stopping_.push_back(std::move(task_));
}

void SyncTask::resume_slow() {
  MutexLock lock(mu_);
  // Checked again under the lock: another thread may have resumed the task between resume()'s load
  // and this point.
  if (!paused_.load(std::memory_order_relaxed)) return;
  auto spawned = spawn(/*first_round_done=*/false);
  if (!spawned.ok()) {
    // Stays paused; the next change tries again.
    report_line("Failed to restart the sync task: " + spawned.error().detail());
    return;
  }
  task_ = std::move(spawned).value();
  // Cleared only after task_ is stored. The release pairs with resume()'s acquire load, so a
  // caller that sees false also sees a running task.
  paused_.store(false, std::memory_order_release);
}

// ---- CoalescingJob -----------------------------------------------------

struct CoalescingJob::State {
  // Shared between the job and each spawned run. `running` marks a spawned run, `again` a request
  // made during it, and `stopped` that destruction has begun.
  explicit State(std::function<void()> w) : work(std::move(w)) {}
  const std::function<void()> work;
  Mutex mu;
  bool running ABSL_GUARDED_BY(mu) = false;
  bool again ABSL_GUARDED_BY(mu) = false;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  TaskHandle task ABSL_GUARDED_BY(mu);  // the run in progress
};

CoalescingJob::CoalescingJob(std::shared_ptr<Runtime> runtime, std::function<void()> work)
    : runtime_(std::move(runtime)), state_(std::make_shared<State>(std::move(work))) {}

CoalescingJob::~CoalescingJob() {
  TaskHandle task;
  {
    // `stopped` makes the run's loop end after its current work and makes later requests do
    // nothing. The wait happens outside the lock because the run takes mu after its work, so
    // waiting while holding it would deadlock.
    MutexLock lock(state_->mu);
    state_->stopped = true;
    task = std::move(state_->task);
  }
  task.wait();
}

void CoalescingJob::request() {
  MutexLock lock(state_->mu);
  if (state_->stopped) return;
  // A run is in progress: it will see `again` after its current work and loop once more.
  if (state_->running) {
    state_->again = true;
    return;
  }
  auto spawned = runtime_->spawn([state = state_](TaskContext&) {
    for (;;) {
      state->work();
      test_point(TestPoint::kBackgroundSync);
      MutexLock lock(state->mu);
      // Checking `again` and clearing `running` under one lock means a request either sets `again`
      // before this check, or finds `running` false afterwards and spawns a new run, so no request
      // is lost.
      if (!state->again || state->stopped) {
        state->running = false;
        return;
      }
      state->again = false;
    }
  });
  // `running` stays false, so the next request tries to spawn again.
  if (!spawned.ok()) {
    report_line("Failed to start a background sync: " + spawned.error().detail());
    return;
  }
  // Set only after a successful spawn. The lock is still held, so the new run cannot reach its own
  // check before these are stored.
  state_->running = true;
  state_->task = std::move(spawned).value();
}

}  // namespace zindo
