// Implements the contract of storage/storage_stats.h.
#include "storage/storage_stats.h"

namespace zindo {

uint64_t StatsRecorder::latency_us(TimePoint started) {
  const uint64_t now = CycleClock::now();
  // Whole seconds times a million plus the remaining nanoseconds over a
  // thousand is the same as all nanoseconds over a thousand.
  return now > started ? CycleClock::to_us(now - started) : 0;
}

void StatsRecorder::record(TimePoint started) {
  const uint64_t sample = latency_us(started);
  operations_.fetch_add(1, std::memory_order_relaxed);
  uint64_t old = avg_latency_us_.load(std::memory_order_relaxed);
  // Usually unchanged (sub-microsecond operations average to 0): skip the
  // write, so concurrent readers do not bounce the line between cores.
  while (average(old, sample) != old && !avg_latency_us_.compare_exchange_weak(
                                            old, average(old, sample), std::memory_order_relaxed)) {
  }
}

StorageStats StatsRecorder::snapshot() const {
  StorageStats s;
  s.operations = operations_.load(std::memory_order_relaxed);
  s.avg_latency_us = avg_latency_us_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace zindo
