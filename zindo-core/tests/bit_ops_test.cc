// bit_ops.h: popcount and select against naive loops. This test is compiled
// without the library's -mbmi2, so it checks the broadword forms that a
// build with -DZINDO_PORTABLE=ON (or a CPU without BMI2) uses.
#include "maplet/bit_ops.h"

#include <gtest/gtest.h>
#include <random>

namespace zindo {
namespace {

unsigned naive_popcount(uint64_t x) {
  unsigned n = 0;
  for (int i = 0; i < 64; ++i) n += (x >> i) & 1;
  return n;
}

unsigned naive_select(uint64_t x, unsigned k) {
  for (unsigned i = 0; i < 64; ++i) {
    if ((x >> i) & 1) {
      if (k == 0) return i;
      --k;
    }
  }
  return 64;
}

TEST(BitOps, PopcountAndSelectMatchNaiveLoops) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> words = {
      0, 1, ~0ULL, 1ULL << 63, 0x8000000000000001ULL, 0x00ff00ff00ff00ffULL, 0xf0f0f0f0f0f0f0f0ULL};
  for (int i = 0; i < 20000; ++i) {
    uint64_t x = rng();
    if (i % 3 == 1) x &= rng();
    if (i % 3 == 2) x &= rng() & rng();
    words.push_back(x);
  }
  for (uint64_t x : words) {
    const unsigned n = naive_popcount(x);
    ASSERT_EQ(bits::popcount(x), n) << x;
    for (unsigned k = 0; k < n; ++k) ASSERT_EQ(bits::select(x, k), naive_select(x, k)) << x;
  }
}

TEST(BitOps, Masks) {
  EXPECT_EQ(bits::below(0), 0u);
  EXPECT_EQ(bits::below(5), 0x1fu);
  EXPECT_EQ(bits::below(63), ~0ULL >> 1);
  EXPECT_EQ(bits::through(0), 1u);
  EXPECT_EQ(bits::through(63), ~0ULL);
}

}  // namespace
}  // namespace zindo
