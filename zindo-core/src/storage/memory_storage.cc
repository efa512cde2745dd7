#include "storage/memory_storage.h"

namespace zindo {

MemoryStorage::MemoryStorage(StorageConfig config)
    : config_(std::move(config)) {}

Result<std::optional<std::string>> MemoryStorage::get(std::string_view key) {
  auto started = StatsRecorder::start();
  auto value = map_.get(key);
  stats_.record(started);
  return value;
}

Status MemoryStorage::set(std::string key, std::string value) {
  auto started = StatsRecorder::start();
  if (!map_.set(std::move(key), std::move(value), config_.max_memory)) {
    return MapletError::internal("Memory limit exceeded");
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

Result<bool> MemoryStorage::exists(std::string_view key) {
  auto started = StatsRecorder::start();
  bool present = map_.contains(key);
  stats_.record(started);
  return present;
}

Result<std::vector<std::string>> MemoryStorage::keys() {
  auto started = StatsRecorder::start();
  auto all = map_.keys();
  stats_.record(started);
  return all;
}

Status MemoryStorage::clear() {
  auto started = StatsRecorder::start();
  map_.clear();
  stats_.record(started);
  return {};
}

Status MemoryStorage::flush() { return {}; }

Status MemoryStorage::close() { return {}; }

Result<StorageStats> MemoryStorage::stats() {
  StorageStats s = stats_.snapshot();
  s.total_keys = map_.size();
  s.memory_usage = map_.bytes();
  s.disk_usage = 0;
  return s;
}

}  // namespace zindo
