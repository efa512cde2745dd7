// FailingFileSystem: a RocksDB file system for tests that forwards to the
// real one until told to fail. Switches: every write, sync and flush of an
// open file fails; every append whose bytes contain a given text fails;
// every read of a table file fails. Failures are IOErrors whose text
// contains "injected".
//
// The switches are atomic and may be flipped while the database runs.
// env() wraps the file system in an Env for DiskStorage::open; keep the
// FailingFileSystem alive as long as any database opened on it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <string>

namespace zindo::testing {

class FailingFileSystem : public rocksdb::FileSystemWrapper {
 public:
  FailingFileSystem() : FileSystemWrapper(rocksdb::FileSystem::Default()) {}

  const char* Name() const override { return "FailingFileSystem"; }

  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_reads{false};
  // Syncs of write-ahead log files ("*.log") that reached the file system.
  std::atomic<int> wal_syncs{0};

  // Fails every append whose bytes contain `text` (none when empty), e.g.
  // the database's own record that creates a column family of that name.
  void fail_appends_containing(std::string text) {
    std::lock_guard lock(mu_);
    append_text_ = std::move(text);
  }

  rocksdb::IOStatus NewWritableFile(const std::string& name, const rocksdb::FileOptions& opts,
                                    std::unique_ptr<rocksdb::FSWritableFile>* out,
                                    rocksdb::IODebugContext* dbg) override {
    std::unique_ptr<rocksdb::FSWritableFile> file;
    auto s = target()->NewWritableFile(name, opts, &file, dbg);
    const bool wal = name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
    if (s.ok()) out->reset(new Writable(std::move(file), this, wal));
    return s;
  }

  rocksdb::IOStatus NewRandomAccessFile(const std::string& name, const rocksdb::FileOptions& opts,
                                        std::unique_ptr<rocksdb::FSRandomAccessFile>* out,
                                        rocksdb::IODebugContext* dbg) override {
    std::unique_ptr<rocksdb::FSRandomAccessFile> file;
    auto s = target()->NewRandomAccessFile(name, opts, &file, dbg);
    if (s.ok()) out->reset(new Readable(std::move(file), this));
    return s;
  }

  rocksdb::Env* env() {
    if (!env_) env_ = rocksdb::NewCompositeEnv(self());
    return env_.get();
  }

 private:
  static rocksdb::IOStatus injected(const char* what) {
    return rocksdb::IOStatus::IOError(std::string("injected ") + what + " failure");
  }

  class Writable : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    Writable(std::unique_ptr<rocksdb::FSWritableFile> f, FailingFileSystem* fs, bool wal)
        : FSWritableFileOwnerWrapper(std::move(f)), fs_(fs), wal_(wal) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                             rocksdb::IODebugContext* d) override {
      if (fs_->append_fails(data)) return injected("write");
      return FSWritableFileOwnerWrapper::Append(data, o, d);
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                             const rocksdb::DataVerificationInfo& v,
                             rocksdb::IODebugContext* d) override {
      if (fs_->append_fails(data)) return injected("write");
      return FSWritableFileOwnerWrapper::Append(data, o, v, d);
    }
    rocksdb::IOStatus Flush(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      if (fs_->fail_writes) return injected("flush");
      return FSWritableFileOwnerWrapper::Flush(o, d);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      if (fs_->fail_writes) return injected("sync");
      if (wal_) ++fs_->wal_syncs;
      return FSWritableFileOwnerWrapper::Sync(o, d);
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      if (fs_->fail_writes) return injected("sync");
      if (wal_) ++fs_->wal_syncs;
      return FSWritableFileOwnerWrapper::Fsync(o, d);
    }

   private:
    FailingFileSystem* fs_;
    const bool wal_;
  };

  class Readable : public rocksdb::FSRandomAccessFileOwnerWrapper {
   public:
    Readable(std::unique_ptr<rocksdb::FSRandomAccessFile> f, FailingFileSystem* fs)
        : FSRandomAccessFileOwnerWrapper(std::move(f)), fs_(fs) {}
    rocksdb::IOStatus Read(uint64_t offset, size_t n, const rocksdb::IOOptions& o,
                           rocksdb::Slice* result, char* scratch,
                           rocksdb::IODebugContext* d) const override {
      if (fs_->fail_reads) return injected("read");
      return FSRandomAccessFileOwnerWrapper::Read(offset, n, o, result, scratch, d);
    }
    rocksdb::IOStatus MultiRead(rocksdb::FSReadRequest* reqs, size_t num,
                                const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
      if (fs_->fail_reads) return injected("read");
      return FSRandomAccessFileOwnerWrapper::MultiRead(reqs, num, o, d);
    }

   private:
    FailingFileSystem* fs_;
  };

  bool append_fails(const rocksdb::Slice& data) {
    if (fail_writes) return true;
    std::lock_guard lock(mu_);
    return !append_text_.empty() &&
           data.ToStringView().find(append_text_) != std::string_view::npos;
  }

  // The composite Env shares ownership of the file system it wraps; this
  // object is owned by the test, so hand it a non-owning pointer.
  std::shared_ptr<rocksdb::FileSystem> self() {
    return std::shared_ptr<rocksdb::FileSystem>(this, [](rocksdb::FileSystem*) {});
  }

  std::mutex mu_;
  std::string append_text_;
  std::unique_ptr<rocksdb::Env> env_;
};

}  // namespace zindo::testing
