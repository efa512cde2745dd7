// Key hashing: the three steps that turn a key into a position in
// a quotient filter.
//
//   fingerprint(key)         a keyed 64-bit hash of the key's UTF-8 bytes;
//   fingerprint_bits(rate)   the bits per filter slot a false-positive rate
//                            asks for (see quotient_filter.h for how the
//                            filter spends them);
//   SlotHasher::index(q)     the home slot of a quotient.
//
// The per-process key set is drawn once, on first use, from the OS random
// source (64 bytes of getrandom) combined with the seed 42, and is fixed for
// the life of the process. Fingerprints are therefore not stable across
// processes and are never stored outside memory. Every function here is pure
// (given the key set), allocation-free and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zindo {

// Keyed 64-bit hash (XXH3 with a per-process seed) of the key's bytes. The
// full 64 bits are returned; the filter decides which bits it uses.
uint64_t fingerprint(std::string_view key);

// The same hash keyed by `key` instead of the per-process key set: for a
// filter whose fingerprints must mean the same in another process (the
// engine's, saved with the database it describes).
uint64_t keyed_fingerprint(std::string_view key, uint64_t hash_key);

// The hash key fingerprint() uses: keyed_fingerprint(key, fingerprint_key())
// == fingerprint(key). For a filter whose hashes must also be the ones the
// process's own tables use; never for one that is saved.
uint64_t fingerprint_key();

// A fresh 64-bit hash key from the OS random source.
uint64_t random_hash_key();

// Bits per filter slot for a false-positive rate: 8 outside the open range
// (0, 1), else ceil(-log2(rate)) + 3 clamped to 4..64.
// 0.5 -> 4, 0.1 -> 7, 0.01 -> 10, 0.001 -> 13, 1e-6 -> 23, 1e-19 -> 64.
uint32_t fingerprint_bits(double rate);

// The kind of hash that maps a quotient to its home slot. The maplet always
// uses Xxh64.
enum class SlotHash : uint8_t {
  Xxh64 = 0,           // XXH64 seed 0 of the quotient's 8 little-endian bytes
  SipHash13 = 1,       // SipHash-1-3, key (0, 0), of the same 8 bytes
  FoldedMultiply = 2,  // keyed folded multiply with the per-process k0, k1
};

// Maps a quotient to a home slot below `modulus`. A small value type; copy
// freely. The reduction is an exact `hash % modulus`, computed with a
// precomputed reciprocal instead of a division.
class SlotHasher {
 public:
  // Precondition: modulus > 0.
  SlotHasher(uint64_t modulus, SlotHash kind);

  uint64_t index(uint64_t quotient) const { return reduce(hash(quotient)); }

  // The kind's 64-bit hash of the quotient, before the reduction.
  uint64_t hash(uint64_t quotient) const;

  uint64_t modulus() const { return modulus_; }
  SlotHash kind() const { return kind_; }
  uint64_t k0() const { return k0_; }
  uint64_t k1() const { return k1_; }

  // h % modulus, without a division (Lemire, Kaser, Kurz: "Faster remainder
  // by direct computation", 2019; exact for every 64-bit h and modulus).
  uint64_t reduce(uint64_t h) const {
    unsigned __int128 low = m_ * h;  // the fractional part of h / modulus
    unsigned __int128 bottom =
        (static_cast<unsigned __int128>(static_cast<uint64_t>(low)) * modulus_) >> 64;
    unsigned __int128 top =
        static_cast<unsigned __int128>(static_cast<uint64_t>(low >> 64)) * modulus_;
    return static_cast<uint64_t>((bottom + top) >> 64);
  }

 private:
  uint64_t modulus_;
  SlotHash kind_;
  uint64_t k0_;
  uint64_t k1_;
  unsigned __int128 m_;  // floor((2^128 - 1) / modulus) + 1
};

// The building blocks, exposed for tests.
uint64_t xxh64_of_u64(uint64_t q);                                // seed 0
uint64_t siphash13_of_u64(uint64_t k0, uint64_t k1, uint64_t q);  // 8 LE bytes
uint64_t folded_multiply_of_u64(uint64_t k0, uint64_t k1, uint64_t q);

}  // namespace zindo
