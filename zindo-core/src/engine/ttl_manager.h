// TtlManager: the engine's time-to-live bookkeeping. Expiry times are whole
// seconds of the wall clock (a clock before the epoch reads 0). Two views of
// the same facts: an ordered index from expiry time to the keys due then (for
// the cleanup task) and a per-key map (for look-ups). An optional background
// cleanup task takes what has come due out of both views each interval and
// hands it to a callback, which deletes the keys from the storage.
//
// Thread-safe: every member may be called from any thread. One lock covers
// both views, so they always agree; a cleanup pass holds it for at most
// max_cleanup_batch expiry times. None of the operations can fail. The
// cleanup task ends when stop_cleanup() is called or the manager is
// destroyed (which waits for it).
//
// A cleanup pass takes due entries out of the index at once but leaves their
// keys registered until the deletion confirms with remove_if_current(), so a
// key whose expiry changed in between (persist, a new expire, a delete) is
// not deleted by a stale entry.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>
#include <zindo/result.h>
#include <zindo/runtime.h>
#include <zindo/ttl_config.h>

namespace zindo {

struct TtlEntry {
  std::string key;
  uint64_t expires_at = 0;    // the second at and after which the key is expired
  uint64_t registration = 0;  // which set_ttl made it (increasing)
};

// The current wall-clock second; 0 before the epoch.
uint64_t wall_clock_seconds();

class TtlManager {
 public:
  // Called by the cleanup task with the entries a pass took (ascending expiry
  // time, registration order within a second). Must return promptly.
  using Callback = std::function<void(std::vector<TtlEntry>)>;
  using Clock = std::function<uint64_t()>;

  explicit TtlManager(TtlConfig config, Clock clock = wall_clock_seconds);
  // Stops the cleanup task and waits for it.
  ~TtlManager();
  TtlManager(const TtlManager&) = delete;
  TtlManager& operator=(const TtlManager&) = delete;

  // Registers now + seconds (saturating at 2^64 - 1) for the key, replacing
  // an earlier expiry of it in both views.
  void set_ttl(std::string key, uint64_t seconds);
  // Seconds until the key's expiry (0 once it has passed), or none.
  std::optional<uint64_t> get_ttl(std::string_view key) const;
  // Drops the key's expiry, if any. True when it had one.
  bool remove_ttl(std::string_view key);
  // Drops the key's expiry only when it is still the one `entry` registered
  // (a cleanup pass took it). True when dropped: the key is to be deleted.
  bool remove_if_current(const TtlEntry& entry);
  // Drops the key's expiry when it has come. True when dropped.
  bool remove_if_expired(std::string_view key);
  // Whether any key carries an expiry; a lock-free hint for fast paths.
  bool empty() const;
  // True when the key has an expiry and now is at or past it.
  bool is_expired(std::string_view key) const;
  // Drops every expiry.
  void clear();
  // The keys that carry an expiry (order unspecified).
  std::vector<std::string> keys() const;
  // Removes from `keys` those whose expiry has come, in one pass under one
  // lock; the order of the others is kept.
  void drop_expired(std::vector<std::string>& keys) const;
  TtlStats stats() const;

  // Starts the cleanup task on `runtime` when background cleanup is on and
  // the interval is positive (otherwise drops the callback). A task already
  // running is stopped first. Fails only when the runtime cannot start it.
  Result<void, RuntimeError> start_cleanup(Runtime& runtime, Callback callback);
  // Signals the cleanup task to stop and waits until it has ended. Returns at
  // once when none runs.
  void stop_cleanup();

  // One cleanup pass, as the task runs it each interval: takes at most
  // max_cleanup_batch distinct due expiry times out of the index and returns
  // their entries (their keys stay registered, see above). Exposed for tests.
  std::vector<TtlEntry> take_due();

  const TtlConfig& config() const { return config_; }

 private:
  struct Views;

  const TtlConfig config_;
  const Clock clock_;
  std::shared_ptr<Views> views_;
  std::mutex task_mu_;  // guards the two members below
  std::optional<StopSignal> stop_;
  TaskHandle task_;
};

}  // namespace zindo
