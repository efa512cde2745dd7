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
  uint64_t one_us = 1000;  // the fewest ticks to_ns() makes 1000 ns or more of
};

// The fewest ticks that convert to at least 1000 ns at `r`'s rate, so that
// to_us() answers 0 for fewer without converting.
uint64_t ticks_for_one_us(const Rate& r) {
  auto ns = [&](uint64_t t) { return static_cast<uint64_t>(static_cast<double>(t) * r.ns_per_tick); };
  uint64_t t = static_cast<uint64_t>(1000.0 / r.ns_per_tick);
  while (t > 0 && ns(t - 1) >= 1000) --t;
  while (ns(t) < 1000) ++t;
  return t;
}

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
  r.one_us = ticks_for_one_us(r);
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

bool CycleClock::reads_counter() { return rate().counter; }

uint64_t CycleClock::steady_now() { return steady_ns(); }

uint64_t CycleClock::to_us(uint64_t ticks) {
  const Rate& r = rate();
  if (ticks < r.one_us) return 0;  // most operations: no conversion
  return to_ns(ticks) / 1000;
}

uint64_t CycleClock::to_ns(uint64_t ticks) {
  const Rate& r = rate();
  if (!r.counter) return ticks;
  return static_cast<uint64_t>(static_cast<double>(ticks) * r.ns_per_tick);
}

}  // namespace zindo
