// Implements the contract of base/cycle_clock.h.
#include "base/cycle_clock.h"

#include <chrono>

#if defined(__x86_64__)
#include <cpuid.h>

#include <x86intrin.h>
#endif

namespace zindo {

namespace {

uint64_t steady_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Rate {
  bool counter = false;    // whether now() reads the time-stamp counter
  double ns_per_tick = 1;  // the conversion; 1 for steady_clock's nanoseconds
};

#if defined(__x86_64__)
bool invariant_counter() {
  unsigned a, b, c, d;
  if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000007u) return false;
  __cpuid(0x80000007u, a, b, c, d);
  return (d >> 8) & 1u;
}

// One reading of both clocks: the counter on either side of the steady
// read, retried (a few times) while a preemption or an interrupt widens the
// bracket, so that the pair belongs together within a microsecond or so.
struct Pair {
  uint64_t ticks;
  uint64_t ns;
};
Pair read_pair() {
  Pair best{0, 0};
  uint64_t best_width = ~uint64_t{0};
  for (int i = 0; i < 5; ++i) {
    uint64_t t0 = __rdtsc();
    uint64_t ns = steady_ns();
    uint64_t t1 = __rdtsc();
    if (t1 - t0 < best_width) {
      best_width = t1 - t0;
      best = {t0 + (t1 - t0) / 2, ns};
    }
  }
  return best;
}

// Two pairs about 1 ms apart. Each pair is exact to within a bracket of
// well under a microsecond, so the rate is off by at most ~0.1%: a latency
// figure of whole microseconds changes by less than one unit below 1 ms.
Rate measure() {
  Rate r;
  if (!invariant_counter()) return r;
  const Pair a = read_pair();
  Pair b = read_pair();
  while (b.ns - a.ns < 1'000'000) b = read_pair();
  if (b.ticks <= a.ticks) return r;
  r.counter = true;
  r.ns_per_tick = static_cast<double>(b.ns - a.ns) / static_cast<double>(b.ticks - a.ticks);
  return r;
}
#else
Rate measure() { return Rate{}; }
#endif

const Rate& rate() {
  static const Rate r = measure();
  return r;
}

}  // namespace

uint64_t CycleClock::now() {
#if defined(__x86_64__)
  if (rate().counter) return __rdtsc();
#endif
  return steady_ns();
}

uint64_t CycleClock::to_ns(uint64_t ticks) {
  const Rate& r = rate();
  if (!r.counter) return ticks;
  return static_cast<uint64_t>(static_cast<double>(ticks) * r.ns_per_tick);
}

}  // namespace zindo
