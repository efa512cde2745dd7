// StatsRecorder: the statistics rule every backend follows. A counted
// operation starts a timer before its work and, only if the work succeeded,
// records one operation: `operations` grows by one (wrapping) and
// `avg_latency_us` becomes floor((old + new) / 2), computed without overflow.
// The newest sample therefore weighs one half.
//
// Thread-safe and lock-free: a record is two atomic updates, so the figures
// never make the operations they count wait for each other. A snapshot reads
// the two figures one after the other.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/cycle_clock.h"
#include "storage/storage.h"

namespace zindo {

class StatsRecorder {
 public:
  // A reading of the monotonic clock (CycleClock ticks).
  using TimePoint = uint64_t;

  // Read the clock before an operation's work.
  static TimePoint start() { return CycleClock::now(); }

  // Whole microseconds elapsed since `started`, truncated.
  static uint64_t latency_us(TimePoint started);

  // Records one successful counted operation.
  void record(TimePoint started);

  // `operations` and `avg_latency_us`; the backends fill in their totals
  // (keys, memory, disk), which they keep as running figures of their own.
  StorageStats snapshot() const;

  // The averaging step of the rule: floor of the mean of `old_avg` and
  // `sample`, without overflow.
  static uint64_t average(uint64_t old_avg, uint64_t sample) {
    return (old_avg & sample) + ((old_avg ^ sample) >> 1);
  }

 private:
  std::atomic<uint64_t> operations_{0};
  std::atomic<uint64_t> avg_latency_us_{0};
};

}  // namespace zindo
