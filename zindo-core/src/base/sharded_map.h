// ShardedMap: the concurrent hash map from key to value that the in-memory
// backends share. Keys are spread over a fixed number of shards, each a hash
// map behind its own reader-writer lock, so readers never wait for each other
// and writers only wait for writers of the same shard. It keeps running
// totals of the key count and of the key + value bytes, so size() and bytes()
// are O(1) reads and no write ever walks the map.
//
// Thread-safe: every member may be called concurrently. Values handed out are
// copies; no reference into the map escapes. Nothing here fails.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zindo/internal/mutex.h>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"

namespace zindo {

class ShardedMap {
 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;

  // Inserts or replaces. With `limit`, the change is refused (false, map
  // unchanged) when the map's bytes after it would exceed `limit`; the bytes
  // of a replaced entry are counted out first. The check and the change are
  // one step, also against concurrent sets on other shards.
  bool set(std::string key, std::string value, std::optional<uint64_t> limit = std::nullopt);

  // True iff the key was present.
  bool remove(std::string_view key);

  // Copies of all keys, in no particular order. Concurrent writers may or
  // may not be seen.
  std::vector<std::string> keys() const;

  // The map is split into shard_count() parts; copy_shard(i) hands out
  // copies of the entries of part i, taken under that part's read lock, so
  // a pass over the map holds only one part at a time.
  static constexpr size_t shard_count() { return kShards; }
  std::vector<std::pair<std::string, std::string>> copy_shard(size_t i) const;
  // Appends hash(key) for every key of part i to `out`, under that part's
  // read lock.
  void hash_shard(size_t i, absl::FunctionRef<uint64_t(std::string_view)> hash,
                  std::vector<uint64_t>& out) const;

  // Removes every entry, one shard at a time.
  void clear();

  uint64_t size() const { return keys_.load(std::memory_order_relaxed); }
  // Sum over all entries of key bytes + value bytes.
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  struct alignas(64) Shard {
    mutable SharedMutex mu;
    absl::flat_hash_map<std::string, std::string> map ABSL_GUARDED_BY(mu);
    uint64_t bytes ABSL_GUARDED_BY(mu) = 0;
  };

  Shard& shard_for(std::string_view key);
  const Shard& shard_for(std::string_view key) const;

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> keys_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace zindo
