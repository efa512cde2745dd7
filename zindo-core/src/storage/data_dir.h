// DataDir: the data directory of a file-based backend, owned for the
// backend's lifetime. Opening it creates the directory (with its missing
// parents, each new entry made durable), resolves its path once, holds a
// descriptor on it through which every later file step goes (so a change of
// the working directory or a rename of a parent cannot redirect the backend),
// and takes an exclusive lock on it: a `LOCK` file locked with flock, which
// excludes other processes, plus a registry of this process's open data
// directories, so that a second backend in the same process is refused the
// same way whatever descriptors it shares. The lock file holds the owning
// process's id, in decimal, for tools that look at a directory in use.
//
// Files can be removed or replaced underneath a running engine; the checks
// below tell a backend whether its directory and files are still the ones
// a later open would find.
//
// Thread-safe: immutable after open. The lock is released when the object is
// destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <zindo/error.h>
#include <zindo/result.h>

namespace zindo {

class DataDir {
 public:
  static constexpr std::string_view kLockFileName = "LOCK";
  // The data of the two kinds of backend: the append-only log of modes aof
  // and hybrid, the database directory of mode disk.
  static constexpr std::string_view kLogFileName = "zindo.aof";
  static constexpr std::string_view kDatabaseDirName = "zindo.db";
  enum class Holds { Log, Database };

  // Creates and locks `path`. Fails with "Failed to create data directory: "
  // + cause, or with `failure` followed by the reason the directory cannot
  // be owned ("data directory <path> is in use by another engine" when
  // another backend holds it). Nothing in the directory is touched when it
  // is in use.
  static Result<std::unique_ptr<DataDir>> open(const std::string& path, std::string_view failure);

  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  // Refuses a directory that holds the other kind's data and not this
  // kind's, so that a store is never shown as empty in the wrong mode:
  // "Failed to open data directory: <path> holds a disk-mode database
  // (zindo.db); open it in mode disk", or "... holds an append-only log
  // (zindo.aof); open it in mode aof or hybrid". A directory that holds both
  // opens in either mode.
  Status check_holds(Holds wanted) const;

  // A descriptor on the directory, for openat and friends.
  int fd() const { return dir_fd_; }
  // The absolute path, resolved at open.
  const std::string& path() const { return path_; }
  // `path()` joined with `name`.
  std::string file(std::string_view name) const;

  // Forces the directory's entries to stable storage. Returns 0 or errno.
  int sync() const;

  // A file's identity: its device and inode.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  // The identity of the entry `name` in the directory, or the errno of the
  // failed lookup.
  Result<FileId, int> id_of(std::string_view name) const;

  // None while the directory's path still names this directory and `name`
  // in it is still the file `id`; otherwise the cause, naming the path:
  // "data directory <path> was deleted or moved while in use", or
  // "<path>/<name> was deleted or replaced while in use".
  std::optional<std::string> check_in_place() const;
  std::optional<std::string> check_in_place(std::string_view name, FileId id) const;

 private:
  DataDir(std::string path, int dir_fd, int lock_fd, dev_t dev, ino_t ino);

  const std::string path_;
  const int dir_fd_;
  const int lock_fd_;
  const dev_t dev_;
  const ino_t ino_;
};

}  // namespace zindo
