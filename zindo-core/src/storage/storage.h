// Storage: the interface of the engine's key-value backends (memory,
// append-only log, hybrid memory+log, on-disk database). Keys are UTF-8
// text, values are byte strings.
//
// Every backend is safe for concurrent use: any operation may be called from
// several threads at once without an outer lock. Every failure is a
// MapletError of the Internal kind whose text names the failed step and its
// cause (e.g. "Failed to open AOF file: No such file or directory").
// Values handed out are copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/maplet_error.h"
#include "base/result.h"

namespace zindo {

// Construction settings of a backend; each backend keeps its own copy.
struct StorageConfig {
  // Limit on key + value bytes held by the memory backend; none = no limit.
  std::optional<uint64_t> max_memory;
  // Holds "zindo.aof" (log modes) or "zindo.db" (disk mode); created with
  // its parents at construction.
  std::string data_dir = "./data";
  // Whole seconds between two rounds of the log sync task.
  uint64_t sync_interval_secs = 1;
  // Pending log entries at which the hybrid backend writes within the call.
  uint64_t buffer_size = 1048576;
  // The log modes rewrite their log in the background once it is larger
  // than this and than twice what the live data takes.
  uint64_t log_rewrite_min_bytes = uint64_t{64} << 20;
};

// The statistics every backend keeps, in this order.
struct StorageStats {
  uint64_t total_keys = 0;
  uint64_t memory_usage = 0;  // key UTF-8 bytes + value bytes, summed
  uint64_t disk_usage = 0;    // log file size, or database size on disk
  uint64_t operations = 0;    // counted operations that succeeded
  uint64_t avg_latency_us = 0;

  friend bool operator==(const StorageStats&, const StorageStats&) = default;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // A copy of the value under `key`, or none.
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // Stores `value` under `key`, replacing any previous value.
  virtual Status set(std::string key, std::string value) = 0;
  // Removes `key`; true iff it was present.
  virtual Result<bool> remove(std::string_view key) = 0;
  virtual Result<bool> exists(std::string_view key) = 0;
  // Copies of all keys (order is the backend's own).
  virtual Result<std::vector<std::string>> keys() = 0;
  virtual Status clear() = 0;
  // Makes everything written so far durable, as far as the backend persists.
  virtual Status flush() = 0;
  // Ends background work and makes written data durable. The backend stays
  // usable afterwards.
  virtual Status close() = 0;
  virtual Result<StorageStats> stats() = 0;
};

}  // namespace zindo
