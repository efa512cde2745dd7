// Key hashing: fingerprints, fingerprint widths, home slots.
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <zindo/internal/hash.h>

namespace zindo {
namespace {

TEST(Fingerprint, SameKeySameFingerprint) {
  EXPECT_EQ(fingerprint("alpha"), fingerprint("alpha"));
  EXPECT_EQ(fingerprint(""), fingerprint(""));
  // A std::string and a literal with the same bytes give equal fingerprints, for non-ASCII UTF-8
  // too.
  EXPECT_EQ(fingerprint(std::string("caf\xc3\xa9")), fingerprint("caf\xc3\xa9"));
}

TEST(Fingerprint, DistinctKeysSpreadOverAllBits) {
  std::set<uint64_t> seen;
  uint64_t ored = 0, anded = ~uint64_t{0};
  for (int i = 0; i < 10000; ++i) {
    uint64_t fp = fingerprint("key-" + std::to_string(i));
    seen.insert(fp);
    ored |= fp;
    anded &= fp;
  }
  EXPECT_EQ(seen.size(), 10000u);
  // An all-ones OR means every bit was set in some fingerprint. The zero AND below means every bit
  // was clear in some fingerprint.
  EXPECT_EQ(ored, ~uint64_t{0});
  EXPECT_EQ(anded, 0u);
  // The string_view with an explicit length keeps the NUL byte, so length alone tells these two
  // keys apart.
  EXPECT_NE(fingerprint(""), fingerprint(std::string_view("\0", 1)));
}

struct BitsCase {
  double rate;
  uint32_t want;
};

// 0.5 and 0.9 both give 4, while 0.25 and 0.125 give 5 and 6, one bit per halving. Zero, one,
// rates above one, negative rates, NaN and infinity all give 8. The smallest rates are capped at
// 64.
TEST(FingerprintBits, Table) {
  const BitsCase cases[] = {
      {0.5, 4},
      {0.9, 4},
      {0.1, 7},
      {0.01, 10},
      {0.001, 13},
      {0.000001, 23},
      {0.000000001, 33},
      {0.0000000000000000001, 64},
      {1e-30, 64},
      {0.0, 8},
      {1.0, 8},
      {1.5, 8},
      {-0.5, 8},
      {std::numeric_limits<double>::quiet_NaN(), 8},
      {std::numeric_limits<double>::infinity(), 8},
      {std::numeric_limits<double>::denorm_min(), 64},
      {0.25, 5},
      {0.125, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint_bits(c.rate), c.want) << "rate " << c.rate;
  }
}

TEST(SlotHasher, DefaultKindGives579ForQuotientZeroModulus1000) {
  SlotHasher h(1000, SlotHash::Xxh64);
  EXPECT_EQ(h.index(0), 579u);
  // index() is the raw hash reduced by the modulus: xxh64 of 0, mod 1000, is 579.
  EXPECT_EQ(xxh64_of_u64(0) % 1000, 579u);
}

TEST(SlotHasher, SipHash13MatchesReferenceVectors) {
  // SipHash-1-3 with key (0, 0) of the 8 little-endian bytes, as computed by
  // an independent implementation.
  struct Case {
    uint64_t q, want;
  };
  const Case cases[] = {
      {0, 0xbd60acb658c79e45ULL},
      {1, 0x1e9f734161d62dd9ULL},
      {42, 0x7b3e724b36ebdf51ULL},
      {0xdeadbeefULL, 0x1e1d875fb6b69775ULL},
      {~uint64_t{0}, 0x2f205be2fec8e38dULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13_of_u64(0, 0, c.q), c.want) << c.q;
    // The slot index is the reference value modulo 1000.
    EXPECT_EQ(SlotHasher(1000, SlotHash::SipHash13).index(c.q), c.want % 1000);
  }
}

TEST(SlotHasher, FoldedMultiplyFollowsItsFormula) {
  SlotHasher h(1 << 20, SlotHash::FoldedMultiply);
  for (uint64_t q : {0ULL, 1ULL, 12345ULL, ~0ULL}) {
    const uint64_t k0 = h.k0(), k1 = h.k1();
    auto fold = [](uint64_t x, uint64_t y) {
      // Takes the full 128-bit product and XORs its high and low halves.
      unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
      return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
    };
    uint64_t a = fold(q ^ k1, 0x5851f42d4c957f2dULL);
    uint64_t b = fold(a, k0);
    // Rotates left by the low six bits of a. A rotation of 0 returns b as it is, since shifting by
    // 64 would be undefined.
    unsigned r = a & 63;
    uint64_t want = r == 0 ? b : (b << r) | (b >> (64 - r));
    EXPECT_EQ(h.hash(q), want);
    EXPECT_EQ(h.index(q), want % (1 << 20));
  }
}

TEST(SlotHasher, IndexIsBelowModulusForEveryKind) {
  std::mt19937_64 rng(7);
  for (SlotHash kind : {SlotHash::Xxh64, SlotHash::SipHash13, SlotHash::FoldedMultiply}) {
    // Includes 1, a prime, a value above 2^63, and the largest 64-bit value.
    for (uint64_t m : {1ULL, 2ULL, 7ULL, 1000ULL, 65537ULL, (1ULL << 63) + 5, ~0ULL}) {
      SlotHasher h(m, kind);
      for (int i = 0; i < 1000; ++i) {
        uint64_t q = rng();
        EXPECT_LT(h.index(q), m);
        // With a modulus of 1, every key lands in slot 0.
        if (m == 1) {
          EXPECT_EQ(h.index(q), 0u);
        }
      }
    }
  }
}

TEST(SlotHasher, ReductionIsExactRemainder) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> moduli = {1,
                                  2,
                                  3,
                                  7,
                                  10,
                                  1000,
                                  65537,
                                  1ULL << 32,
                                  (1ULL << 32) + 1,
                                  (1ULL << 63) - 1,
                                  1ULL << 63,
                                  ~0ULL - 1,
                                  ~0ULL};
  // Shifting right by a random amount gives random moduli of every width. A result of 0 is skipped
  // below.
  for (int i = 0; i < 200; ++i) moduli.push_back(rng() >> (rng() % 64));
  for (uint64_t m : moduli) {
    if (m == 0) continue;
    SlotHasher h(m, SlotHash::Xxh64);
    // These cover the values just around the modulus and at the top of the 64-bit range.
    for (uint64_t x : {uint64_t{0}, uint64_t{1}, m - 1, m, m + 1, ~uint64_t{0}, ~uint64_t{0} - 1}) {
      EXPECT_EQ(h.reduce(x), x % m) << x << " % " << m;
    }
    for (int j = 0; j < 2000; ++j) {
      uint64_t x = rng();
      ASSERT_EQ(h.reduce(x), x % m) << x << " % " << m;
    }
  }
}

}  // namespace
}  // namespace zindo
