// MemoryStorage: the backend that keeps everything in a concurrent hash map
// and persists nothing. With `max_memory` set, a `set` that would leave more
// key + value bytes in the map than the limit fails with "Memory limit
// exceeded" and changes nothing.
//
// Thread-safe (see Storage). Owns its map and statistics; holds no file and
// starts no task, so construction cannot fail.
#pragma once

#include "storage/map_storage.h"

namespace zindo {

class MemoryStorage final : public MapStorage {
 public:
  explicit MemoryStorage(StorageConfig config);

  Status set(KeyRef key, ValueRef value) override;
  Result<bool> remove(KeyRef key) override;
  Status clear() override;
  // Nothing to persist: both succeed and are not counted.
  Status flush() override;
  Status close() override;
  // total_keys and memory_usage are the map's running totals; disk_usage is 0.
  Result<StorageStats> stats() override;

 private:
  const StorageConfig config_;
};

}  // namespace zindo
