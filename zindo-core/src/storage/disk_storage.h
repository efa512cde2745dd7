// DiskStorage: the backend that keeps every key in an embedded RocksDB
// database, directory "zindo.db" inside the data directory, column family
// "data". Keys and values are stored as their raw bytes in bytewise key
// order; the backend caches no data, only an exact count of the keys.
// Expiries live in a second column family, "ttl": the key's raw bytes ->
// its expiry time in milliseconds as 8 bytes, big-endian (so that an index
// ordered by time can be built from it). The family is created with the
// first expiry; a value and its expiry change in one write batch, so a crash
// never separates them. A third family, "ttl_by_time", holds the same
// expiries ordered by time (the expiry's 8 bytes, then the key), changed in
// the same batches: the engine reads expiries from here (ExpiryStore)
// instead of holding them in memory.
//
// It is also the engine's FilterHome: the file "zindo.filter" beside
// "zindo.db" holds the filter saved with the database's sequence number and
// key count. When they match the database at open, the key count is taken
// from the file instead of a pass over the keys.
//
// Owns the database and its data directory; destroying the backend syncs the
// write-ahead log and closes the database. One backend per data directory: a
// second open fails with "Failed to open database: data directory ... is in
// use by another engine". A sync task forces the write-ahead log to stable
// storage every sync interval, as the log modes do with their log, and checks
// that the database directory is still where a later open will look for it.
// A failed write to the write-ahead log, a failed sync, or a database
// directory deleted, replaced or moved away leaves the backend failed: every
// later set, delete, clear, flush and close fails with that first cause
// (reads go on) until the database is reopened. Safe for
// concurrent use. Every error is Internal: the failed step's text followed
// by RocksDB's or the operating system's description of the cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zindo/internal/mutex.h>
#include <zindo/runtime.h>

#include "base/striped_mutex.h"
#include "storage/data_dir.h"
#include "storage/storage.h"
#include "storage/storage_stats.h"
#include "storage/sync_task.h"

namespace rocksdb {
class ColumnFamilyHandle;
class DB;
class Env;
class SstFileManager;
class Status;
class WriteBatch;
}  // namespace rocksdb

namespace zindo {

class DiskStorage final : public Storage, public FilterHome, public ExpiryStore {
 public:
  // Creates and locks `config.data_dir` (see DataDir), opens (or creates)
  // the database and its "data" column family, counts the keys once and
  // starts the sync task on `runtime` (on a runtime of its own when none is
  // given), which it keeps alive.
  static Result<std::unique_ptr<DiskStorage>> open(StorageConfig config);
  static Result<std::unique_ptr<DiskStorage>> open(StorageConfig config,
                                                   const std::shared_ptr<Runtime>& runtime);

  // As above, with all file access going through `env`, which must outlive
  // the backend. For tests that inject I/O failures.
  static Result<std::unique_ptr<DiskStorage>> open(StorageConfig config, rocksdb::Env* env);
  static Result<std::unique_ptr<DiskStorage>> open(StorageConfig config,
                                                   const std::shared_ptr<Runtime>& runtime,
                                                   rocksdb::Env* env);

  // Stops the sync task, syncs the write-ahead log and closes the database;
  // failures are written to standard error.
  ~DiskStorage() override;
  DiskStorage(const DiskStorage&) = delete;
  DiskStorage& operator=(const DiskStorage&) = delete;

  // Both tell the caller's BlockingHint before they read the database.
  // visit lends the database's own copy of the value (pinned in its cache
  // or memtable for the call); get copies it out.
  Result<std::optional<std::string>> get(KeyRef key) override;
  Result<bool> visit(KeyRef key, Visitor visit) override;
  // Acknowledged only once the write is in the write-ahead log, so it
  // survives a crash of the process (not of the OS: see flush).
  Status set(KeyRef key, ValueRef value) override;
  // Writes without the look-up that keeps the key count exact, and so
  // without holding the key's stripe: the caller keeps other writers of the
  // key out until it returns, as the engine does with its own.
  Status set_new(KeyRef key, ValueRef value) override;
  Result<bool> remove(KeyRef key) override;
  Result<bool> exists(KeyRef key) override;
  // Ascending bytewise order. Fails as a whole if any stored key is not
  // valid UTF-8; other operations never look at the key bytes.
  Result<std::vector<std::string>> keys() override;
  // Drops the "data" column family and creates it anew, in time independent
  // of the number of keys, waiting for operations in progress. Should the
  // new family fail to appear, every operation on keys fails until a later
  // clear succeeds.
  Status clear() override;
  // Syncs the write-ahead log and writes the memtables out to table files;
  // afterwards every acknowledged write survives an OS crash.
  Status flush() override;
  // The same as flush, not counted; the database stays open and usable.
  Status close() override;
  // `disk_usage` is the table files' bytes, a running total kept by
  // RocksDB, plus the sizes of the live write-ahead log files, which hold
  // the unflushed records. `memory_usage` is always 0.
  Result<StorageStats> stats() override;
  // The exact count kept beside the database; no read of it.
  Result<uint64_t> key_count() override { return key_count_.load(); }

  Status set_with_expiry(KeyRef key, ValueRef value, uint64_t at_ms) override;
  Status set_without_expiry(KeyRef key, ValueRef value) override;
  Status set_expiry(KeyRef key, uint64_t at_ms) override;
  Status clear_expiry(KeyRef key) override;
  Result<std::vector<std::string>> stored_keys() override;
  // Reads the "ttl" family; an expiry whose key "data" does not hold (left
  // by a crash in the middle of a clear) is deleted, not returned.
  Result<std::vector<std::pair<std::string, uint64_t>>> stored_expiries() override;

  // An iterator over "data" taken when the call begins, in batches of 4096.
  Result<bool> hash_keys(KeyHash hash, HashBatch take) override;
  // Keys live in the database only: the hash of a KeyRef is not used, so the
  // engine's filter may hash with a key of its own (saved with it).
  bool hashes_by_fingerprint() const override { return false; }
  FilterHome* filter_home() override { return this; }
  std::optional<std::string> take_saved_filter() override;
  // Waits for operations in progress, so the count belongs to the sequence.
  FilterMark filter_mark() override;
  Status save_filter(const FilterMark& mark, std::string_view filter) override;

  // The expiries, indexed by time in "ttl_by_time" (see ExpiryStore).
  ExpiryStore* expiry_store() override { return this; }
  Result<std::optional<uint64_t>> expiry_of(std::string_view key) override;
  uint64_t expiry_count() override;
  Result<std::vector<std::pair<std::string, uint64_t>>> due(uint64_t now_ms,
                                                            uint64_t max_seconds) override;
  Result<Outlook> outlook(uint64_t now_ms) override;
  Result<std::vector<std::string>> live_keys(uint64_t now_ms) override;

 private:
  DiskStorage(StorageConfig config, std::unique_ptr<DataDir> dir, rocksdb::DB* db,
              std::vector<rocksdb::ColumnFamilyHandle*> handles,
              std::shared_ptr<rocksdb::SstFileManager> sst_files);

  // Takes the "data" family out of the opened ones, creating it if missing,
  // and the "ttl" family if there is one.
  Status find_families() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tree_mu_);
  // Creates the "ttl" family unless it exists; fails with `step` + cause.
  Status ensure_ttl_family(std::string_view step) ABSL_SHARED_LOCKS_REQUIRED(tree_mu_);
  // Writes a value and, in the same batch, its expiry (`at_ms`) or the
  // removal of its expiry (none). Counted as a set. With `known_new` (the
  // caller vouches that the key is not stored) the key count grows without
  // the look-up first.
  Status write_value(std::string_view key, std::string_view value, std::optional<uint64_t> at_ms,
                     bool drop_expiry, bool known_new = false);
  // Every key of "data"; fails as keys() does.
  Result<std::vector<std::string>> list_keys();
  // Reads "zindo.filter": when its mark is the database's state, takes the
  // key count from it and keeps the filter for take_saved_filter(); answers
  // whether it did. A file that is not whole is reported on stderr.
  bool adopt_saved_filter();
  // Drops an index left without its "ttl" family, or builds the index of a
  // "ttl" family written without one.
  Status index_expiries() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tree_mu_);
  // Adds to `batch` the change of the key's expiry to `at_ms` (none: its
  // removal) in "ttl" and in its index, reading the old one; `delta` is the
  // change of the count of keys with an expiry. Nothing without the
  // families.
  rocksdb::Status stage_expiry(rocksdb::WriteBatch& batch, std::string_view key,
                               std::optional<uint64_t> at_ms, int64_t& delta)
      ABSL_SHARED_LOCKS_REQUIRED(tree_mu_) ABSL_EXCLUSIVE_LOCKS_REQUIRED(key_locks_);
  Status count_keys() ABSL_SHARED_LOCKS_REQUIRED(tree_mu_);
  // Syncs the write-ahead log, then flushes every column family; the cause
  // of a failure, or none.
  std::optional<std::string> sync_and_flush();
  // Forces the write-ahead log to stable storage and checks the database
  // directory. After a failed write or sync of the log, whose state is then
  // unknown, it is not tried again: that first failure's cause is returned
  // until the database is reopened.
  std::optional<std::string> sync_wal();
  void note_write_error(const rocksdb::Status& s);
  // Enters the failed state with `cause` unless already failed.
  void fail_locked(std::string cause) ABSL_EXCLUSIVE_LOCKS_REQUIRED(wal_mu_);
  // The cause that refuses every change, once the backend has failed.
  std::optional<std::string> refuse_writes();
  uint64_t size_on_disk();

  StorageConfig config_;
  std::unique_ptr<DataDir> dir_;  // released after the database closes
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<SyncTask> sync_task_;  // set once at construction
  DataDir::FileId db_id_;                // "zindo.db"; set once at construction
  std::shared_ptr<rocksdb::SstFileManager> sst_files_;
  std::unique_ptr<rocksdb::DB> db_;
  // The other families the database holds ("default" at least); opened
  // because RocksDB requires it, never written.
  std::vector<rocksdb::ColumnFamilyHandle*> others_;
  // clear drops and recreates the "data" family, so every use of `data_`
  // holds `tree_mu_` shared and clear holds it exclusively. `data_` is null
  // only after a clear that dropped the family but failed to recreate it;
  // the next clear tries again.
  SharedMutex tree_mu_;
  rocksdb::ColumnFamilyHandle* data_ ABSL_GUARDED_BY(tree_mu_) = nullptr;
  // The "ttl" family: null until the first expiry (or after a clear). Guarded
  // like `data_`; created under `ttl_create_mu_` with tree_mu_ shared.
  std::atomic<rocksdb::ColumnFamilyHandle*> ttl_{nullptr};
  // "ttl_by_time": present whenever "ttl" is; created first, dropped last.
  std::atomic<rocksdb::ColumnFamilyHandle*> by_time_{nullptr};
  std::atomic<uint64_t> expiry_count_{0};  // keys in "ttl"
  Mutex ttl_create_mu_;
  // Keys in "data". A set or remove holds its key's stripe (inside
  // `tree_mu_`) from the existence check to the write.
  std::atomic<uint64_t> key_count_{0};
  StripedMutex key_locks_;
  StatsRecorder stats_;
  Mutex saved_mu_;
  std::optional<std::string> saved_filter_ ABSL_GUARDED_BY(saved_mu_);
  Mutex wal_mu_;
  std::optional<std::string> failure_ ABSL_GUARDED_BY(wal_mu_);
  std::atomic<bool> failed_{false};
};

}  // namespace zindo
