// Implements the contract of storage/aof_storage.h.
#include "storage/aof_storage.h"

#include "base/posix_io.h"
#include "storage/sync_task.h"

namespace zindo {

// Opens the log before building the rewriter, which takes it by reference, and wires the rewriter
// to the map, the expiries and write_mu_ so that it can coordinate with writers. A failure at any
// step returns the error, and the partly built backend is destroyed.
Result<std::unique_ptr<AofStorage>> AofStorage::open(StorageConfig config,
                                                     const std::shared_ptr<Runtime>& runtime) {
  std::unique_ptr<AofStorage> storage(new AofStorage(std::move(config)));
  // Replay fills the map before anyone else can see the backend.
  auto log = open_log_in(storage->config_.data_dir, storage->map_, storage->expiries_);
  if (!log.ok()) return std::move(log).error();
  storage->log_ = std::move(log).value();
  storage->runtime_ = runtime;
  storage->rewriter_ =
      std::make_unique<LogRewriter>(*storage->log_, storage->map_, &storage->expiries_,
                                    &storage->write_mu_, storage->config_.log_rewrite_min_bytes);

  // The destructor stops both before the backend goes, so they may use it.
  AofLog* log_ptr = storage->log_.get();
  // The job runs in the background with no caller to return to, so a failed sync is only reported
  // as a line.
  storage->fsync_ = std::make_unique<CoalescingJob>(runtime, [log_ptr] {
    if (Status s = log_ptr->sync(); !s.ok()) report_line(s.error().detail());
  });
  AofStorage* s = storage.get();
  // Each round only requests the coalesced fsync and offers a rewrite. The second callback syncs
  // the log directly on its own thread before offering a rewrite.
  auto task = SyncTask::start(
      runtime, storage->config_.sync_interval_secs, [s] { s->sync_round(); },
      [s] {
        if (Status st = s->log_->sync(); !st.ok()) report_line(st.error().detail());
        s->rewriter_->maybe_start(*s->runtime_);
      });
  if (!task.ok()) return std::move(task).error();
  storage->sync_task_ = std::move(task).value();
  return storage;
}

AofStorage::AofStorage(StorageConfig config) : config_(std::move(config)) {}

// Stops the sync task first, so no round can still reach fsync_ or rewriter_, then the fsync job,
// then the rewriter. The check covers an open that failed before the rewriter existed.
AofStorage::~AofStorage() {
  sync_task_.reset();
  fsync_.reset();
  if (rewriter_) rewriter_->stop();
}

void AofStorage::sync_round() {
  fsync_->request();
  rewriter_->maybe_start(*runtime_);
}

// A failed append returns before `change` runs, so the map and expiries stay as they were and no
// operation is counted. The task is resumed after the lock is released.
template <class Change>
Status AofStorage::write(const std::string& lines, Change&& change) {
  auto started = StatsRecorder::start();
  {
    MutexLock lock(write_mu_);
    if (Status s = log_->append(lines); !s.ok()) return s;
    change();
  }
  // The change is in the log now, and a sync task paused by close() syncs it.
  sync_task_->resume();
  stats_.record(started);
  return {};
}

Status AofStorage::set(KeyRef key, ValueRef value) {
  LineBuffer buffer;
  std::string& lines = buffer.text();
  if (Status s = append_set_line(lines, key.text, value.view); !s.ok()) return s;
  // With no expiries anywhere, no key can need an Expire line, so the plain write path is enough.
  if (expiries_.empty()) {
    return write(lines, [&] { map_.set(key.text, key.hash, value.view, value.owned); });
  }
  auto started = StatsRecorder::start();
  {
    MutexLock lock(write_mu_);
    // A key's Set line is followed by its Expire line, so that a rewrite may
    // leave out a key whose expiry has passed although a later Set of it
    // may follow in the lines it catches up with.
    if (auto at = expiries_.get(key.text)) {
      // The Expire line goes into the same buffer after the Set line, so both land in one append.
      // It is looked up under the lock, so the expiry cannot change in between.
      if (Status s = append_expire_line(lines, key.text, *at); !s.ok()) return s;
    }
    if (Status s = log_->append(lines); !s.ok()) return s;
    map_.set(key.text, key.hash, value.view, value.owned);
  }
  sync_task_->resume();
  stats_.record(started);
  return {};
}

Status AofStorage::set_with_expiry(KeyRef key, ValueRef value, uint64_t at_ms) {
  LineBuffer buffer;
  std::string& lines = buffer.text();
  if (Status s = append_set_line(lines, key.text, value.view); !s.ok()) return s;
  if (Status s = append_expire_line(lines, key.text, at_ms); !s.ok()) return s;
  return write(lines, [&] {
    map_.set(key.text, key.hash, value.view, value.owned);
    expiries_.set(std::string(key.text), at_ms);
  });
}

Status AofStorage::set_without_expiry(KeyRef key, ValueRef value) {
  // With no expiries there is nothing to persist, so this is a plain set.
  if (expiries_.empty()) return set(key, value);
  LineBuffer buffer;
  std::string& lines = buffer.text();
  if (Status s = append_set_line(lines, key.text, value.view); !s.ok()) return s;
  if (Status s = append_persist_line(lines, key.text); !s.ok()) return s;
  auto started = StatsRecorder::start();
  {
    MutexLock lock(write_mu_);
    // The Persist line only when there is an expiry to drop.
    if (!expiries_.contains(key.text)) lines.resize(lines.find('\n') + 1);
    if (Status s = log_->append(lines); !s.ok()) return s;
    expiries_.remove(key.text);
    map_.set(key.text, key.hash, value.view, value.owned);
  }
  sync_task_->resume();
  stats_.record(started);
  return {};
}

Status AofStorage::set_expiry(KeyRef key, uint64_t at_ms) {
  std::string line;
  if (Status s = append_expire_line(line, key.text, at_ms); !s.ok()) return s;
  MutexLock lock(write_mu_);
  // An expiry on an absent key logs nothing and still succeeds, and it is not counted in the
  // stats.
  if (!map_.contains(key.text, key.hash)) return {};
  if (Status s = log_->append(line); !s.ok()) return s;
  expiries_.set(std::string(key.text), at_ms);
  sync_task_->resume();
  return {};
}

Status AofStorage::clear_expiry(KeyRef key) {
  if (expiries_.empty()) return {};
  std::string line;
  if (Status s = append_persist_line(line, key.text); !s.ok()) return s;
  MutexLock lock(write_mu_);
  // The unlocked empty() check only skips building a line; presence is decided here, under the
  // lock.
  if (!expiries_.contains(key.text)) return {};
  if (Status s = log_->append(line); !s.ok()) return s;
  expiries_.remove(key.text);
  sync_task_->resume();
  return {};
}

Result<std::vector<std::pair<std::string, uint64_t>>> AofStorage::stored_expiries() {
  return expiries_.entries();
}

Result<bool> AofStorage::remove(KeyRef key) {
  auto started = StatsRecorder::start();
  bool removed = false;
  {
    MutexLock lock(write_mu_);
    // Only a present key gets a Delete line. An absent key returns false with nothing written.
    if (map_.contains(key.text, key.hash)) {
      LineBuffer buffer;
      std::string& line = buffer.text();
      if (Status s = append_delete_line(line, key.text); !s.ok()) {
        return std::move(s).error();
      }
      if (Status s = log_->append(line); !s.ok()) return std::move(s).error();
      removed = map_.remove(key.text, key.hash);
      expiries_.remove(key.text);
    }
  }
  // The task is resumed only when something changed.
  if (removed) sync_task_->resume();
  stats_.record(started);
  return removed;
}

Status AofStorage::clear() {
  auto started = StatsRecorder::start();
  {
    MutexLock lock(write_mu_);
    // Truncating before emptying the map means a failed truncate leaves the data intact.
    if (Status s = log_->truncate(); !s.ok()) return s;
    map_.clear();
    expiries_.clear();
  }
  sync_task_->resume();
  stats_.record(started);
  return {};
}

Status AofStorage::flush() {
  auto started = StatsRecorder::start();
  // Runs outside write_mu_, so appends continue during the fsync. A failure is not counted.
  if (Status s = log_->sync(); !s.ok()) return s;
  stats_.record(started);
  return {};
}

Status AofStorage::close() {
  // Pausing first means no round races the final sync. The next write resumes the task.
  sync_task_->pause();
  return flush();
}

// Disk usage is the log's running size, not a stat of the file.
Result<StorageStats> AofStorage::stats() { return stats_with_totals(log_->size()); }

}  // namespace zindo
