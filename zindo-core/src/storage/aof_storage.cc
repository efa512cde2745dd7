// Implements the contract of storage/aof_storage.h.
#include "storage/aof_storage.h"

#include "base/posix_io.h"
#include "storage/sync_task.h"

namespace zindo {

Result<std::unique_ptr<AofStorage>> AofStorage::open(StorageConfig config,
                                                     const std::shared_ptr<Runtime>& runtime) {
  std::unique_ptr<AofStorage> storage(new AofStorage(std::move(config)));
  // Replay fills the map before anyone else can see the backend.
  auto log = open_log_in(storage->config_.data_dir, storage->map_);
  if (!log.ok()) return std::move(log).error();
  storage->log_ = std::move(log).value();
  storage->runtime_ = runtime;
  storage->rewriter_ = std::make_unique<LogRewriter>(
      *storage->log_, storage->map_, &storage->write_mu_, storage->config_.log_rewrite_min_bytes);

  // The destructor stops both before the backend goes, so they may use it.
  AofLog* log_ptr = storage->log_.get();
  storage->fsync_ = std::make_unique<CoalescingJob>(runtime, [log_ptr] {
    if (Status s = log_ptr->sync(); !s.ok()) report_line(s.error().detail());
  });
  auto task = SyncTask::start(runtime, storage->config_.sync_interval_secs,
                              [s = storage.get()] { s->sync_round(); });
  if (!task.ok()) return std::move(task).error();
  storage->sync_task_ = std::move(task).value();
  return storage;
}

AofStorage::AofStorage(StorageConfig config) : config_(std::move(config)) {}

AofStorage::~AofStorage() {
  sync_task_.reset();
  fsync_.reset();
  if (rewriter_) rewriter_->stop();
}

void AofStorage::sync_round() {
  fsync_->request();
  rewriter_->maybe_start(*runtime_);
}

Status AofStorage::set(std::string key, std::string value) {
  auto started = StatsRecorder::start();
  std::string line;
  if (Status s = append_set_line(line, key, value); !s.ok()) return s;
  {
    std::lock_guard lock(write_mu_);
    if (Status s = log_->append(line); !s.ok()) return s;
    map_.set(std::move(key), std::move(value));
  }
  sync_task_->resume();
  stats_.record(started);
  return {};
}

Result<bool> AofStorage::remove(std::string_view key) {
  auto started = StatsRecorder::start();
  bool removed = false;
  {
    std::lock_guard lock(write_mu_);
    if (map_.contains(key)) {
      std::string line;
      if (Status s = append_delete_line(line, key); !s.ok()) {
        return std::move(s).error();
      }
      if (Status s = log_->append(line); !s.ok()) return std::move(s).error();
      removed = map_.remove(key);
    }
  }
  if (removed) sync_task_->resume();
  stats_.record(started);
  return removed;
}

Status AofStorage::clear() {
  auto started = StatsRecorder::start();
  {
    std::lock_guard lock(write_mu_);
    if (Status s = log_->truncate(); !s.ok()) return s;
    map_.clear();
  }
  sync_task_->resume();
  stats_.record(started);
  return {};
}

Status AofStorage::flush() {
  auto started = StatsRecorder::start();
  if (Status s = log_->sync(); !s.ok()) return s;
  stats_.record(started);
  return {};
}

Status AofStorage::close() {
  sync_task_->pause();
  return flush();
}

Result<StorageStats> AofStorage::stats() { return stats_with_totals(log_->size()); }

}  // namespace zindo
