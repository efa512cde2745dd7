// Implements the contract of <zindo/runtime.h>.
#include <algorithm>
#include <cstring>
#include <system_error>
#include <zindo/runtime.h>

namespace zindo {

// Shared by a task, its handle, the runtime and any StopSignal it waits on.
// `mu` guards everything; `cv` wakes the task's waits and the handle's wait().
struct TaskContext::State {
  Mutex mu;
  std::condition_variable cv;
  // Set by TaskHandle::cancel() or by Runtime::shutdown(); `finished` is set by the worker once
  // the task has returned, or by shutdown() for a queued task that never ran.
  bool cancelled ABSL_GUARDED_BY(mu) = false;
  bool finished ABSL_GUARDED_BY(mu) = false;
};

struct StopSignal::State {
  Mutex mu;
  bool fired ABSL_GUARDED_BY(mu) = false;
  // Tasks currently waiting on this signal; woken when it fires.
  std::vector<std::weak_ptr<TaskContext::State>> waiters ABSL_GUARDED_BY(mu);
};

namespace {

// Registers `task` as a waiter of `stop` for the lifetime of the object.
class WaiterRegistration {
 public:
  // A null `stop` registers nothing. Only the raw pointer of the task is kept; it serves solely to
  // find this task's entry again in the destructor.
  WaiterRegistration(StopSignal::State* stop, const std::shared_ptr<TaskContext::State>& task)
      : stop_(stop) {
    if (!stop_) return;
    MutexLock lock(stop_->mu);
    stop_->waiters.push_back(task);
    task_ = task.get();
  }
  ~WaiterRegistration() {
    if (!stop_) return;
    MutexLock lock(stop_->mu);
    auto& w = stop_->waiters;
    // Removes this task's entry and also prunes entries of tasks already destroyed, so the waiter
    // list does not keep growing with expired pointers.
    w.erase(std::remove_if(w.begin(), w.end(),
                           [&](const auto& p) {
                             auto sp = p.lock();
                             return !sp || sp.get() == task_;
                           }),
            w.end());
  }

 private:
  StopSignal::State* stop_;
  TaskContext::State* task_ = nullptr;
};

bool signal_fired(StopSignal::State* s) {
  if (!s) return false;
  MutexLock lock(s->mu);
  return s->fired;
}

}  // namespace

std::chrono::steady_clock::duration whole_seconds_period(uint64_t secs) {
  // Caps the period at 316,224,000 s; a `secs` at or above 2^63 would otherwise turn negative in
  // the cast to int64_t.
  constexpr uint64_t kTenYears = 10ull * 366 * 24 * 3600;
  return std::chrono::seconds(static_cast<int64_t>(secs < kTenYears ? secs : kTenYears));
}

// ---- TaskContext -------------------------------------------------------

bool TaskContext::cancelled() const {
  MutexLock lock(s_->mu);
  return s_->cancelled;
}

// Cancellation is checked before the stop signal, and both before the timer, so a cancelled task
// never sees Stopped or Tick.
TaskContext::Wake TaskContext::wait(PeriodicTimer& timer, const StopSignal* stop) {
  StopSignal::State* ss = stop ? stop->s_.get() : nullptr;
  WaiterRegistration reg(ss, s_);
  MutexLock lock(s_->mu);
  for (;;) {
    if (s_->cancelled) return Wake::Cancelled;
    // The signal's flag is read under its own lock; fire() takes the task's
    // lock after setting it, so a wake-up cannot be lost between the check
    // and the wait below.
    if (signal_fired(ss)) return Wake::Stopped;
    auto now = std::chrono::steady_clock::now();
    // Advancing from the scheduled time, not from now, keeps ticks on a fixed grid. Example: with
    // a period of 1 s, next_ at 10 s and now at 13.5 s, this returns Tick and sets next_ to 11 s;
    // the next two waits also tick at once, and the one after that sleeps until 14 s.
    if (now >= timer.next_) {
      timer.next_ += timer.period_;
      return Wake::Tick;
    }
    // Returns on a notify, on the deadline or spuriously; the loop re-checks every condition each
    // time.
    lock.wait_until(s_->cv, timer.next_);
  }
}

TaskContext::Wake TaskContext::wait(const StopSignal& stop) {
  StopSignal::State* ss = stop.s_.get();
  WaiterRegistration reg(ss, s_);
  MutexLock lock(s_->mu);
  for (;;) {
    if (s_->cancelled) return Wake::Cancelled;
    if (signal_fired(ss)) return Wake::Stopped;
    lock.wait(s_->cv);
  }
}

bool TaskContext::sleep_for(std::chrono::steady_clock::duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  MutexLock lock(s_->mu);
  // True when the whole duration passed without cancellation, false as soon as the task is
  // cancelled.
  return !lock.wait_until(s_->cv, until,
                          [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) { return s_->cancelled; });
}

// ---- TaskHandle --------------------------------------------------------

void TaskHandle::cancel() {
  if (!s_) return;
  MutexLock lock(s_->mu);
  s_->cancelled = true;
  s_->cv.notify_all();
}

void TaskHandle::wait() {
  if (!s_) return;
  MutexLock lock(s_->mu);
  // Also returns for a task that shutdown() dropped from the queue, since that marks it finished
  // too.
  lock.wait(s_->cv, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) { return s_->finished; });
}

bool TaskHandle::finished() const {
  if (!s_) return true;
  MutexLock lock(s_->mu);
  return s_->finished;
}

// ---- StopSignal --------------------------------------------------------

StopSignal::StopSignal() : s_(std::make_shared<State>()) {}

void StopSignal::fire() {
  // Strong references are collected under the signal's lock, and the tasks are notified only after
  // it is released. wait() holds the task's lock while it takes the signal's lock, so taking them
  // in the opposite order here could deadlock.
  std::vector<std::shared_ptr<TaskContext::State>> wake;
  {
    MutexLock lock(s_->mu);
    // Firing twice does nothing.
    if (s_->fired) return;
    s_->fired = true;
    for (auto& w : s_->waiters) {
      if (auto sp = w.lock()) wake.push_back(std::move(sp));
    }
  }
  for (auto& t : wake) {
    MutexLock lock(t->mu);
    t->cv.notify_all();
  }
}

bool StopSignal::fired() const {
  MutexLock lock(s_->mu);
  return s_->fired;
}

// ---- PeriodicTimer -----------------------------------------------------

PeriodicTimer::PeriodicTimer(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now()) {}

Result<PeriodicTimer> PeriodicTimer::create(std::chrono::steady_clock::duration period) {
  // With a zero or negative period, next_ would never advance past now, and wait() would return
  // Tick without ever sleeping.
  if (period <= std::chrono::steady_clock::duration::zero()) {
    return Error::internal("`period` must be non-zero.");
  }
  return PeriodicTimer(period);
}

// ---- Runtime -----------------------------------------------------------

Runtime::Runtime(size_t initial_workers)
    : initial_workers_(initial_workers ? initial_workers
                                       : std::max(1u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() { shutdown(); }

Result<TaskHandle> Runtime::spawn(Task task) {
  auto state = std::make_shared<TaskContext::State>();
  MutexLock lock(mu_);
  if (stopping_) return Error::internal("runtime is shut down");
  // Start the initial workers on first use, and one more whenever no worker
  // is free to take the new task.
  size_t want = workers_.empty() ? initial_workers_ : 0;
  // When the idle workers are no more than the queued tasks, every one of them is already spoken
  // for. Example: 2 idle and 2 queued starts a third worker. Workers exit only at shutdown, so the
  // pool only grows.
  if (want == 0 && idle_ <= queue_.size()) want = 1;
  for (size_t i = 0; i < want; ++i) {
    try {
      workers_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error& e) {
      // spawn() fails only when not even one worker could be started.
      if (workers_.empty()) return Error::internal(e.code().message());
      break;  // the workers already running will take the task in turn
    }
  }
  queue_.emplace_back(state, std::move(task));
  lock.unlock();
  cv_.notify_one();
  return TaskHandle(std::move(state));
}

void Runtime::worker_loop() {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    lock.wait(cv_,
              [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto [state, task] = std::move(queue_.front());
    queue_.pop_front();
    // Recorded so that shutdown() can cancel the tasks that are running.
    running_.push_back(state);
    lock.unlock();
    {
      TaskContext ctx(state);
      task(ctx);
      task = nullptr;  // release captures before reporting completion
    }
    {
      MutexLock slock(state->mu);
      state->finished = true;
      state->cv.notify_all();
    }
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), state));
  }
}

void Runtime::shutdown() {
  std::vector<std::thread> workers;
  std::deque<std::pair<std::shared_ptr<TaskContext::State>, Task>> dropped;
  {
    MutexLock lock(mu_);
    // Once a shutdown has swapped out the workers, later calls, including the one from the
    // destructor, return here.
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    for (auto& s : running_) {
      MutexLock slock(s->mu);
      s->cancelled = true;
      s->cv.notify_all();
    }
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  // Wakes the idle workers, which see stopping_ and return. Running tasks are only asked to stop,
  // so their workers return after the task does.
  cv_.notify_all();
  for (auto& [state, task] : dropped) {
    task = nullptr;
    MutexLock slock(state->mu);
    state->cancelled = true;
    state->finished = true;
    state->cv.notify_all();
  }
  // The join happens outside mu_, because a worker needs mu_ to leave its loop.
  for (auto& t : workers) t.join();
}

size_t Runtime::worker_count() const {
  MutexLock lock(mu_);
  return workers_.size();
}

}  // namespace zindo
