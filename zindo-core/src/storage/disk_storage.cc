// Implements the contract of storage/disk_storage.h.
#include "storage/disk_storage.h"

#include <filesystem>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/memtablerep.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/sst_file_manager.h>
#include <rocksdb/table.h>
#include <rocksdb/transaction_log.h>
#include <rocksdb/write_batch.h>
#include <utility>
#include <zindo/blocking.h>

#include "base/posix_io.h"
#include "base/utf8_check.h"
#include "storage/disk_layout.h"
#include "storage/filter_file.h"
#include "storage/sync_task.h"

namespace zindo {
namespace {

// Failure texts; the cause follows each.
constexpr std::string_view kOpenDbFailed = "Failed to open database: ";
constexpr std::string_view kOpenTreeFailed = "Failed to open tree: ";
constexpr std::string_view kGetFailed = "Failed to get key: ";
constexpr std::string_view kSetFailed = "Failed to set key: ";
constexpr std::string_view kDeleteFailed = "Failed to delete key: ";
constexpr std::string_view kExistsFailed = "Failed to check key existence: ";
constexpr std::string_view kIterateFailed = "Failed to iterate: ";
constexpr std::string_view kInvalidKey = "Invalid UTF-8 key: ";
constexpr std::string_view kClearFailed = "Failed to clear database: ";
constexpr std::string_view kFlushFailed = "Failed to flush: ";
constexpr std::string_view kCloseFailed = "Failed to flush on close: ";
constexpr std::string_view kSetExpiryFailed = "Failed to set expiry: ";
constexpr std::string_view kClearExpiryFailed = "Failed to clear expiry: ";
constexpr std::string_view kReadExpiriesFailed = "Failed to read expiries: ";
// The sync task's and the destructor's stderr line.
constexpr std::string_view kSyncFailed = "Failed to sync write-ahead log: ";
// The cause when an earlier clear left no "data" family behind.
constexpr std::string_view kNoTree = "the data column family is missing after a failed clear";

constexpr std::string_view kDatabaseDir = DataDir::kDatabaseDirName;
rocksdb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }

// Writes `key` = `value` to `family` as a batch of one, as DB::Put does, but
// in a batch this thread keeps from write to write, so that a write does not
// allocate one. A batch left bigger than kKeptBatch by a big value is let go.
rocksdb::Status put(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* family, std::string_view key,
                    std::string_view value) {
  constexpr size_t kKeptBatch = 64 * 1024;
  thread_local std::optional<rocksdb::WriteBatch> batch;
  if (!batch || batch->GetDataSize() > kKeptBatch) batch.emplace();
  batch->Clear();
  rocksdb::Status s = batch->Put(family, slice(key), slice(value));
  if (s.ok()) s = db.Write(rocksdb::WriteOptions(), &*batch);
  return s;
}

}  // namespace

Result<std::unique_ptr<DiskStorage>> DiskStorage::open(StorageConfig config) {
  return open(std::move(config), nullptr, nullptr);
}

Result<std::unique_ptr<DiskStorage>> DiskStorage::open(StorageConfig config,
                                                       const std::shared_ptr<Runtime>& runtime) {
  return open(std::move(config), runtime, nullptr);
}

Result<std::unique_ptr<DiskStorage>> DiskStorage::open(StorageConfig config, rocksdb::Env* env) {
  return open(std::move(config), nullptr, env);
}

Result<std::unique_ptr<DiskStorage>> DiskStorage::open(StorageConfig config,
                                                       const std::shared_ptr<Runtime>& runtime,
                                                       rocksdb::Env* env) {
  // Fails with "Failed to create data directory: " + cause, like the log
  // backends. RocksDB works with paths, so the database's path is the one
  // resolved here, once.
  auto dir = DataDir::open(config.data_dir, kOpenDbFailed);
  if (!dir.ok()) return std::move(dir).error();
  if (Status st = (*dir)->check_holds(DataDir::Holds::Database); !st.ok()) {
    return std::move(st).error();
  }
  const std::string path = (*dir)->file(kDatabaseDir);

  rocksdb::Options options = database_options();
  if (env != nullptr) options.env = env;
  // Keeps a running total of the table files' size as they come and go, so
  // disk usage is read without listing files or walking versions.
  std::shared_ptr<rocksdb::SstFileManager> sst_files(rocksdb::NewSstFileManager(options.env));
  options.sst_file_manager = sst_files;

  // RocksDB must be opened with every column family it holds. A missing
  // database (listing fails) starts with the default family only; any other
  // listing failure shows again, with its cause, when opening.
  std::vector<std::string> names;
  if (!rocksdb::DB::ListColumnFamilies(options, path, &names).ok()) {
    names = {rocksdb::kDefaultColumnFamilyName};
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  for (const auto& name : names) {
    families.emplace_back(name, family_options(name, rocksdb::ColumnFamilyOptions(options)));
  }
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s = rocksdb::DB::Open(options, path, families, &handles, &db);
  if (!s.ok()) return database_failure(kOpenDbFailed, s);

  std::unique_ptr<DiskStorage> storage(new DiskStorage(
      std::move(config), std::move(dir).value(), db, std::move(handles), std::move(sst_files)));
  {
    WriterLock tree(storage->tree_mu_);  // uncontended: the backend is not shared yet
    if (Status st = storage->find_families(); !st.ok()) {
      return std::move(st).error();
    }
    if (!storage->adopt_saved_filter()) {
      if (Status st = storage->count_keys(); !st.ok()) return std::move(st).error();
    }
  }
  // The database directory a later open will find; checked at every sync.
  auto db_id = storage->dir_->id_of(kDatabaseDir);
  if (!db_id.ok()) return database_failure(kOpenDbFailed, errno_text(db_id.error()));
  storage->db_id_ = *db_id;

  // Writes reach the write-ahead log unsynced; the task makes them durable
  // once per interval. The destructor waits for it, so it may use the
  // backend.
  storage->runtime_ = runtime ? runtime : std::make_shared<Runtime>(1);
  auto round = [s = storage.get()] {
    if (s->failed_.load()) return;
    if (auto cause = s->sync_wal()) report_line(std::string(kSyncFailed) + *cause);
  };
  auto task = SyncTask::start(storage->runtime_, storage->config_.sync_interval_secs, round, round);
  if (!task.ok()) return std::move(task).error();
  storage->sync_task_ = std::move(task).value();
  return storage;
}

DiskStorage::DiskStorage(StorageConfig config, std::unique_ptr<DataDir> dir, rocksdb::DB* db,
                         std::vector<rocksdb::ColumnFamilyHandle*> handles,
                         std::shared_ptr<rocksdb::SstFileManager> sst_files)
    : config_(std::move(config)),
      dir_(std::move(dir)),
      sst_files_(std::move(sst_files)),
      db_(db),
      others_(std::move(handles)) {}

DiskStorage::~DiskStorage() {
  sync_task_.reset();
  if (!failed_.load()) {
    if (auto cause = sync_wal()) report_line(std::string(kSyncFailed) + *cause);
  }
  if (data_ != nullptr) others_.push_back(data_);
  if (ttl_.load() != nullptr) others_.push_back(ttl_.load());
  if (by_time_.load() != nullptr) others_.push_back(by_time_.load());
  for (auto* h : others_) {
    rocksdb::Status s = db_->DestroyColumnFamilyHandle(h);
    if (!s.ok()) {
      report_line("Failed to release column family handle: " + s.ToString());
    }
  }
  rocksdb::Status s = db_->Close();
  if (!s.ok()) {
    report_line("Failed to close database: " + s.ToString());
  }
}

Status DiskStorage::find_families() {
  for (auto it = others_.begin(); it != others_.end();) {
    if ((*it)->GetName() == kTreeName) {
      data_ = *it;
      it = others_.erase(it);
    } else if ((*it)->GetName() == kExpiryTreeName) {
      ttl_.store(*it);
      it = others_.erase(it);
    } else if ((*it)->GetName() == kExpiryIndexName) {
      by_time_.store(*it);
      it = others_.erase(it);
    } else {
      ++it;
    }
  }
  if (data_ == nullptr) {
    rocksdb::Status s = db_->CreateColumnFamily(data_family_options({}), kTreeName, &data_);
    if (!s.ok()) return database_failure(kOpenTreeFailed, s);
  }
  return index_expiries();
}

Status DiskStorage::index_expiries() {
  rocksdb::ColumnFamilyHandle* ttl = ttl_.load();
  rocksdb::ColumnFamilyHandle* by_time = by_time_.load();
  if (ttl == nullptr && by_time != nullptr) {
    // Left by a clear cut short between the two drops.
    rocksdb::Status s = db_->DropColumnFamily(by_time);
    if (s.ok()) s = db_->DestroyColumnFamilyHandle(by_time);
    if (!s.ok()) return database_failure(kOpenTreeFailed, s);
    by_time_.store(nullptr);
    return {};
  }
  if (ttl == nullptr || by_time != nullptr) return {};
  // Expiries written by a version without the index: indexed once, here.
  rocksdb::Status s =
      db_->CreateColumnFamily(expiry_index_family_options({}), kExpiryIndexName, &by_time);
  if (!s.ok()) return database_failure(kOpenTreeFailed, s);
  rocksdb::WriteBatch batch;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), ttl));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::optional<uint64_t> at = decode_time(it->value());
    if (!at) continue;  // reported when read (stored_expiries)
    const std::string_view key(it->key().data(), it->key().size());
    if (s = batch.Put(by_time, time_key(*at, key), ""); !s.ok()) break;
  }
  if (s.ok()) s = it->status();
  if (s.ok()) s = db_->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) {
    (void)db_->DropColumnFamily(by_time);
    (void)db_->DestroyColumnFamilyHandle(by_time);
    return database_failure(kOpenTreeFailed, s);
  }
  by_time_.store(by_time);
  return {};
}

Status DiskStorage::ensure_ttl_family(std::string_view step) {
  if (ttl_.load() != nullptr) return {};
  MutexLock lock(ttl_create_mu_);
  if (ttl_.load() != nullptr) return {};
  // The index first: wherever "ttl" is, its index is.
  if (by_time_.load() == nullptr) {
    rocksdb::ColumnFamilyHandle* index = nullptr;
    rocksdb::Status s =
        db_->CreateColumnFamily(expiry_index_family_options({}), kExpiryIndexName, &index);
    if (!s.ok()) return database_failure(step, s);
    by_time_.store(index);
  }
  rocksdb::ColumnFamilyHandle* handle = nullptr;
  rocksdb::Status s = db_->CreateColumnFamily(expiry_family_options({}), kExpiryTreeName, &handle);
  if (!s.ok()) return database_failure(step, s);
  ttl_.store(handle);
  return {};
}

bool DiskStorage::adopt_saved_filter() {
  auto saved = read_filter_file(dir_->fd());
  if (!saved.ok()) {
    report_line("zindo: " + saved.error().message() + " (" + dir_->file(kFilterFileName) +
                "); rebuilding the filter from the database");
    return false;
  }
  // A saved filter of another state (writes after the save, a crash) is
  // simply not used.
  if (!saved->has_value() || (*saved)->mark.sequence != db_->GetLatestSequenceNumber()) {
    return false;
  }
  key_count_.store((*saved)->mark.keys);
  expiry_count_.store((*saved)->mark.expiries);
  MutexLock lock(saved_mu_);
  saved_filter_ = std::move((*saved)->filter);
  return true;
}

std::optional<std::string> DiskStorage::take_saved_filter() {
  MutexLock lock(saved_mu_);
  std::optional<std::string> out = std::move(saved_filter_);
  saved_filter_.reset();
  return out;
}

FilterMark DiskStorage::filter_mark() {
  WriterLock tree(tree_mu_);
  return FilterMark{db_->GetLatestSequenceNumber(), key_count_.load(), expiry_count_.load()};
}

Status DiskStorage::save_filter(const FilterMark& mark, std::string_view filter) {
  return write_filter_file(dir_->fd(), mark, filter);
}

rocksdb::Status DiskStorage::stage_expiry(rocksdb::WriteBatch& batch, std::string_view key,
                                          std::optional<uint64_t> at_ms, int64_t& delta) {
  rocksdb::ColumnFamilyHandle* ttl = ttl_.load();
  rocksdb::ColumnFamilyHandle* by_time = by_time_.load();
  if (ttl == nullptr || by_time == nullptr) return rocksdb::Status::OK();
  rocksdb::PinnableSlice bytes;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), ttl, slice(key), &bytes);
  if (!s.ok() && !s.IsNotFound()) return s;
  const bool had = s.ok();
  if (!had && !at_ms) return rocksdb::Status::OK();  // no expiry, none wanted
  s = rocksdb::Status::OK();
  if (const std::optional<uint64_t> old = had ? decode_time(bytes) : std::nullopt) {
    s = batch.Delete(by_time, time_key(*old, key));
  }
  if (s.ok()) {
    s = at_ms ? batch.Put(ttl, slice(key), encode_time(*at_ms)) : batch.Delete(ttl, slice(key));
  }
  if (s.ok() && at_ms) s = batch.Put(by_time, time_key(*at_ms, key), "");
  if (s.ok()) delta = (at_ms ? 1 : 0) - (had ? 1 : 0);
  return s;
}

Result<std::optional<uint64_t>> DiskStorage::expiry_of(std::string_view key) {
  ReaderLock tree(tree_mu_);
  rocksdb::ColumnFamilyHandle* ttl = ttl_.load();
  if (ttl == nullptr) return std::optional<uint64_t>();
  rocksdb::PinnableSlice bytes;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), ttl, slice(key), &bytes);
  if (s.IsNotFound()) return std::optional<uint64_t>();
  if (!s.ok()) return database_failure(kReadExpiriesFailed, s);
  return decode_time(bytes);
}

uint64_t DiskStorage::expiry_count() { return expiry_count_.load(); }

Result<std::vector<std::pair<std::string, uint64_t>>> DiskStorage::due(uint64_t now_ms,
                                                                       uint64_t max_seconds) {
  std::vector<std::pair<std::string, uint64_t>> out;
  ReaderLock tree(tree_mu_);
  rocksdb::ColumnFamilyHandle* by_time = by_time_.load();
  if (by_time == nullptr) return out;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), by_time));
  uint64_t seconds = 0;
  std::optional<uint64_t> last_second;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const rocksdb::Slice k = it->key();
    const std::optional<uint64_t> at =
        decode_time(rocksdb::Slice(k.data(), std::min<size_t>(k.size(), 8)));
    if (!at || *at > now_ms) break;
    // The batch counts distinct seconds, so the keys due in one second all
    // go in one pass however their milliseconds differ.
    if (*at / 1000 != last_second) {
      if (seconds == max_seconds) break;
      ++seconds;
      last_second = *at / 1000;
    }
    out.emplace_back(std::string(k.data() + 8, k.size() - 8), *at);
  }
  if (!it->status().ok()) return database_failure(kReadExpiriesFailed, it->status());
  return out;
}

Result<ExpiryStore::Outlook> DiskStorage::outlook(uint64_t now_ms) {
  Outlook out;
  ReaderLock tree(tree_mu_);
  rocksdb::ColumnFamilyHandle* by_time = by_time_.load();
  if (by_time == nullptr) return out;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), by_time));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const rocksdb::Slice k = it->key();
    const std::optional<uint64_t> at =
        decode_time(rocksdb::Slice(k.data(), std::min<size_t>(k.size(), 8)));
    if (!at) continue;
    if (!out.next && *at >= now_ms) out.next = *at;
    if (*at > now_ms) break;
    ++out.due;
  }
  if (!it->status().ok()) return database_failure(kReadExpiriesFailed, it->status());
  return out;
}

Result<std::vector<std::string>> DiskStorage::live_keys(uint64_t now_ms) {
  std::vector<std::string> out;
  ReaderLock tree(tree_mu_);
  rocksdb::ColumnFamilyHandle* by_time = by_time_.load();
  if (by_time == nullptr) return out;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions(), by_time));
  const std::string from = encode_time(now_ms == ~uint64_t{0} ? now_ms : now_ms + 1);
  for (it->Seek(from); it->Valid(); it->Next()) {
    const rocksdb::Slice k = it->key();
    if (k.size() >= 8) out.emplace_back(k.data() + 8, k.size() - 8);
  }
  if (!it->status().ok()) return database_failure(kReadExpiriesFailed, it->status());
  return out;
}

// The one full pass over the keys; from here on the count is maintained.
Status DiskStorage::count_keys() {
  rocksdb::ReadOptions read;
  read.fill_cache = false;
  read.total_order_seek = true;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read, data_));
  uint64_t n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
  if (!it->status().ok()) return database_failure(kOpenTreeFailed, it->status());
  key_count_.store(n);
  uint64_t expiries = 0;
  if (rocksdb::ColumnFamilyHandle* ttl = ttl_.load(); ttl != nullptr) {
    std::unique_ptr<rocksdb::Iterator> e(db_->NewIterator(read, ttl));
    for (e->SeekToFirst(); e->Valid(); e->Next()) ++expiries;
    if (!e->status().ok()) return database_failure(kOpenTreeFailed, e->status());
  }
  expiry_count_.store(expiries);
  return {};
}

Result<std::optional<std::string>> DiskStorage::get(KeyRef key) {
  std::optional<std::string> value;
  auto found = visit(key, [&](std::string_view v) { value.emplace(v); });
  if (!found.ok()) return make_err(std::move(found).error());
  return value;
}

Result<bool> DiskStorage::visit(KeyRef key, Visitor visit) {
  auto started = StatsRecorder::start();
  bool found = false;
  {
    ReaderLock tree(tree_mu_);
    if (data_ == nullptr) return database_failure(kGetFailed, kNoTree);
    // A read of the database may wait on the disk, however big the value.
    about_to_block();
    rocksdb::PinnableSlice value;
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), data_, slice(key.text), &value);
    if (!s.ok() && !s.IsNotFound()) return database_failure(kGetFailed, s);
    // Visited while the family cannot be dropped (clear), which keeps what
    // the slice pins beyond doubt.
    found = s.ok();
    if (found) visit(std::string_view(value.data(), value.size()));
  }
  stats_.record(started);
  return found;
}

Status DiskStorage::set(KeyRef key, ValueRef value) {
  return write_value(key.text, value.view, std::nullopt, false);
}

Status DiskStorage::set_new(KeyRef key, ValueRef value) {
  return write_value(key.text, value.view, std::nullopt, false, /*known_new=*/true);
}

Status DiskStorage::set_with_expiry(KeyRef key, ValueRef value, uint64_t at_ms) {
  return write_value(key.text, value.view, at_ms, false);
}

Status DiskStorage::set_without_expiry(KeyRef key, ValueRef value) {
  return write_value(key.text, value.view, std::nullopt, true);
}

Status DiskStorage::write_value(std::string_view key, std::string_view value,
                                std::optional<uint64_t> at_ms, bool drop_expiry, bool known_new) {
  auto started = StatsRecorder::start();
  if (auto refused = refuse_writes()) return database_failure(kSetFailed, *refused);
  {
    ReaderLock tree(tree_mu_);
    if (data_ == nullptr) return database_failure(kSetFailed, kNoTree);
    if (at_ms) {
      if (Status st = ensure_ttl_family(kSetFailed); !st.ok()) return st;
    }
    rocksdb::ColumnFamilyHandle* ttl = ttl_.load();
    const bool expiry_changes = at_ms || (drop_expiry && ttl != nullptr);
    // Default write options: the record is in the write-ahead log (handed
    // to the OS) before the write returns, without an fsync per write.
    if (known_new && !expiry_changes) {
      // Nothing is read first, so no stripe is held: the caller keeps other
      // writers of the key out (see set_new).
      rocksdb::Status s = put(*db_, data_, key, value);
      if (!s.ok()) {
        note_write_error(s);
        return database_failure(kSetFailed, s);
      }
      key_count_.fetch_add(1);
    } else {
      StripeLock key_lock(key_locks_, key);
      rocksdb::Status s;
      bool existed = false;
      if (!known_new) {
        rocksdb::PinnableSlice old;
        s = db_->Get(rocksdb::ReadOptions(), data_, slice(key), &old);
        if (!s.ok() && !s.IsNotFound()) return database_failure(kSetFailed, s);
        existed = s.ok();
      }
      int64_t expiries = 0;
      if (expiry_changes) {
        rocksdb::WriteBatch batch;
        s = batch.Put(data_, slice(key), slice(value));
        if (s.ok()) s = stage_expiry(batch, key, at_ms, expiries);
        if (s.ok()) s = db_->Write(rocksdb::WriteOptions(), &batch);
      } else {
        s = put(*db_, data_, key, value);
      }
      if (!s.ok()) {
        note_write_error(s);
        return database_failure(kSetFailed, s);
      }
      if (!existed) key_count_.fetch_add(1);
      if (expiries != 0) expiry_count_.fetch_add(static_cast<uint64_t>(expiries));
    }
  }
  stats_.record(started);
  return {};
}

Status DiskStorage::set_expiry(KeyRef ref, uint64_t at_ms) {
  const std::string_view key = ref.text;
  ReaderLock tree(tree_mu_);
  if (data_ == nullptr) return database_failure(kSetExpiryFailed, kNoTree);
  StripeLock key_lock(key_locks_, key);
  rocksdb::PinnableSlice value;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), data_, slice(key), &value);
  if (s.IsNotFound()) return {};
  if (!s.ok()) return database_failure(kSetExpiryFailed, s);
  value.Reset();
  if (Status st = ensure_ttl_family(kSetExpiryFailed); !st.ok()) return st;
  rocksdb::WriteBatch batch;
  int64_t expiries = 0;
  s = stage_expiry(batch, key, at_ms, expiries);
  if (s.ok()) s = db_->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) {
    note_write_error(s);
    return database_failure(kSetExpiryFailed, s);
  }
  expiry_count_.fetch_add(static_cast<uint64_t>(expiries));
  return {};
}

Status DiskStorage::clear_expiry(KeyRef ref) {
  const std::string_view key = ref.text;
  ReaderLock tree(tree_mu_);
  rocksdb::ColumnFamilyHandle* ttl = ttl_.load();
  if (ttl == nullptr) return {};
  StripeLock key_lock(key_locks_, key);
  rocksdb::WriteBatch batch;
  int64_t expiries = 0;
  rocksdb::Status s = stage_expiry(batch, key, std::nullopt, expiries);
  if (s.ok() && batch.Count() > 0) s = db_->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) {
    note_write_error(s);
    return database_failure(kClearExpiryFailed, s);
  }
  expiry_count_.fetch_add(static_cast<uint64_t>(expiries));
  return {};
}

Result<std::vector<std::pair<std::string, uint64_t>>> DiskStorage::stored_expiries() {
  std::vector<std::pair<std::string, uint64_t>> out;
  ReaderLock tree(tree_mu_);
  rocksdb::ColumnFamilyHandle* ttl = ttl_.load();
  if (ttl == nullptr || data_ == nullptr) return out;
  rocksdb::WriteBatch orphans;
  rocksdb::ReadOptions read;
  read.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read, ttl));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    rocksdb::PinnableSlice value;
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), data_, it->key(), &value);
    if (s.IsNotFound()) {
      if (s = orphans.Delete(ttl, it->key()); !s.ok())
        return database_failure(kReadExpiriesFailed, s);
      if (std::optional<uint64_t> at = decode_time(it->value()); at && by_time_.load()) {
        const std::string_view key(it->key().data(), it->key().size());
        if (s = orphans.Delete(by_time_.load(), time_key(*at, key)); !s.ok())
          return database_failure(kReadExpiriesFailed, s);
      }
      continue;
    }
    if (!s.ok()) return database_failure(kReadExpiriesFailed, s);
    std::optional<uint64_t> at = decode_time(it->value());
    if (!at) {
      return database_failure(
          kReadExpiriesFailed,
          "an expiry of " + std::to_string(it->value().size()) + " bytes instead of 8");
    }
    out.emplace_back(it->key().ToString(), *at);
  }
  if (!it->status().ok()) return database_failure(kReadExpiriesFailed, it->status());
  if (orphans.Count() > 0) {
    if (rocksdb::Status s = db_->Write(rocksdb::WriteOptions(), &orphans); !s.ok()) {
      note_write_error(s);
      return database_failure(kReadExpiriesFailed, s);
    }
    expiry_count_.store(out.size());
  }
  return out;
}

Result<bool> DiskStorage::remove(KeyRef ref) {
  const std::string_view key = ref.text;
  auto started = StatsRecorder::start();
  bool existed;
  if (auto refused = refuse_writes()) return database_failure(kDeleteFailed, *refused);
  {
    ReaderLock tree(tree_mu_);
    if (data_ == nullptr) return database_failure(kDeleteFailed, kNoTree);
    StripeLock key_lock(key_locks_, key);
    rocksdb::PinnableSlice old;
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), data_, slice(key), &old);
    if (!s.ok() && !s.IsNotFound()) return database_failure(kDeleteFailed, s);
    existed = s.ok();
    old.Reset();
    s = rocksdb::Status::OK();
    // The key's expiry goes in the same batch, also one left without its
    // key by a clear cut short.
    int64_t expiries = 0;
    if (ttl_.load() != nullptr) {
      rocksdb::WriteBatch batch;
      if (existed) s = batch.Delete(data_, slice(key));
      if (s.ok()) s = stage_expiry(batch, key, std::nullopt, expiries);
      if (s.ok() && batch.Count() > 0) s = db_->Write(rocksdb::WriteOptions(), &batch);
    } else if (existed) {
      s = db_->Delete(rocksdb::WriteOptions(), data_, slice(key));
    }
    if (!s.ok()) {
      note_write_error(s);
      return database_failure(kDeleteFailed, s);
    }
    if (existed) key_count_.fetch_sub(1);
    expiry_count_.fetch_add(static_cast<uint64_t>(expiries));
  }
  stats_.record(started);
  return existed;
}

Result<bool> DiskStorage::exists(KeyRef key) {
  auto started = StatsRecorder::start();
  rocksdb::PinnableSlice value;
  rocksdb::Status s;
  {
    ReaderLock tree(tree_mu_);
    if (data_ == nullptr) return database_failure(kExistsFailed, kNoTree);
    s = db_->Get(rocksdb::ReadOptions(), data_, slice(key.text), &value);
  }
  if (!s.ok() && !s.IsNotFound()) return database_failure(kExistsFailed, s);
  stats_.record(started);
  return s.ok();
}

Result<std::vector<std::string>> DiskStorage::keys() {
  auto started = StatsRecorder::start();
  auto out = list_keys();
  if (out.ok()) stats_.record(started);
  return out;
}

Result<std::vector<std::string>> DiskStorage::stored_keys() { return list_keys(); }

Result<std::vector<std::string>> DiskStorage::list_keys() {
  std::vector<std::string> out;
  ReaderLock tree(tree_mu_);
  if (data_ == nullptr) return database_failure(kIterateFailed, kNoTree);
  out.reserve(key_count_.load());
  rocksdb::ReadOptions read;
  read.total_order_seek = true;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read, data_));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    std::string_view k(it->key().data(), it->key().size());
    if (auto bad = utf8_error(k)) return database_failure(kInvalidKey, *bad);
    out.emplace_back(k);
  }
  if (!it->status().ok()) return database_failure(kIterateFailed, it->status());
  return out;
}

Result<bool> DiskStorage::hash_keys(KeyHash hash, HashBatch take) {
  std::unique_ptr<rocksdb::Iterator> it;
  {
    ReaderLock tree(tree_mu_);
    if (data_ == nullptr) return database_failure(kIterateFailed, kNoTree);
    rocksdb::ReadOptions read;
    read.total_order_seek = true;
    read.fill_cache = false;
    // The iterator keeps what it reads alive, also through a clear that
    // drops the family meanwhile; it sees the family as it was now.
    it.reset(db_->NewIterator(read, data_));
  }
  constexpr size_t kBatch = 4096;
  std::vector<uint64_t> batch;
  batch.reserve(kBatch);
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    batch.push_back(hash(std::string_view(it->key().data(), it->key().size())));
    if (batch.size() == kBatch) {
      if (!take(batch)) return false;
      batch.clear();
    }
  }
  if (!it->status().ok()) return database_failure(kIterateFailed, it->status());
  return batch.empty() || take(batch);
}

// Dropping the family discards its records and table files at once, in
// time independent of their number, and leaves no tombstones for later
// reads to skip. A crash between drop and create leaves no "data" family,
// which open creates: the tree is empty either way. The "ttl" family goes
// after "data", so a crash in between leaves expiries without their keys,
// which open deletes (see stored_expiries), never keys without expiries.
Status DiskStorage::clear() {
  auto started = StatsRecorder::start();
  if (auto refused = refuse_writes()) return database_failure(kClearFailed, *refused);
  {
    WriterLock tree(tree_mu_);
    // A saved filter would outlive the keys it describes: the drop leaves
    // the sequence number as it is.
    if (int err = remove_filter_file(dir_->fd()); err != 0) {
      return database_failure(kClearFailed, errno_text(err));
    }
    if (data_ != nullptr) {
      rocksdb::Status s = db_->DropColumnFamily(data_);
      if (!s.ok()) return database_failure(kClearFailed, s);
      key_count_.store(0);
      s = db_->DestroyColumnFamilyHandle(data_);
      data_ = nullptr;
      if (!s.ok()) return database_failure(kClearFailed, s);
    }
    rocksdb::Status s = db_->CreateColumnFamily(data_family_options({}), kTreeName, &data_);
    if (!s.ok()) {
      data_ = nullptr;
      return database_failure(kClearFailed, s);
    }
    if (rocksdb::ColumnFamilyHandle* ttl = ttl_.load(); ttl != nullptr) {
      s = db_->DropColumnFamily(ttl);
      if (!s.ok()) return database_failure(kClearFailed, s);
      ttl_.store(nullptr);
      expiry_count_.store(0);
      s = db_->DestroyColumnFamilyHandle(ttl);
      if (!s.ok()) return database_failure(kClearFailed, s);
    }
    // The index last: open drops one whose "ttl" is gone.
    if (rocksdb::ColumnFamilyHandle* index = by_time_.load(); index != nullptr) {
      s = db_->DropColumnFamily(index);
      if (!s.ok()) return database_failure(kClearFailed, s);
      by_time_.store(nullptr);
      s = db_->DestroyColumnFamilyHandle(index);
      if (!s.ok()) return database_failure(kClearFailed, s);
    }
  }
  stats_.record(started);
  return {};
}

void DiskStorage::note_write_error(const rocksdb::Status& s) {
  if (!s.IsIOError()) return;
  MutexLock lock(wal_mu_);
  fail_locked(s.ToString());
}

void DiskStorage::fail_locked(std::string cause) {
  if (!failure_) failure_ = std::move(cause);
  failed_.store(true, std::memory_order_release);
}

std::optional<std::string> DiskStorage::refuse_writes() {
  if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock lock(wal_mu_);
  return failure_;
}

std::optional<std::string> DiskStorage::sync_wal() {
  MutexLock lock(wal_mu_);
  if (failure_) return failure_;
  rocksdb::Status s = db_->FlushWAL(/*sync=*/true);
  if (!s.ok()) {
    fail_locked(s.ToString());
    return failure_;
  }
  // RocksDB goes on writing to files it has open, and creates new ones by
  // path: what it synced is found again only if the directory is in place.
  if (auto moved = dir_->check_in_place(kDatabaseDir, db_id_)) {
    fail_locked(std::move(*moved));
    return failure_;
  }
  return std::nullopt;
}

std::optional<std::string> DiskStorage::sync_and_flush() {
  if (auto cause = sync_wal()) return cause;
  ReaderLock tree(tree_mu_);
  std::vector<rocksdb::ColumnFamilyHandle*> all = others_;
  if (data_ != nullptr) all.push_back(data_);
  if (ttl_.load() != nullptr) all.push_back(ttl_.load());
  if (by_time_.load() != nullptr) all.push_back(by_time_.load());
  rocksdb::Status s = db_->Flush(rocksdb::FlushOptions(), all);
  if (!s.ok()) return s.ToString();
  return std::nullopt;
}

Status DiskStorage::flush() {
  auto started = StatsRecorder::start();
  if (auto cause = sync_and_flush()) return database_failure(kFlushFailed, *cause);
  stats_.record(started);
  return {};
}

Status DiskStorage::close() {
  if (auto cause = sync_and_flush()) return database_failure(kCloseFailed, *cause);
  return {};
}

Result<StorageStats> DiskStorage::stats() {
  StorageStats out = stats_.snapshot();
  out.total_keys = key_count_.load();
  out.disk_usage = size_on_disk();
  return out;
}

// The write-ahead log's files are listed, a handful at most: the memtables'
// own size is no measure of unflushed records, as the hash memtable holds a
// bucket array and a filter of fixed size.
uint64_t DiskStorage::size_on_disk() {
  uint64_t logs = 0;
  rocksdb::VectorLogPtr files;
  if (db_->GetSortedWalFiles(files).ok()) {
    for (const auto& f : files) {
      if (f->Type() == rocksdb::kAliveLogFile) logs += f->SizeFileBytes();
    }
  }
  return sst_files_->GetTotalSize() + logs;
}

}  // namespace zindo
