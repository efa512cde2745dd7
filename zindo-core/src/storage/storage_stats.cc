#include "storage/storage_stats.h"

#include <mutex>

namespace zindo {

uint64_t StatsRecorder::latency_us(Clock::time_point started) {
  auto elapsed = Clock::now() - started;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns < 0) ns = 0;
  uint64_t n = static_cast<uint64_t>(ns);
  return (n / 1000000000ull) * 1000000ull + (n % 1000000000ull) / 1000ull;
}

void StatsRecorder::record(Clock::time_point started) {
  uint64_t sample = latency_us(started);
  std::unique_lock lock(mu_);
  stats_.operations += 1;
  stats_.avg_latency_us = average(stats_.avg_latency_us, sample);
}

StorageStats StatsRecorder::snapshot() const {
  std::shared_lock lock(mu_);
  return stats_;
}

}  // namespace zindo
