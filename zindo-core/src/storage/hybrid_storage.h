// HybridStorage: the "hybrid" backend. Reads are served from a concurrent
// hash map; changes are applied to the map and collected in a pending buffer
// (as compact records, which become log lines when they are written out),
// which is appended to "zindo.aof" in the data directory by the sync task
// once per interval (then forced to stable storage), by `flush`/`close`,
// within the writing call once the buffer holds `buffer_size` entries, and
// when the backend is destroyed. A change whose line could not be written
// (a key that is not UTF-8) is refused before anything changes.
//
// The sync task also starts a background rewrite of the log once it has grown
// well past the live data (see LogRewriter). Expiries are kept beside the map
// (see ExpiryTable) and logged as Expire and Persist lines, written only when
// expiries are used; the Set line of a key that has an expiry is followed by
// its Expire line, so that every Set line a rewrite catches up with carries
// its expiry.
//
// The backend owns its data directory for its lifetime (a second backend on
// it fails to open) and keeps its runtime alive while its tasks need it.
// Thread-safe (see Storage): reads run in parallel; writers are serialised by
// the buffer's mutex, so lines reach the file in the order the map changed,
// and never wait for a write-out in progress (unless the buffer is full).
// A write-out that fails (a full disk, say) is retried by the sync task and
// by flush, not by every writer: until one succeeds, every change is refused
// before it changes the map, so nothing is acknowledged that could not be
// written. After a failed fsync every write and flush fails (see AofLog)
// until the backend is reopened. Failures of the tasks are one stderr line
// each.
//
// The sync task writes out and then asks for an fsync, which runs apart
// from it: a slow fsync never holds back the next write-out, so a change is
// in the file (the page cache) within two intervals whatever fsync does.
// close() pauses the task and the first change after it starts it again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <zindo/runtime.h>

#include "storage/log/log_file.h"
#include "storage/log/log_rewrite.h"
#include "storage/map_storage.h"
#include "storage/sync_task.h"

namespace zindo {

class HybridStorage final : public MapStorage {
 public:
  // Creates `data_dir` with its parents, replays the log and starts the sync
  // task on `runtime` (which is not kept). Fails with the directory, open,
  // read and parse texts of the log, or "Failed to create runtime: ".
  static Result<std::unique_ptr<HybridStorage>> open(StorageConfig config,
                                                     const std::shared_ptr<Runtime>& runtime);

  // Stops the sync task and a rewrite in progress, waiting for both, then
  // writes out and syncs what is pending (failures to stderr).
  ~HybridStorage() override;

  // When the buffer reaches buffer_size and cannot be written, fails with
  // the write error; the change stays in the map and pending. Until a
  // write-out succeeds, fails with that error before changing anything.
  Status set(KeyRef key, ValueRef value) override;
  // Queues a Delete line only when the key is present.
  Result<bool> remove(KeyRef key) override;
  // Truncates the log (creating it), then drops the map, the expiries and
  // what is pending.
  Status clear() override;
  // Writes out what is pending, then forces the log to stable storage.
  Status flush() override;
  // Pauses the sync task (without waiting), then flushes. The next change
  // starts the task again.
  Status close() override;
  // disk_usage is the log's size; pending lines are not included.
  Result<StorageStats> stats() override;

  // The Set line and its Expire (or Persist) line queued together.
  Status set_with_expiry(KeyRef key, ValueRef value, uint64_t at_ms) override;
  Status set_without_expiry(KeyRef key, ValueRef value) override;
  Status set_expiry(KeyRef key, uint64_t at_ms) override;
  Status clear_expiry(KeyRef key) override;
  Result<std::vector<std::pair<std::string, uint64_t>>> stored_expiries() override;

  // Waits for a log rewrite in progress to end (for tests and benchmarks).
  void wait_for_rewrite() { rewriter_->wait(); }

  struct Pending;  // the buffer

 private:
  explicit HybridStorage(StorageConfig config);
  // The entries a change of the key queues, in this order: a Set with the
  // value, an Expire at the time, a Persist.
  struct Queued {
    bool set = false;
    std::optional<uint64_t> expire;
    bool persist = false;
  };
  // Runs `change` under the buffer's mutex: it changes the expiries (and
  // reads the map) and returns the entries to queue (none when nothing
  // changes), which are queued then; with a Set, the key is then set to
  // `value` in the map. Writes the buffer out when that fills it, and
  // records one operation when `counted`.
  template <class Change>
  Status queue(KeyRef key, ValueRef value, bool counted, Change&& change);

  const StorageConfig config_;
  std::shared_ptr<Runtime> runtime_;       // set once at construction
  std::shared_ptr<Pending> pending_;       // set once at construction
  ExpiryTable expiries_;                   // changed under pending_->mu
  std::unique_ptr<LogRewriter> rewriter_;  // set once at construction
  std::unique_ptr<CoalescingJob> fsync_;   // set once at construction
  std::unique_ptr<SyncTask> sync_task_;    // set once at construction
};

}  // namespace zindo
