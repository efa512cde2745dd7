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
// table (linear probing, at most 3/4 full), and one heap block, the entry, holding both lengths and the key's
// and the value's bytes side by side; no other allocation.
//
// Thread-safe: every member may be called concurrently. visit() lends the
// stored value to a callback under the shard's read lock; everything else
// hands out copies. Nothing here fails except allocation (std::bad_alloc).
#pragma once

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
#include <zindo/internal/spin_rw_lock.h>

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

  // Asks the CPU to start fetching the table line where a lookup of `hash`
  // begins, without taking a lock or waiting: a caller with other memory to
  // read first (the engine's filter) overlaps the two fetches. No effect on
  // the map.
  void prefetch(uint64_t hash) const {
    const Shard& s = shard_for(hash);
    const Slot* slots = s.hint_slots.load(std::memory_order_relaxed);
    if (slots != nullptr) {
      __builtin_prefetch(slots + (hash & s.hint_mask.load(std::memory_order_relaxed)));
    }
  }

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
  // Appends the hash every key of part i was stored with to `out`, under
  // that part's read lock: a copy of the part's table, no entry read.
  void shard_hashes(size_t i, std::vector<uint64_t>& out) const;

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

  // What a table's slot holds: the key's hash, and its entry (null for an
  // empty slot).
  struct Slot {
    uint64_t hash;
    Entry* entry;
  };

  // One shard's table: open addressing with linear probing over a power of
  // two of slots, at most three quarters full, a key's probe starting at
  // its hash's low bits. Erasing shifts the later slots of the probe back
  // (no tombstones), so a lookup ends at the first empty slot. The hash
  // kept in the slot spares growth and most probes a look at the entry.
  class Table {
   public:
    Table() = default;
    ~Table() { delete[] slots_; }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // The slot holding `key`, or null. With `value_next`, the caller reads
    // the entry's value next, and its lines are fetched early.
    Slot* find(uint64_t hash, std::string_view key, bool value_next = false) const;
    // The slot holding `key`, or the empty slot where it goes (entry null):
    // the caller fills it and calls added(). May grow the table first
    // (std::bad_alloc, table unchanged, when it cannot).
    Slot* find_or_place(uint64_t hash, std::string_view key);
    void added() { ++size_; }
    // Empties a slot that find() or find_or_place() returned.
    void erase(Slot* at);
    // Every non-empty slot.
    template <class F>
    void for_each(F&& f) const {
      for (uint64_t i = 0; i < capacity(); ++i) {
        if (slots_[i].entry != nullptr) f(slots_[i]);
      }
    }
    // Frees the slots (not the entries).
    void reset();

    uint64_t size() const { return size_; }
    uint64_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }
    const Slot* slots() const { return slots_; }
    uint64_t mask() const { return mask_; }

   private:
    void grow();

    Slot* slots_ = nullptr;
    uint64_t mask_ = 0;
    uint64_t size_ = 0;
  };

  // The lock is held for a table operation only (entries are built before
  // it and freed after it), or by a pass over one shard.
  struct alignas(64) Shard {
    mutable SpinRwLock mu;
    Table table ABSL_GUARDED_BY(mu);
    uint64_t bytes ABSL_GUARDED_BY(mu) = 0;
    // The table's slots and mask as of its last change, read without the
    // lock by prefetch() only: a stale pair points at most at freed or
    // unrelated memory, which a prefetch may touch harmlessly.
    std::atomic<const Slot*> hint_slots{nullptr};
    std::atomic<uint64_t> hint_mask{0};
  };

  Shard& shard_for(uint64_t hash) { return shards_[hash >> (64 - kShardBits)]; }
  const Shard& shard_for(uint64_t hash) const { return shards_[hash >> (64 - kShardBits)]; }
  // Releases every entry of the shard's table and empties it. Called with
  // the shard's lock held.
  static void drop_all(Shard& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);
  // Publishes the shard's table for prefetch(), after a change that may
  // have moved it. Called with the shard's lock held.
  static void publish(Shard& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);
  bool set_entry(std::string_view key, uint64_t hash, Entry* fresh, uint64_t value_bytes,
                 std::optional<uint64_t> limit);

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> keys_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace zindo
