/*
 * Checks that each Error factory gives its ErrorKind and the exact message text, that some
 * ErrorKind values sit at fixed integer codes, and that format_double writes a double in plain
 * decimal notation. format_double output is held to shortest round-trip digits with no exponent,
 * with NaN, infinities and negative zero spelled out. The tests are table driven: each case pairs
 * an input with the expected kind or text.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <zindo/error.h>

namespace zindo {
namespace {

TEST(ErrorTest, TextsOfEveryKind) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* want;
  };
  // Messages are a fixed prefix plus the argument. The error rate is printed with format_double,
  // so 0 prints as "0" and NaN as "NaN", while the "bad {}" case shows that braces in the argument
  // stay literal.
  const Case cases[] = {
      {Error::capacity_exceeded(), ErrorKind::CapacityExceeded, "Maplet is at capacity"},
      {Error::invalid_error_rate(1.5), ErrorKind::InvalidErrorRate,
       "Invalid false-positive rate: 1.5 (must be between 0 and 1)"},
      {Error::invalid_error_rate(0), ErrorKind::InvalidErrorRate,
       "Invalid false-positive rate: 0 (must be between 0 and 1)"},
      {Error::invalid_error_rate(std::nan("")), ErrorKind::InvalidErrorRate,
       "Invalid false-positive rate: NaN (must be between 0 and 1)"},
      {Error::invalid_capacity(0), ErrorKind::InvalidCapacity, "Invalid capacity: 0 (must be > 0)"},
      {Error::collision_limit_exceeded(), ErrorKind::CollisionLimitExceeded,
       "Hash collision limit exceeded"},
      {Error::merge_failed("x"), ErrorKind::MergeFailed, "Merge operation failed: x"},
      {Error::resize_failed("New capacity must be larger"), ErrorKind::ResizeFailed,
       "Resize operation failed: New capacity must be larger"},
      {Error::serialization("bad {}"), ErrorKind::Serialization, "Serialization error: bad {}"},
      {Error::internal("Deletion not enabled"), ErrorKind::Internal,
       "Internal error: Deletion not enabled"},
      {Error::internal("Vector length mismatch: 3 != 2"), ErrorKind::Internal,
       "Internal error: Vector length mismatch: 3 != 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.want);
  }
}

// These codes pin enum positions 0, 2 and 7, so inserting or reordering kinds before Internal
// breaks this test.
TEST(ErrorTest, KindCodesFollowDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(ErrorKind::CapacityExceeded), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::InvalidCapacity), 2);
  EXPECT_EQ(static_cast<int>(ErrorKind::Internal), 7);
}

TEST(FormatDoubleTest, ShortestRoundTripWithoutExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* want;
  };
  // 123456789012345680000.0 shows the shortest digits that identify the double being padded with
  // zeros, not its full exact binary expansion.
  const Case cases[] = {
      {1.5, "1.5"},
      {2, "2"},
      {65, "65"},
      {0.0000001, "0.0000001"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {123456789012345680000.0, "123456789012345680000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.want) << c.value;
  }
  // At 1e300 there is still no exponent: a 1 followed by 300 zeros.
  EXPECT_EQ(format_double(1e300), "1" + std::string(300, '0'));
  // 5e-324, the smallest positive subnormal, needs 323 zeros after the point before its single
  // digit.
  EXPECT_EQ(format_double(5e-324), "0." + std::string(323, '0') + "5");
  // Every rendering reads back as the same double.
  for (double v : {0.1, 1.0 / 3, 2.5e-8, 9007199254740993.0, 1.7976931348623157e308}) {
    // 9007199254740993.0 already rounds to 2^53 as a double, and 1.7976931348623157e308 is the
    // largest finite double, so the round trip is checked at the edges of exact integers and of
    // range.
    EXPECT_EQ(std::stod(format_double(v)), v);
  }
}

}  // namespace
}  // namespace zindo
