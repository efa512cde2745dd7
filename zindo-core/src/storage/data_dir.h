// DataDir: the data directory of a file-based backend, owned for the
// backend's lifetime. Opening it creates the directory (with its missing
// parents, each new entry made durable), resolves its path once, holds a
// descriptor on it through which every later file step goes (so a change of
// the working directory or a rename of a parent cannot redirect the backend),
// and takes an exclusive lock on it: a `LOCK` file locked with flock, which
// excludes other processes, plus a registry of this process's open data
// directories, so that a second backend in the same process is refused the
// same way whatever descriptors it shares.
//
// Thread-safe: immutable after open. The lock is released when the object is
// destroyed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <zindo/error.h>
#include <zindo/result.h>

namespace zindo {

class DataDir {
 public:
  static constexpr std::string_view kLockFileName = "LOCK";

  // Creates and locks `path`. Fails with "Failed to create data directory: "
  // + cause, or with `failure` followed by the reason the directory cannot
  // be owned ("data directory <path> is in use by another engine" when
  // another backend holds it). Nothing in the directory is touched when it
  // is in use.
  static Result<std::unique_ptr<DataDir>> open(const std::string& path, std::string_view failure);

  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  // A descriptor on the directory, for openat and friends.
  int fd() const { return dir_fd_; }
  // The absolute path, resolved at open.
  const std::string& path() const { return path_; }
  // `path()` joined with `name`.
  std::string file(std::string_view name) const;

  // Forces the directory's entries to stable storage. Returns 0 or errno.
  int sync() const;

 private:
  DataDir(std::string path, int dir_fd, int lock_fd, dev_t dev, ino_t ino);

  const std::string path_;
  const int dir_fd_;
  const int lock_fd_;
  const dev_t dev_;
  const ino_t ino_;
};

}  // namespace zindo
