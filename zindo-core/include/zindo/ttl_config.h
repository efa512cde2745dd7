// The time-to-live settings and statistics of an engine. Plain values without
// synchronisation.
#pragma once

#include <cstdint>
#include <optional>

namespace zindo {

struct TtlConfig {
  uint64_t cleanup_interval_secs = 1;  // > 0 for a cleanup task to start
  uint64_t max_cleanup_batch = 1000;   // distinct expiry times per pass
  bool background_cleanup = true;      // whether the engine starts the task
};

struct TtlStats {
  uint64_t entries = 0;                 // keys that carry an expiry (passed ones included)
  uint64_t expired_pending = 0;         // entries due at or before now, not yet taken
  std::optional<uint64_t> next_expiry;  // the Unix second of the earliest expiry at or after now
};

}  // namespace zindo
