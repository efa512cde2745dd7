// Implements the contract of base/wall_clock.h.
#include "base/wall_clock.h"

#include <chrono>

namespace zindo {

uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before the epoch gives a negative count, which reads as 0 rather than
  // wrapping to a huge unsigned value.
  if (ms < 0) return 0;
  return static_cast<uint64_t>(ms) < kNeverMs ? static_cast<uint64_t>(ms) : kNeverMs;
}

// Truncates toward zero: 1999 ms gives 1 second.
uint64_t wall_clock_seconds() { return wall_clock_ms() / 1000; }

}  // namespace zindo
