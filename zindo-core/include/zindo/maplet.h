// Maplet: an approximate map from text
// keys to values. A QuotientFilter answers whether a key may be present; a
// flat hash table keyed by the key's 64-bit fingerprint holds one value per
// fingerprint. Keys are never stored; two keys with one fingerprint share an
// entry, and inserting a fingerprint that has a value merges the two through
// the operator `Op` (merge_operator.h), which also fixes the value type.
//
// Ownership and threads: build one with with_config and share the
// shared_ptr; every member is safe to call from any number of threads at
// once. One reader-writer lock (SpinRwLock: a call holds it for tens of
// nanoseconds, a resize for the time it takes to refill the filter) covers
// filter, value table and capacity: lookups take it shared,
// insert/remove/resize exclusively, so each call is atomic as a whole (two concurrent insertions of
// one new key merge and count once). Values are copied out; callers never hold references into the
// table. Errors are Error values, returned unchanged.
//
// Growth and lookup:
//  - resize() carries every stored fingerprint (the keys of the value table)
//    into the new filter, and capacity() then follows the filter: each
//    doubling happens once, and load_factor()/stats() use the current
//    capacity;
//  - find_slot_for_key() looks up the key's own fingerprint, so a stored key
//    always has a slot, before and after resizes;
//  - insert() is one critical section.
// max_load_factor sizes the filter (filter_slots_for), so
// find_slot_for_key() returns a slot index below the filter's slot count,
// which exceeds capacity() by up to 1/max_load_factor - 1.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <zindo/error.h>
#include <zindo/internal/hash.h>
#include <zindo/internal/mutex.h>
#include <zindo/internal/quotient_filter.h>
#include <zindo/internal/spin_rw_lock.h>
#include <zindo/merge_operator.h>
#include <zindo/result.h>

namespace zindo {

// A maplet's settings, fixed at construction. The defaults are those the
// Python classes and the engine's default configuration use.
struct MapletConfig {
  uint64_t capacity = 10000;          // entries before the first resize; > 0
  double false_positive_rate = 0.01;  // in the open range (0, 1)
  double max_load_factor = 0.95;      // in (0, 1]; validated, not used after
  bool auto_resize = true;            // a full maplet doubles instead of refusing
  bool enable_deletion = true;        // remove() is allowed
};

struct MapletStats {
  uint64_t capacity = 0;  // the current capacity
  uint64_t len = 0;
  double load_factor = 0;
  double false_positive_rate = 0;
  uint64_t memory_usage = 0;  // estimate, see maplet_memory_usage
};

// The construction checks, in order: capacity 0 ->
// InvalidCapacity(0); rate not strictly inside (0, 1), NaN included ->
// InvalidErrorRate(rate); max_load_factor not in (0, 1], NaN included ->
// InvalidErrorRate(max_load_factor).
Status validate_maplet_config(const MapletConfig& config);

// The memory estimate for capacity c: 120 + 16c + 36*floor(c/2) +
// 16*floor(c/4), wrapping (38120 for c = 1000).
uint64_t maplet_memory_usage(uint64_t capacity);

// The filter's slot count for a maplet capacity: ceil(capacity /
// max_load_factor), so that the filter stays at most max_load_factor full
// while len() <= capacity(). A quotient filter costs O(1/(1-load)^2) per
// insertion, which a filter run up to 100% would make quadratic; with the
// Python classes' and the engine's 0.95 the headroom is 5.3%. Saturates to
// capacity when the quotient overflows.
uint64_t filter_slots_for(uint64_t capacity, double max_load_factor);

// "Resize operation failed: New capacity must be larger".
Error resize_not_larger();
// "Internal error: Deletion not enabled".
Error deletion_not_enabled();

// Fingerprints are keyed random 64-bit values already; the value table uses
// them as their own hash.
struct FingerprintHash {
  size_t operator()(uint64_t fp) const { return static_cast<size_t>(fp); }
};

template <class Op>
class Maplet {
 public:
  using Operator = Op;
  using Value = typename Op::Value;

  // Validates the configuration (validate_maplet_config) and builds an empty
  // maplet whose filter has filter_slots_for(capacity, max_load_factor)
  // slots; a filter error is returned unchanged.
  static Result<std::shared_ptr<Maplet>> with_config(const MapletConfig& config) {
    if (Status s = validate_maplet_config(config); !s.ok()) {
      return make_err(std::move(s).error());
    }
    auto filter = QuotientFilter::create(filter_slots_for(config.capacity, config.max_load_factor),
                                         fingerprint_bits(config.false_positive_rate));
    if (!filter.ok()) return make_err(std::move(filter).error());
    return std::shared_ptr<Maplet>(new Maplet(config, std::move(*filter)));
  }

  Maplet(const Maplet&) = delete;
  Maplet& operator=(const Maplet&) = delete;

  // Stores `value` for the key, or merges it into the value its fingerprint
  // has. When len() has reached capacity() before the call, an auto-resizing
  // maplet first doubles its capacity (a failed resize is returned); another
  // one refuses with CapacityExceeded, also for a key it already holds. A
  // refused merge (VectorOperator lengths) keeps the stored value. A failed
  // insertion changes nothing.
  Status insert(std::string_view key, Value value) {
    const uint64_t fp = fingerprint(key);
    WriterLock lock(mu_);
    // Both tables are usually cache misses: start them together.
    filter_.prefetch(fp);
    values_.prefetch(fp);
    if (values_.size() >= capacity_) {
      if (!config_.auto_resize) return Error::capacity_exceeded();
      if (Status s = resize_locked(capacity_ * 2); !s.ok()) return s;
    }
    auto [it, fresh] = values_.try_emplace(fp);
    if (!fresh) return Op::merge_into(it->second, std::move(value));
    if (Status s = filter_.insert(fp); !s.ok()) {
      values_.erase(it);
      return s;
    }
    it->second = std::move(value);
    return {};
  }

  // A copy of the value stored under the key's fingerprint. A key never
  // inserted gets a value only when its full 64-bit fingerprint equals a
  // stored one (contains() may say true for it more often).
  std::optional<Value> query(std::string_view key) const {
    const uint64_t fp = fingerprint(key);
    ReaderLock lock(mu_);
    // Every fingerprint in the table is in the filter, so the table alone
    // decides.
    auto it = values_.find(fp);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  // The filter's answer: true for every stored key, and for others at about
  // the configured false-positive rate.
  bool contains(std::string_view key) const {
    const uint64_t fp = fingerprint(key);
    ReaderLock lock(mu_);
    return filter_.contains(fp);
  }

  // Removes the key's entry when its stored value equals `value` under
  // Op::equal; true when removed. Internal "Deletion not enabled" when the
  // configuration forbids deletion.
  Result<bool> remove(std::string_view key, const Value& value) {
    return remove(key, value, &Op::equal);
  }

  // As above with a caller's equality, eq(stored, given); the Python layer
  // compares vectors bit for bit so that a NaN it read back can be deleted.
  template <class Eq>
  Result<bool> remove(std::string_view key, const Value& value, Eq&& eq) {
    if (!config_.enable_deletion) return deletion_not_enabled();
    const uint64_t fp = fingerprint(key);
    WriterLock lock(mu_);
    auto it = values_.find(fp);
    if (it == values_.end() || !eq(it->second, value)) return false;
    Result<bool> removed = filter_.remove(fp);
    if (!removed.ok()) return removed;
    values_.erase(it);
    return true;
  }

  uint64_t len() const {
    ReaderLock lock(mu_);
    return values_.size();
  }
  bool is_empty() const { return len() == 0; }

  // True when the next insertion of a new fingerprint would first resize
  // (or, without auto_resize, be refused).
  bool full() const {
    ReaderLock lock(mu_);
    return values_.size() >= capacity_;
  }

  // len() / capacity() as doubles.
  double load_factor() const {
    ReaderLock lock(mu_);
    return static_cast<double>(values_.size()) / static_cast<double>(capacity_);
  }

  // The filter slot (below filter_slots_for(capacity(), max_load_factor))
  // that holds the key's fingerprint; absent when the filter does not
  // contain it.
  std::optional<uint64_t> find_slot_for_key(std::string_view key) const {
    const uint64_t fp = fingerprint(key);
    ReaderLock lock(mu_);
    return filter_.find_slot(fp);
  }

  MapletStats stats() const {
    ReaderLock lock(mu_);
    MapletStats s;
    s.capacity = capacity_;
    s.len = values_.size();
    s.load_factor = static_cast<double>(s.len) / static_cast<double>(capacity_);
    s.false_positive_rate = config_.false_positive_rate;
    s.memory_usage = maplet_memory_usage(capacity_);
    return s;
  }

  // Replaces the filter with one sized for new_capacity holding every stored
  // fingerprint; capacity() becomes new_capacity. ResizeFailed "New capacity
  // must be larger" unless new_capacity > capacity(); a filter that cannot be
  // built is reported unchanged and the old one stays.
  Status resize(uint64_t new_capacity) {
    WriterLock lock(mu_);
    return resize_locked(new_capacity);
  }

  // Exchanges what the two maplets hold (filter, values, capacity); their
  // configurations must agree. Readers of this maplet see the old contents
  // or the new, never a mix. `other` must not be in use by other threads.
  void swap_contents(Maplet& other) {
    WriterLock lock(mu_);
    WriterLock other_lock(other.mu_);  // uncontended: `other` is not in use elsewhere
    std::swap(filter_, other.filter_);
    values_.swap(other.values_);
    std::swap(capacity_, other.capacity_);
  }

  // The current capacity: the configured one until the first resize, then
  // the filter's.
  uint64_t capacity() const {
    ReaderLock lock(mu_);
    return capacity_;
  }
  double false_positive_rate() const { return config_.false_positive_rate; }
  const MapletConfig& config() const { return config_; }

 private:
  Maplet(const MapletConfig& config, QuotientFilter filter)
      : config_(config), filter_(std::move(filter)), capacity_(config.capacity) {}

  Status resize_locked(uint64_t new_capacity) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (new_capacity <= capacity_) return resize_not_larger();
    auto bigger = QuotientFilter::create(filter_slots_for(new_capacity, config_.max_load_factor),
                                         fingerprint_bits(config_.false_positive_rate));
    if (!bigger.ok()) return make_err(std::move(bigger).error());
    for (const auto& entry : values_) {
      if (Status s = bigger->insert(entry.first); !s.ok()) return s;
    }
    filter_ = std::move(*bigger);
    capacity_ = new_capacity;
    return {};
  }

  const MapletConfig config_;
  mutable SpinRwLock mu_;
  QuotientFilter filter_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint64_t, Value, FingerprintHash> values_ ABSL_GUARDED_BY(mu_);
  uint64_t capacity_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zindo
