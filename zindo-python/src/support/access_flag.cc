// Implements the contract of support/access_flag.h.
#include "support/access_flag.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <utility>
#include <vector>
#include <zindo/internal/mutex.h>

namespace zindo::py {

namespace {

// What waiting threads sleep on. Releasing a flag that has waiters bumps
// `epoch` and wakes them all; each then retries its own flag. Never
// destroyed, so that a thread still asleep at process exit does not meet a
// destroyed condition variable.
struct Wakeups {
  Mutex mutex;
  std::condition_variable cv;
  uint64_t epoch ABSL_GUARDED_BY(mutex) = 0;
};

Wakeups& wakeups() {
  static auto* w = new Wakeups;
  return *w;
}

// Which flag each waiting thread waits for; read and written with the
// interpreter lock held. Never destroyed, as above.
std::vector<std::pair<ThreadId, const AccessFlag*>>& waiting() {
  static auto* w = new std::vector<std::pair<ThreadId, const AccessFlag*>>;
  return *w;
}

const AccessFlag* waited_for_by(ThreadId thread) {
  for (const auto& [t, flag] : waiting()) {
    if (t == thread) return flag;
  }
  return nullptr;
}

// Registers the calling thread as waiting for `flag` for its lifetime.
class WaitRecord {
 public:
  WaitRecord(ThreadId thread, const AccessFlag& flag, int& waiters)
      : thread_(thread), waiters_(waiters) {
    waiting().emplace_back(thread, &flag);
    ++waiters_;
  }
  ~WaitRecord() {
    --waiters_;
    auto& w = waiting();
    w.erase(std::find_if(w.begin(), w.end(),
                         [&](const auto& entry) { return entry.first == thread_; }));
  }
  WaitRecord(const WaitRecord&) = delete;
  WaitRecord& operator=(const WaitRecord&) = delete;

 private:
  ThreadId thread_;
  int& waiters_;
};

constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

// Whether `thread`, by waiting for `flag`, would wait for itself: a holder
// of `flag` is `thread`, or waits for a flag whose holder is, and so on.
// Every wait is checked before it starts, so the threads already waiting
// never form a cycle and the search ends.
bool AccessGuard::closes_cycle(const AccessFlag& flag, ThreadId thread) {
  std::vector<const AccessFlag*> pending{&flag};
  std::vector<ThreadId> seen;
  while (!pending.empty()) {
    const AccessFlag* f = pending.back();
    pending.pop_back();
    for (const AccessGuard* g = f->holders_; g != nullptr; g = g->next_) {
      if (g->thread_ == thread) return true;
      bool known =
          std::any_of(seen.begin(), seen.end(), [&](ThreadId t) { return t == g->thread_; });
      if (known) continue;
      seen.push_back(g->thread_);
      if (const AccessFlag* next = waited_for_by(g->thread_)) pending.push_back(next);
    }
  }
  return false;
}

bool AccessGuard::take_after_conflict() {
  // A re-entry (this thread holds the flag), or a wait for a thread that
  // waits, in the end, for this one.
  if (closes_cycle(flag_, thread_)) {
    PyErr_SetString(PyExc_RuntimeError, mode_ == Access::Shared
                                            ? "object is held exclusively by a call in progress"
                                            : "object is already held by a call in progress");
    return false;
  }
  WaitRecord record(thread_, flag_, flag_.waiters_);
  Wakeups& w = wakeups();
  for (;;) {
    uint64_t seen = 0;
    {
      MutexLock lock(w.mutex);
      seen = w.epoch;
    }
    // Releases happen with the interpreter lock held, so none can slip in
    // between the read of `seen` and the wait below without changing epoch.
    PyThreadState* ts = PyEval_SaveThread();
    {
      MutexLock lock(w.mutex);
      lock.wait_for(w.cv, kWaitSlice,
                    [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(w.mutex) { return w.epoch != seen; });
    }
    PyEval_RestoreThread(ts);
    if (try_take()) return true;
    // A wait in the main thread stays interruptible by Ctrl-C.
    if (PyErr_CheckSignals() < 0) return false;
  }
}

void AccessGuard::wake_waiters() {
  Wakeups& w = wakeups();
  {
    MutexLock lock(w.mutex);
    ++w.epoch;
  }
  w.cv.notify_all();
}

}  // namespace zindo::py
