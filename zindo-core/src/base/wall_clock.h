// The wall clock as the engine's expiries read it, and the arithmetic of
// expiry times. An expiry is an absolute time in milliseconds since the Unix
// epoch; kNeverMs, the largest signed 64-bit value, means never, and every
// time beyond it is held there. Pure functions, thread-safe.
#pragma once

#include <cstdint>

namespace zindo {

inline constexpr uint64_t kNeverMs = (uint64_t{1} << 63) - 1;

// Milliseconds since the Unix epoch, held at kNeverMs; 0 before the epoch.
uint64_t wall_clock_ms();
// Whole seconds since the Unix epoch; 0 before it.
uint64_t wall_clock_seconds();

// The expiry `seconds` after `now_ms`, held at kNeverMs.
constexpr uint64_t expiry_after(uint64_t now_ms, uint64_t seconds) {
  if (now_ms >= kNeverMs || seconds > (kNeverMs - now_ms) / 1000) return kNeverMs;
  return now_ms + seconds * 1000;
}

}  // namespace zindo
