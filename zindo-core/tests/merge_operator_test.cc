// Merge operators: each operator's cases.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <zindo/merge_operator.h>

namespace zindo {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(CounterOperator, AddsAndSaturates) {
  struct Case {
    uint64_t stored, incoming, want;
  };
  // Sums that would pass kMax clamp to it: kMax - 1 + 1 lands exactly on kMax, and 2^63 + 2^63 =
  // 2^64 overflows, so the result is kMax.
  const Case cases[] = {{5, 7, 12},          {0, 0, 0},          {kMax, 1, kMax},
                        {kMax - 1, 1, kMax}, {kMax, kMax, kMax}, {1ULL << 63, 1ULL << 63, kMax}};
  for (const auto& c : cases) {
    EXPECT_EQ(CounterOperator::merge(c.stored, c.incoming).value(), c.want);
    uint64_t stored = c.stored;
    // merge_into must give the same result as merge, written into the stored value.
    EXPECT_TRUE(CounterOperator::merge_into(stored, uint64_t{c.incoming}).ok());
    EXPECT_EQ(stored, c.want);
  }
}

TEST(MaxMinOperators, EitherOrder) {
  EXPECT_EQ(MaxOperator::merge(3, 9).value(), 9u);
  EXPECT_EQ(MaxOperator::merge(9, 3).value(), 9u);
  EXPECT_EQ(MinOperator::merge(3, 9).value(), 3u);
  EXPECT_EQ(MinOperator::merge(9, 3).value(), 3u);
  EXPECT_EQ(MaxOperator::merge(kMax, 0).value(), kMax);
  EXPECT_EQ(MinOperator::merge(kMax, 0).value(), 0u);
  EXPECT_EQ(MaxOperator::merge(4, 4).value(), 4u);
  EXPECT_EQ(MinOperator::merge(4, 4).value(), 4u);
}

TEST(VectorOperator, AddsElementWise) {
  // Element i of the result is stored[i] + incoming[i], so 1 + 0.5 = 1.5.
  auto r = VectorOperator::merge({1, 2, 3}, {0.5, 0.5, 0.5});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<double>{1.5, 2.5, 3.5}));
  auto empty = VectorOperator::merge({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(VectorOperator, LengthMismatchFailsAndKeepsTheStoredList) {
  auto r = VectorOperator::merge({1, 2, 3}, {1, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  // message() is the detail text behind an "Internal error: " prefix, the same text detail()
  // returns below.
  EXPECT_EQ(r.error().message(), "Internal error: Vector length mismatch: 3 != 2");

  std::vector<double> stored{1, 2, 3};
  Status s = VectorOperator::merge_into(stored, {1, 2});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().detail(), "Vector length mismatch: 3 != 2");
  // A failed merge_into leaves the stored list untouched.
  EXPECT_EQ(stored, (std::vector<double>{1, 2, 3}));
  // The stored length comes first in the message, here 1 against 3.
  EXPECT_EQ(VectorOperator::merge({1}, {1, 2, 3}).error().detail(),
            "Vector length mismatch: 1 != 3");
}

TEST(VectorOperator, EqualityIsElementWiseAndNaNNeverMatches) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(VectorOperator::equal({1, 2}, {1, 2}));
  EXPECT_TRUE(VectorOperator::equal({}, {}));
  // Elements compare as doubles, so 0.0 and -0.0 count as equal.
  EXPECT_TRUE(VectorOperator::equal({0.0}, {-0.0}));
  EXPECT_FALSE(VectorOperator::equal({1, 2}, {1}));
  EXPECT_FALSE(VectorOperator::equal({1, 2}, {1, 3}));
  // A NaN element is unequal to itself, so vectors holding one do not compare equal even to a copy
  // of themselves.
  EXPECT_FALSE(VectorOperator::equal({nan}, {nan}));
}

TEST(ReplaceOperator, NewValueWins) {
  EXPECT_EQ(ReplaceOperator::merge("old", "new").value(), "new");
  EXPECT_EQ(ReplaceOperator::merge("old", "").value(), "");
  // Strings built with explicit lengths keep their embedded zero bytes, so the whole incoming
  // value, not a truncated prefix, must replace the stored one.
  EXPECT_EQ(ReplaceOperator::merge(std::string("a\0b", 3), std::string("\0", 1)).value(),
            std::string("\0", 1));
  std::string stored = "x";
  EXPECT_TRUE(ReplaceOperator::merge_into(stored, "yz").ok());
  EXPECT_EQ(stored, "yz");
  EXPECT_TRUE(ReplaceOperator::equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ReplaceOperator::equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// The integer operators' equal compares plain values.
TEST(IntegerOperators, EqualityByValue) {
  EXPECT_TRUE(CounterOperator::equal(5, 5));
  EXPECT_FALSE(MaxOperator::equal(5, 6));
  EXPECT_TRUE(MinOperator::equal(kMax, kMax));
}

}  // namespace
}  // namespace zindo
