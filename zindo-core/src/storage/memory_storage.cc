// Implements the contract of storage/memory_storage.h.
#include "storage/memory_storage.h"

namespace zindo {

MemoryStorage::MemoryStorage(StorageConfig config) : config_(std::move(config)) {}

Status MemoryStorage::set(KeyRef key, ValueRef value) {
  auto started = StatsRecorder::start();
  // The limit check happens inside the map's set. On failure this returns before stats_.record, so
  // a rejected set is not counted.
  if (!map_.set(key.text, key.hash, value.view, value.owned, config_.max_memory)) {
    return Error::internal("Memory limit exceeded");
  }
  stats_.record(started);
  return {};
}

Result<bool> MemoryStorage::remove(KeyRef key) {
  auto started = StatsRecorder::start();
  bool removed = map_.remove(key.text, key.hash);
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

// Nothing is ever written to disk, so disk_usage is always 0.
Result<StorageStats> MemoryStorage::stats() { return stats_with_totals(0); }

}  // namespace zindo
