/*
 * Small POSIX helpers for the storage code. They turn an errno value into its text, create the
 * data directory with any missing parents, write a whole buffer to a descriptor despite short
 * writes and interrupts, and print one line to standard error. Failures come back as a Status, or
 * as an errno value from write_all, and are never thrown.
 */
#include "storage/posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace zindo {

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

Status create_data_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return MapletError::internal("Failed to create data directory: " +
                                 ec.message());
  }
  return {};
}

// Answers 0 once every byte is written, or the errno of the first failing write. Short writes
// continue from where they stopped, and EINTR retries the same write.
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

// The line and its feed are built in one buffer so they go out together rather than as two
// separate writes. The result is ignored because there is nowhere left to report a failing stderr.
void report_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  (void)write_all(STDERR_FILENO, out);
}

}  // namespace zindo
