// PresenceFilter: the engine's negative filter. It answers "may be stored"
// for a key and never forgets a key it was given, yet keeps no fingerprints:
// only the slots of a quotient filter (remainder + 3 bits per slot, 11 bits
// at a false-positive rate of 0.01). A table of slots cannot be carried into
// a larger one, so the filter grows by a rebuild from the storage's keys,
// made while writes go on:
//
//  - an insert that takes the filter past 7/8 of its capacity answers Grow
//    (once); the caller then decides the new capacity and calls
//    begin_rebuild(), at a moment when every key written so far is visible
//    to the storage scan it starts next;
//  - from then on inserts go to the old table, where lookups keep finding
//    them at its own false-positive rate, and to a list of pending hashes;
//  - one rebuilding thread fills the new table, which no one else touches:
//    add_rebuilt() takes a batch of the scan's hashes and the pending ones,
//    finish_rebuild() the last pending ones and puts the new table in place
//    of the old one in one step.
// So a writer never waits for the rebuild's work, only for a lock held for
// a handful of instructions.
//
// Should writes outrun the scan until the old table is full, new keys go to
// spill tables of the same size, which lookups ask as well (their
// false-positive rates add up until the switch). Should they outrun it
// until the new table could run out of room for what the scan and the
// pending hashes may still bring, a small rebuild (fewer than kScaledFrom
// keys, whose task has likely not started yet) makes the insert wait for
// its switch (Full); a large one is abandoned (lookups never asked the new
// table), and the next insert starts one sized for the writes it saw; the
// spill tables stay until a rebuild ends. So inserts wait for no large
// rebuild, at the price of a higher false-positive rate while writes come
// faster than the storage can be read.
//
// Sizing: a table of capacity C has filter_slots_for(C, max_load_factor)
// slots, so it is at most 95% full (the engine's setting), where the
// quotient filter keeps the configured false-positive rate. The rebuild
// starts at 7/8 of C, so a doubled table starts at least 7/8 * 0.95 / 2 =
// 41.6% full: between 1.45 and 3.3 bytes per key at 11 bits per slot, plus
// the new table for as long as a rebuild runs.
//
// Hashes: hash() is a keyed 64-bit hash under the filter's own hash key,
// fixed for the filter's life and carried by serialize(), so that a filter
// saved by one process means the same in the next. Callers hash a key once
// and pass the hash to the other members.
//
// Counting: count() is the number of keys the filter was given, each key
// once: an insert whose hash the filter already matches (the same key, or
// another one it confuses with it) is not counted again. A filter built by
// load() or restored counts every key of the data it was made for. Room is
// reckoned in the table's elements, which count() never falls below by
// more than those confusions: count() is a figure, not a bound.
//
// Thread-safe: every member may be called from any number of threads at
// once, except that add_rebuilt() and finish_rebuild() of one rebuild are
// called by one thread at a time. One SpinRwLock covers the old table, the
// spill table and the pending list: lookups take it shared, changes
// exclusively. Waiting for a switch (wait_for_change) sleeps on a condition
// variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zindo/error.h>
#include <zindo/internal/mutex.h>
#include <zindo/internal/quotient_filter.h>
#include <zindo/internal/spin_rw_lock.h>
#include <zindo/maplet.h>
#include <zindo/result.h>

namespace zindo {

class PresenceFilter {
 public:
  // How the quotient filter's tables place a hash's home slot. Savable: the
  // fixed hash that a saved filter was made with, so that it means the same
  // in the next process. InMemory: the keyed folded multiply under this
  // process's keys, a few instructions instead of a full hash per lookup,
  // for a filter that is never saved (serialize() answers none).
  enum class Homes { Savable, InMemory };

  // An empty filter of the given capacity for the configuration's rate and
  // load factor (validate_maplet_config is the caller's), hashing with
  // `hash_key`. Fails with the quotient filter's errors.
  static Result<std::unique_ptr<PresenceFilter>> create(const MapletConfig& config,
                                                        uint64_t capacity, uint64_t hash_key,
                                                        Homes homes = Homes::Savable);

  // The smallest capacity reached by doubling `capacity` whose growth
  // threshold lies above `keys`: a filter of it holding that many keys does
  // not start growing at once.
  static uint64_t capacity_for(uint64_t capacity, uint64_t keys);

  // A filter saved by serialize(), if it was made for this configuration
  // (capacity and rate as configured) and is whole; none otherwise. It
  // counts `count` keys (those of the data it describes).
  static std::optional<std::unique_ptr<PresenceFilter>> restore(const MapletConfig& config,
                                                                std::string_view saved,
                                                                uint64_t count);

  PresenceFilter(const PresenceFilter&) = delete;
  PresenceFilter& operator=(const PresenceFilter&) = delete;

  uint64_t hash(std::string_view key) const { return keyed_fingerprint(key, hash_key_); }
  uint64_t hash_key() const { return hash_key_; }

  // True for every hash inserted (and not dropped by reset); true for other
  // hashes at about the configured false-positive rate.
  bool may_contain(uint64_t h) const;

  // The slot that matches the hash in the table lookups ask first, or none.
  std::optional<uint64_t> find_slot(uint64_t h) const;

  struct Inserted {
    enum Kind {
      Done,     // recorded
      Grow,     // recorded; the filter should grow now (answered once per growth)
      Full,     // not recorded: full and no rebuild runs (grow), or the
                // rebuild has no room yet (wait for the switch)
      Refused,  // not recorded: full, and the configuration forbids growth
    } kind;
    uint64_t epoch;           // for wait_for_change after Full
    bool rebuilding = false;  // Full with a rebuild running: wait for its switch
    // Recorded by this insert: no table lookups ask matched the hash before,
    // so no key with this hash was inserted since the filter was last reset
    // or rebuilt (Done and Grow only).
    bool fresh = false;
  };
  Inserted insert(uint64_t h);

  // For a filter nobody else uses yet: records every hash and counts each
  // one. False (the filter then holds some of them) when they do not fit.
  bool load(std::span<const uint64_t> hashes);

  // --- Growth -------------------------------------------------------------
  struct Rebuild {
    uint64_t generation = 0;
  };
  bool rebuilding() const;
  // Starts a rebuild into an empty table of `capacity` (at least twice that
  // of an abandoned one), keeping room in it for the `stored_keys` that the
  // scan will bring. Fails (nothing changed) while a rebuild runs or when the
  // table cannot be allocated.
  Result<Rebuild> begin_rebuild(uint64_t capacity, uint64_t stored_keys);
  // Adds a batch of the scan's hashes, and the pending ones, to the new
  // table. False when the rebuild ended otherwise: superseded (by reset) or
  // abandoned for want of room; the scan stops.
  bool add_rebuilt(const Rebuild& rebuild, std::span<const uint64_t> hashes);
  // Adds the last pending hashes and puts the new table in place; false
  // when the rebuild was superseded.
  bool finish_rebuild(const Rebuild& rebuild);
  // How many keys to expect to be written while a rebuild from
  // `stored_keys` runs, beyond what a doubling leaves room for: the last
  // rebuild's writes per key scanned (see writes_per_key_), times
  // `stored_keys`, at most four times that; 0 while doublings suffice. A
  // rebuild that leaves no room for them would be outgrown, or leave a table
  // ready to grow again at once.
  static constexpr uint64_t kScaledFrom = 65536;
  uint64_t writes_while_rebuilding(uint64_t stored_keys) const;
  // Lets a later insert answer Grow again after a growth could not start.
  void growth_not_started();
  // Blocks until the filter has changed since `epoch` (a switch or reset).
  void wait_for_change(uint64_t epoch) const;

  // Drops every key and a rebuild in progress: an empty table of the
  // configured capacity.
  Status reset();

  // Whether keys are held outside the main table (spill tables, kept after
  // an abandoned rebuild) with no rebuild running to take them in.
  bool needs_rebuild() const;

  // capacity: of the table lookups ask first; len: count() (with the keys
  // of the spill tables); the rate configured; memory_usage:
  // maplet_memory_usage(capacity), the estimate the statistics have always
  // shown.
  MapletStats stats() const;
  uint64_t count() const;
  uint64_t capacity() const;
  // Bytes of slot tables held now (spill and new tables included).
  uint64_t table_bytes() const;
  // Changes each time the tables are replaced (switch, reset).
  uint64_t epoch() const;

  // --- Saving -------------------------------------------------------------
  // The filter as restore() takes it back; none while a rebuild runs or
  // spill tables are held, and none for a filter of Homes::InMemory.
  std::optional<std::string> serialize() const;

 private:
  struct Table {
    QuotientFilter slots;
    uint64_t capacity;  // elements before it is full; slots are sized from it
    uint64_t count;     // keys it was given, each once (the statistic)
  };

  PresenceFilter(const MapletConfig& config, uint64_t hash_key, Homes homes, Table table);
  static Result<Table> make_table(const MapletConfig& config, uint64_t capacity, Homes homes);
  Result<Table> make_table(uint64_t capacity) const { return make_table(config_, capacity, homes_); }
  static uint64_t grow_at(uint64_t capacity) { return capacity - capacity / 8; }
  // Adds the hashes the table lacks.
  static void add_new(Table& table, std::span<const uint64_t> hashes);
  // Whether the new table may run out of room if `more` keys come.
  bool next_may_overflow_locked(uint64_t more) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // Records a key that lookups must find while the old table is full.
  bool spill_locked(uint64_t h) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool spilled_locked(uint64_t h) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // Drops the new table when it has no room left; answers whether it did.
  bool abandon_if_outgrown_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  uint64_t count_locked() const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  void changed_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) ABSL_LOCKS_EXCLUDED(wait_mu_);
  void set_rebuilding_locked(bool on) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    rebuilding_ = on;
    rebuilding_hint_.store(on, std::memory_order_relaxed);
  }
  // epoch_ read under mu_ alone, which every change of it holds too; the
  // analysis knows one lock per member (wait_mu_ here), so it is told.
  uint64_t epoch_locked() const ABSL_SHARED_LOCKS_REQUIRED(mu_) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return epoch_;
  }

  const MapletConfig config_;
  const uint64_t hash_key_;
  const Homes homes_;
  mutable SpinRwLock mu_;
  Table current_ ABSL_GUARDED_BY(mu_);
  // Grow was answered and no growth ended since.
  bool growth_asked_ ABSL_GUARDED_BY(mu_) = false;
  // While a rebuild runs. The new table belongs to the rebuilding thread;
  // the filter only keeps it alive (a reset drops it, the thread notices
  // by its generation).
  bool rebuilding_ ABSL_GUARDED_BY(mu_) = false;
  // rebuilding_'s value, for insert to read without the lock: it skips the
  // shared look (its exclusive path looks while a rebuild runs).
  std::atomic<bool> rebuilding_hint_{false};
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<Table> next_ ABSL_GUARDED_BY(mu_);
  // Keys the full old table could not take.
  std::vector<Table> spills_ ABSL_GUARDED_BY(mu_);
  // The new table has no room left: abandon it.
  bool outgrown_ ABSL_GUARDED_BY(mu_) = false;
  // Of a rebuild abandoned since the last switch.
  uint64_t abandoned_capacity_ ABSL_GUARDED_BY(mu_) = 0;
  // Hashes inserted since the last batch.
  std::vector<uint64_t> pending_ ABSL_GUARDED_BY(mu_);
  // A cleared buffer for pending_ (the one a rebuilding thread drained
  // last), so that the writers' list keeps its room from batch to batch.
  // The batch being drained is the rebuilding thread's own: the thread of
  // a superseded rebuild may still be draining one while the next rebuild's
  // thread takes the next.
  std::vector<uint64_t> spare_ ABSL_GUARDED_BY(mu_);
  // Room in the new table (next_may_overflow_locked): the keys stored
  // when the rebuild began (reserved_) and those pushed since; the scan sees
  // the former and some of the latter, visited_ so far.
  uint64_t next_capacity_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t next_elements_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t reserved_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t visited_ ABSL_GUARDED_BY(mu_) = 0;
  // Keys written per key scanned in the last rebuild, when they mattered:
  // one the writes outgrew, or one of at least kScaledFrom keys whose writes
  // took more than half its room (small rebuilds take the time their task
  // needs to start, not their scan's); else 0.
  double writes_per_key_ ABSL_GUARDED_BY(mu_) = 0;
  // epoch_ changes under mu_ and under wait_mu_, so a waiter that checked it
  // under wait_mu_ cannot miss the notification.
  mutable Mutex wait_mu_;
  mutable std::condition_variable changed_;
  uint64_t epoch_ ABSL_GUARDED_BY(wait_mu_) = 0;
};

}  // namespace zindo
