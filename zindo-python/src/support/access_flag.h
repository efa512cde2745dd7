// AccessFlag: every instance carries one. A call holds it shared or
// exclusively for its duration (AccessGuard), setters of an attribute
// included. The flag is only touched with the interpreter lock held, but a
// holder gives the lock up while Python code runs inside its call (an
// argument's __float__, an array's tolist), so a conflicting call can come
// from two places:
//  - the holding thread itself, re-entering the object from such a hook:
//    refused with RuntimeError;
//  - another thread: it waits, with the interpreter lock released, until the
//    holder is done. A wait that would close a cycle (two threads each
//    waiting for an object the other holds) is refused like a re-entry.
// Uncontended, taking and releasing the flag are one atomic update each and
// a few plain stores.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/py.h"

namespace zindo::py {

class AccessGuard;

// Identifies the calling thread among the live threads: the address of its
// thread control block, read from the thread register in one instruction.
using ThreadId = uintptr_t;
inline ThreadId this_thread() { return reinterpret_cast<ThreadId>(__builtin_thread_pointer()); }

class AccessFlag {
 public:
  AccessFlag() = default;
  AccessFlag(const AccessFlag&) = delete;
  AccessFlag& operator=(const AccessFlag&) = delete;

 private:
  friend class AccessGuard;
  friend struct AccessFlagProbe;  // tests watch who waits

  // 0 = free, n > 0 = n shared holders, -1 = held exclusively.
  std::atomic<int64_t> state_{0};
  // The guards that hold the flag, newest first; several only when shared.
  AccessGuard* holders_ = nullptr;
  // Threads waiting for the flag; when nonzero, releasing it wakes them.
  int waiters_ = 0;
};

enum class Access { Shared, Exclusive };

// Holds the flag for one call; check `ok()` right after construction (on
// failure RuntimeError is set, or the exception that interrupted a wait).
// Construct and destroy with the interpreter lock held, on one thread.
class AccessGuard {
 public:
  AccessGuard(AccessFlag& flag, Access mode) : flag_(flag), mode_(mode), thread_(this_thread()) {
    held_ = try_take() || take_after_conflict();
    if (held_) link();
  }
  ~AccessGuard() {
    if (!held_) return;
    unlink();
    if (mode_ == Access::Shared) {
      flag_.state_.fetch_sub(1, std::memory_order_release);
    } else {
      flag_.state_.store(0, std::memory_order_release);
    }
    if (flag_.waiters_ != 0) wake_waiters();
  }
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;

  bool ok() const { return held_; }

 private:
  bool try_take() {
    int64_t cur = flag_.state_.load(std::memory_order_relaxed);
    if (mode_ == Access::Shared) {
      while (cur >= 0) {
        if (flag_.state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) {
          return true;
        }
      }
      return false;
    }
    cur = 0;
    return flag_.state_.compare_exchange_strong(cur, -1, std::memory_order_acquire);
  }

  void link() {
    next_ = flag_.holders_;
    if (next_ != nullptr) next_->prev_ = this;
    flag_.holders_ = this;
  }

  void unlink() {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      flag_.holders_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
  }

  // Refuses a re-entry or a wait that would deadlock; otherwise waits until
  // try_take() succeeds. False with an exception set when refused.
  bool take_after_conflict();
  static bool closes_cycle(const AccessFlag& flag, ThreadId thread);
  static void wake_waiters();

  AccessFlag& flag_;
  Access mode_;
  ThreadId thread_;
  bool held_ = false;
  AccessGuard* prev_ = nullptr;
  AccessGuard* next_ = nullptr;
};

}  // namespace zindo::py
