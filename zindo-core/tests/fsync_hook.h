// FsyncHook: a test binary linked with fsync_hook.cc gets this file's fsync
// and fdatasync in place of the C library's, for its own code and the
// core's alike. It records every descriptor forced to disk (its path and
// the file's size at that moment), and can make the next syncs of one file
// fail with a chosen errno (a writeback error, as a failing disk reports
// it) without touching the file.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zindo::testing {

class FsyncHook {
 public:
  struct Sync {
    std::string path;  // where the descriptor's file was when it was synced
    uint64_t size;     // the file's size then
  };

  // The next `times` syncs of the file at `path` fail with `err`.
  static void fail(const std::string& path, int err, int times = 1);
  // Waits until every failure fail() asked for has been delivered; false
  // after a minute (a safety net).
  static bool wait_until_failed();
  // Paths of the descriptors synced since the last call, in order.
  static std::vector<std::string> take_synced();
  // The same, with each file's size at its sync.
  static std::vector<Sync> take_syncs();
};

}  // namespace zindo::testing
