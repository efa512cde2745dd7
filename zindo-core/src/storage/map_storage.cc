// Implements the contract of storage/map_storage.h.
#include "storage/map_storage.h"

namespace zindo {

// Times only the map lookup and records it afterwards. The map read cannot fail here, so every
// call is counted.
Result<std::optional<std::string>> MapStorage::get(KeyRef key) {
  auto started = StatsRecorder::start();
  auto value = map_.get(key.text, key.hash);
  stats_.record(started);
  return value;
}

Result<bool> MapStorage::visit(KeyRef key, Visitor visit) {
  auto started = StatsRecorder::start();
  // The visitor runs inside map_.visit, so its time is part of the recorded latency.
  const bool found = map_.visit(key.text, key.hash, visit);
  stats_.record(started);
  return found;
}

Result<bool> MapStorage::exists(KeyRef key) {
  auto started = StatsRecorder::start();
  bool present = map_.contains(key.text, key.hash);
  stats_.record(started);
  return present;
}

Result<std::vector<std::string>> MapStorage::keys() {
  auto started = StatsRecorder::start();
  auto all = map_.keys();
  stats_.record(started);
  return all;
}

// Skips the statistics because the engine calls this once at open, and that pass must not show up
// as an operation.
Result<std::vector<std::string>> MapStorage::stored_keys() { return map_.keys(); }
namespace {

// Hands `take` one batch per part of the map, each filled by `fill(i, batch)`.
template <class Fill>
Result<bool> by_part(Fill fill, Storage::HashBatch take) {
  // One vector is reused for every part and cleared before each fill, so a batch never carries the
  // previous part's hashes. Empty parts are never passed to `take`. The first false from `take`
  // ends the pass and skips the remaining parts.
  std::vector<uint64_t> batch;
  for (size_t i = 0; i < ShardedMap::shard_count(); ++i) {
    batch.clear();
    fill(i, batch);
    if (!batch.empty() && !take(batch)) return false;
  }
  return true;
}

}  // namespace

Result<bool> MapStorage::hash_keys(KeyHash hash, HashBatch take) {
  return by_part([&](size_t i, std::vector<uint64_t>& batch) { map_.hash_shard(i, hash, batch); },
                 take);
}

Result<bool> MapStorage::fingerprint_keys(HashBatch take) {
  return by_part([&](size_t i, std::vector<uint64_t>& batch) { map_.shard_hashes(i, batch); },
                 take);
}

StorageStats MapStorage::stats_with_totals(uint64_t disk_usage) const {
  // The counters and the map's totals are read one after another without a common lock, so under
  // concurrent writes they may come from slightly different moments.
  StorageStats s = stats_.snapshot();
  s.total_keys = map_.size();
  s.memory_usage = map_.bytes();
  s.disk_usage = disk_usage;
  return s;
}

}  // namespace zindo
