// AofStorage: the "aof" backend. Data lives in a concurrent hash map; every
// change is first appended as one line to "zindo.aof" in the data directory
// and only then applied to the map, so reads never see what a restart would
// not. The log is replayed at construction, and a sync task on the runtime
// forces it to stable storage every sync interval (and `flush`/`close` do so
// at once).
//
// Thread-safe (see Storage): reads run in parallel; set, remove and clear are
// serialised among themselves so the log's order is the map's order. A
// failed file step leaves the map unchanged. The sync task shares only the
// log with the backend; destroying the backend cancels it without waiting.
#pragma once

#include <memory>
#include <mutex>

#include "base/runtime.h"
#include "storage/aof_log.h"
#include "storage/map_storage.h"

namespace zindo {

class AofStorage final : public MapStorage {
 public:
  // Creates `data_dir` with its parents, replays the log and starts the sync
  // task on `runtime` (which is not kept). Fails with the directory, open,
  // read and parse texts of the log, or "Failed to create runtime: ".
  static Result<std::unique_ptr<AofStorage>> open(
      StorageConfig config, const std::shared_ptr<Runtime>& runtime);

  ~AofStorage() override;

  Status set(std::string key, std::string value) override;
  // Appends a Delete line only when the key is present.
  Result<bool> remove(std::string_view key) override;
  // Truncates the log to zero bytes (creating it), then empties the map.
  Status clear() override;
  // Forces the log to stable storage; succeeds when there is no log yet.
  Status flush() override;
  // Cancels the sync task (without waiting), then flushes. Later writes
  // still reach the file; only the periodic sync stops.
  Status close() override;
  // total_keys, memory_usage and disk_usage are running totals.
  Result<StorageStats> stats() override;

 private:
  explicit AofStorage(StorageConfig config);

  const StorageConfig config_;
  std::shared_ptr<AofLog> log_;  // set once at construction
  std::mutex write_mu_;  // orders log appends with map changes
  TaskHandle sync_task_;  // set once at construction
};

}  // namespace zindo
