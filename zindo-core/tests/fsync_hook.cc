/*
 * Stands in for the C library's fsync and fdatasync. Each call first goes through record(), which
 * notes the descriptor's path and current size under one shared lock, then either fakes an error
 * or makes the real system call. fail() picks its target by device and inode, so the target is a
 * file rather than a name. record() counts the planned failures down and wakes wait_until_failed()
 * when the last one has been returned. take_syncs() and take_synced() hand over what has been
 * recorded.
 */
#include "fsync_hook.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zindo::testing {
namespace {

struct State {
  std::mutex mu;
  dev_t dev = 0;
  ino_t ino = 0;
  int err = 0;
  int times = 0;
  std::condition_variable delivered;
  std::vector<FsyncHook::Sync> synced;
};

// Allocated once and never destroyed, so syncs made late in program exit still find a live State.
State& state() {
  static auto* s = new State;
  return *s;
}

// readlink does not null-terminate, so the string is built from the returned length. A link that
// cannot be read gives an empty path.
std::string fd_path(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

void FsyncHook::fail(const std::string& path, int err, int times) {
  struct stat st;
  // A path that cannot be stat'ed plans no failure, and nothing reports that.
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard lock(state().mu);
  state().dev = st.st_dev;
  state().ino = st.st_ino;
  state().err = err;
  // Replaces any earlier target and any failures it had left.
  state().times = times;
}

bool FsyncHook::wait_until_failed() {
  std::unique_lock lock(state().mu);
  // Returns at once when no failures are pending, including when fail() was never called.
  return state().delivered.wait_for(lock, std::chrono::seconds(60),
                                    [] { return state().times == 0; });
}

std::vector<FsyncHook::Sync> FsyncHook::take_syncs() {
  std::lock_guard lock(state().mu);
  return std::move(state().synced);
}

std::vector<std::string> FsyncHook::take_synced() {
  std::vector<std::string> paths;
  for (auto& sync : take_syncs()) paths.push_back(std::move(sync.path));
  return paths;
}

namespace {

// Records the sync of `fd` and answers -1 (errno set) when it is to fail,
// else 0.
int record(int fd) {
  struct stat st;
  // If fstat fails, the sync is recorded with size 0 and is never made to fail.
  const bool known = ::fstat(fd, &st) == 0;
  std::lock_guard lock(state().mu);
  state().synced.push_back({fd_path(fd), known ? static_cast<uint64_t>(st.st_size) : 0});
  if (known && state().times > 0 && st.st_dev == state().dev && st.st_ino == state().ino) {
    // Wakes waiters only when the last planned failure is delivered.
    if (--state().times == 0) state().delivered.notify_all();
    errno = state().err;
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace zindo::testing

// Goes through syscall, because calling fsync by name here would call this same function again.
extern "C" int fsync(int fd) {
  if (zindo::testing::record(fd) != 0) return -1;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (zindo::testing::record(fd) != 0) return -1;
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
