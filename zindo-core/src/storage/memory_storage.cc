// Implements the contract of storage/memory_storage.h.
#include "storage/memory_storage.h"

namespace zindo {

MemoryStorage::MemoryStorage(StorageConfig config) : config_(std::move(config)) {}

Status MemoryStorage::set(std::string key, std::string value) {
  auto started = StatsRecorder::start();
  if (!map_.set(std::move(key), std::move(value), config_.max_memory)) {
    return Error::internal("Memory limit exceeded");
  }
  stats_.record(started);
  return {};
}

Result<bool> MemoryStorage::remove(std::string_view key) {
  auto started = StatsRecorder::start();
  bool removed = map_.remove(key);
  stats_.record(started);
  return removed;
}

Status MemoryStorage::clear() {
  auto started = StatsRecorder::start();
  map_.clear();
  stats_.record(started);
  return {};
}

Status MemoryStorage::flush() { return {}; }

Status MemoryStorage::close() { return {}; }

Result<StorageStats> MemoryStorage::stats() { return stats_with_totals(0); }

}  // namespace zindo
