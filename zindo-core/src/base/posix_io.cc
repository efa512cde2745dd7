// Implements the contract of base/posix_io.h.
#include "base/posix_io.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zindo {

std::string errno_text(int err) { return std::generic_category().message(err); }

Status create_data_dir(const std::string& path) {
  auto fail = [](const std::string& cause) {
    return Error::internal("Failed to create data directory: " + cause);
  };
  // The system's path calls would stop at a NUL and use another directory.
  if (path.find('\0') != std::string::npos) return fail("the path contains a NUL character");
  // The missing directories, innermost first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      // The path itself, or the parent that stops its creation.
      if (!S_ISDIR(st.st_mode)) return fail(p.string() + " is not a directory");
      break;
    }
    // ENOTDIR: a parent is no directory; the walk up finds which.
    if (errno != ENOENT && errno != ENOTDIR) return fail(errno_text(errno));
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = std::move(parent);
  }
  // Each new directory is made, then its entry in the parent made durable,
  // so a directory (and what is later created in it) survives an OS crash.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(errno_text(errno));
    }
    std::filesystem::path parent = it->parent_path();
    if (parent.empty()) parent = ".";
    if (int err = sync_dir(parent.string())) return fail(errno_text(err));
  }
  return {};
}

int sync_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

namespace {

// Hands `data` to `write_some` (a write-like call: bytes written, or -1
// with errno) until all of it is written, retrying short writes and EINTR.
template <class WriteSome>
int write_loop(std::string_view data, WriteSome write_some) {
  while (!data.empty()) {
    const long n = write_some(data);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress; never loop forever
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view data) {
  return write_loop(data, [fd](std::string_view d) { return ::write(fd, d.data(), d.size()); });
}

// pwrite on an O_APPEND descriptor appends whatever offset it is given
// (Linux), and unlike write it does not take the descriptor's position lock,
// which a process with more than one thread takes on every write; the raw
// system call skips the C library's thread-cancellation bookkeeping, two
// atomic operations per call (an append is no cancellation point). About
// 35 ns of the 500 that a 450-byte append costs.
int append_all(int fd, std::string_view data) {
  return write_loop(data, [fd](std::string_view d) {
    return ::syscall(SYS_pwrite64, fd, d.data(), d.size(), off_t{0});
  });
}

void populate_pages(void* data, size_t size) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) {
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
#else
  (void)data;
  (void)size;
#endif
}

void report_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  (void)write_all(STDERR_FILENO, out);
}

}  // namespace zindo
