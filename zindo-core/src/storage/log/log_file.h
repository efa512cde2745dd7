// AofLog: the append-only log file ("zindo.aof") of the log-based backends.
// Opening it takes ownership of the data directory (see DataDir), replays the
// existing lines, and afterwards appends whole lines through one append-mode
// descriptor (opened on the first write, so a log that was never written is
// never created), truncates, forces the file to stable storage and, in the
// background, rewrites it as the live data only (see log_rewrite.h). It keeps
// the file's size as a running total. Every file step goes through the data
// directory's descriptor.
//
// The log is where a later open looks for it: at every sync (and when the
// append descriptor is opened) the data directory's path and the name
// "zindo.aof" in it are checked against the directory and the file this log
// writes (after a rewrite, the new file). A log that was deleted, replaced
// or moved away fails, as a failed sync does, with "Failed to sync AOF file:
// " + "<path> was deleted or replaced while in use" (or "data directory
// <path> was deleted or moved while in use").
//
// A failed fsync, or a failed attempt to take back a partly written append,
// leaves the log failed: the state of the file is then unknown (the kernel
// reports a writeback error only once), so every later append, truncation
// and sync fails with that first error until the log is opened again, which
// replays what truly is on disk.
//
// Thread-safe. Appends, truncation and the final switch of a rewrite are
// serialised by an internal mutex; sync() forces the file outside it, so
// appends never wait for an fsync. Backends and their tasks hold it in shared
// ownership. Failures are Internal errors whose text names the step ("Failed
// to write to AOF file: ") followed by the OS's description of the cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <zindo/error.h>
#include <zindo/internal/mutex.h>
#include <zindo/result.h>

#include "base/sharded_map.h"
#include "storage/data_dir.h"
#include "storage/expiry_table.h"
#include "storage/log/log_entry.h"

namespace zindo {

class AofLog {
 public:
  static constexpr std::string_view kFileName = DataDir::kLogFileName;
  // Where a rewrite builds the new log before it replaces "zindo.aof". A
  // file left by a crash is incomplete and is removed at open.
  static constexpr std::string_view kRewriteFileName = "zindo.aof.rewrite";

  // Receives each replayed entry in file order; may move out of it.
  using Apply = std::function<void(AofEntry&)>;

  // Opens the log in `dir`, replaying its lines into `apply` when the file
  // exists. A line ends at a line feed (a carriage return before it is
  // dropped); blank and whitespace-only lines are skipped. The first line
  // that is not valid UTF-8 or longer than kMaxLineBytes ("Failed to read
  // AOF line: ") or not an entry ("Failed to parse AOF entry: ") fails the
  // open. Replay holds at most about twice the longest line plus its value;
  // running out of memory fails the open ("Failed to open AOF file: ") and
  // changes nothing.
  //
  // A last line without a line feed is a write cut short by a crash when it
  // does not read as an entry: the file is truncated to the end of the last
  // complete line and one line is written to standard error. When it does
  // read, it is kept, and the next append first ends it with a line feed.
  static Result<std::shared_ptr<AofLog>> open(std::unique_ptr<DataDir> dir, const Apply& apply);
  // The same for the log file at `path`, owning its (existing) directory.
  static Result<std::shared_ptr<AofLog>> open(const std::string& path, const Apply& apply);

  ~AofLog();
  AofLog(const AofLog&) = delete;
  AofLog& operator=(const AofLog&) = delete;

  // Appends `lines` (whole lines, each ending in a line feed) in one write,
  // creating the file if needed. Nothing is forced to stable storage. On
  // failure the file is cut back to its previous size, so no partial line is
  // left for a later append to be glued to.
  Status append(std::string_view lines);

  // Truncates the file to zero bytes, creating it if absent; abandons a
  // rewrite in progress. Fails with "Failed to clear AOF file: " + cause.
  Status truncate();

  // Forces the file's data and metadata to stable storage (and the directory
  // entry of a file this log created or renamed into place), then checks
  // that the file and its directory are still in place. Succeeds without
  // forcing anything when no file exists. Fails with "Failed to sync AOF
  // file: ".
  Status sync();

  // The error that left the log failed, if it has failed.
  std::optional<Error> failure() const;
  // Whether it has failed, without waiting for an append in progress.
  bool failed() const { return failed_flag_.load(std::memory_order_acquire); }

  // Bytes in the file, as this log has written it.
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  const std::string& path() const { return path_; }
  const DataDir& dir() const { return *dir_; }

  // ---- Rewrite (driven by rewrite_log in log_rewrite.h) ----------------
  // A rewrite in progress: the new file being built. From begin_rewrite()
  // on, every line appended to the log is also kept for the new file.
  class Rewrite {
   public:
    // Unless it was renamed into place, removes the new file and ends the
    // capture of appended lines.
    ~Rewrite();
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;

   private:
    friend class AofLog;
    Rewrite(AofLog* log, int file, uint64_t epoch) : log_(log), file_(file), epoch_(epoch) {}
    AofLog* const log_;
    int file_;
    const uint64_t epoch_;
    uint64_t size_ = 0;
    bool committed_ = false;
  };
  // Fails when the log has failed or a rewrite is already running.
  Result<std::unique_ptr<Rewrite>> begin_rewrite();
  // Writes `lines` to the new file.
  Status write_rewrite(Rewrite& r, std::string_view lines);
  // Moves the lines appended since the last call into the new file; returns
  // how many bytes that was.
  Result<uint64_t> drain_rewrite(Rewrite& r);
  // Forces the new file to disk, then, holding off appends for the final
  // switch only, writes the last appended lines, forces them, renames the
  // new file over the log and appends to it from then on; the directory is
  // synced afterwards. A clear since begin_rewrite() abandons the rewrite.
  Status commit_rewrite(std::unique_ptr<Rewrite> r);
  // Whether `e` is the error of a rewrite that a clear (or a failure of the
  // log, reported on its own) made stale, which is not a failure of its own.
  static bool is_abandoned(const Error& e);

 private:
  struct File;  // an open descriptor, shared so a sync may outlive a switch

  AofLog(std::unique_ptr<DataDir> dir, std::optional<DataDir::FileId> id, uint64_t size,
         bool needs_lf);

  // Opens the append descriptor if it is not open yet; returns the errno of
  // a failed open, or 0. When the file is not the one this log wrote (or
  // replayed), the log fails.
  Status ensure_open_locked(std::string_view failure) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Fails the log when its file or directory is no longer in place.
  Status check_in_place_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Enters the failed state with `error` unless already failed; returns the
  // error the log now fails with.
  Error fail_locked(Error error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Abandons a rewrite in progress.
  void end_rewrite_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::unique_ptr<DataDir> dir_;
  const std::string path_;
  mutable Mutex mu_;
  std::shared_ptr<File> file_ ABSL_GUARDED_BY(mu_);  // null until first write
  // The file's identity once it exists (replayed, created or renamed into
  // place by this log).
  std::optional<DataDir::FileId> id_ ABSL_GUARDED_BY(mu_);
  bool needs_lf_ ABSL_GUARDED_BY(mu_);
  bool dir_sync_pending_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<Error> failed_ ABSL_GUARDED_BY(mu_);
  // Rewrite state: the epoch ends a rewrite that a truncation made stale;
  // `captured` holds lines appended meanwhile.
  bool rewriting_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t epoch_ ABSL_GUARDED_BY(mu_) = 0;
  std::string captured_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> size_;
  std::atomic<bool> failed_flag_{false};
};

// The replay target of the in-memory backends: Set inserts or replaces and
// keeps the key's expiry, Delete removes the key and its expiry, Expire gives
// a key the map holds its expiry and Persist drops it; Expire and Persist of
// a key the map does not hold are ignored. Without `expiries` the expiry
// lines are read and not kept. `map` and `expiries` must outlive the returned
// function.
AofLog::Apply apply_to(ShardedMap& map, ExpiryTable* expiries = nullptr);

// How the log backends start: creates and locks `data_dir` (see DataDir),
// refuses it when it holds a disk-mode database only, then opens its
// "zindo.aof", replaying it into `map` and `expiries`.
Result<std::shared_ptr<AofLog>> open_log_in(const std::string& data_dir, ShardedMap& map,
                                            ExpiryTable& expiries);

}  // namespace zindo
