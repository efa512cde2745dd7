// The background sync task of the log-based backends: a periodic round on the
// backend's runtime, missed rounds back to back, until the task is cancelled
// or the runtime shuts down. The first round is due at once; it is run on the
// starting thread, so it has happened when the backend is handed out and no
// round races the backend's first calls. The round owns (in shared
// ownership) everything it touches, so it may outlive its backend safely;
// it reports its own failures as single lines on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <zindo/error.h>
#include <zindo/result.h>
#include <zindo/runtime.h>

namespace zindo {

// The period for a configured interval in whole seconds. An interval of 0
// (a setting below one second, truncated) becomes the shortest period,
// 100 ms, so the log is still written and synced.
std::chrono::steady_clock::duration sync_period(uint64_t interval_secs);

// Runs `round` once, then spawns the task. Fails with "Failed to create runtime: " + the runtime's
// message when the task cannot be started.
Result<TaskHandle> start_sync_task(Runtime& runtime, uint64_t interval_secs,
                                   std::function<void()> round);

}  // namespace zindo
