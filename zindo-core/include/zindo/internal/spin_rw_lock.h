// SpinRwLock: a small reader-writer lock for critical sections of tens of
// nanoseconds (the maplet's). A reader costs one atomic add to enter and one
// to leave; a waiting writer blocks new readers, so writers are not starved.
// Waiters spin with yield instead of sleeping in the kernel: meant for short,
// rarely contended sections only. Satisfies the SharedMutex requirements
// used by std::shared_lock / std::unique_lock (WriterLock, ReaderLock); not
// recursive.
#pragma once

#include <absl/base/thread_annotations.h>
#include <atomic>
#include <cstdint>
#include <thread>

namespace zindo {

class ABSL_LOCKABLE SpinRwLock {
 public:
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() {
    for (;;) {
      const uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
      if (!(s & kWriterBits)) return;
      // A writer holds or waits: step back and let it go first.
      state_.fetch_sub(1, std::memory_order_relaxed);
      while (state_.load(std::memory_order_relaxed) & kWriterBits) std::this_thread::yield();
    }
  }

  void unlock_shared() ABSL_UNLOCK_FUNCTION() { state_.fetch_sub(1, std::memory_order_release); }

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    uint32_t expected = 0;
    while (!state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      // Readers inside: announce the writer so that no new reader enters.
      if (!(expected & kWriterBits)) state_.fetch_or(kWaiting, std::memory_order_relaxed);
      std::this_thread::yield();
      // Take the lock once only the announcement is left (or nothing).
      expected = state_.load(std::memory_order_relaxed) & kWaiting;
    }
  }

  void unlock() ABSL_UNLOCK_FUNCTION() { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1u << 31;   // a writer holds the lock
  static constexpr uint32_t kWaiting = 1u << 30;  // a writer waits for readers
  static constexpr uint32_t kWriterBits = kWriter | kWaiting;
  std::atomic<uint32_t> state_{0};  // the writer bits and the reader count
};

}  // namespace zindo
