// AofLog: the append-only log file ("zindo.aof") of the log-based backends.
// Opening it replays the existing lines; afterwards it appends whole lines
// through one append-mode descriptor (opened on the first write, so a log
// that was never written is never created), truncates, and forces the file
// to stable storage. It keeps the file's size as a running total.
//
// Thread-safe. Appends and truncation are serialised by an internal mutex;
// sync() forces the file outside it, so appends never wait for an fsync.
// Backends and their sync tasks hold it in shared ownership. Failures are
// Internal errors whose text names the step ("Failed to write to AOF file: ")
// followed by the OS's description of the cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/maplet_error.h"
#include "base/result.h"
#include "storage/aof_entry.h"
#include "storage/sharded_map.h"

namespace zindo {

class AofLog {
 public:
  static constexpr std::string_view kFileName = "zindo.aof";

  // Receives each replayed entry in file order; may move out of it.
  using Apply = std::function<void(AofEntry&)>;

  // Opens the log at `path`, replaying its lines into `apply` when the file
  // exists. A line ends at a line feed (a carriage return before it is
  // dropped); blank and whitespace-only lines are skipped. The first line
  // that is not valid UTF-8 ("Failed to read AOF line: ") or not an entry
  // ("Failed to parse AOF entry: ") fails the open.
  //
  // A last line without a line feed is a write cut short by a crash when it
  // does not read as an entry: the file is truncated to the end of the last
  // complete line and one line is written to standard error. When it does
  // read, it is kept, and the next append first ends it with a line feed.
  static Result<std::shared_ptr<AofLog>> open(std::string path,
                                              const Apply& apply);

  ~AofLog();
  AofLog(const AofLog&) = delete;
  AofLog& operator=(const AofLog&) = delete;

  // Appends `lines` (whole lines, each ending in a line feed) in one write,
  // creating the file if needed. Nothing is forced to stable storage. On
  // failure the file is cut back to its previous size, so no partial line is
  // left for a later append to be glued to.
  Status append(std::string_view lines);

  // Truncates the file to zero bytes, creating it if absent.
  // Fails with "Failed to clear AOF file: " + cause.
  Status truncate();

  // Forces the file's data and metadata to stable storage (and, once, the
  // directory entry of a file this log created). Succeeds without doing
  // anything when no file exists. Fails with "Failed to sync AOF file: ".
  Status sync();

  // Bytes in the file, as this log has written it.
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  const std::string& path() const { return path_; }

 private:
  AofLog(std::string path, bool exists, uint64_t size, bool needs_lf);

  // Opens the append descriptor if it is not open yet; returns the errno of
  // a failed open, or 0. Called with mu_ held.
  int ensure_open_locked();

  const std::string path_;
  std::mutex mu_;
  int fd_ = -1;                   // set once, under mu_
  bool exists_;                   // guarded by mu_
  bool needs_lf_;                 // guarded by mu_
  bool dir_sync_pending_ = false; // guarded by mu_
  std::atomic<uint64_t> size_;
};

// The replay target of the in-memory backends: Set inserts or replaces,
// Delete removes. `map` must outlive the returned function.
AofLog::Apply apply_to(ShardedMap& map);

// How the log backends start: creates `data_dir` with its parents ("Failed
// to create data directory: "), then opens its "zindo.aof", replaying it
// into `map`.
Result<std::shared_ptr<AofLog>> open_log_in(const std::string& data_dir,
                                            ShardedMap& map);

}  // namespace zindo
