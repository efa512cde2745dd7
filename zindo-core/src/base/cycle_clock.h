// CycleClock: a monotonic clock for timing short operations, read from the
// processor's time-stamp counter where that counter is invariant (it ticks
// at a constant rate and does not stop in sleep states, CPUID 0x80000007
// EDX bit 8), and from std::chrono::steady_clock elsewhere. Reading the
// counter is one instruction, about a third of the cost of a steady_clock
// read through the vDSO, which matters for a figure taken twice in every
// storage operation.
//
// Ticks are converted to nanoseconds with a rate measured once per process
// against steady_clock, over about a millisecond at first use (see
// cycle_clock.cc for the error bound). Thread-safe; never fails.
#pragma once

#include <cstdint>

namespace zindo {

class CycleClock {
 public:
  // The current tick count; only differences of two readings mean anything.
  static uint64_t now();
  // Nanoseconds in `ticks` (a difference of two now() readings).
  static uint64_t to_ns(uint64_t ticks);
};

}  // namespace zindo
