// Implements the contract of storage/data_dir.h.
#include "storage/data_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zindo/internal/mutex.h>

#include "base/posix_io.h"

namespace zindo {

namespace {

// The data directories this process holds, by device and inode. flock alone
// would refuse a second open file description in this process too, but not a
// descriptor inherited across fork or duplicated; the registry makes the
// in-process answer independent of how descriptors were obtained.
Mutex registry_mu;
std::set<std::pair<dev_t, ino_t>>& registry() ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) {
  static auto* held = new std::set<std::pair<dev_t, ino_t>>;
  return *held;
}

}  // namespace

Result<std::unique_ptr<DataDir>> DataDir::open(const std::string& path, std::string_view failure) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return Error::internal("Failed to create data directory: " + ec.message());
  }
  absolute = absolute.lexically_normal();
  std::string dir = absolute.string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (Status s = create_data_dir(dir); !s.ok()) return std::move(s).error();

  auto fail = [&](const std::string& cause) {
    return Error::internal(std::string(failure) + cause);
  };
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return fail("cannot open data directory " + dir + ": " + errno_text(errno));
  }
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) {
    int err = errno;
    ::close(dir_fd);
    return fail("cannot open data directory " + dir + ": " + errno_text(err));
  }
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  const std::string in_use = "data directory " + dir + " is in use by another engine";

  MutexLock lock(registry_mu);
  if (registry().count(id) != 0) {
    ::close(dir_fd);
    return fail(in_use);
  }
  int lock_fd =
      ::openat(dir_fd, std::string(kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) {
    int err = errno;
    ::close(dir_fd);
    return fail("cannot lock data directory " + dir + ": " + errno_text(err));
  }
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(lock_fd);
    ::close(dir_fd);
    if (err == EWOULDBLOCK) return fail(in_use);
    return fail("cannot lock data directory " + dir + ": " + errno_text(err));
  }
  registry().insert(id);
  // The owner's process id, for whoever looks at a directory in use. The
  // lock does not depend on it, so a failure to write it is no failure.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock_fd, 0) == 0) (void)::pwrite(lock_fd, pid.data(), pid.size(), 0);
  return std::unique_ptr<DataDir>(
      new DataDir(std::move(dir), dir_fd, lock_fd, st.st_dev, st.st_ino));
}

DataDir::DataDir(std::string path, int dir_fd, int lock_fd, dev_t dev, ino_t ino)
    : path_(std::move(path)), dir_fd_(dir_fd), lock_fd_(lock_fd), dev_(dev), ino_(ino) {}

DataDir::~DataDir() {
  MutexLock lock(registry_mu);
  registry().erase({dev_, ino_});
  // Closing the only descriptor on the lock file's description releases it.
  ::close(lock_fd_);
  ::close(dir_fd_);
}

std::string DataDir::file(std::string_view name) const {
  std::string out = path_;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

int DataDir::sync() const { return ::fsync(dir_fd_) == 0 ? 0 : errno; }

Status DataDir::check_holds(Holds wanted) const {
  const bool log = id_of(kLogFileName).ok();
  const bool database = id_of(kDatabaseDirName).ok();
  if (wanted == Holds::Log && database && !log) {
    return Error::internal("Failed to open data directory: " + path_ +
                           " holds a disk-mode database (zindo.db); open it in mode disk");
  }
  if (wanted == Holds::Database && log && !database) {
    return Error::internal("Failed to open data directory: " + path_ +
                           " holds an append-only log (zindo.aof); open it in mode aof or hybrid");
  }
  return {};
}

Result<DataDir::FileId, int> DataDir::id_of(std::string_view name) const {
  struct stat st;
  if (::fstatat(dir_fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<std::string> DataDir::check_in_place() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    return "data directory " + path_ + " was deleted or moved while in use";
  }
  return std::nullopt;
}

std::optional<std::string> DataDir::check_in_place(std::string_view name, FileId id) const {
  if (auto moved = check_in_place()) return moved;
  auto now = id_of(name);
  if (!now.ok() || *now != id) return file(name) + " was deleted or replaced while in use";
  return std::nullopt;
}

}  // namespace zindo
