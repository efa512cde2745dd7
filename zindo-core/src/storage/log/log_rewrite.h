// LogRewriter: keeps the log of a map-based backend from growing without
// bound. When the log is larger than `min_bytes` and than twice what the live
// data could take as a log, a background task writes the map as a fresh log
// of Set lines, each followed by the key's Expire line when it has one and
// leaving out keys whose expiry has passed, next to the old one, adds the
// lines appended meanwhile,
// forces it to disk and renames it over "zindo.aof" (see AofLog's rewrite
// steps). The result is an ordinary log; a crash at any point leaves either
// the old or the new log, each complete.
//
// Readers never wait for a rewrite; writers wait only for the final switch
// (and a writer of one map shard for the copy of that shard). Thread-safe.
// The rewriter refers to the backend's log and map, so the backend destroys
// it (which cancels and waits for a running rewrite) before either.
// Failures are one standard-error line each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <zindo/internal/mutex.h>
#include <zindo/runtime.h>

#include "base/sharded_map.h"
#include "storage/expiry_table.h"
#include "storage/log/log_file.h"

namespace zindo {

// An upper bound of the bytes a log of `map`'s entries and `expiries` takes:
// six per key byte, four per value byte, and the fixed text of each line.
uint64_t live_log_bound(const ShardedMap& map, const ExpiryTable* expiries = nullptr);

// Rewrites `log` as the entries of `map` with their `expiries` (when given).
// `writers`, when given, is held by the backend across each change of the
// map and its expiries together with its log step (and across a clear); it
// is taken briefly when the rewrite starts so that the start falls between
// two changes. Ends early, with an error, when `cancelled` turns true.
Status rewrite_log(AofLog& log, const ShardedMap& map, const ExpiryTable* expiries, Mutex* writers,
                   const std::function<bool()>& cancelled);

class LogRewriter {
 public:
  static constexpr uint64_t kDefaultMinBytes = uint64_t{64} << 20;
  // After a failed rewrite, the next one waits this long.
  static constexpr std::chrono::seconds kRetryAfter{30};

  LogRewriter(AofLog& log, const ShardedMap& map, const ExpiryTable* expiries, Mutex* writers,
              uint64_t min_bytes);
  ~LogRewriter();
  LogRewriter(const LogRewriter&) = delete;
  LogRewriter& operator=(const LogRewriter&) = delete;

  // Whether the log is due for a rewrite.
  bool due() const;
  // Starts a rewrite on `runtime` when one is due and none is running.
  void maybe_start(Runtime& runtime);
  // Cancels a running rewrite and waits until it has ended.
  void stop();
  // Waits until a running rewrite has ended (for tests and benchmarks).
  void wait();

 private:
  AofLog& log_;
  const ShardedMap& map_;
  const ExpiryTable* const expiries_;
  Mutex* const writers_;
  const uint64_t min_bytes_;
  Mutex mu_;
  TaskHandle task_ ABSL_GUARDED_BY(mu_);
  // steady_clock nanoseconds before which no rewrite starts (after a
  // failure); written by the task, so not under mu_.
  std::atomic<int64_t> not_before_{0};
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zindo
