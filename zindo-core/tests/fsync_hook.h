// FsyncHook: a test binary linked with fsync_hook.cc gets this file's fsync
// in place of the C library's, for its own code and the core's alike. It
// records the path of every descriptor forced to disk, and can make the
// next fsyncs of one file fail with a chosen errno (a writeback error, as a
// failing disk reports it) without touching the file.
//
// Thread-safe.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zindo::testing {

class FsyncHook {
 public:
  // The next `times` fsyncs of the file at `path` fail with `err`.
  static void fail(const std::string& path, int err, int times = 1);
  // Paths of the descriptors synced since the last call, in order.
  static std::vector<std::string> take_synced();
};

}  // namespace zindo::testing
