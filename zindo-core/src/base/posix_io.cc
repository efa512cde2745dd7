// Implements the contract of base/posix_io.h.
#include "base/posix_io.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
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

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress; never loop forever
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void report_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  (void)write_all(STDERR_FILENO, out);
}

}  // namespace zindo
