// TtlManager: the engine's time-to-live bookkeeping. An expiry is an absolute
// wall-clock time in milliseconds (see base/wall_clock.h); a key is expired
// from that time on. Two views of the same facts: an ordered index from
// expiry time to the keys due then (for the cleanup task) and a per-key map
// (for look-ups). An optional background cleanup task takes what has come
// due out of the index each interval and hands it to a callback, which
// deletes the keys.
//
// Thread-safe: every member may be called from any thread. One lock covers
// both views, so they always agree; a cleanup pass holds it for at most
// max_cleanup_batch distinct seconds of expiry times. None of the operations
// can fail. The clock is injectable (tests). The cleanup task ends when
// stop_cleanup() is called or the manager is destroyed (which waits for it).
//
// A cleanup pass takes due entries out of the index at once but leaves their
// keys registered until the deletion confirms with remove_if_current(), so a
// key whose expiry changed in between (persist, a new expire, a delete, a
// set after the expiry) is not deleted by a stale entry, and a key whose
// deletion failed stays expired until requeue() hands it to a later pass.
// The manager only keeps the facts; the engine orders them with the values.
//
// Over a backend that indexes its expiries itself (an ExpiryStore: mode
// disk), the manager holds none: the backend's writes have stored them, and
// every look-up, pass and figure reads the backend. Then set(), clear() and
// requeue() have nothing to do, a pass leaves its entries in the backend's
// index until their keys are deleted (a later pass may take them again;
// is_current() tells), registrations are 0, and an entry is current while
// the key's expiry is still the one it names.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zindo/internal/mutex.h>
#include <zindo/result.h>
#include <zindo/runtime.h>
#include <zindo/ttl_config.h>

#include "base/wall_clock.h"
#include "storage/expiry_store.h"

namespace zindo {

struct TtlEntry {
  std::string key;
  uint64_t expires_at = 0;    // wall-clock ms at and after which the key is expired
  uint64_t registration = 0;  // which set() made it (increasing)
};

class TtlManager {
 public:
  // Called by the cleanup task with the entries a pass took (ascending expiry
  // time, registration order within one time). Must return promptly.
  using Callback = std::function<void(std::vector<TtlEntry>)>;
  // The wall clock in milliseconds.
  using Clock = std::function<uint64_t()>;

  // `store`: the backend's index to read instead of holding expiries; it
  // must outlive the manager.
  explicit TtlManager(TtlConfig config, Clock clock = wall_clock_ms, ExpiryStore* store = nullptr);
  // Stops the cleanup task and waits for it.
  ~TtlManager();
  TtlManager(const TtlManager&) = delete;
  TtlManager& operator=(const TtlManager&) = delete;

  // The manager's clock now.
  uint64_t now() const { return clock_(); }

  // Gives the key the expiry `at_ms`, replacing an earlier one in both views.
  void set(std::string key, uint64_t at_ms);
  // The key's expiry, passed or not, or none.
  std::optional<uint64_t> expiry_of(std::string_view key) const;
  // Drops the key's expiry, if any. True when it had one (over an
  // ExpiryStore, whose writes dropped it already: always true).
  bool remove(std::string_view key);
  // True when the key has an expiry and now is at or past it.
  bool is_expired(std::string_view key) const;
  // Whether `entry` (taken by a pass) is still the key's registration.
  bool is_current(const TtlEntry& entry) const;
  // Drops the key's expiry only when it is still the one `entry` registered.
  // True when dropped.
  bool remove_if_current(const TtlEntry& entry);
  // Puts an entry a pass took back into the index when it is still current,
  // so that a later pass tries its deletion again.
  void requeue(const TtlEntry& entry);
  // Whether no key carries an expiry; a lock-free hint for fast paths.
  bool empty() const;
  // Drops every expiry.
  void clear();
  // The keys whose expiry has not passed (order unspecified).
  std::vector<std::string> live_keys() const;
  // Removes from `keys` those whose expiry has passed, in one pass under one
  // lock; the order of the others is kept. Also those in `due`, the keys
  // due_keys() found expired before `keys` were listed, so that a key whose
  // deletion ran in between is dropped although its expiry is gone. Over an
  // ExpiryStore, only those in `due`.
  using DueKeys = absl::flat_hash_set<std::string>;
  std::optional<DueKeys> due_keys() const;
  void drop_expired(std::vector<std::string>& keys, const std::optional<DueKeys>& due) const;
  // The keys whose expiry has passed and that are not yet deleted: the
  // index's entries due now and those a pass took whose deletion has not
  // confirmed yet. Costs the due entries only (the index is ordered by
  // time). Fails only with the backend's index (ExpiryStore), when it
  // cannot be read.
  Result<uint64_t> expired_count() const;
  // entries: keys with an expiry; expired_pending: index entries due now;
  // next_expiry: the second of the earliest expiry at or after now.
  TtlStats stats() const;

  // Starts the cleanup task on `runtime` when background cleanup is on and
  // the interval is positive (otherwise drops the callback). A task already
  // running is stopped first. Fails only when the runtime cannot start it.
  Status start_cleanup(Runtime& runtime, Callback callback);
  // Signals the cleanup task to stop and waits until it has ended. Returns at
  // once when none runs.
  void stop_cleanup();

  // One cleanup pass, as the task runs it each interval: takes the due
  // entries of at most max_cleanup_batch distinct seconds out of the index
  // and returns them (their keys stay registered, see above).
  std::vector<TtlEntry> take_due();

  const TtlConfig& config() const { return config_; }
  // Whether the expiries are the backend's (an ExpiryStore), not held here.
  bool stored() const { return store_ != nullptr; }

 private:
  struct Views;

  const TtlConfig config_;
  const Clock clock_;
  ExpiryStore* const store_;
  std::shared_ptr<Views> views_;
  Mutex task_mu_;
  std::optional<StopSignal> stop_ ABSL_GUARDED_BY(task_mu_);
  TaskHandle task_ ABSL_GUARDED_BY(task_mu_);
};

}  // namespace zindo
