// Implements the contract of <zindo/internal/hash.h>.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <zindo/internal/hash.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zindo {
namespace {

constexpr uint64_t kKeySetSeed = 42;

// The per-process key set. Built once, completely, before first use.
struct KeySet {
  uint64_t fingerprint_seed;
  uint64_t k0;
  uint64_t k1;
};

// Reads exactly `n` bytes from the OS random source. A process that cannot
// read it has no safe way to key its hashes, so it stops here instead of
// running with a half-keyed hasher.
void read_os_random(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zindo: cannot read the OS random source: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

KeySet make_key_set() {
  unsigned char random[64];
  read_os_random(random, sizeof random);
  KeySet k;
  k.fingerprint_seed = XXH3_64bits_withSeed(random, sizeof random, kKeySetSeed);
  k.k0 = XXH64(random, sizeof random, kKeySetSeed ^ 0x9e3779b97f4a7c15ULL);
  k.k1 = XXH64(random, sizeof random, kKeySetSeed ^ 0xc2b2ae3d27d4eb4fULL);
  return k;
}

const KeySet& key_set() {
  static const KeySet keys = make_key_set();
  return keys;
}

inline uint64_t rotl(uint64_t x, unsigned r) { return (x << (r & 63)) | (x >> ((64 - r) & 63)); }

inline uint64_t fold(uint64_t x, uint64_t y) {
  unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

}  // namespace

uint64_t fingerprint(std::string_view key) {
  return XXH3_64bits_withSeed(key.data(), key.size(), key_set().fingerprint_seed);
}

uint64_t keyed_fingerprint(std::string_view key, uint64_t hash_key) {
  return XXH3_64bits_withSeed(key.data(), key.size(), hash_key);
}

uint64_t fingerprint_key() { return key_set().fingerprint_seed; }

uint64_t random_hash_key() {
  uint64_t k;
  read_os_random(reinterpret_cast<unsigned char*>(&k), sizeof k);
  return k;
}

uint32_t fingerprint_bits(double rate) {
  if (!(rate > 0.0) || rate >= 1.0) return 8;  // NaN included
  double x = std::ceil(-std::log2(rate));
  uint32_t bits;
  if (!(x > 0.0)) {
    bits = 0;
  } else if (x >= 4294967295.0) {
    bits = 4294967295u;
  } else {
    bits = static_cast<uint32_t>(x);
  }
  uint32_t b = bits + 3u;  // 32-bit wrapping, as specified
  if (b < 4) b = 4;
  if (b > 64) b = 64;
  return b;
}

uint64_t xxh64_of_u64(uint64_t q) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "the quotient is hashed as its little-endian bytes");
  return XXH64(&q, sizeof q, 0);
}

uint64_t siphash13_of_u64(uint64_t k0, uint64_t k1, uint64_t q) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  // One full 8-byte block (the quotient as a little-endian word), one
  // compression round.
  v3 ^= q;
  round();
  v0 ^= q;
  // The final block holds no bytes, only the message length (8) in its top
  // byte.
  const uint64_t b = uint64_t{8} << 56;
  v3 ^= b;
  round();
  v0 ^= b;
  // Finalisation: three rounds.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t folded_multiply_of_u64(uint64_t k0, uint64_t k1, uint64_t q) {
  uint64_t a = fold(q ^ k1, 0x5851f42d4c957f2dULL);
  return rotl(fold(a, k0), static_cast<unsigned>(a & 63));
}

SlotHasher::SlotHasher(uint64_t modulus, SlotHash kind) : modulus_(modulus), kind_(kind) {
  const KeySet& keys = key_set();
  k0_ = keys.k0;
  k1_ = keys.k1;
  // floor((2^128 - 1) / modulus) + 1; wraps to 0 for modulus 1, which makes
  // reduce() return 0 as it should.
  m_ = ~static_cast<unsigned __int128>(0) / modulus_ + 1;
}

uint64_t SlotHasher::hash(uint64_t quotient) const {
  switch (kind_) {
    case SlotHash::Xxh64:
      return xxh64_of_u64(quotient);
    case SlotHash::SipHash13:
      return siphash13_of_u64(0, 0, quotient);
    case SlotHash::FoldedMultiply:
      return folded_multiply_of_u64(k0_, k1_, quotient);
  }
  return xxh64_of_u64(quotient);
}

}  // namespace zindo
