// Implements the contract of <zindo/disk_maintenance.h>.
#include <absl/container/flat_hash_set.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>
#include <zindo/disk_maintenance.h>

#include "base/wall_clock.h"
#include "storage/disk_layout.h"
#include "storage/filter_file.h"

namespace zindo {
namespace {

// Failure texts; the cause follows each.
constexpr std::string_view kOpenDbFailed = "Failed to open database: ";
constexpr std::string_view kIterateFailed = "Failed to iterate: ";
constexpr std::string_view kVerifyFailed = "Failed to verify checksums: ";
constexpr std::string_view kRepairFailed = "Failed to repair database: ";
constexpr std::string_view kCompactFailed = "Failed to compact database: ";
constexpr std::string_view kCloseFailed = "Failed to close database: ";
constexpr std::string_view kTempDirFailed = "Failed to create a temporary directory: ";
// Used only by disk_repair, when the saved filter beside the database directory exists but can't
// be unlinked (a missing file, ENOENT, is not an error).
constexpr std::string_view kFilterRemoveFailed = "Failed to remove the saved filter: ";

// How often a check reports its progress, in keys.
constexpr uint64_t kProgressEvery = 4096;

// The set's transparent look-up takes absl's view type.
absl::string_view view(const rocksdb::Slice& s) { return {s.data(), s.size()}; }

// The engine's options, for a database that must already exist.
rocksdb::Options existing_database_options() {
  // Starts from the backend's own options, so that the families and memtables are set up as the
  // backend opens them.
  rocksdb::Options options = database_options();
  // With creation turned off, a wrong or empty path fails to open instead of getting a new empty
  // database.
  options.create_if_missing = false;
  return options;
}

// Every family the database holds, each with the engine's options for it.
Result<std::vector<rocksdb::ColumnFamilyDescriptor>> families_of(const rocksdb::Options& options,
                                                                 const std::string& path) {
  std::vector<std::string> names;
  // The family list comes from the database's files, so a path without a database fails here and
  // is reported as an open failure.
  rocksdb::Status s = rocksdb::DB::ListColumnFamilies(options, path, &names);
  if (!s.ok()) return database_failure(kOpenDbFailed, s);
  std::vector<rocksdb::ColumnFamilyDescriptor> out;
  for (const std::string& name : names) {
    // RocksDB must be opened with every family it holds, so names the backend doesn't know are
    // listed too; family_options gives those the base options.
    out.emplace_back(name, family_options(name, rocksdb::ColumnFamilyOptions(options)));
  }
  return out;
}

// An open database with its family handles, released (handles first) when
// it goes.
class OpenDatabase {
 public:
  // Secondary reads a database that another process may hold open, keeping its own files in
  // secondary_dir; ReadOnly writes nothing; ReadWrite is needed by compaction.
  enum class How { Secondary, ReadOnly, ReadWrite };

  static Result<std::unique_ptr<OpenDatabase>> open(const std::string& path, How how,
                                                    const std::string& secondary_dir = {}) {
    rocksdb::Options options = existing_database_options();
    if (how == How::Secondary) options.max_open_files = -1;  // RocksDB requires it there
    auto families = families_of(options, path);
    if (!families.ok()) return make_err(std::move(families).error());
    // The object exists before the open because the open fills its handles_; if the open fails, it
    // is dropped with db_ still null, and the destructor touches no handle.
    std::unique_ptr<OpenDatabase> out(new OpenDatabase);
    rocksdb::DB* db = nullptr;
    rocksdb::Status s;
    switch (how) {
      case How::Secondary:
        s = rocksdb::DB::OpenAsSecondary(options, path, secondary_dir, *families, &out->handles_,
                                         &db);
        break;
      case How::ReadOnly:
        s = rocksdb::DB::OpenForReadOnly(options, path, *families, &out->handles_, &db);
        break;
      case How::ReadWrite:
        s = rocksdb::DB::Open(options, path, *families, &out->handles_, &db);
        break;
    }
    if (!s.ok()) return database_failure(kOpenDbFailed, s);
    out->db_.reset(db);
    return out;
  }

  // The body runs before the members are destroyed, so every handle is released while db_ still
  // holds the open database; after close(), db_ is null and nothing more is done.
  ~OpenDatabase() {
    if (db_ == nullptr) return;
    for (auto* h : handles_) (void)db_->DestroyColumnFamilyHandle(h);
  }
  OpenDatabase(const OpenDatabase&) = delete;
  OpenDatabase& operator=(const OpenDatabase&) = delete;

  rocksdb::DB& db() { return *db_; }
  const std::vector<rocksdb::ColumnFamilyHandle*>& handles() const { return handles_; }
  rocksdb::ColumnFamilyHandle* family(std::string_view name) const {
    for (auto* h : handles_) {
      if (h->GetName() == name) return h;
    }
    return nullptr;
  }

  // Releases the handles and closes the database, reporting the close.
  Status close() {
    // Handles go before Close, and db_ is reset afterwards, so the destructor finds db_ null and
    // releases nothing a second time.
    for (auto* h : handles_) (void)db_->DestroyColumnFamilyHandle(h);
    handles_.clear();
    rocksdb::Status s = db_->Close();
    db_.reset();
    if (!s.ok()) return database_failure(kCloseFailed, s);
    return {};
  }

 private:
  OpenDatabase() = default;

  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  std::unique_ptr<rocksdb::DB> db_;
};

// Reads in key order, past the hash memtable's buckets.
rocksdb::ReadOptions full_scan() {
  rocksdb::ReadOptions read;
  read.fill_cache = false;
  // total_order_seek makes the scan visit every key in order despite the prefix-based hash
  // memtable; fill_cache off keeps a one-off scan from evicting cached blocks; verify_checksums
  // checks each block read.
  read.total_order_seek = true;
  read.verify_checksums = true;
  return read;
}

// A temporary directory, removed with this object.
class TempDir {
 public:
  static Result<TempDir> create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    // If the system's temporary directory can't be determined, /tmp is used.
    if (ec) base = "/tmp";
    // mkdtemp replaces the six X's in place and creates the directory, so pattern then holds its
    // path.
    std::string pattern = (base / "zindo-info-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return database_failure(kTempDirFailed, std::strerror(errno));
    return TempDir(std::move(pattern));
  }
  // The moved-from object is emptied, so exactly one destructor removes the directory.
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // what is left in /tmp is harmless
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The bytes of the database's data under `dir`: table files, write-ahead
// logs and manifests (not RocksDB's own info logs and option files, which
// every open adds to).
uint64_t data_bytes(const std::string& dir) {
  // Errors lower the figure instead of failing: an unreadable directory gives 0, and a file whose
  // size can't be read is skipped. E.g. 000012.sst, 000013.log, MANIFEST-000011, LOG and
  // OPTIONS-000015: only the first three count.
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool data =
        name.ends_with(".sst") || name.ends_with(".log") || name.starts_with("MANIFEST-");
    std::error_code size_ec;
    if (data && it->is_regular_file(size_ec)) {
      const uint64_t size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

}  // namespace

Result<DiskInfo> disk_info(const std::string& db_path) {
  // The directory is declared before opened, so it is removed only after the secondary instance
  // using it has been destroyed.
  auto secondary = TempDir::create();
  if (!secondary.ok()) return make_err(std::move(secondary).error());
  auto opened = OpenDatabase::open(db_path, OpenDatabase::How::Secondary, secondary->path());
  if (!opened.ok()) return make_err(std::move(opened).error());
  OpenDatabase& d = **opened;
  // One clock reading for the whole scan, so every expiry is compared with the same moment.
  const uint64_t now = wall_clock_ms();
  rocksdb::ReadOptions read = full_scan();

  // The expiries first: the keys whose expiry has passed are left out of
  // the count of the data. From the index by time when there is one (the
  // passed ones come first), else from "ttl" itself.
  DiskInfo info;
  absl::flat_hash_set<std::string> passed;
  if (auto* by_time = d.family(kExpiryIndexName)) {
    std::unique_ptr<rocksdb::Iterator> it(d.db().NewIterator(read, by_time));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const rocksdb::Slice k = it->key();
      // Index keys shorter than 8 bytes carry no time and are skipped, so the 8 bytes decoded
      // below always give a time.
      if (k.size() < 8) continue;
      const std::optional<uint64_t> at = decode_time(rocksdb::Slice(k.data(), 8));
      // An expiry equal to now counts as passed: with now at 1000, an expiry at 1000 is left out
      // of the data and one at 1001 is counted in keys_with_expiry.
      if (now >= *at) {
        passed.emplace(k.data() + 8, k.size() - 8);
      } else {
        ++info.keys_with_expiry;
      }
    }
    if (!it->status().ok()) return database_failure(kIterateFailed, it->status());
  } else if (auto* ttl = d.family(kExpiryTreeName)) {
    std::unique_ptr<rocksdb::Iterator> it(d.db().NewIterator(read, ttl));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::optional<uint64_t> at = decode_time(it->value());
      // Stored expiries of any other size than 8 bytes are neither counted nor used to exclude
      // their key.
      if (!at) continue;
      if (now >= *at) {
        passed.emplace(it->key().data(), it->key().size());
      } else {
        ++info.keys_with_expiry;
      }
    }
    if (!it->status().ok()) return database_failure(kIterateFailed, it->status());
  }
  if (auto* data = d.family(kTreeName)) {
    std::unique_ptr<rocksdb::Iterator> it(d.db().NewIterator(read, data));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // With no passed expiry, no key is looked up in the set.
      if (!passed.empty() && passed.contains(view(it->key()))) continue;
      ++info.keys;
      // The bytes of key and value as read, not the record's size on disk.
      info.live_bytes += it->key().size() + it->value().size();
    }
    if (!it->status().ok()) return database_failure(kIterateFailed, it->status());
  }
  return info;
}

DiskCheck disk_check(const std::string& db_path, const DiskProgress& progress) {
  DiskCheck out;
  // The check only reads the database and writes nothing to it.
  auto opened = OpenDatabase::open(db_path, OpenDatabase::How::ReadOnly);
  if (!opened.ok()) {
    out.error = opened.error().message();
    return out;
  }
  OpenDatabase& d = **opened;
  rocksdb::ColumnFamilyHandle* data = d.family(kTreeName);
  // total is RocksDB's estimate for the data family and stays 0 if the property can't be read; it
  // only sizes the progress and is never the result.
  uint64_t total = 0;
  if (data != nullptr) {
    (void)d.db().GetIntProperty(data, rocksdb::DB::Properties::kEstimateNumKeys, &total);
  }
  // A progress callback returning false stops the check; stopped is then set and error stays
  // empty.
  if (progress && !progress(0, total)) {
    out.stopped = true;
    return out;
  }
  // Every record, the data last so that the progress ends with it.
  std::vector<rocksdb::ColumnFamilyHandle*> order;
  for (auto* h : d.handles()) {
    if (h != data) order.push_back(h);
  }
  if (data != nullptr) order.push_back(data);
  for (auto* h : order) {
    std::unique_ptr<rocksdb::Iterator> it(d.db().NewIterator(full_scan(), h));
    uint64_t n = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ++n;
      // Reported every kProgressEvery keys, for the data family only; the max keeps the count
      // within the total when the estimate is low, e.g. n = 8192 with an estimate of 5000 reports
      // 8192 of 8192.
      if (h == data && progress && n % kProgressEvery == 0 && !progress(n, std::max(n, total))) {
        out.stopped = true;
        return out;
      }
    }
    if (!it->status().ok()) {
      out.error = database_failure(kIterateFailed, it->status()).message();
      return out;
    }
    if (h == data) out.keys = n;
  }
  // The table files whole: blocks no record led to (index, filter) too.
  if (rocksdb::Status s = d.db().VerifyChecksum(); !s.ok()) {
    out.error = database_failure(kVerifyFailed, s).message();
    return out;
  }
  // The final report gives keys out of keys; a stop asked for here only sets stopped, because the
  // check is already complete.
  if (progress && !progress(out.keys, out.keys)) out.stopped = true;
  return out;
}

Status disk_repair(const std::string& db_path) {
  rocksdb::Options options = existing_database_options();
  // The families the engine makes, with its options; any other with the
  // database's defaults.
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  // The default family is listed too, and each family the engine knows gets the same options that
  // the backend opens it with.
  for (const char* name :
       {rocksdb::kDefaultColumnFamilyName.c_str(), kTreeName, kExpiryTreeName, kExpiryIndexName}) {
    families.emplace_back(name, family_options(name, rocksdb::ColumnFamilyOptions(options)));
  }
  // RepairDB rebuilds the database's metadata from the files it finds; if it fails, the saved
  // filter is left as it is.
  rocksdb::Status s = rocksdb::RepairDB(db_path, rocksdb::DBOptions(options), families,
                                        rocksdb::ColumnFamilyOptions(options));
  if (!s.ok()) return database_failure(kRepairFailed, s);
  // The saved filter lies beside the database directory; once it is gone, the backend's next open
  // finds no saved filter and counts the keys again (adopt_saved_filter, count_keys).
  const std::filesystem::path filter =
      std::filesystem::path(db_path).parent_path() / std::string(kFilterFileName);
  if (::unlink(filter.c_str()) != 0 && errno != ENOENT) {
    return database_failure(kFilterRemoveFailed, std::strerror(errno));
  }
  return {};
}

Result<DiskCompaction> disk_compact(const std::string& db_path) {
  DiskCompaction out;
  // Measured before the open, from the files of the closed database.
  out.bytes_before = data_bytes(db_path);
  auto opened = OpenDatabase::open(db_path, OpenDatabase::How::ReadWrite);
  if (!opened.ok()) return make_err(std::move(opened).error());
  OpenDatabase& d = **opened;
  rocksdb::CompactRangeOptions full;
  // kForce rewrites the bottommost level too, so old versions and deletions kept there are
  // discarded as well.
  full.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  for (auto* h : d.handles()) {
    // Null begin and end compact each family's whole key range, one family after another; the
    // first failure ends the run.
    rocksdb::Status s = d.db().CompactRange(full, h, nullptr, nullptr);
    if (!s.ok()) return database_failure(kCompactFailed, s);
  }
  // A failure to sync the log is reported as a compaction failure.
  if (rocksdb::Status s = d.db().SyncWAL(); !s.ok()) return database_failure(kCompactFailed, s);
  // The database is closed before bytes_after is read, so that figure covers the files the closed
  // database leaves on disk.
  if (Status s = d.close(); !s.ok()) return make_err(std::move(s).error());
  out.bytes_after = data_bytes(db_path);
  return out;
}

}  // namespace zindo
