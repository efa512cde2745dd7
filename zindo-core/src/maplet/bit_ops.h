// Word-level bit operations for the quotient filter's metadata: population
// count and select (position of the k-th set bit). They use the POPCNT and
// BMI2 instructions when the build targets them, else broadword code
// (Vigna, "Broadword implementation of rank/select queries", 2008) that
// needs no table larger than 2 KiB and no libgcc call.
#pragma once

#include <array>
#include <cstdint>

#if defined(__BMI2__)
#include <immintrin.h>
#endif

namespace zindo::bits {

inline unsigned popcount(uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<unsigned>(__builtin_popcountll(x));
#else
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
#endif
}

// Bits 0 .. n-1 set; n in 0..63.
inline uint64_t below(unsigned n) { return (uint64_t{1} << n) - 1; }
// Bits 0 .. n set; n in 0..63.
inline uint64_t through(unsigned n) { return ~uint64_t{0} >> (63 - n); }

namespace detail {
// kSelectInByte[r * 256 + b]: position of the r-th set bit of byte b.
constexpr std::array<uint8_t, 8 * 256> make_select_in_byte() {
  std::array<uint8_t, 8 * 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (b & (1u << i)) t[r++ * 256 + b] = static_cast<uint8_t>(i);
    }
  }
  return t;
}
inline constexpr std::array<uint8_t, 8 * 256> kSelectInByte = make_select_in_byte();
}  // namespace detail

// Position of the k-th (0-based) set bit of x. Precondition: k < popcount(x).
inline unsigned select(uint64_t x, unsigned k) {
#if defined(__BMI2__)
  return static_cast<unsigned>(__builtin_ctzll(_pdep_u64(uint64_t{1} << k, x)));
#else
  if (k == 0) return static_cast<unsigned>(__builtin_ctzll(x));
  constexpr uint64_t kOnes8 = 0x0101010101010101ULL;
  constexpr uint64_t kMsbs8 = 0x8080808080808080ULL;
  uint64_t s = x - ((x >> 1) & 0x5555555555555555ULL);
  s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
  s = (s + (s >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  const uint64_t byte_sums = s * kOnes8;  // byte i: set bits in bytes 0..i
  // Bytes whose running count is <= k have their top bit set here.
  const uint64_t passed = ((k * kOnes8 | kMsbs8) - byte_sums) & kMsbs8;
  const unsigned place = static_cast<unsigned>(((passed >> 7) * kOnes8) >> 56) * 8;
  const unsigned rank_in_byte = k - static_cast<unsigned>(((byte_sums << 8) >> place) & 0xff);
  return place + detail::kSelectInByte[rank_in_byte * 256 + ((x >> place) & 0xff)];
#endif
}

}  // namespace zindo::bits
