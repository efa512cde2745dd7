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

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace zindo {

class CycleClock {
 public:
  // The current tick count; only differences of two readings mean anything.
  // Inline: on the counter, one instruction after a check of a flag.
  static uint64_t now() {
    static const bool counter = reads_counter();
#if defined(__x86_64__)
    if (counter) return __rdtsc();
#endif
    return steady_now();
  }
  // Nanoseconds in `ticks` (a difference of two now() readings).
  static uint64_t to_ns(uint64_t ticks);
  // Whole microseconds in `ticks`, truncated: to_ns(ticks) / 1000, without
  // the conversion below one microsecond's worth of ticks.
  static uint64_t to_us(uint64_t ticks);

 private:
  static bool reads_counter();
  static uint64_t steady_now();
};

}  // namespace zindo
