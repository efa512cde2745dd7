// AccessFlag: every instance carries one. A call takes it shared or
// exclusive for its duration; a conflict can only arise when Python code run
// from inside a call (an array's tolist, say) re-enters the same object, and
// is reported as RuntimeError. Updated atomically.
#pragma once

#include <atomic>
#include <cstdint>

#include "py.h"

namespace zindo::py {

class AccessFlag {
 public:
  // 0 = free, n > 0 = n shared holders, -1 = held exclusively.
  std::atomic<int64_t> state{0};
};

enum class Access { Shared, Exclusive };

// Holds the flag for one call; check `ok()` right after construction (on
// failure a RuntimeError is set).
class AccessGuard {
 public:
  AccessGuard(AccessFlag& flag, Access mode) : flag_(flag), mode_(mode) {
    int64_t cur = flag_.state.load(std::memory_order_relaxed);
    if (mode == Access::Shared) {
      do {
        if (cur < 0) {
          PyErr_SetString(PyExc_RuntimeError,
                          "object is held exclusively by a call in progress");
          return;
        }
      } while (!flag_.state.compare_exchange_weak(cur, cur + 1,
                                                  std::memory_order_acquire));
    } else {
      cur = 0;
      if (!flag_.state.compare_exchange_strong(cur, -1,
                                               std::memory_order_acquire)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "object is already held by a call in progress");
        return;
      }
    }
    held_ = true;
  }
  ~AccessGuard() {
    if (!held_) return;
    if (mode_ == Access::Shared) {
      flag_.state.fetch_sub(1, std::memory_order_release);
    } else {
      flag_.state.store(0, std::memory_order_release);
    }
  }
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;

  bool ok() const { return held_; }

 private:
  AccessFlag& flag_;
  Access mode_;
  bool held_ = false;
};

}  // namespace zindo::py
