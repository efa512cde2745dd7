// ShardedMap: the concurrent hash map from key to value that the in-memory
// backends share. Keys are spread over a fixed number of shards, each a hash
// table behind its own reader-writer lock, so readers never wait for each
// other and writers only wait for writers of the same shard. It keeps running
// totals of the key count and of the key + value bytes, so size() and bytes()
// are O(1) reads and no write ever walks the map.
//
// Every call names the key together with its 64-bit hash, which the caller
// computed once for all the tables the key meets (the engine's filter and
// this map); one map must always be given the same hash function of the key
// (the backends use fingerprint()). The hash picks the shard (top bits) and
// the slot (the table's own bits), and is kept in the slot, so lookups and
// growth compare and move slots without touching the entries.
//
// Layout, per key: a 16-byte slot {hash, entry} in the shard's open-addressing
// table, and one heap block, the entry, holding both lengths and the key's
// and the value's bytes side by side; no other allocation.
//
// Thread-safe: every member may be called concurrently. visit() lends the
// stored value to a callback under the shard's read lock; everything else
// hands out copies. Nothing here fails except allocation (std::bad_alloc).
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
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

namespace zindo {

class ShardedMap {
 public:
  // Receives a stored value; the view is valid only during the call.
  using Visitor = absl::FunctionRef<void(std::string_view)>;

  ShardedMap() = default;
  ~ShardedMap();
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Calls `visit` with the key's value, holding the shard's read lock (so it
  // must not call back into the map), and answers true; false, without a
  // call, when the key is absent.
  bool visit(std::string_view key, uint64_t hash, Visitor visit) const;
  std::optional<std::string> get(std::string_view key, uint64_t hash) const;
  bool contains(std::string_view key, uint64_t hash) const;

  // Inserts or replaces. With `limit`, the change is refused (false, map
  // unchanged) when the map's bytes after it would exceed `limit`; the bytes
  // of a replaced entry are counted out first. The check and the change are
  // one step, also against concurrent sets on other shards.
  bool set(std::string_view key, uint64_t hash, std::string_view value,
           std::optional<uint64_t> limit = std::nullopt) {
    return set(key, hash, value, nullptr, limit);
  }
  // The same with `owner`, when not null, the string that holds `value`: a
  // value of kAdoptBytes or more is then taken over (moved out of it, into
  // a block of its own) instead of copied.
  bool set(std::string_view key, uint64_t hash, std::string_view value, std::string* owner,
           std::optional<uint64_t> limit = std::nullopt);
  static constexpr size_t kAdoptBytes = size_t{64} << 10;

  // True iff the key was present.
  bool remove(std::string_view key, uint64_t hash);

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

  // One heap block: the key's length (times two, plus one for a value held
  // apart) and the value's length as LEB128 varints (one byte each for short
  // keys and values below 128 bytes), then the key's bytes, then the value's.
  // A value taken over from a std::string (adopt) stays in that string,
  // which the block points to in place of the value's length and bytes.
  // Created by make() or adopt(), released by destroy(); never changed.
  class Entry {
   public:
    static Entry* make(std::string_view key, std::string_view value);
    static Entry* adopt(std::string_view key, std::string&& value);
    static void destroy(Entry* e);
    std::string_view key() const;
    std::string_view value() const;
    uint64_t bytes() const { return key().size() + value().size(); }

   private:
    Entry() = default;
  };

  // What the table holds: the key's hash, and its entry. The entry pointer
  // changes when a value is replaced, which keeps the slot's place (the
  // table hashes and compares by hash and key only), hence mutable.
  struct Slot {
    uint64_t hash;
    mutable Entry* entry;
  };
  // A lookup: a key and its hash, compared with slots without building one.
  struct Probe {
    uint64_t hash;
    std::string_view key;
  };
  struct SlotHash {
    using is_transparent = void;
    size_t operator()(const Slot& s) const { return static_cast<size_t>(s.hash); }
    size_t operator()(const Probe& p) const { return static_cast<size_t>(p.hash); }
  };
  struct SlotEq {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const {
      return a.hash == b.hash && a.entry->key() == b.entry->key();
    }
    bool operator()(const Slot& a, const Probe& p) const {
      return a.hash == p.hash && a.entry->key() == p.key;
    }
    bool operator()(const Probe& p, const Slot& a) const { return (*this)(a, p); }
  };
  using Table = absl::flat_hash_set<Slot, SlotHash, SlotEq>;

  struct alignas(64) Shard {
    mutable SharedMutex mu;
    Table table ABSL_GUARDED_BY(mu);
    uint64_t bytes ABSL_GUARDED_BY(mu) = 0;
  };

  Shard& shard_for(uint64_t hash) { return shards_[hash >> (64 - kShardBits)]; }
  const Shard& shard_for(uint64_t hash) const { return shards_[hash >> (64 - kShardBits)]; }
  // Releases every entry of the shard's table and empties it. Called with
  // the shard's lock held.
  static void drop_all(Shard& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);
  bool set_entry(std::string_view key, uint64_t hash, Entry* fresh, uint64_t value_bytes,
                 std::optional<uint64_t> limit);

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> keys_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace zindo
