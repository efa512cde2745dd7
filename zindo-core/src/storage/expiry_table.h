// ExpiryTable: the expiries a log-based backend keeps beside its map, key ->
// absolute expiry time in milliseconds (see base/wall_clock.h). The replay
// fills it by the log's rules, the backend's writers keep it in step with the
// map and the log (changing all three under the backend's writer lock), and
// the log rewrite reads it to write each live key's Expire line. It is the
// backend's record of what the log says; the engine decides on its own copy.
//
// Thread-safe: one reader-writer lock over the table; empty() reads without
// it. Nothing here fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zindo/internal/mutex.h>

#include "absl/container/flat_hash_map.h"

namespace zindo {

class ExpiryTable {
 public:
  ExpiryTable() = default;
  ExpiryTable(const ExpiryTable&) = delete;
  ExpiryTable& operator=(const ExpiryTable&) = delete;

  // Gives the key the expiry, replacing the one it had.
  void set(std::string key, uint64_t at_ms);
  // True when the key had an expiry.
  bool remove(std::string_view key);
  void clear();
  std::optional<uint64_t> get(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key).has_value(); }
  // Copies of every entry, in no particular order.
  std::vector<std::pair<std::string, uint64_t>> entries() const;

  // A hint for fast paths: no lock, may be stale by a concurrent change.
  bool empty() const { return size_.load(std::memory_order_relaxed) == 0; }
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  // Sum of the keys' bytes.
  uint64_t key_bytes() const { return key_bytes_.load(std::memory_order_relaxed); }

 private:
  mutable SharedMutex mu_;
  absl::flat_hash_map<std::string, uint64_t> table_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> size_{0};
  std::atomic<uint64_t> key_bytes_{0};
};

}  // namespace zindo
