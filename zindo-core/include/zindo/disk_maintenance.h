// Looking after a disk-mode database ("zindo.db" in a data directory) from
// outside an engine: what it holds, a full read with every checksum
// verified, RocksDB's repair, a full compaction. Each opens the database
// with the engine's own options and column families.
//
// disk_info only reads and may run while an engine has the database open
// (it opens a secondary instance, which follows the engine's files). The
// others must run while no engine has it: the caller holds the data
// directory's lock. Plain blocking calls, safe from any thread; errors are
// Internal, the failed step's text followed by RocksDB's description.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <zindo/error.h>
#include <zindo/result.h>

namespace zindo {

struct DiskInfo {
  uint64_t keys = 0;              // live keys: stored, expiry not passed
  uint64_t keys_with_expiry = 0;  // live keys that have an expiry
  uint64_t live_bytes = 0;        // key and value bytes of the live keys
};

// Reads every key once (an iterator's pass), and the expiries. The
// secondary instance keeps its own log in a temporary directory, removed
// before the call returns.
Result<DiskInfo> disk_info(const std::string& db_path);

// Called now and then during a check with the keys read so far and an
// estimate of the total (0 when none); false stops the check.
using DiskProgress = std::function<bool(uint64_t done, uint64_t total)>;

struct DiskCheck {
  uint64_t keys = 0;                 // keys of "data" read
  std::optional<std::string> error;  // the first failure's text, or none
  bool stopped = false;              // the progress callback said stop
};

// Opens the database read-only, reads every record of every column family
// (block checksums verified), then verifies the checksums of every table
// file. What cannot be read is reported in `error`, not as a failure.
DiskCheck disk_check(const std::string& db_path, const DiskProgress& progress);

// RocksDB's repair with the engine's options; a saved filter beside the
// database ("zindo.filter") is removed, as the repaired database may hold
// fewer keys than it describes.
Status disk_repair(const std::string& db_path);

struct DiskCompaction {
  // The data files' bytes (tables, write-ahead logs, manifests), before and
  // after.
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;
};

// A full compaction of every column family down to the last level.
Result<DiskCompaction> disk_compact(const std::string& db_path);

}  // namespace zindo
