// Engine: the key-value store. Text keys, byte-string values, held by one
// storage backend chosen by the persistence mode; a maplet in front of it
// answers "may be present" so that reads of absent keys never reach the
// backend; a TtlManager gives keys an expiry, enforced lazily by every read
// and periodically by a background cleanup task; an operation counter feeds
// the statistics.
//
// Expiries are absolute wall-clock times in milliseconds. TTLs are given and
// reported in whole seconds (reported rounded down); a TTL too long for the
// clock is held at 2^63 - 1 ms, which means never. The backends of the
// persistent modes keep expiries with the same promise as values: after a
// restart every expiry is back, and a key whose expiry passed meanwhile is
// absent and deleted.
//
// Built once by open() and shared (std::shared_ptr); every member is safe to
// call from any number of threads at once, also while the backend's sync task
// and the cleanup task run. Errors are Error values from the maplet or the
// backend, returned unchanged; the engine's one text of its own is open()'s
// Internal "Failed to create runtime: " + the system's text, when the
// cleanup task cannot start. There is no closed state: close() stops
// background work and makes data durable, and later calls work as before.
//
// Behaviour beyond the plain combination of the parts:
//  - open() loads every key the backend already holds (a replayed log, an
//    existing database) into the maplet, and every expiry it holds, so data
//    of an earlier engine is found and expires as it would have; loading is
//    not counted;
//  - remove() drops the key's expiry and clear() every expiry, so no later
//    cleanup deletes a value written after them;
//  - an expired key is absent to every operation: get(), exists(), keys(),
//    ttl(), keys_with_ttl(), expire() and persist() (those that meet it
//    delete it); a set() of it stores a value without an expiry;
//  - a deletion decided on an expiry removes the value from the backend
//    before the expiry is dropped, under the key's lock, so no reader sees
//    an expired value; when the backend fails to delete, the key stays
//    expired and a later pass or read tries again;
//  - every change of a key (set, remove, expire, persist) is ordered with
//    clear() and counted before clear() resets the counter;
//  - the maplet stays bounded by the live data: when it is full and would
//    double while the backend holds at most half as many keys, it is rebuilt
//    from the backend's keys at its current capacity instead.
#pragma once

#include <absl/functional/function_ref.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zindo/engine_config.h>
#include <zindo/engine_stats.h>
#include <zindo/error.h>
#include <zindo/result.h>
#include <zindo/runtime.h>

namespace zindo {

class Storage;

class Engine {
 public:
  // Builds the maplet, the backend (which may replay a log or open a
  // database and start its sync task on `runtime`), loads the backend's keys
  // into the maplet, builds the TtlManager and starts its cleanup task on
  // `runtime`. Fails with the maplet's or the backend's error, or "Failed to
  // create runtime: " when the cleanup task cannot start, leaving nothing
  // running. Long-running when the backend holds much data; call
  // without holding locks others need.
  static Result<std::shared_ptr<Engine>> open(EngineConfig config,
                                              std::shared_ptr<Runtime> runtime);

  // The same over a backend already open (config.persistence_mode and
  // config.storage are then not used).
  static Result<std::shared_ptr<Engine>> open(EngineConfig config, std::shared_ptr<Storage> storage,
                                              std::shared_ptr<Runtime> runtime);

  // Stops the cleanup task, waits for deletions in progress, then releases
  // the backend (the hybrid backend writes out what is pending).
  virtual ~Engine() = default;

  // Receives a stored value; the view is valid only during the call.
  using ValueVisitor = absl::FunctionRef<void(std::string_view)>;

  // A copy of the key's value, or none when the key is absent or expired (an
  // expired key is then deleted from the backend).
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // As get, but lends the value to `visit` instead of copying it out: true
  // when the key had a value (visit was called once), false when absent or
  // expired. `visit` may run while the backend holds a lock on part of its
  // data, so it must be brief, must not wait for anything another caller of
  // the engine may hold, and must not call into this engine.
  virtual Result<bool> get_with(std::string_view key, ValueVisitor visit) = 0;
  // Stores a copy of the value. An expiry the key has stays, unless it has
  // passed: then the value has none.
  virtual Status set(std::string_view key, std::string_view value) = 0;
  // As set, for a value the caller gives up: a large one is taken over
  // instead of copied (in the in-memory modes).
  virtual Status set_owned(std::string_view key, std::string&& value) = 0;
  // Stores the value with an expiry `seconds` from now (0: expired at once,
  // as expire(key, 0)), or, with none, without an expiry, dropping one the
  // key has. The value and its expiry reach the backend together: one log
  // append (a Set line followed by its Expire or Persist line) or one write
  // batch. Counted as one operation.
  virtual Status set_with_ttl(std::string_view key, std::string_view value,
                              std::optional<uint64_t> seconds) = 0;
  // As set_with_ttl, for a value the caller gives up (see set_owned).
  virtual Status set_owned_with_ttl(std::string_view key, std::string&& value,
                                    std::optional<uint64_t> seconds) = 0;
  // True when the backend held the key. Drops the key's expiry.
  virtual Result<bool> remove(std::string_view key) = 0;
  // False for an absent or expired key (an expired key is then deleted).
  virtual Result<bool> exists(std::string_view key) = 0;
  // Every key the backend holds, in its order, leaving out expired ones.
  virtual Result<std::vector<std::string>> keys() = 0;
  // How many keys keys() would list: the backend's running key count less
  // the keys whose expiry has passed and that are not deleted yet. Costs
  // the expiries that have passed, never a pass over the keys. Exact, also
  // while the cleanup deletes expired keys; writes running at the same time
  // may or may not be counted.
  virtual Result<uint64_t> len() = 0;
  // Empties the backend; only when that succeeded, the maplet and every
  // expiry too. Resets the operation counter.
  virtual Status clear() = 0;
  virtual Status flush() = 0;
  // Stops the cleanup task, then closes the backend.
  virtual Status close() = 0;
  virtual Result<EngineStats> stats() = 0;
  // The backend's bytes of keys and values in memory.
  virtual Result<uint64_t> memory_usage() = 0;
  // Gives a stored key an expiry `seconds` from now (0: expired at once);
  // false (and nothing registered) when the key is absent or expired.
  virtual Result<bool> expire(std::string_view key, uint64_t seconds) = 0;
  // Whole seconds until the key's expiry, rounded down (0 under a second),
  // or none when the key has no expiry or it has passed.
  virtual Result<std::optional<uint64_t>> ttl(std::string_view key) = 0;
  // Drops the key's expiry; true when it had one that had not passed.
  virtual Result<bool> persist(std::string_view key) = 0;
  // The maplet's slot for the key, or none.
  virtual std::optional<uint64_t> find_slot_for_key(std::string_view key) = 0;
  // The keys that carry an expiry that has not passed (order unspecified).
  virtual std::vector<std::string> keys_with_ttl() const = 0;

  virtual const EngineConfig& config() const = 0;
};

}  // namespace zindo
