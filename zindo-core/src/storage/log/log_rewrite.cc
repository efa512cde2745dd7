// Implements the contract of storage/log/log_rewrite.h.
#include "storage/log/log_rewrite.h"

#include <string>

#include "base/posix_io.h"
#include "base/test_points.h"
#include "base/wall_clock.h"
#include "storage/log/log_entry.h"

namespace zindo {

namespace {

constexpr size_t kWriteBatch = size_t{1} << 20;

// Catching up with appends stops after this many rounds, or as soon as a
// round was small; what is left is written during the final switch.
constexpr int kCatchUpRounds = 8;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error cancelled_error() { return Error::internal("Failed to rewrite AOF file: cancelled"); }

}  // namespace

uint64_t live_log_bound(const ShardedMap& map, const ExpiryTable* expiries) {
  uint64_t bound = 6 * map.bytes() + 32 * map.size();
  // An Expire line: the key and at most 48 bytes of fixed text and digits.
  if (expiries) bound += 6 * expiries->key_bytes() + 48 * expiries->size();
  return bound;
}

Status rewrite_log(AofLog& log, const ShardedMap& map, const ExpiryTable* expiries, Mutex* writers,
                   const std::function<bool()>& cancelled) {
  auto begun = [&] {
    if (writers == nullptr) return log.begin_rewrite();
    MutexLock lock(*writers);
    return log.begin_rewrite();
  }();
  if (!begun.ok()) return std::move(begun).error();
  std::unique_ptr<AofLog::Rewrite> rewrite = std::move(begun).value();

  // The map as it is now, one shard at a time, each key with its expiry as
  // it is when the key is copied. A change made meanwhile, to a value or an
  // expiry, is also among the appended lines, which all follow the copy in
  // the new file, so the last lines for a key always restore its latest
  // state. A key whose expiry has passed is gone to every reader already.
  const uint64_t now_ms = wall_clock_ms();
  std::string lines;
  for (size_t i = 0; i < ShardedMap::shard_count(); ++i) {
    if (cancelled()) return cancelled_error();
    for (const auto& [key, value] : map.copy_shard(i)) {
      const std::optional<uint64_t> at = expiries ? expiries->get(key) : std::nullopt;
      if (at && *at <= now_ms) continue;
      if (Status s = append_set_line(lines, key, value); !s.ok()) return s;
      if (at) {
        if (Status s = append_expire_line(lines, key, *at); !s.ok()) return s;
      }
      if (lines.size() >= kWriteBatch) {
        if (Status s = log.write_rewrite(*rewrite, lines); !s.ok()) return s;
        lines.clear();
      }
    }
  }
  if (Status s = log.write_rewrite(*rewrite, lines); !s.ok()) return s;
  std::string().swap(lines);

  for (int round = 0; round < kCatchUpRounds; ++round) {
    if (cancelled()) return cancelled_error();
    auto drained = log.drain_rewrite(*rewrite);
    if (!drained.ok()) return std::move(drained).error();
    if (drained.value() < kWriteBatch) break;
  }
  test_point(TestPoint::kRewriteBeforeSwitch);
  return log.commit_rewrite(std::move(rewrite));
}

LogRewriter::LogRewriter(AofLog& log, const ShardedMap& map, const ExpiryTable* expiries,
                         Mutex* writers, uint64_t min_bytes)
    : log_(log), map_(map), expiries_(expiries), writers_(writers), min_bytes_(min_bytes) {}

LogRewriter::~LogRewriter() { stop(); }

bool LogRewriter::due() const {
  const uint64_t size = log_.size();
  return size > min_bytes_ && size / 2 > live_log_bound(map_, expiries_);
}

void LogRewriter::maybe_start(Runtime& runtime) {
  MutexLock lock(mu_);
  if (stopped_ || (task_.valid() && !task_.finished())) return;
  if (now_ns() < not_before_.load() || !due()) return;
  auto spawned = runtime.spawn([this](TaskContext& ctx) {
    Status s = rewrite_log(log_, map_, expiries_, writers_, [&ctx] { return ctx.cancelled(); });
    if (s.ok() || ctx.cancelled() || AofLog::is_abandoned(s.error())) return;
    report_line(s.error().detail());
    not_before_.store(now_ns() + std::chrono::nanoseconds(kRetryAfter).count());
  });
  if (!spawned.ok()) {
    report_line("Failed to rewrite AOF file: " + spawned.error().detail());
    return;
  }
  task_ = std::move(spawned).value();
}

void LogRewriter::stop() {
  TaskHandle task;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    task = std::move(task_);
  }
  if (task.valid()) {
    task.cancel();
    task.wait();
  }
}

void LogRewriter::wait() {
  MutexLock lock(mu_);
  if (task_.valid()) task_.wait();
}

}  // namespace zindo
