// EngineImpl: the engine behind the public Engine interface: the maplet as
// a negative filter, the backend, the TtlManager with its cleanup task, the
// operation counter, and the locks that order them. The contract is Engine's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zindo/engine.h>
#include <zindo/engine_config.h>
#include <zindo/engine_stats.h>
#include <zindo/error.h>
#include <zindo/maplet.h>
#include <zindo/merge_operator.h>
#include <zindo/result.h>
#include <zindo/runtime.h>

#include "base/rw_mutex.h"
#include "base/striped_mutex.h"
#include "engine/ttl_manager.h"
#include "storage/storage.h"

namespace zindo {

// The engine's maplet only answers "may be present"; its values are never
// read, so it stores none.
using PresenceMaplet = Maplet<PresenceOperator>;

class EngineImpl final : public Engine {
 public:
  static Result<std::shared_ptr<Engine>> open(EngineConfig config, std::shared_ptr<Storage> storage,
                                              std::shared_ptr<Runtime> runtime);

  // Stops the cleanup task, waits for deletions in progress, then releases
  // the backend (the hybrid backend writes out what is pending).
  ~EngineImpl() override;
  EngineImpl(const EngineImpl&) = delete;
  EngineImpl& operator=(const EngineImpl&) = delete;

  Result<std::optional<std::string>> get(std::string_view key) override;
  Status set(std::string_view key, std::string value) override;
  Status set_with_ttl(std::string_view key, std::string value,
                      std::optional<uint64_t> seconds) override;
  Result<bool> remove(std::string_view key) override;
  Result<bool> exists(std::string_view key) override;
  Result<std::vector<std::string>> keys() override;
  Status clear() override;
  Status flush() override;
  Status close() override;
  Result<EngineStats> stats() override;
  Result<uint64_t> memory_usage() override;
  Result<bool> expire(std::string_view key, uint64_t seconds) override;
  Result<std::optional<uint64_t>> ttl(std::string_view key) override;
  Result<bool> persist(std::string_view key) override;
  std::optional<uint64_t> find_slot_for_key(std::string_view key) override;
  std::vector<std::string> keys_with_ttl() const override;
  const EngineConfig& config() const override { return config_; }

  struct Deletions;  // the cleanup's deletion tasks in flight
  friend struct EngineImplProbe;  // tests look at the locks and deletions

 private:
  EngineImpl(EngineConfig config, std::shared_ptr<PresenceMaplet> maplet,
             std::shared_ptr<Storage> storage);

  // What a write does with the key's expiry.
  enum class ExpiryChange { Keep, Set, Drop };

  void count();
  // Makes room for one more key in a full maplet: rebuilds it from the
  // backend's keys when they are at most half its items, else leaves it to
  // double on the next insert. Takes filter_mu_ exclusively.
  Status make_room();
  // set() and set_with_ttl(): the filter, then the backend, then the expiry
  // (`seconds` from now for ExpiryChange::Set).
  Status write(std::string_view key, std::string value, ExpiryChange change, uint64_t seconds);
  // True when the key's expiry has passed, after deleting it (see
  // expired_locked). Takes the key's stripe only when there is an expiry
  // that has passed.
  bool drop_if_expired(std::string_view key);
  // With the key's stripe held: when the key's expiry has passed, deletes
  // the value from the backend and then drops the expiry, which stays when
  // the deletion fails (the key stays absent; a later read or pass tries
  // again). True when the expiry has passed.
  bool expired_locked(std::string_view key);
  // exists() after the expiry check: the filter, then the backend, counted
  // when the backend answered.
  Result<bool> stored(std::string_view key);
  // Hands entries whose expiry has passed to a detached deletion task.
  void spawn_deletions(std::vector<TtlEntry> due);
  // A deletion task's step: deletes the key of an entry a cleanup pass took,
  // unless its expiry changed since; puts the entry back when the backend
  // fails. Returns the backend's error.
  Status delete_due(const TtlEntry& entry);

  // Declared first so that it goes last: the backend's and the cleanup's
  // tasks run on it.
  std::shared_ptr<Runtime> runtime_;
  const EngineConfig config_;
  // Orders writers against whole-filter changes. Every change of a key
  // (set, remove, expire, persist) holds it shared from its first look at
  // the key until it has counted itself; clear() and a rebuild hold it
  // exclusively while they replace the maplet's contents (and clear() the
  // backend's, the expiries and the counter), so a rebuild never misses a
  // key whose set is in progress and no expiry outlives a clear. Reads take
  // only the maplet's own lock.
  mutable RwMutex filter_mu_;
  const std::shared_ptr<PresenceMaplet> maplet_;
  const std::shared_ptr<Storage> storage_;
  // Orders the changes of one key (set, delete, expire, persist, expiry
  // deletions), so that a deletion decided on an old expiry never removes a
  // newer value. Taken before filter_mu_.
  StripedMutex key_locks_;
  std::unique_ptr<TtlManager> ttl_;
  std::shared_ptr<Deletions> deletions_;
  std::atomic<uint64_t> total_operations_{0};
  uint64_t start_time_ = 0;  // wall-clock seconds at the end of open()
};

}  // namespace zindo
