// The settings and statistics of a storage backend, and the persistence mode
// that picks one of the four backends. Plain values without synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zindo {

// Which backend holds the data, selected by its exact, case-sensitive name.
enum class PersistenceMode {
  Memory,  // "memory"
  Aof,     // "aof"
  Disk,    // "disk"
  Hybrid,  // "hybrid"
};

// The mode whose name is exactly `name`; none for anything else (other case,
// surrounding spaces, the empty text).
std::optional<PersistenceMode> parse_persistence_mode(std::string_view name);
std::string_view persistence_mode_name(PersistenceMode mode);

// "Invalid persistence mode: " followed by `name` as given.
std::string invalid_persistence_mode(std::string_view name);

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

}  // namespace zindo
