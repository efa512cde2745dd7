// PresenceFilter: growth by rebuild while inserts go on, its false-positive
// rate after growths, the saved form. The hashes are random 64-bit values;
// a "store" vector plays the backend whose keys a rebuild scans.
#include "engine/presence_filter.h"

#include "test_point_watch.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <span>
#include <thread>
#include <vector>

namespace zindo {
namespace {

MapletConfig config(uint64_t capacity, double rate = 0.01) {
  MapletConfig c;
  c.capacity = capacity;
  c.false_positive_rate = rate;
  return c;
}

using Homes = PresenceFilter::Homes;

std::unique_ptr<PresenceFilter> make(const MapletConfig& c, Homes homes = Homes::Savable) {
  auto f = PresenceFilter::create(c, c.capacity, 42, homes);
  EXPECT_TRUE(f.ok());
  return f.ok() ? std::move(f).value() : nullptr;
}

// Drives a filter as the engine does: every insert's hash goes into the
// store; a Grow (or a Full without a rebuild) begins a doubling whose scan
// of the store advances a batch per `scan_every` inserts.
struct Driver {
  PresenceFilter& filter;
  size_t scan_every;
  std::vector<uint64_t> store{};
  std::optional<PresenceFilter::Rebuild> rebuild{};
  size_t scanned = 0;
  size_t scan_end = 0;
  size_t since_scan = 0;
  int growths = 0;
  int abandoned = 0;     // rebuilds the writes outgrew
  bool spilled = false;  // keys went to spill tables

  void insert(uint64_t h) {
    auto added = filter.insert(h);
    while (added.kind == PresenceFilter::Inserted::Full) {
      if (added.rebuilding) {
        ASSERT_LT(scan_end, PresenceFilter::kScaledFrom) << "only a small rebuild is waited for";
        finish_scan();
      } else {
        begin();
      }
      added = filter.insert(h);
    }
    ASSERT_NE(added.kind, PresenceFilter::Inserted::Refused);
    store.push_back(h);
    spilled = spilled || filter.count() > filter.capacity();
    if (added.kind == PresenceFilter::Inserted::Grow) begin();
    if (rebuild && ++since_scan >= scan_every) {
      since_scan = 0;
      step();
    }
  }
  void begin() {
    ASSERT_FALSE(rebuild);
    const uint64_t capacity = PresenceFilter::capacity_for(
        filter.capacity() * 2, store.size() + filter.writes_while_rebuilding(store.size()));
    auto begun = filter.begin_rebuild(capacity, store.size());
    ASSERT_TRUE(begun.ok());
    rebuild = *begun;
    scanned = 0;
    scan_end = store.size();  // what the scan's snapshot holds
  }
  void step() {
    const size_t n = std::min<size_t>(64, scan_end - scanned);
    bool going = filter.add_rebuilt(*rebuild, std::span(store).subspan(scanned, n));
    scanned += n;
    if (going && scanned == scan_end) {
      going = filter.finish_rebuild(*rebuild);
      growths += going;
    }
    if (!going || scanned == scan_end) {
      abandoned += !going;
      rebuild.reset();
    }
  }
  void finish_scan() {
    while (rebuild) step();
  }
};

// Inserts keep going while the scan crawls (or races): no key is ever
// missing, whichever tables lookups use at the moment.
TEST(PresenceFilterTest, NoKeyIsMissingAcrossGrowths) {
  struct Case {
    uint64_t capacity;
    int keys;
    size_t scan_every;  // inserts per 64 hashes scanned
    bool spills;        // the old table fills before the switch
    bool outgrown;      // rebuilds are abandoned for want of room
    int growths;        // at least
  };
  const Case cases[] = {
      {1000, 40000, 1, false, false, 5},    // the scan far ahead of the writes
      {1000, 40000, 40, true, false, 5},    // behind: small rebuilds are waited for
      {80000, 600000, 100, true, true, 2},  // far behind, large rebuilds
  };
  for (Homes homes : {Homes::Savable, Homes::InMemory})
  for (const Case& c : cases) {
    SCOPED_TRACE(homes == Homes::Savable ? "savable homes" : "in-memory homes");
    auto f = make(config(c.capacity), homes);
    Driver d{*f, c.scan_every};
    std::mt19937_64 rng(c.scan_every);
    for (int i = 0; i < c.keys; ++i) {
      d.insert(rng());
      if (HasFatalFailure()) return;
      if (i % 997 == 0) {
        for (int j = 0; j < 100; ++j) ASSERT_TRUE(f->may_contain(d.store[rng() % d.store.size()]));
      }
    }
    d.finish_scan();
    for (uint64_t h : d.store) ASSERT_TRUE(f->may_contain(h)) << c.scan_every;
    EXPECT_GE(d.growths, c.growths) << c.scan_every;
    EXPECT_EQ(d.abandoned > 0, c.outgrown) << c.scan_every;
    EXPECT_EQ(d.spilled, c.spills) << c.scan_every;
    // Keys the filter confuses with one it holds are counted once.
    EXPECT_LE(f->count(), d.store.size()) << c.scan_every;
    EXPECT_GE(f->count(), d.store.size() * 98 / 100) << c.scan_every;
    EXPECT_GE(f->capacity(), d.store.size()) << c.scan_every;
  }
}

// After several growths, filled to 95% of its capacity, absent hashes are
// reported present at most at the configured rate.
TEST(PresenceFilterTest, FalsePositiveRateAtNinetyFivePercentAfterGrowths) {
  for (Homes homes : {Homes::Savable, Homes::InMemory})
  for (double rate : {0.01, 0.001}) {
    SCOPED_TRACE(homes == Homes::Savable ? "savable homes" : "in-memory homes");
    auto f = make(config(1000, rate), homes);
    Driver d{*f, 4};
    std::mt19937_64 rng(1);
    while (d.growths < 4 || d.rebuild) d.insert(rng());
    // The next growth begins at 7/8 of the capacity; until its scan is done
    // lookups ask this table alone, which fills on to 95%.
    d.scan_every = SIZE_MAX;
    const uint64_t capacity = f->capacity();
    while (f->count() < capacity * 95 / 100) d.insert(rng());
    ASSERT_EQ(f->capacity(), capacity);
    ASSERT_TRUE(d.rebuild);
    uint64_t hits = 0;
    constexpr uint64_t kProbes = 2'000'000;
    for (uint64_t i = 0; i < kProbes; ++i) hits += f->may_contain(rng());
    const double measured = static_cast<double>(hits) / kProbes;
    EXPECT_LE(measured, rate) << "capacity " << capacity;
    EXPECT_GT(measured, rate / 10) << "the table is sized for the rate, not far above it";
  }
}

// When the new table would have no room for the keys written meanwhile, an
// insert waits for a small rebuild's switch; a large rebuild is abandoned
// without a wait or a lost key, and the next one is twice as big.
TEST(PresenceFilterTest, ARebuildTheWritesOutgrow) {
  for (uint64_t capacity : {uint64_t{64}, PresenceFilter::kScaledFrom}) {
    auto f = make(config(capacity));
    std::mt19937_64 rng(3);
    while (f->insert(rng()).kind != PresenceFilter::Inserted::Grow) {
    }
    // A same-size rebuild whose scan will bring every key: nothing else fits.
    auto rebuild = f->begin_rebuild(capacity, capacity);
    ASSERT_TRUE(rebuild.ok());
    const uint64_t late = rng();
    auto added = f->insert(late);
    if (capacity < PresenceFilter::kScaledFrom) {
      EXPECT_EQ(added.kind, PresenceFilter::Inserted::Full);
      EXPECT_TRUE(added.rebuilding);
      ASSERT_TRUE(f->finish_rebuild(*rebuild));
      f->wait_for_change(added.epoch);  // returns at once: the switch happened
      EXPECT_EQ(f->insert(late).kind, PresenceFilter::Inserted::Done);
      EXPECT_TRUE(f->may_contain(late));
      continue;
    }
    EXPECT_EQ(added.kind, PresenceFilter::Inserted::Done);
    EXPECT_TRUE(f->may_contain(late));
    EXPECT_FALSE(f->add_rebuilt(*rebuild, std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(f->rebuilding());
    EXPECT_TRUE(f->may_contain(late));
    EXPECT_EQ(f->capacity(), capacity);
    auto again = f->begin_rebuild(capacity, capacity);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(f->finish_rebuild(*again));
    EXPECT_EQ(f->capacity(), 2 * capacity) << "twice the abandoned one";
  }
}

TEST(PresenceFilterTest, ResetDropsKeysAndARebuildInProgress) {
  auto f = make(config(64));
  for (uint64_t h = 1; h <= 10; ++h) f->insert(h * 0x9e3779b97f4a7c15ULL);
  auto rebuild = f->begin_rebuild(128, 10);
  ASSERT_TRUE(rebuild.ok());
  ASSERT_TRUE(f->reset().ok());
  EXPECT_FALSE(f->rebuilding());
  EXPECT_FALSE(f->add_rebuilt(*rebuild, std::vector<uint64_t>{1}));
  EXPECT_FALSE(f->finish_rebuild(*rebuild));
  EXPECT_EQ(f->count(), 0u);
  EXPECT_EQ(f->capacity(), 64u);
  EXPECT_FALSE(f->may_contain(0x9e3779b97f4a7c15ULL));
}

TEST(PresenceFilterTest, WithoutAutoResizeAFullFilterRefuses) {
  MapletConfig c = config(8);
  c.auto_resize = false;
  auto f = make(c);
  std::mt19937_64 rng(4);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f->insert(rng()).kind, PresenceFilter::Inserted::Done);
  EXPECT_EQ(f->insert(rng()).kind, PresenceFilter::Inserted::Refused);
}

// Two writers of one key that both found it missing under the shared lock:
// the second to take the exclusive lock finds it added and leaves it, so the
// key is counted once and is new to one writer only (the engine trusts that
// answer to skip the backend's look-up before storing a new key).
TEST(PresenceFilterTest, AKeyAddedMeanwhileIsNotAddedAgain) {
  for (Homes homes : {Homes::Savable, Homes::InMemory}) {
    testing_support::TestPointWatch watch;
    auto f = make(config(1000), homes);
    watch.hold(TestPoint::kFilterInsertUnlocked);
    std::atomic<int> fresh{0};
    auto insert = [&] { fresh += f->insert(42).fresh; };
    std::thread a(insert), b(insert);
    ASSERT_TRUE(watch.wait_for(TestPoint::kFilterInsertUnlocked, 2));
    watch.release(TestPoint::kFilterInsertUnlocked);
    a.join();
    b.join();
    EXPECT_EQ(fresh.load(), 1);
    EXPECT_EQ(f->count(), 1u);
  }
}

TEST(PresenceFilterTest, SavedFormRestoresTheSameAnswers) {
  auto f = make(config(1000));
  Driver d{*f, 2};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) d.insert(rng());
  d.finish_scan();
  auto saved = f->serialize();
  ASSERT_TRUE(saved);
  auto back = PresenceFilter::restore(config(1000), *saved, 2999);
  ASSERT_TRUE(back);
  PresenceFilter& r = **back;
  EXPECT_EQ(r.hash_key(), f->hash_key());
  EXPECT_EQ(r.hash("some key"), f->hash("some key"));
  EXPECT_EQ(r.capacity(), f->capacity());
  EXPECT_EQ(r.count(), 2999u);
  for (uint64_t h : d.store) ASSERT_TRUE(r.may_contain(h));
  for (int i = 0; i < 10000; ++i) {
    const uint64_t h = rng();
    ASSERT_EQ(r.may_contain(h), f->may_contain(h));
  }
  EXPECT_EQ(r.insert(rng()).kind, PresenceFilter::Inserted::Done);  // and it goes on

  // Another configuration, or a cut, gives nothing back.
  EXPECT_FALSE(PresenceFilter::restore(config(2000), *saved, 0));
  EXPECT_FALSE(PresenceFilter::restore(config(1000, 0.001), *saved, 0));
  EXPECT_FALSE(PresenceFilter::restore(config(1000), saved->substr(0, saved->size() - 8), 0));
  EXPECT_FALSE(PresenceFilter::restore(config(1000), "", 0));
  // Nor is there a saved form while a rebuild runs.
  ASSERT_TRUE(f->begin_rebuild(f->capacity() * 2, 0).ok());
  EXPECT_FALSE(f->serialize());
  // Nor ever for a filter whose homes hold in this process only.
  auto in_memory = make(config(1000), Homes::InMemory);
  ASSERT_EQ(in_memory->insert(rng()).kind, PresenceFilter::Inserted::Done);
  EXPECT_FALSE(in_memory->serialize());
}

}  // namespace
}  // namespace zindo

namespace zindo {
namespace {

// A rebuild leaves room for more writes than a doubling does once the last
// one saw writes take more than half its room, scaled by the size of the
// scan; small rebuilds, whose time is their task's start, do not count.
TEST(PresenceFilterTest, RoomForWritesFollowsTheLastRebuild) {
  constexpr uint64_t kBig = PresenceFilter::kScaledFrom;
  struct Case {
    uint64_t reserved, next_capacity, written, want;  // want: for 2 * reserved keys
  };
  const Case cases[] = {
      {1000, 2000, 800, 0},                      // small
      {kBig, 4 * kBig, kBig / 4, 0},             // an eighth of the room
      {kBig, 2 * kBig, kBig / 2 + 2, kBig + 4},  // over half: 0.5 per key
  };
  for (const Case& c : cases) {
    auto f = make(config(4 * c.reserved));
    EXPECT_EQ(f->writes_while_rebuilding(c.reserved), 0u);
    std::mt19937_64 rng(6);
    auto rebuild = f->begin_rebuild(c.next_capacity, c.reserved);
    ASSERT_TRUE(rebuild.ok());
    for (uint64_t i = 0; i < c.written; ++i) f->insert(rng());
    ASSERT_TRUE(f->finish_rebuild(*rebuild));
    EXPECT_EQ(f->writes_while_rebuilding(2 * c.reserved), c.want) << c.reserved << " " << c.written;
  }
}

}  // namespace
}  // namespace zindo
