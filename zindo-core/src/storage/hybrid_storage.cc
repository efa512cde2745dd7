// Implements the contract of storage/hybrid_storage.h.
#include "storage/hybrid_storage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix_io.h"
#include "storage/log/log_entry.h"
#include "storage/sync_task.h"

namespace zindo {

// Changes not yet written to the log, in the order the map changed.
//
// A change is queued as a record, not as its line: a kind byte, the key's
// length (four bytes) and bytes, then for a Set the value's length (four
// bytes) and bytes, for an Expire its time (eight bytes). The write-out
// turns the records into their lines. So a writer only copies its key and
// value, and the buffer holds about a quarter of what the lines would take
// (a value's byte is up to four bytes of its line). The writer checks first
// that the line can be written (check_set_line and the like), so the
// write-out never meets a record it cannot turn into a line.
//
// Two mutexes: `mu` guards the records and is held only for short steps (a
// writer changing the map and queueing its records), `io_mu` serialises
// everything that writes or truncates the file. A write-out takes the
// records out under `mu` and writes their lines holding only `io_mu`, so
// writers never wait for file I/O; lines reach the file in queue order
// because write-outs are serialised. Lock order: io_mu, then mu.
struct HybridStorage::Pending {
  explicit Pending(std::shared_ptr<AofLog> l) : log(std::move(l)) {}

  // Writes the lines of every pending record, about kTextBytes of lines per
  // append; on failure the records not written are put back in front of
  // what was queued meanwhile.
  Status write_out() {
    MutexLock io(io_mu);
    std::vector<std::string> taken;
    uint64_t taken_count;
    {
      MutexLock lock(mu);
      if (count == 0) return {};
      taken.swap(records);
      taken_count = count;
      count = 0;
    }
    // The first record whose line is not in the file yet: in chunk `chunk`
    // at offset `at`.
    size_t chunk = 0;
    size_t at = 0;
    Status s;
    text.clear();
    try {
      for (size_t i = 0; i < taken.size() && s.ok(); ++i) {
        for (size_t pos = 0; pos < taken[i].size();) {
          pos = append_line(taken[i], pos, text);
          if (text.size() < kTextBytes) continue;
          s = log->append(text);
          text.clear();
          if (!s.ok()) break;
          chunk = i;
          at = pos;
        }
      }
      if (s.ok() && !text.empty()) s = log->append(text);
    } catch (const std::bad_alloc&) {
      // No room for a line (a large value's): kept pending like a failed
      // write, and tried again by the next write-out.
      s = Error::internal("Failed to serialize AOF entry: not enough memory for its line");
    }
    text.clear();
    if (text.capacity() > 2 * kTextBytes) std::string().swap(text);  // a large value's
    MutexLock lock(mu);
    if (!s.ok()) {
      // Everything before (chunk, at) is in the file.
      taken.erase(taken.begin(), taken.begin() + static_cast<ptrdiff_t>(chunk));
      taken.front().erase(0, at);
      taken.insert(taken.end(), std::make_move_iterator(records.begin()),
                   std::make_move_iterator(records.end()));
      records.swap(taken);
      count += taken_count;
      stalled = s.error();
      return s;
    }
    stalled.reset();
    for (std::string& c : taken) {
      if (spares.size() >= kMaxSpares) break;
      if (c.capacity() > kChunkBytes) continue;  // a big record's: let it go
      c.clear();
      spares.push_back(std::move(c));
    }
    return s;
  }

  // Appends the line of the record at `pos` of `chunk` to `out`; returns the
  // position of the next record.
  static size_t append_line(const std::string& chunk, size_t pos, std::string& out) {
    const char* p = chunk.data() + pos;
    const auto kind = static_cast<AofEntry::Kind>(*p++);
    const std::string_view key(p + 4, load_u32(p));
    p += 4 + key.size();
    // The writer has checked the line, so appending it cannot fail.
    switch (kind) {
      case AofEntry::Kind::Set: {
        const std::string_view value(p + 4, load_u32(p));
        p += 4 + value.size();
        (void)append_set_line(out, key, value);
        break;
      }
      case AofEntry::Kind::Delete:
        (void)append_delete_line(out, key);
        break;
      case AofEntry::Kind::Expire: {
        uint64_t at_ms;
        std::memcpy(&at_ms, p, 8);
        p += 8;
        (void)append_expire_line(out, key, at_ms);
        break;
      }
      case AofEntry::Kind::Persist:
        (void)append_persist_line(out, key);
        break;
    }
    return static_cast<size_t>(p - chunk.data());
  }

  static uint32_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // Queues the record of a change (see above) after the others. Records go
  // in chunks of about kChunkBytes, so queueing never moves what is queued
  // already: a single buffer would be copied into one twice its size
  // whenever it filled, tens of milliseconds for the one writer whose
  // record came at that moment once an interval's records run to tens of
  // megabytes. The caller has checked the entry's line, so the lengths fit
  // in four bytes.
  void queue_locked(AofEntry::Kind kind, std::string_view key, std::string_view value = {},
                    uint64_t at_ms = 0) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const size_t size = 1 + 4 + key.size() + (kind == AofEntry::Kind::Set ? 4 + value.size() : 0) +
                        (kind == AofEntry::Kind::Expire ? 8 : 0);
    if (records.empty() || records.back().size() + size > records.back().capacity()) {
      std::string chunk;
      const bool fresh = spares.empty();
      if (!fresh) {
        chunk = std::move(spares.back());
        spares.pop_back();
      }
      chunk.reserve(std::max(kChunkBytes, size));
      // A fresh chunk's pages are mapped in one call, not by a page fault
      // for every 4 KiB that writers fill, each a trip into the kernel
      // inside a set.
      if (fresh) populate_pages(chunk.data(), chunk.capacity());
      records.push_back(std::move(chunk));
    }
    // One resize (within the chunk's capacity), then the parts copied in.
    std::string& out = records.back();
    const size_t start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    *p++ = static_cast<char>(kind);
    p = put_u32(p, key.size());
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    if (kind == AofEntry::Kind::Set) {
      p = put_u32(p, value.size());
      std::memcpy(p, value.data(), value.size());
    } else if (kind == AofEntry::Kind::Expire) {
      std::memcpy(p, &at_ms, 8);
    }
  }

  // Where the queue ends, to take back what is queued after it.
  struct Mark {
    size_t chunks;
    size_t tail;  // bytes in the last chunk
  };
  Mark mark_locked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return {records.size(), records.empty() ? 0 : records.back().size()};
  }
  void take_back_locked(const Mark& mark) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    records.resize(mark.chunks);
    if (!records.empty()) records.back().resize(mark.tail);
  }

  static char* put_u32(char* p, size_t n) {
    const auto v = static_cast<uint32_t>(n);
    std::memcpy(p, &v, 4);
    return p + 4;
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
  // The lines of a write-out, appended about kTextBytes at a time.
  std::string text ABSL_GUARDED_BY(io_mu);
  static constexpr size_t kTextBytes = size_t{1} << 20;
  // Also serialises the backend's writers.
  Mutex mu;
  // The records, in chunks (see queue_locked), and a few empty chunks kept
  // for their capacity: a burst's worth would stay resident for good (tens
  // of bytes per key of a store filled in one interval), while a fresh chunk
  // costs one allocation per megabyte of records.
  std::vector<std::string> records ABSL_GUARDED_BY(mu);
  std::vector<std::string> spares ABSL_GUARDED_BY(mu);
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static constexpr size_t kMaxSpares = 2;
  // Pending entries: one per record.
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
Status HybridStorage::queue(KeyRef key, ValueRef value, bool counted, Change&& change) {
  auto started = StatsRecorder::start();
  bool full;
  {
    MutexLock lock(pending_->mu);
    if (Status s = pending_->check_room_locked(); !s.ok()) return s;
    const Queued q = change();
    const uint64_t entries = (q.set ? 1 : 0) + (q.expire ? 1 : 0) + (q.persist ? 1 : 0);
    if (entries == 0) return {};
    // The Set record copies the value before the map may take it over.
    const Pending::Mark mark = pending_->mark_locked();
    if (q.set) pending_->queue_locked(AofEntry::Kind::Set, key.text, value.view);
    if (q.expire) pending_->queue_locked(AofEntry::Kind::Expire, key.text, {}, *q.expire);
    if (q.persist) pending_->queue_locked(AofEntry::Kind::Persist, key.text);
    if (q.set) {
      try {
        map_.set(key.text, key.hash, value.view, value.owned);
      } catch (...) {  // out of memory: the change did not happen
        pending_->take_back_locked(mark);
        throw;
      }
    }
    pending_->count += entries;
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
  if (Status s = check_set_line(key.text, value.view); !s.ok()) return s;
  Status restated;
  Status s = queue(key, value, true, [&]() -> Queued {
    // A key's Set line is followed by its Expire line, so that a rewrite may
    // leave out a key whose expiry has passed although a later Set of it
    // may follow in the lines it catches up with.
    // (The expiries change only under the buffer's mutex, held here.)
    const auto at = expiries_.empty() ? std::nullopt : expiries_.get(key.text);
    if (at) {
      restated = check_expire_line(key.text);
      if (!restated.ok()) return {};
    }
    return {.set = true, .expire = at};
  });
  return restated.ok() ? s : restated;
}

Status HybridStorage::set_with_expiry(KeyRef key, ValueRef value, uint64_t at_ms) {
  if (Status s = check_set_line(key.text, value.view); !s.ok()) return s;
  if (Status s = check_expire_line(key.text); !s.ok()) return s;
  return queue(key, value, true, [&]() -> Queued {
    expiries_.set(std::string(key.text), at_ms);
    return {.set = true, .expire = at_ms};
  });
}

Status HybridStorage::set_without_expiry(KeyRef key, ValueRef value) {
  if (expiries_.empty()) return set(key, value);
  if (Status s = check_set_line(key.text, value.view); !s.ok()) return s;
  return queue(key, value, true, [&]() -> Queued {
    // The Persist line only when there is an expiry to drop.
    return {.set = true, .expire = std::nullopt, .persist = expiries_.remove(key.text)};
  });
}

Status HybridStorage::set_expiry(KeyRef key, uint64_t at_ms) {
  if (Status s = check_expire_line(key.text); !s.ok()) return s;
  return queue(key, std::string_view(), false, [&]() -> Queued {
    if (!map_.contains(key.text, key.hash)) return {};
    expiries_.set(std::string(key.text), at_ms);
    return {.expire = at_ms};
  });
}

Status HybridStorage::clear_expiry(KeyRef key) {
  if (expiries_.empty()) return {};
  if (Status s = check_key_line(key.text); !s.ok()) return s;
  return queue(key, std::string_view(), false, [&]() -> Queued {
    return {.set = false, .expire = std::nullopt, .persist = expiries_.remove(key.text)};
  });
}

Result<std::vector<std::pair<std::string, uint64_t>>> HybridStorage::stored_expiries() {
  return expiries_.entries();
}

Result<bool> HybridStorage::remove(KeyRef key) {
  auto started = StatsRecorder::start();
  bool removed = false;
  bool full = false;
  // A key that cannot be written was never stored, so it is not removed.
  if (check_key_line(key.text).ok()) {
    MutexLock lock(pending_->mu);
    if (map_.contains(key.text, key.hash)) {
      if (Status s = pending_->check_room_locked(); !s.ok()) return std::move(s).error();
      removed = map_.remove(key.text, key.hash);
      expiries_.remove(key.text);
      pending_->queue_locked(AofEntry::Kind::Delete, key.text);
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
    std::vector<std::string>().swap(pending_->records);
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
