// Storage: the interface of the engine's key-value backends (memory,
// append-only log, hybrid memory+log, on-disk database). Keys are UTF-8
// text, values are byte strings.
//
// Every backend is safe for concurrent use: any operation may be called from
// several threads at once without an outer lock. Every failure is a
// Error of the Internal kind whose text names the failed step and its
// cause (e.g. "Failed to open AOF file: No such file or directory").
// Values handed out are copies, or lent to a visitor for the length of one
// call (visit).
//
// Expiries: the engine decides when a key expires; a backend that persists
// keeps the expiries it is given (absolute wall-clock milliseconds, see
// base/wall_clock.h) with the same promise as its values, and hands them back
// once at open. A value's expiry survives a set of the value, and goes with
// remove and clear. An expiry of a key the backend does not hold is ignored.
// The defaults are those of a backend that persists nothing.
#pragma once

#include <absl/functional/function_ref.h>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zindo/error.h>
#include <zindo/internal/hash.h>
#include <zindo/result.h>
#include <zindo/storage_config.h>

#include "storage/expiry_store.h"
#include "storage/filter_home.h"

namespace zindo {

// A key with its 64-bit hash, computed once by the caller for every table
// the key meets (the engine's filter, its key stripes, a backend's map).
// A backend whose tables hash keys (hashes_by_fingerprint()) relies on it
// being fingerprint() of the text; the others may ignore it. Built from the
// text alone, it computes fingerprint() itself. Views; the caller keeps the
// text alive for the call.
struct KeyRef {
  KeyRef(std::string_view t, uint64_t h) : text(t), hash(h) {}
  KeyRef(std::string_view t) : KeyRef(t, fingerprint(t)) {}      // NOLINT: implicit by design
  KeyRef(const char* t) : KeyRef(std::string_view(t)) {}         // NOLINT
  KeyRef(const std::string& t) : KeyRef(std::string_view(t)) {}  // NOLINT

  std::string_view text;
  uint64_t hash;
};

// A value handed to a backend: a view of its bytes, and, when the caller
// holds them in a string it no longer needs, that string, which a backend
// may take over instead of copying a large value. Views; valid for the call.
struct ValueRef {
  ValueRef(std::string_view v) : view(v) {}          // NOLINT: implicit by design
  ValueRef(const char* v) : view(v) {}               // NOLINT
  ValueRef(const std::string& v) : view(v) {}        // NOLINT
  ValueRef(std::string&& v) : view(v), owned(&v) {}  // NOLINT

  std::string_view view;
  std::string* owned = nullptr;  // may be moved from by the backend
};

class Storage {
 public:
  // Receives a stored value; the view is valid only during the call.
  using Visitor = absl::FunctionRef<void(std::string_view)>;

  virtual ~Storage() = default;

  // A copy of the value under `key`, or none.
  virtual Result<std::optional<std::string>> get(KeyRef key) = 0;
  // Hands the value under `key` to `visit` without copying it out and
  // answers true, or false without calling it when the key is absent.
  // `visit` may run while the backend holds a lock on part of its data: it
  // must be brief and must not call into the backend. The default visits a
  // copy made by get().
  virtual Result<bool> visit(KeyRef key, Visitor visit);
  // Asks the CPU to start fetching what a read or write of `key` will touch
  // first, so that the caller's other work (its filter) overlaps the wait.
  // Takes no lock, never waits, changes nothing; the default does nothing.
  virtual void prefetch(KeyRef key) const { (void)key; }
  // Stores `value` under `key`, replacing any previous value.
  virtual Status set(KeyRef key, ValueRef value) = 0;
  // The same for a key the caller knows is not stored (the engine's filter
  // has never seen it), which spares a backend that counts its keys the
  // look-up before the write. Storing a key that is stored here breaks that
  // count.
  virtual Status set_new(KeyRef key, ValueRef value) { return set(key, value); }
  // Removes `key`; true iff it was present.
  virtual Result<bool> remove(KeyRef key) = 0;
  virtual Result<bool> exists(KeyRef key) = 0;
  // Copies of all keys (order is the backend's own).
  virtual Result<std::vector<std::string>> keys() = 0;
  virtual Status clear() = 0;
  // Makes everything written so far durable, as far as the backend persists.
  virtual Status flush() = 0;
  // Ends background work and makes written data durable. The backend stays
  // usable afterwards.
  virtual Status close() = 0;
  virtual Result<StorageStats> stats() = 0;
  // The number of keys held, from a running total (no pass over the keys).
  // The default reads stats().
  virtual Result<uint64_t> key_count() {
    auto s = stats();
    if (!s.ok()) return make_err(std::move(s).error());
    return s->total_keys;
  }

  // ---- Expiries ------------------------------------------------------------
  // Stores `value` under `key` and gives the key the expiry `at_ms`, as one
  // log append or one write batch, so that no failure leaves the value
  // without its expiry. Counted as a set.
  virtual Status set_with_expiry(KeyRef key, ValueRef value, uint64_t at_ms) {
    (void)at_ms;
    return set(key, value);
  }
  // Stores `value` under `key` and drops the key's expiry, the same way.
  virtual Status set_without_expiry(KeyRef key, ValueRef value) { return set(key, value); }
  // Gives a stored key the expiry `at_ms`. Not counted.
  virtual Status set_expiry(KeyRef key, uint64_t at_ms) {
    (void)key;
    (void)at_ms;
    return {};
  }
  // Drops the key's expiry; writes nothing when it has none. Not counted.
  virtual Status clear_expiry(KeyRef key) {
    (void)key;
    return {};
  }

  // Whether the backend's own tables hash keys with fingerprint(), so that
  // every KeyRef it is given must carry that hash (see KeyRef). A backend
  // that keeps no such table answers false and takes any hash.
  virtual bool hashes_by_fingerprint() const { return true; }

  // ---- Read once by the engine at open (not counted) ----------------------
  // Every key held. The default is keys(), which counts.
  virtual Result<std::vector<std::string>> stored_keys() { return keys(); }
  // Every stored key that has an expiry, with the expiry.
  virtual Result<std::vector<std::pair<std::string, uint64_t>>> stored_expiries() {
    return std::vector<std::pair<std::string, uint64_t>>();
  }

  // For the engine's filter, built from the stored keys: passes `hash` of
  // every stored key to `take`, a batch at a time. `hash` runs under the
  // backend's locks (it must be quick and touch nothing else); `take` runs
  // with none held. Every key stored before the call and not removed during
  // it is hashed once; keys written during it may be or not. Answers false
  // when `take` stopped the pass by answering false. Not counted. The
  // default goes through stored_keys().
  using KeyHash = absl::FunctionRef<uint64_t(std::string_view)>;
  using HashBatch = absl::FunctionRef<bool(std::span<const uint64_t>)>;
  virtual Result<bool> hash_keys(KeyHash hash, HashBatch take);
  // The same pass with fingerprint() as the hash. A backend whose tables
  // keep each key's fingerprint (hashes_by_fingerprint()) hands over those,
  // computing none and reading no key, so that it holds each lock for a
  // copy of its hashes only. The default is hash_keys(fingerprint, take).
  virtual Result<bool> fingerprint_keys(HashBatch take);

  // Where the backend keeps the engine's filter between runs; null when it
  // keeps none.
  virtual FilterHome* filter_home() { return nullptr; }
  // The backend's own index of the expiries it keeps, which the engine then
  // reads instead of holding them (stored_expiries() is not called); null
  // when it keeps none.
  virtual ExpiryStore* expiry_store() { return nullptr; }
};

}  // namespace zindo
