// Test points: named places in the core where a test may watch a thread go
// by, or hold it, in the middle of an operation (a log rewrite between its
// copy and its switch, a sync round that has ended). They exist only in test
// builds: the build defines ZINDO_TEST_HOOKS for the test targets alone, and
// everywhere else test_point() is an empty constexpr function, so a call
// compiles to nothing and the built module carries no trace of it.
//
// One hook serves the whole process. It runs on the thread that reached the
// point, which waits for it; it must not call back into the object that
// reached the point. Install it before the threads it watches start and
// remove it after they are done.
#pragma once

#ifdef ZINDO_TEST_HOOKS
#include <atomic>
#endif

namespace zindo {

enum class TestPoint {
  // A background sync round (write-out and/or sync) has ended.
  kSyncRound,
  // A background sync task is about to return (paused or stopped).
  kSyncTaskEnd,
  // A sync that a round asked for (the log's fsync) has run.
  kBackgroundSync,
  // A log rewrite has copied the map and caught up with the appends made
  // meanwhile; next it takes the log's lock for the switch.
  kRewriteBeforeSwitch,
  // A cleanup pass has handed what it took to the engine.
  kCleanupPass,
  // A deletion task was queued; a deletion task has ended (or was dropped).
  kDeletionsQueued,
  kDeletionsEnded,
  // A deletion task is about to take the key's lock for an entry a pass took.
  kDeletionBeforeKey,
  // A deletion, holding the key's lock and having found the entry current,
  // is about to remove the value.
  kDeletionBeforeValue,
  // A set or an expire, holding the key's lock, has put the key into the
  // filter or found it there, and is about to change the storage.
  kChangeBeforeStorage,
  // The engine is about to start a task that fills the filter's new table.
  kRebuildTaskStart,
  // A filter rebuild is about to add a batch of the backend's keys.
  kRebuildBatch,
  // Close (or release) is about to wait for the filter's rebuild task.
  kRebuildAwaited,
  // A write that found no room in the filter is about to wait for the
  // running rebuild's switch.
  kWaitForSwitch,
  // A filter insert has found its table without the key under the shared
  // lock and is about to take the lock exclusively to add it.
  kFilterInsertUnlocked,
  // keys() has listed the backend's keys and is about to leave out those
  // whose expiry has passed.
  kKeysListed,
};

#ifdef ZINDO_TEST_HOOKS
using TestPointHook = void (*)(TestPoint);
inline std::atomic<TestPointHook> test_point_hook{nullptr};

inline void test_point(TestPoint point) {
  if (TestPointHook hook = test_point_hook.load(std::memory_order_acquire)) hook(point);
}
#else
constexpr void test_point(TestPoint) {}
#endif

}  // namespace zindo
