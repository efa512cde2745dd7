#include "base/cycle_clock.h"

#include <gtest/gtest.h>

namespace zindo {
namespace {

// to_us() skips the conversion below one microsecond's worth of ticks: it
// must still agree with to_ns() / 1000 everywhere, at the threshold above
// all, whatever rate this machine measured.
TEST(CycleClockTest, WholeMicrosecondsAgreeWithNanoseconds) {
  uint64_t first_us = 0;
  for (uint64_t t = 0; t < 100'000; ++t) {
    ASSERT_EQ(CycleClock::to_us(t), CycleClock::to_ns(t) / 1000) << "ticks " << t;
    if (first_us == 0 && CycleClock::to_us(t) == 1) first_us = t;
  }
  ASSERT_GT(first_us, 0u) << "100,000 ticks make no microsecond";
  for (uint64_t t : {uint64_t{1} << 32, uint64_t{1} << 40, uint64_t{1'000'000'007}}) {
    EXPECT_EQ(CycleClock::to_us(t), CycleClock::to_ns(t) / 1000) << "ticks " << t;
  }
}

TEST(CycleClockTest, ReadingsNeverGoBack) {
  uint64_t last = CycleClock::now();
  for (int i = 0; i < 10'000; ++i) {
    const uint64_t now = CycleClock::now();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace zindo
