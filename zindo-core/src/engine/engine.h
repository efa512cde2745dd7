// Engine: the key-value store. Text keys, byte-string values, held by one
// storage backend chosen by the persistence mode; a maplet in front of it
// answers "may be present" so that reads of absent keys never reach the
// backend; a TtlManager gives keys an expiry, enforced lazily by every read
// and periodically by a background cleanup task; an operation counter feeds
// the statistics.
//
// Built once by open() and shared (std::shared_ptr); every member is safe to
// call from any number of threads at once, also while the backend's sync task
// and the cleanup task run. Errors are MapletError values from the maplet or
// the backend, returned unchanged; the engine adds no text of its own. There
// is no closed state: close() stops background work and makes data durable,
// and later calls work as before.
//
// Behaviour beyond the plain combination of the parts:
//  - open() loads every key the backend already holds (a replayed log, an
//    existing database) into the maplet, so data of an earlier engine is
//    found;
//  - remove() drops the key's expiry and clear() every expiry, so no later
//    cleanup deletes a value written after them;
//  - an expired key is absent to get(), exists() and keys();
//  - the maplet stays bounded by the live data: when it is full and would
//    double while the backend holds at most half as many keys, it is rebuilt
//    from the backend's keys at its current capacity instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/maplet_error.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/rw_mutex.h"
#include "engine/engine_config.h"
#include "engine/engine_stats.h"
#include "engine/ttl_manager.h"
#include "maplet/maplet.h"
#include "maplet/merge_operator.h"
#include "storage/storage.h"
#include "storage/striped_mutex.h"

namespace zindo {

// The engine's maplet only answers "may be present"; its values are never
// read, so it stores none.
using PresenceMaplet = Maplet<PresenceOperator>;

class Engine {
 public:
  // Builds the maplet, the backend (which may replay a log or open a
  // database and start its sync task on `runtime`), loads the backend's keys
  // into the maplet, builds the TtlManager and starts its cleanup task on
  // `runtime`. Fails with the maplet's or the backend's error, leaving
  // nothing running. Long-running when the backend holds much data; call
  // without holding locks others need.
  static Result<std::shared_ptr<Engine>> open(EngineConfig config,
                                              std::shared_ptr<Runtime> runtime);

  // The same over a backend already open (config.persistence_mode and
  // config.storage are then not used).
  static Result<std::shared_ptr<Engine>> open(EngineConfig config,
                                              std::shared_ptr<Storage> storage,
                                              std::shared_ptr<Runtime> runtime);

  // Stops the cleanup task, waits for deletions in progress, then releases
  // the backend (the hybrid backend writes out what is pending).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A copy of the key's value, or none when the key is absent or expired (an
  // expired key is then deleted from the backend).
  Result<std::optional<std::string>> get(std::string_view key);
  // Stores the value; an expiry the key has stays.
  Status set(std::string_view key, std::string value);
  // True when the backend held the key. Drops the key's expiry.
  Result<bool> remove(std::string_view key);
  // False for an absent or expired key (an expired key is then deleted).
  Result<bool> exists(std::string_view key);
  // Every key the backend holds, in its order, leaving out expired ones.
  Result<std::vector<std::string>> keys();
  // Empties the backend; only when that succeeded, the maplet and every
  // expiry too. Resets the operation counter.
  Status clear();
  Status flush();
  // Stops the cleanup task, then closes the backend.
  Status close();
  Result<EngineStats> stats();
  // The backend's bytes of keys and values in memory.
  Result<uint64_t> memory_usage();
  // Gives a stored key an expiry `seconds` from now; false (and nothing
  // registered) when the key is absent.
  Result<bool> expire(std::string_view key, uint64_t seconds);
  // Seconds until the key's expiry (0 once passed), or none.
  Result<std::optional<uint64_t>> ttl(std::string_view key);
  // Drops the key's expiry; true when it had one.
  Result<bool> persist(std::string_view key);
  // The maplet's slot for the key, or none.
  std::optional<uint64_t> find_slot_for_key(std::string_view key);
  // The keys that carry an expiry (order unspecified).
  std::vector<std::string> keys_with_ttl() const;

  const EngineConfig& config() const { return config_; }

  struct Deletions;  // the cleanup's deletion tasks in flight

 private:
  Engine(EngineConfig config, std::shared_ptr<PresenceMaplet> maplet,
         std::shared_ptr<Storage> storage);

  void count();
  // Makes room for one more key in a full maplet: rebuilds it from the
  // backend's keys when they are at most half its items, else leaves it to
  // double on the next insert. Takes filter_mu_ exclusively.
  Status make_room();
  // When the key's expiry has come: drops it and deletes the key from the
  // backend (disregarding the outcome), and answers true. The _locked form
  // expects the key's stripe held and answers whether it dropped it.
  bool drop_if_expired(std::string_view key);
  bool drop_if_expired_locked(std::string_view key);
  // exists() after the expiry check: the filter, then the backend, counted
  // when the backend answered.
  Result<bool> stored(std::string_view key);
  // A deletion task's step: deletes the key of an entry a cleanup pass took,
  // unless its expiry changed since.
  void delete_due(const TtlEntry& entry);

  // Declared first so that it goes last: the backend's and the cleanup's
  // tasks run on it.
  std::shared_ptr<Runtime> runtime_;
  const EngineConfig config_;
  // Orders writers against whole-filter changes. set() holds it shared
  // across the maplet insert and the backend write; clear() and a rebuild
  // hold it exclusively while they replace the maplet's contents, so a
  // rebuild never misses a key whose set is in progress. Reads take only
  // the maplet's own lock.
  mutable RwMutex filter_mu_;
  const std::shared_ptr<PresenceMaplet> maplet_;
  const std::shared_ptr<Storage> storage_;
  // Orders the changes of one key (set, delete, expire, expiry deletions),
  // so that a deletion decided on an old expiry never removes a newer value.
  StripedMutex key_locks_;
  std::unique_ptr<TtlManager> ttl_;
  std::shared_ptr<Deletions> deletions_;
  std::atomic<uint64_t> total_operations_{0};
  uint64_t start_time_ = 0;  // wall-clock seconds at the end of open()
};

}  // namespace zindo
