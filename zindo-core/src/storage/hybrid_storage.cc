// Implements the contract of storage/hybrid_storage.h.
#include "storage/hybrid_storage.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix_io.h"
#include "storage/log/log_entry.h"
#include "storage/sync_task.h"

namespace zindo {

// Lines not yet written to the log, in the order the map changed.
//
// Two mutexes: `mu` guards the lines and is held only for short steps (a
// writer changing the map and queueing its line), `io_mu` serialises
// everything that writes or truncates the file. A write-out takes the lines
// out under `mu` and writes them holding only `io_mu`, so writers never wait
// for file I/O; lines reach the file in queue order because write-outs are
// serialised. Lock order: io_mu, then mu.
struct HybridStorage::Pending {
  explicit Pending(std::shared_ptr<AofLog> l) : log(std::move(l)) {}

  // Appends every pending line, chunk by chunk; on failure the chunks not
  // written are put back in front of what was queued meanwhile.
  Status write_out() {
    MutexLock io(io_mu);
    std::vector<std::string> taken;
    uint64_t taken_count;
    {
      MutexLock lock(mu);
      if (count == 0) return {};
      taken.swap(lines);
      taken_count = count;
      count = 0;
    }
    size_t written = 0;
    Status s;
    for (; written < taken.size(); ++written) {
      s = log->append(taken[written]);
      if (!s.ok()) break;
    }
    MutexLock lock(mu);
    if (!s.ok()) {
      taken.erase(taken.begin(), taken.begin() + static_cast<ptrdiff_t>(written));
      taken.insert(taken.end(), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
      lines.swap(taken);
      count += taken_count;
      stalled = s.error();
      return s;
    }
    stalled.reset();
    for (std::string& chunk : taken) {
      if (spares.size() >= kMaxSpares) break;
      if (chunk.capacity() > kChunkBytes) continue;  // a big line's: let it go
      chunk.clear();
      spares.push_back(std::move(chunk));
    }
    return s;
  }

  // Queues a line (or a few) after the others. Lines go in chunks of about
  // kChunkBytes, so queueing never moves what is queued already: a single
  // buffer would be copied into one twice its size whenever it filled, tens
  // of milliseconds for the one writer whose line came at that moment once
  // an interval's lines run to tens of megabytes.
  void queue_locked(std::string_view text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (lines.empty() || lines.back().size() + text.size() > lines.back().capacity()) {
      std::string chunk;
      if (!spares.empty()) {
        chunk = std::move(spares.back());
        spares.pop_back();
      }
      chunk.reserve(std::max(kChunkBytes, text.size()));
      lines.push_back(std::move(chunk));
    }
    lines.back().append(text);
  }

  // The write-out of a sync round, failures reported.
  void write_out_or_report() {
    if (Status s = write_out(); !s.ok()) {
      report_line("Failed to flush AOF buffer: " + s.error().message());
    }
  }

  // The fsync of a sync round (run apart from the write-out), failures
  // reported.
  void sync_or_report() {
    if (Status s = log->sync(); !s.ok()) report_line(s.error().detail());
  }

  // Refuses a change while the log has failed or the buffer is full and
  // cannot be written.
  Status check_room_locked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (log->failed()) return *log->failure();
    if (stalled) return *stalled;
    return {};
  }

  const std::shared_ptr<AofLog> log;
  Mutex io_mu;
  // Also serialises the backend's writers.
  Mutex mu;
  // The lines, in chunks (see queue_locked), and empty chunks kept for
  // their capacity.
  std::vector<std::string> lines ABSL_GUARDED_BY(mu);
  std::vector<std::string> spares ABSL_GUARDED_BY(mu);
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static constexpr size_t kMaxSpares = 64;
  uint64_t count ABSL_GUARDED_BY(mu) = 0;
  // The error of the last write-out when it failed. Until a write-out
  // succeeds, changes are refused (what is pending could not be written) and
  // the retries are left to the sync task and flush.
  std::optional<Error> stalled ABSL_GUARDED_BY(mu);
};

Result<std::unique_ptr<HybridStorage>> HybridStorage::open(
    StorageConfig config, const std::shared_ptr<Runtime>& runtime) {
  std::unique_ptr<HybridStorage> storage(new HybridStorage(std::move(config)));
  // Replay fills the map before anyone else can see the backend.
  auto log = open_log_in(storage->config_.data_dir, storage->map_, storage->expiries_);
  if (!log.ok()) return std::move(log).error();
  storage->pending_ = std::make_shared<Pending>(std::move(log).value());
  storage->runtime_ = runtime;
  // A rewrite starts between two changes of the map: clear truncates the
  // log and empties the map under the buffer's mutex, and a rewrite that
  // began between the two would copy what clear removes.
  storage->rewriter_ =
      std::make_unique<LogRewriter>(*storage->pending_->log, storage->map_, &storage->expiries_,
                                    &storage->pending_->mu, storage->config_.log_rewrite_min_bytes);

  // The fsync runs apart from the write-out, so that a slow one never holds
  // back the next round's write-out. The destructor stops both before the
  // backend goes, so they may use it.
  Pending* pending = storage->pending_.get();
  storage->fsync_ =
      std::make_unique<CoalescingJob>(runtime, [pending] { pending->sync_or_report(); });
  HybridStorage* s = storage.get();
  auto task = SyncTask::start(
      runtime, storage->config_.sync_interval_secs,
      [s] {
        s->pending_->write_out_or_report();
        s->fsync_->request();
        s->rewriter_->maybe_start(*s->runtime_);
      },
      [s] {
        s->pending_->write_out_or_report();
        s->pending_->sync_or_report();
        s->rewriter_->maybe_start(*s->runtime_);
      });
  if (!task.ok()) return std::move(task).error();
  storage->sync_task_ = std::move(task).value();
  return storage;
}

HybridStorage::HybridStorage(StorageConfig config) : config_(std::move(config)) {}

HybridStorage::~HybridStorage() {
  sync_task_.reset();
  fsync_.reset();
  if (rewriter_) rewriter_->stop();
  if (!pending_) return;  // construction failed before the log was open
  pending_->write_out_or_report();
  pending_->sync_or_report();
}

template <class Change>
Status HybridStorage::queue(std::string& lines, uint64_t& count, bool counted, Change&& change) {
  auto started = StatsRecorder::start();
  bool full;
  {
    MutexLock lock(pending_->mu);
    if (Status s = pending_->check_room_locked(); !s.ok()) return s;
    if (!change()) return {};
    pending_->queue_locked(lines);
    pending_->count += count;
    full = pending_->count >= config_.buffer_size;
  }
  // The change is pending now, and a sync task paused by close() writes it.
  sync_task_->resume();
  if (full) {
    if (Status s = pending_->write_out(); !s.ok()) return s;
  }
  if (counted) stats_.record(started);
  return {};
}

Status HybridStorage::set(KeyRef key, ValueRef value) {
  LineBuffer buffer;
  std::string& lines = buffer.text();
  if (Status s = append_set_line(lines, key.text, value.view); !s.ok()) return s;
  uint64_t count = 1;
  Status restated;
  Status s = queue(lines, count, true, [&] {
    // A key's Set line is followed by its Expire line, so that a rewrite may
    // leave out a key whose expiry has passed although a later Set of it
    // may follow in the lines it catches up with.
    // (The expiries change only under the buffer's mutex, held here.)
    if (auto at = expiries_.empty() ? std::nullopt : expiries_.get(key.text)) {
      restated = append_expire_line(lines, key.text, *at);
      if (!restated.ok()) return false;
      ++count;
    }
    map_.set(key.text, key.hash, value.view, value.owned);
    return true;
  });
  return restated.ok() ? s : restated;
}

Status HybridStorage::set_with_expiry(KeyRef key, ValueRef value, uint64_t at_ms) {
  LineBuffer buffer;
  std::string& lines = buffer.text();
  if (Status s = append_set_line(lines, key.text, value.view); !s.ok()) return s;
  if (Status s = append_expire_line(lines, key.text, at_ms); !s.ok()) return s;
  uint64_t count = 2;
  return queue(lines, count, true, [&] {
    map_.set(key.text, key.hash, value.view, value.owned);
    expiries_.set(std::string(key.text), at_ms);
    return true;
  });
}

Status HybridStorage::set_without_expiry(KeyRef key, ValueRef value) {
  if (expiries_.empty()) return set(key, value);
  LineBuffer buffer;
  std::string& lines = buffer.text();
  if (Status s = append_set_line(lines, key.text, value.view); !s.ok()) return s;
  const size_t set_line = lines.size();
  if (Status s = append_persist_line(lines, key.text); !s.ok()) return s;
  uint64_t count = 2;
  return queue(lines, count, true, [&] {
    // The Persist line only when there is an expiry to drop.
    if (!expiries_.remove(key.text)) {
      lines.resize(set_line);
      count = 1;
    }
    map_.set(key.text, key.hash, value.view, value.owned);
    return true;
  });
}

Status HybridStorage::set_expiry(KeyRef key, uint64_t at_ms) {
  std::string line;
  if (Status s = append_expire_line(line, key.text, at_ms); !s.ok()) return s;
  uint64_t count = 1;
  return queue(line, count, false, [&] {
    if (!map_.contains(key.text, key.hash)) return false;
    expiries_.set(std::string(key.text), at_ms);
    return true;
  });
}

Status HybridStorage::clear_expiry(KeyRef key) {
  if (expiries_.empty()) return {};
  std::string line;
  if (Status s = append_persist_line(line, key.text); !s.ok()) return s;
  uint64_t count = 1;
  return queue(line, count, false, [&] { return expiries_.remove(key.text); });
}

Result<std::vector<std::pair<std::string, uint64_t>>> HybridStorage::stored_expiries() {
  return expiries_.entries();
}

Result<bool> HybridStorage::remove(KeyRef key) {
  auto started = StatsRecorder::start();
  bool removed = false;
  bool full = false;
  LineBuffer buffer;
  std::string& line = buffer.text();
  // A key that cannot be written was never stored, so it is not removed.
  if (append_delete_line(line, key.text).ok()) {
    MutexLock lock(pending_->mu);
    if (map_.contains(key.text, key.hash)) {
      if (Status s = pending_->check_room_locked(); !s.ok()) return std::move(s).error();
      removed = map_.remove(key.text, key.hash);
      expiries_.remove(key.text);
      pending_->queue_locked(line);
      full = ++pending_->count >= config_.buffer_size;
    }
  }
  if (removed) sync_task_->resume();
  if (full) {
    if (Status s = pending_->write_out(); !s.ok()) return std::move(s).error();
  }
  stats_.record(started);
  return removed;
}

Status HybridStorage::clear() {
  auto started = StatsRecorder::start();
  {
    MutexLock io(pending_->io_mu);
    MutexLock lock(pending_->mu);
    if (Status s = pending_->log->truncate(); !s.ok()) return s;
    map_.clear();
    expiries_.clear();
    std::vector<std::string>().swap(pending_->lines);
    pending_->count = 0;
    pending_->stalled.reset();
  }
  sync_task_->resume();
  stats_.record(started);
  return {};
}

Status HybridStorage::flush() {
  auto started = StatsRecorder::start();
  if (Status s = pending_->write_out(); !s.ok()) return s;
  if (Status s = pending_->log->sync(); !s.ok()) return s;
  stats_.record(started);
  return {};
}

Status HybridStorage::close() {
  sync_task_->pause();
  return flush();
}

Result<StorageStats> HybridStorage::stats() { return stats_with_totals(pending_->log->size()); }

}  // namespace zindo
