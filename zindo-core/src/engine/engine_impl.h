// EngineImpl: the engine behind the public Engine interface: the presence
// filter in front of the backend (with its growth and, where the backend
// keeps one, its saved copy), the TtlManager with its cleanup task, the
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
#include <zindo/internal/mutex.h>
#include <zindo/maplet.h>
#include <zindo/result.h>
#include <zindo/runtime.h>

#include "base/rw_mutex.h"
#include "base/striped_mutex.h"
#include "engine/presence_filter.h"
#include "engine/ttl_manager.h"
#include "storage/storage.h"

namespace zindo {

class EngineImpl final : public Engine {
 public:
  // Engine::open() after the maplet's settings are checked (by the
  // caller, once): the filter of the backend's keys, then the cleanup task.
  static Result<std::shared_ptr<Engine>> open(EngineConfig config, std::shared_ptr<Storage> storage,
                                              std::shared_ptr<Runtime> runtime);

  // Stops the cleanup task, waits for deletions in progress, then releases
  // the backend (the hybrid backend writes out what is pending).
  ~EngineImpl() override;
  EngineImpl(const EngineImpl&) = delete;
  EngineImpl& operator=(const EngineImpl&) = delete;

  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<bool> get_with(std::string_view key, ValueVisitor visit) override;
  Status set(std::string_view key, std::string_view value) override;
  Status set_owned(std::string_view key, std::string&& value) override;
  Status set_with_ttl(std::string_view key, std::string_view value,
                      std::optional<uint64_t> seconds) override;
  Status set_owned_with_ttl(std::string_view key, std::string&& value,
                            std::optional<uint64_t> seconds) override;
  Result<bool> remove(std::string_view key) override;
  Result<bool> exists(std::string_view key) override;
  Result<std::vector<std::string>> keys() override;
  Result<uint64_t> len() override;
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

  struct Deletions;               // the cleanup's deletion tasks in flight
  friend struct EngineImplProbe;  // tests look at the locks and deletions

 private:
  EngineImpl(EngineConfig config, std::unique_ptr<PresenceFilter> filter,
             std::shared_ptr<Storage> storage);

  // What a write does with the key's expiry.
  enum class ExpiryChange { Keep, Set, Drop };

  void count();
  // The key with the filter's hash of it: the one hash of an operation,
  // used for the filter, the key's stripe and the backend's table (which,
  // where it hashes keys, uses fingerprint(), the filter's hash then; see
  // open_filter).
  KeyRef hashed(std::string_view key) const { return KeyRef(key, filter_->hash(key)); }
  // Starts the filter's growth unless a rebuild runs: decides the new
  // capacity (doubled, or the same when the backend holds at most half the
  // keys the filter was given), begins the rebuild and starts the task that
  // feeds it from the backend's keys. Takes filter_mu_ exclusively.
  Status grow_filter() ABSL_LOCKS_EXCLUDED(growth_mu_, filter_mu_);
  // After an insert answered Full: starts the growth, or waits for the
  // running rebuild's switch (restarting its task if none works on it).
  Status make_room(const PresenceFilter::Inserted& full)
      ABSL_LOCKS_EXCLUDED(growth_mu_, filter_mu_);
  // Starts a task for rebuild_ (or runs it here when none can start).
  void start_builder_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(growth_mu_);
  // The task: the backend's keys into the new table, then the switch.
  // Retries a failed pass every second unless closing_.
  void build(PresenceFilter::Rebuild rebuild);
  // Waits for the builder's task, which stays in builder_ (see there); with
  // closing_ set it gives up after a failed pass instead of retrying.
  void stop_builder() ABSL_LOCKS_EXCLUDED(growth_mu_);
  // For close and release: lets a rebuild in progress end, and runs one for
  // keys that an abandoned rebuild left outside the filter's table.
  void settle_filter() ABSL_LOCKS_EXCLUDED(growth_mu_, filter_mu_);
  // Saves the filter with the backend (when it keeps one) unless nothing
  // changed since the last save or a rebuild runs (close and release let it
  // finish first). Failures go to stderr: the saved filter only spares the
  // next open a pass over the keys.
  void save_filter() ABSL_LOCKS_EXCLUDED(save_mu_);
  // Saves on the sync interval once writes have paused for one.
  void start_keeper();
  // set() and set_with_ttl(): the filter, then the backend, then the expiry
  // (`seconds` from now for ExpiryChange::Set).
  Status write(KeyRef key, ValueRef value, ExpiryChange change, uint64_t seconds);
  // True when the key's expiry has passed, after deleting it (see
  // expired_locked). Takes the key's stripe only when there is an expiry
  // that has passed.
  bool drop_if_expired(KeyRef key) ABSL_LOCKS_EXCLUDED(key_locks_);
  // With the key's stripe held: when the key's expiry has passed, deletes
  // the value from the backend and then drops the expiry, which stays when
  // the deletion fails (the key stays absent; a later read or pass tries
  // again). True when the expiry has passed.
  bool expired_locked(KeyRef key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(key_locks_);
  // exists() after the expiry check: the filter, then the backend, counted
  // when the backend answered.
  Result<bool> stored(KeyRef key);
  // Hands entries whose expiry has passed to a detached deletion task.
  // With `drain` (a backend's index, which keeps entries until their keys
  // are deleted), goes on with the next batches due until none is left.
  void spawn_deletions(std::vector<TtlEntry> due, bool drain = false);
  // A deletion task's step: deletes the key of an entry a cleanup pass took,
  // unless its expiry changed since; puts the entry back when the backend
  // fails. Returns the backend's error.
  Status delete_due(const TtlEntry& entry) ABSL_LOCKS_EXCLUDED(key_locks_);

  // Declared first so that it goes last: the backend's and the cleanup's
  // tasks run on it.
  std::shared_ptr<Runtime> runtime_;
  const EngineConfig config_;
  // Orders writers against whole-filter changes. Every change of a key
  // (set, remove, expire, persist) holds it shared from its first look at
  // the key until it has counted itself; clear() and the start of a rebuild
  // hold it exclusively (clear() while it replaces the backend's contents,
  // the filter's, the expiries and the counter), so the backend scan of a
  // rebuild sees every key whose insert went to the old table only, and no
  // expiry outlives a clear. Reads take only the filter's own lock.
  mutable RwMutex filter_mu_;
  const std::unique_ptr<PresenceFilter> filter_;
  const std::shared_ptr<Storage> storage_;
  FilterHome* const filter_home_;  // the backend's, or null
  // One growth decision at a time; guards the builder's handle and ticket.
  // Taken before filter_mu_.
  Mutex growth_mu_;
  // The rebuild task, until the next one replaces it after waiting for it:
  // at most one task fills a new table. Shared so that stop_builder() can
  // wait for it without the lock and without letting go of it (a handle
  // let go of reads as "no task", and a writer would start a second one).
  std::shared_ptr<TaskHandle> builder_ ABSL_GUARDED_BY(growth_mu_);
  PresenceFilter::Rebuild rebuild_ ABSL_GUARDED_BY(growth_mu_);
  std::atomic<bool> closing_{false};
  // Saves and clear() are serialised: a save must not put back a filter
  // and key count that a clear has just made untrue. Taken before
  // filter_mu_.
  Mutex save_mu_;
  struct Saved {
    uint64_t sequence;
    uint64_t epoch;
  };
  std::optional<Saved> saved_ ABSL_GUARDED_BY(save_mu_);
  // Set by open() before the engine is shared; later only cancelled and
  // waited for, which a TaskHandle allows from any thread.
  TaskHandle keeper_;
  // Orders the changes of one key (set, delete, expire, persist, expiry
  // deletions), so that a deletion decided on an old expiry never removes a
  // newer value. Taken before filter_mu_. Stripes are chosen by the
  // filter's hash of the key (for_hash), everywhere.
  StripedMutex key_locks_;
  std::unique_ptr<TtlManager> ttl_;
  std::shared_ptr<Deletions> deletions_;
  std::atomic<uint64_t> total_operations_{0};
  // Held shared by every deletion decided on an expiry, from the backend's
  // delete to the expiry's removal (in between, the key is counted by
  // neither the backend nor the expiries), and exclusively by len() while
  // it reads the two. Taken after a key's stripe and filter_mu_.
  RwMutex expiry_deletions_mu_;
  uint64_t start_time_ = 0;  // wall-clock seconds at the end of open()
};

}  // namespace zindo
