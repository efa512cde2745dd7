// MapStorage: what the in-memory backends (memory, aof, hybrid) share — the
// concurrent map that holds their data, their statistics, and the counted
// read operations over the map. A backend derives from it and supplies the
// operations that change or persist data.
//
// Thread-safe (see Storage). The reads never touch a file and never fail.
#pragma once

#include "base/sharded_map.h"
#include "storage/storage.h"
#include "storage/storage_stats.h"

namespace zindo {

class MapStorage : public Storage {
 public:
  Result<std::optional<std::string>> get(KeyRef key) override;
  // Lends the value under the map's read lock on the key's part.
  Result<bool> visit(KeyRef key, Visitor visit) override;
  void prefetch(KeyRef key) const override { map_.prefetch(key.hash); }
  Result<bool> exists(KeyRef key) override;
  Result<std::vector<std::string>> keys() override;
  // The map's keys, not counted.
  Result<std::vector<std::string>> stored_keys() override;
  // One batch per part of the map, hashed under that part's read lock.
  Result<bool> hash_keys(KeyHash hash, HashBatch take) override;
  // The map's own hashes (every key is stored with its fingerprint), one
  // batch per part.
  Result<bool> fingerprint_keys(HashBatch take) override;
  Result<uint64_t> key_count() override { return uint64_t{map_.size()}; }

 protected:
  // The statistics with the map's running totals and the given disk usage.
  StorageStats stats_with_totals(uint64_t disk_usage) const;

  ShardedMap map_;
  StatsRecorder stats_;
};

}  // namespace zindo
