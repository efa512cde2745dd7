// Implements the contract of storage/storage_stats.h.
#include "storage/storage_stats.h"

namespace zindo {

uint64_t StatsRecorder::latency_us(TimePoint started) {
  const uint64_t now = CycleClock::now();
  const uint64_t n = now > started ? CycleClock::to_ns(now - started) : 0;
  return (n / 1000000000ull) * 1000000ull + (n % 1000000000ull) / 1000ull;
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
