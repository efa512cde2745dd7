// QuotientFilter: construction, sizing and
// the edge cases of single operations. Random sequences against a model are
// in quotient_filter_property_test.cc.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <zindo/internal/quotient_filter.h>

namespace zindo {
namespace {

// Test helper that expects creation to succeed, so every caller passes a nonzero capacity and
// fingerprint bits in 1..64.
QuotientFilter make(uint64_t capacity, uint32_t bits, SlotHash kind = SlotHash::Xxh64) {
  auto f = QuotientFilter::create(capacity, bits, kind);
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

// A fingerprint with the given quotient and the given bits above it.
uint64_t fp_of(const QuotientFilter& f, uint64_t quotient, uint64_t high) {
  // The quotient fills the low quotient_bits() bits and high sits above them: with 10 quotient
  // bits, quotient 77 and high 2 give (2 << 10) | 77 = 2125. The slot used is still home(), which
  // the tests read back instead of assuming it equals the quotient.
  return (high << f.quotient_bits()) | quotient;
}

TEST(QuotientFilterCreate, RefusesCapacityZeroFirst) {
  // Both arguments are invalid, and the error names the capacity, so capacity is checked before
  // the fingerprint bits.
  auto f = QuotientFilter::create(0, 0);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), Error::invalid_capacity(0));
  EXPECT_EQ(f.error().message(), "Invalid capacity: 0 (must be > 0)");
}

TEST(QuotientFilterCreate, RefusesFingerprintBitsOutside1To64) {
  for (uint32_t bits : {0u, 65u, 1000u}) {
    auto f = QuotientFilter::create(10, bits);
    ASSERT_FALSE(f.ok());
    // Bad fingerprint bits come back as invalid_error_rate carrying the bit count itself, which is
    // why the message below speaks of a false-positive rate of 65.
    EXPECT_EQ(f.error(), Error::invalid_error_rate(bits));
  }
  EXPECT_EQ(QuotientFilter::create(10, 65).error().message(),
            "Invalid false-positive rate: 65 (must be between 0 and 1)");
  EXPECT_TRUE(QuotientFilter::create(10, 1).ok());
  EXPECT_TRUE(QuotientFilter::create(10, 64).ok());
}

TEST(QuotientFilterCreate, RefusesATableThatCannotBeAllocated) {
  // A capacity of 2^64 - 4 passes the capacity check and fails later as an Internal error, not as
  // an invalid capacity.
  auto f = QuotientFilter::create(~uint64_t{0} - 3, 64);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind(), ErrorKind::Internal);
}

TEST(QuotientFilterSizing, QuotientBitsColumn) {
  struct Case {
    uint64_t capacity;
    uint32_t bits;
  };
  // Quotient bits are the ceiling of log2(capacity): 100 needs 7 because 2^7 = 128, 1024 still
  // fits in 10 and 1025 needs 11, while capacity 1 takes 0 bits.
  const Case cases[] = {{1, 0},     {2, 1},      {100, 7},    {1000, 10},   {1024, 10},
                        {1025, 11}, {10000, 14}, {65537, 17}, {1048576, 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(quotient_bits_for(c.capacity), c.bits) << c.capacity;
    EXPECT_EQ(make(c.capacity, 10).quotient_bits(), c.bits) << c.capacity;
  }
}

TEST(QuotientFilterSizing, RemainderIsTheSlotBudgetLessTwo) {
  struct Case {
    uint32_t fingerprint_bits, remainder_bits;
  };
  // Remainder bits are the fingerprint bits minus two, but never below one: 10 gives 8, while 1, 2
  // and 3 all give 1.
  const Case cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 5}, {10, 8}, {13, 11}, {64, 62}};
  for (const auto& c : cases) {
    EXPECT_EQ(make(1000, c.fingerprint_bits).remainder_bits(), c.remainder_bits);
  }
}

TEST(QuotientFilterSizing, SlotsAreBitPacked) {
  // remainder_bits + 3 bits per slot, rounded up to whole blocks of 64.
  for (uint32_t bits : {4u, 10u, 23u, 64u}) {
    auto f = make(1 << 20, bits);
    EXPECT_EQ(f.table_bytes() * 8, uint64_t{1 << 20} * (f.remainder_bits() + 3));
  }
  auto f = make(1000, 10);
  // 1000 slots need ceil(1000 / 64) = 16 blocks; with 8 remainder bits a slot takes 11 bits, so 64
  // slots fill 11 words.
  EXPECT_EQ(f.table_bytes(), 16u * 11 * 8);  // 16 blocks of 11 words
}

TEST(QuotientFilter, NewFilterHoldsNothing) {
  auto f = make(1000, 13);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 1000; ++i) {
    uint64_t fp = rng();
    EXPECT_FALSE(f.contains(fp));
    EXPECT_FALSE(f.find_slot(fp).has_value());
  }
  EXPECT_EQ(f.len(), 0u);
  // capacity() reports the requested 1000, not the 1024 the quotient bits could address.
  EXPECT_EQ(f.capacity(), 1000u);
}

TEST(QuotientFilter, CapacityOneTakesOneElement) {
  auto f = make(1, 4);
  // With zero quotient bits every fingerprint, here 12345, homes at slot 0. One insert fills the
  // table, and the next is refused while len stays 1.
  EXPECT_EQ(f.quotient_bits(), 0u);
  EXPECT_EQ(f.home(12345), 0u);
  ASSERT_TRUE(f.insert(0x5).ok());
  auto second = f.insert(0x6);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Maplet is at capacity");
  EXPECT_EQ(f.len(), 1u);
  EXPECT_TRUE(f.contains(0x5));
  EXPECT_FALSE(f.contains(0x6));
  EXPECT_EQ(f.find_slot(0x5), std::optional<uint64_t>(0));
}

TEST(QuotientFilter, InsertedFingerprintIsFoundAtItsHome) {
  auto f = make(1000, 13);
  const uint64_t fp = 0x123456789abcdefULL;
  ASSERT_TRUE(f.insert(fp).ok());
  EXPECT_TRUE(f.contains(fp));
  EXPECT_EQ(f.find_slot(fp), std::optional<uint64_t>(f.home(fp)));
}

TEST(QuotientFilter, SharedHomeDifferentRemaindersFormOneRun) {
  auto f = make(1000, 20);
  // 20 bits give 18 remainder bits. a and b share quotient 77 but differ above it, so they share a
  // home and not a remainder; b takes the next slot, wrapping at 1000.
  const uint64_t a = fp_of(f, 77, 1), b = fp_of(f, 77, 2);
  const uint64_t h = f.home(a);
  ASSERT_EQ(f.home(b), h);
  ASSERT_TRUE(f.insert(a).ok());
  ASSERT_TRUE(f.insert(b).ok());
  EXPECT_EQ(f.find_slot(a), std::optional<uint64_t>(h));
  EXPECT_EQ(f.find_slot(b), std::optional<uint64_t>((h + 1) % 1000));
  EXPECT_EQ(f.debug_runs().size(), 1u);
}

TEST(QuotientFilter, SameHomeAndRemainderCannotBeToldApart) {
  auto f = make(1000, 13);
  const uint64_t a = fp_of(f, 5, 3);
  // 13 bits keep 10 quotient and 11 remainder bits, so bit 21 is not stored. The two fingerprints
  // look the same, and the second gives a false positive at the same slot.
  const uint64_t other_high_bits = a | (uint64_t{1} << (f.quotient_bits() + f.remainder_bits()));
  ASSERT_TRUE(f.insert(a).ok());
  EXPECT_TRUE(f.contains(other_high_bits));
  EXPECT_EQ(f.find_slot(other_high_bits), f.find_slot(a));
}

TEST(QuotientFilter, DuplicateCountsTwiceAndNeedsTwoDeletions) {
  auto f = make(64, 20);
  const uint64_t fp = fp_of(f, 9, 0x77);
  // The same fingerprint inserted twice is stored twice. Each remove takes out one entry, and
  // remove returns false once none is left.
  ASSERT_TRUE(f.insert(fp).ok());
  ASSERT_TRUE(f.insert(fp).ok());
  EXPECT_EQ(f.len(), 2u);
  EXPECT_TRUE(f.remove(fp).value());
  EXPECT_TRUE(f.contains(fp));
  EXPECT_TRUE(f.remove(fp).value());
  EXPECT_FALSE(f.contains(fp));
  EXPECT_FALSE(f.remove(fp).value());
  EXPECT_EQ(f.len(), 0u);
}

TEST(QuotientFilter, DeleteOfAbsentFingerprintChangesNothing) {
  auto f = make(100, 20);
  ASSERT_TRUE(f.insert(fp_of(f, 3, 1)).ok());
  EXPECT_FALSE(f.remove(fp_of(f, 3, 2)).value());  // same home, other remainder
  // 100 slots use 7 quotient bits, so q below 128 covers every quotient. Quotients that share the
  // stored element's home are skipped, since remainder 1 would match it.
  for (uint64_t q = 0; q < 128; ++q) {
    if (f.home(fp_of(f, q, 1)) != f.home(fp_of(f, 3, 1))) {
      EXPECT_FALSE(f.remove(fp_of(f, q, 1)).value());  // empty home
    }
  }
  EXPECT_EQ(f.len(), 1u);
  EXPECT_TRUE(f.contains(fp_of(f, 3, 1)));
}

TEST(QuotientFilter, FullFilterAcceptsAgainAfterOneDeletion) {
  auto f = make(100, 30);
  std::mt19937_64 rng(5);
  std::vector<uint64_t> fps;
  // 28 remainder bits; 100 random fingerprints fill every slot, and the next insert is refused
  // until a removal frees one.
  while (f.len() < 100) {
    fps.push_back(rng());
    ASSERT_TRUE(f.insert(fps.back()).ok());
  }
  EXPECT_EQ(f.debug_empty_slots(), 0u);
  EXPECT_FALSE(f.insert(rng()).ok());
  for (uint64_t fp : fps) EXPECT_TRUE(f.contains(fp));
  ASSERT_TRUE(f.remove(fps[17]).value());
  const uint64_t fresh = rng();
  ASSERT_TRUE(f.insert(fresh).ok());
  EXPECT_TRUE(f.contains(fresh));
  EXPECT_EQ(f.len(), 100u);
}

// Every element in one home: the run covers the whole table and wraps around
// its end, also when it is full.
TEST(QuotientFilter, OneRunWrapsAroundTheWholeTable) {
  // Capacities below, at and past one 64-slot block, and past two, so the wrapping run ends inside
  // a block or at its edge.
  for (uint64_t capacity : {7ULL, 64ULL, 100ULL, 130ULL}) {
    auto f = make(capacity, 64);
    const uint64_t q = 1;  // any quotient; its home decides where the run starts
    std::vector<uint64_t> fps;
    for (uint64_t i = 0; i < capacity; ++i) {
      // All share quotient q and have rising high bits, so entry i, which is also inserted i-th,
      // sits i slots past the home, modulo the capacity.
      fps.push_back(fp_of(f, q, i + 1));
      ASSERT_TRUE(f.insert(fps.back()).ok()) << capacity << " " << i;
    }
    EXPECT_FALSE(f.insert(fp_of(f, q, 9999)).ok());
    ASSERT_EQ(f.debug_runs().size(), 1u);
    EXPECT_EQ(f.debug_runs()[0].second.size(), capacity);
    for (uint64_t i = 0; i < capacity; ++i) {
      EXPECT_TRUE(f.contains(fps[i]));
      EXPECT_EQ(f.find_slot(fps[i]), std::optional<uint64_t>((f.home(fps[i]) + i) % capacity));
    }
    // Removing every even entry must shift the survivors without losing any; the empty slots then
    // match capacity - len.
    for (uint64_t i = 0; i < capacity; i += 2) ASSERT_TRUE(f.remove(fps[i]).value());
    for (uint64_t i = 0; i < capacity; ++i) EXPECT_EQ(f.contains(fps[i]), i % 2 == 1);
    EXPECT_EQ(f.debug_empty_slots(), capacity - f.len());
  }
}

// The last home of the table: its run continues at slot 0 and pushes the runs
// of the first homes along.
TEST(QuotientFilter, RunsAtTheTableEndContinueAtItsStart) {
  auto f = make(200, 40);
  // The quotients with the highest and the lowest home.
  uint64_t last_q = 0, first_q = 0;
  // 200 slots use 8 quotient bits, so q below 256 reaches every quotient. The scan keeps the first
  // quotient with the highest home and the first with the lowest.
  for (uint64_t q = 0; q < 256; ++q) {
    if (f.home(fp_of(f, q, 1)) > f.home(fp_of(f, last_q, 1))) last_q = q;
    if (f.home(fp_of(f, q, 1)) < f.home(fp_of(f, first_q, 1))) first_q = q;
  }
  const uint64_t last_home = f.home(fp_of(f, last_q, 1));
  const uint64_t first_home = f.home(fp_of(f, first_q, 1));
  ASSERT_GE(last_home, 196u);  // five elements from here wrap around
  ASSERT_LE(first_home, 3u);
  std::vector<uint64_t> fps;
  for (uint64_t i = 1; i <= 5; ++i) {
    fps.push_back(fp_of(f, first_q, i));
    ASSERT_TRUE(f.insert(fps.back()).ok());
    fps.push_back(fp_of(f, last_q, i));
    ASSERT_TRUE(f.insert(fps.back()).ok());
  }
  for (uint64_t fp : fps) EXPECT_TRUE(f.contains(fp));
  // The wrapped part of the last run comes first at the table start, and the
  // first home's run follows it.
  for (uint64_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(f.find_slot(fp_of(f, last_q, i)), std::optional<uint64_t>((last_home + i - 1) % 200));
  }
  // These are the slots at the table start taken by the wrapped tail. A last home of 198 puts
  // entries at 198, 199, 0, 1 and 2, so wrapped = 3, and the first run starts at max(first_home,
  // 3). The assert last_home >= 196 keeps this positive.
  const uint64_t wrapped = last_home + 5 - 200;
  EXPECT_EQ(f.find_slot(fp_of(f, first_q, 1)),
            std::optional<uint64_t>(std::max(first_home, wrapped)));
  for (size_t i = 0; i < fps.size(); i += 3) ASSERT_TRUE(f.remove(fps[i]).value());
  for (size_t i = 0; i < fps.size(); ++i) EXPECT_EQ(f.contains(fps[i]), i % 3 != 0) << i;
  EXPECT_EQ(f.debug_empty_slots(), 200 - f.len());
}

TEST(QuotientFilter, OnlyTheLowQuotientAndRemainderBitsTakePart) {
  auto f = make(1000, 13);
  const uint64_t fp = 0x0123456789abcdefULL;
  // 13 bits give 10 + 11, so used is 21; flipping bit 21 or bit 63 touches nothing the filter
  // keeps.
  const uint32_t used = f.quotient_bits() + f.remainder_bits();
  ASSERT_TRUE(f.insert(fp).ok());
  EXPECT_TRUE(f.contains(fp ^ (uint64_t{1} << used)));
  EXPECT_TRUE(f.contains(fp ^ (uint64_t{1} << 63)));
}

}  // namespace
}  // namespace zindo

namespace zindo {
namespace {

// A filter of 300 slots (five blocks, the last one partly used) holding 200
// random fingerprints, and a copy of its table.
struct SavedTable {
  // 300 slots at 12 bits: 9 quotient bits, 10 remainder bits, and five 64-slot blocks in which
  // slots 300 to 319 are unused.
  QuotientFilter filter = make(300, 12);
  std::vector<uint64_t> fps;
  std::vector<uint64_t> words;
  SavedTable() {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
      fps.push_back(rng());
      EXPECT_TRUE(filter.insert(fps.back()).ok());
    }
    words.assign(filter.words(), filter.words() + filter.word_count());
  }
  Result<QuotientFilter> restore(const std::vector<uint64_t>& table, uint64_t len = 200) const {
    // Capacity, bits and hash kind must match the saved table. len defaults to the 200 inserted,
    // and the size is given in bytes.
    return QuotientFilter::restore(300, 12, SlotHash::Xxh64, len, table.data(),
                                   table.size() * sizeof(uint64_t));
  }
};

TEST(QuotientFilterRestore, ACopiedTableAnswersAsTheOriginal) {
  SavedTable saved;
  auto copy = saved.restore(saved.words);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->len(), 200u);
  EXPECT_EQ(copy->debug_runs(), saved.filter.debug_runs());
  for (uint64_t fp : saved.fps) EXPECT_TRUE(copy->contains(fp));
  // And it goes on working: one more element, one fewer.
  ASSERT_TRUE(copy->insert(12345).ok());
  EXPECT_TRUE(copy->contains(12345));
  EXPECT_TRUE(*copy->remove(saved.fps[0]));
}

TEST(QuotientFilterRestore, RefusesTablesThatDisagreeWithThemselves) {
  SavedTable saved;
  // Per the case labels, word 0 of a block holds its offset, and clearing words 1 and 2 leaves
  // elements with no runs.
  const uint64_t stride = saved.words.size() / 5;  // words per block of 64 slots
  struct Case {
    const char* what;
    std::function<void(std::vector<uint64_t>&)> damage;
    uint64_t len;
  };
  // Each case damages a fresh copy: one word short, len 301 over 300 slots, offset 1000, a flipped
  // bit in word 2, and bit 60 of block 4's word 1, which is slot 4 * 64 + 60 = 316, past slot 299.
  const Case cases[] = {
      {"a word short", [](auto& w) { w.pop_back(); }, 200},
      {"more elements than slots", [](auto&) {}, 301},
      {"an offset past the table", [&](auto& w) { w[2 * stride] = 1000; }, 200},
      {"a run end more than runs", [](auto& w) { w[2] ^= 1; }, 200},
      {"a slot past the last one", [&](auto& w) { w[4 * stride + 1] |= uint64_t{1} << 60; }, 200},
      {"elements but no runs",
       [&](auto& w) {
         for (uint64_t b = 0; b < 5; ++b) w[b * stride + 1] = w[b * stride + 2] = 0;
       },
       200},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> table = saved.words;
    c.damage(table);
    auto restored = saved.restore(table, c.len);
    ASSERT_FALSE(restored.ok()) << c.what;
    EXPECT_EQ(restored.error().message(), "Internal error: damaged filter table") << c.what;
  }
}

}  // namespace
}  // namespace zindo
