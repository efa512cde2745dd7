// AofStorage: the "aof" backend. Data lives in a concurrent hash map; every
// change is first appended as one line to "zindo.aof" in the data directory
// and only then applied to the map, so reads never see what a restart would
// not. The log is replayed at construction, and a sync task on the runtime
// forces it to stable storage every sync interval (and `flush`/`close` do so
// at once) and starts a background rewrite when the log has grown well past
// the live data (see LogRewriter). Expiries are kept beside the map (see
// ExpiryTable) and logged as Expire and Persist lines, written only when
// expiries are used; the Set line of a key that has an expiry is followed by
// its Expire line, so that every Set line a rewrite catches up with carries
// its expiry. close() pauses the task; the first change after it starts it
// again, so later changes are synced as before.
//
// The backend owns its data directory for its lifetime (a second backend on
// it fails to open) and keeps its runtime alive while its tasks need it.
// Thread-safe (see Storage): reads run in parallel; set, remove and clear are
// serialised among themselves so the log's order is the map's order. A
// failed file step leaves the map unchanged; after a failed fsync every
// write and flush fails (see AofLog) until the backend is reopened.
// Destroying the backend stops its tasks and waits for them.
#pragma once

#include <memory>
#include <zindo/internal/mutex.h>
#include <zindo/runtime.h>

#include "storage/log/log_file.h"
#include "storage/log/log_rewrite.h"
#include "storage/map_storage.h"
#include "storage/sync_task.h"

namespace zindo {

class AofStorage final : public MapStorage {
 public:
  // Creates and locks `data_dir`, replays the log and starts the sync task
  // on `runtime`. Fails with the directory, lock, open, read and parse texts
  // of the log, or "Failed to create runtime: ".
  static Result<std::unique_ptr<AofStorage>> open(StorageConfig config,
                                                  const std::shared_ptr<Runtime>& runtime);

  ~AofStorage() override;

  Status set(KeyRef key, ValueRef value) override;
  // Appends a Delete line only when the key is present.
  Result<bool> remove(KeyRef key) override;
  // Truncates the log to zero bytes (creating it), then empties the map and
  // the expiries.
  Status clear() override;
  // Forces the log to stable storage; succeeds when there is no log yet.
  Status flush() override;
  // Pauses the sync task (without waiting), then flushes. The next change
  // starts the task again.
  Status close() override;
  // total_keys, memory_usage and disk_usage are running totals.
  Result<StorageStats> stats() override;

  // The Set line and its Expire (or Persist) line in one append.
  Status set_with_expiry(KeyRef key, ValueRef value, uint64_t at_ms) override;
  Status set_without_expiry(KeyRef key, ValueRef value) override;
  Status set_expiry(KeyRef key, uint64_t at_ms) override;
  Status clear_expiry(KeyRef key) override;
  Result<std::vector<std::pair<std::string, uint64_t>>> stored_expiries() override;

  // Waits for a log rewrite in progress to end (for tests and benchmarks).
  void wait_for_rewrite() { rewriter_->wait(); }

 private:
  explicit AofStorage(StorageConfig config);
  void sync_round();
  // Appends `lines` and applies `change` to the map and the expiries, under
  // write_mu_; counted as one operation.
  template <class Change>
  Status write(const std::string& lines, Change&& change);

  const StorageConfig config_;
  std::shared_ptr<Runtime> runtime_;  // set once at construction
  std::shared_ptr<AofLog> log_;       // set once at construction
  Mutex write_mu_;                    // orders log appends with changes of the map and expiries
  ExpiryTable expiries_;
  std::unique_ptr<LogRewriter> rewriter_;  // set once at construction
  std::unique_ptr<CoalescingJob> fsync_;   // set once at construction
  std::unique_ptr<SyncTask> sync_task_;    // set once at construction
};

}  // namespace zindo
