// Implements the contract of storage/sync_task.h.
#include "storage/sync_task.h"

#include "base/posix_io.h"
#include "base/test_points.h"

namespace zindo {

std::chrono::steady_clock::duration sync_period(uint64_t interval_secs) {
  if (interval_secs == 0) return std::chrono::milliseconds(100);
  return whole_seconds_period(interval_secs);
}

Result<TaskHandle> start_sync_task(Runtime& runtime, uint64_t interval_secs,
                                   std::function<void()> round) {
  auto timer = PeriodicTimer::create(sync_period(interval_secs));
  if (!timer.ok()) {
    return Error::internal("Failed to create runtime: " + timer.error().message);
  }
  round();
  test_point(TestPoint::kSyncRound);
  auto spawned = runtime.spawn(
      [timer = std::move(timer).value(), round = std::move(round)](TaskContext& ctx) mutable {
        // The immediate first tick was served by the round above.
        if (ctx.wait(timer) == TaskContext::Wake::Tick) {
          while (ctx.wait(timer) == TaskContext::Wake::Tick) {
            round();
            test_point(TestPoint::kSyncRound);
          }
        }
        test_point(TestPoint::kSyncTaskEnd);
      });
  if (!spawned.ok()) {
    return Error::internal("Failed to create runtime: " + spawned.error().message);
  }
  return std::move(spawned).value();
}

}  // namespace zindo
