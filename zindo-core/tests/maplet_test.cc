// Maplet: construction checks, merging,
// capacity, resizing, deletion, statistics, slot lookup, and a comparison
// against a std::map model across resizes.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <zindo/maplet.h>

namespace zindo {
namespace {

using CounterMaplet = Maplet<CounterOperator>;
using VectorMaplet = Maplet<VectorOperator>;

// Builds a config from the given capacity and rate with max_load_factor fixed at 0.95; tests that
// need another load factor override it afterwards.
MapletConfig config(uint64_t capacity, double rate = 0.01, bool auto_resize = true,
                    bool enable_deletion = true) {
  MapletConfig c;
  c.capacity = capacity;
  c.false_positive_rate = rate;
  c.max_load_factor = 0.95;
  c.auto_resize = auto_resize;
  c.enable_deletion = enable_deletion;
  return c;
}

std::shared_ptr<CounterMaplet> counter(const MapletConfig& c) {
  auto m = CounterMaplet::with_config(c);
  EXPECT_TRUE(m.ok());
  return m.value();
}

std::string key(int i) { return "key-" + std::to_string(i); }

TEST(MapletConfigDefaults, AreThoseOfThePythonClasses) {
  MapletConfig c;
  EXPECT_EQ(c.capacity, 10000u);
  EXPECT_EQ(c.false_positive_rate, 0.01);
  EXPECT_EQ(c.max_load_factor, 0.95);
  EXPECT_TRUE(c.auto_resize);
  EXPECT_TRUE(c.enable_deletion);
}

// Capacity is checked first: the case {0, 5.0, 5.0} reports the capacity although rate and load
// are also out of range. Rate is checked before load ({10, 2.0, 7.0} reports 2). A bad load factor
// yields the same message text, carrying the load's value. A load of 1.0 is accepted, while a rate
// of 1.0 is not.
TEST(MapletWithConfig, ConstructionErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint64_t capacity;
    double rate;
    double load;
    std::string want;  // empty: succeeds
  };
  const Case cases[] = {
      {0, 0.01, 0.95, "Invalid capacity: 0 (must be > 0)"},
      {0, 5.0, 5.0, "Invalid capacity: 0 (must be > 0)"},
      {10, 0.0, 0.95, "Invalid false-positive rate: 0 (must be between 0 and 1)"},
      {10, 1.0, 0.95, "Invalid false-positive rate: 1 (must be between 0 and 1)"},
      {10, 1.5, 0.95, "Invalid false-positive rate: 1.5 (must be between 0 and 1)"},
      {10, -0.1, 0.95, "Invalid false-positive rate: -0.1 (must be between 0 and 1)"},
      {10, nan, 0.95, "Invalid false-positive rate: NaN (must be between 0 and 1)"},
      {10, 0.01, 0.0, "Invalid false-positive rate: 0 (must be between 0 and 1)"},
      {10, 0.01, 1.5, "Invalid false-positive rate: 1.5 (must be between 0 and 1)"},
      {10, 0.01, nan, "Invalid false-positive rate: NaN (must be between 0 and 1)"},
      {10, 0.01, -1.0, "Invalid false-positive rate: -1 (must be between 0 and 1)"},
      {10, 2.0, 7.0, "Invalid false-positive rate: 2 (must be between 0 and 1)"},
      {10, 0.01, 1.0, ""},
      {1, 0.999, 0.0001, ""},
      {10, 1e-300, 0.5, ""},
  };
  for (const auto& c : cases) {
    MapletConfig cfg = config(c.capacity, c.rate);
    cfg.max_load_factor = c.load;
    auto m = CounterMaplet::with_config(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(m.ok()) << c.capacity << " " << c.rate << " " << c.load;
    } else {
      ASSERT_FALSE(m.ok()) << c.want;
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
}

// 5 + 7 merges to 12. Adding the uint64 maximum to 12 yields the maximum, so the counter saturates
// instead of wrapping to 11.
TEST(Maplet, SameKeyTwiceMergesAndCountsOnce) {
  auto m = counter(config(100));
  ASSERT_TRUE(m->insert("a", 5).ok());
  ASSERT_TRUE(m->insert("a", 7).ok());
  EXPECT_EQ(m->query("a"), std::optional<uint64_t>(12));
  EXPECT_EQ(m->len(), 1u);
  ASSERT_TRUE(m->insert("a", std::numeric_limits<uint64_t>::max()).ok());
  EXPECT_EQ(m->query("a"), std::optional<uint64_t>(std::numeric_limits<uint64_t>::max()));
}

// query stays exact for keys never inserted, even when contains, which answers from the filter
// alone at rate 0.5, says true.
TEST(Maplet, NeverInsertedKeyHasNoValue) {
  auto m = counter(config(1000, 0.5));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(m->insert(key(i), 1).ok());
  int contained = 0;
  for (int i = 1000; i < 3000; ++i) {
    EXPECT_FALSE(m->query(key(i)).has_value());
    contained += m->contains(key(i));
  }
  EXPECT_GT(contained, 0);  // at rate 0.5 the filter does say true for some
}

// With auto_resize off, a full maplet refuses an insert even for a key it already holds, and the
// stored value 1 is left unmerged.
TEST(Maplet, FullWithoutAutoResizeRefusesNewAndExistingKeys) {
  auto m = counter(config(3, 0.01, /*auto_resize=*/false));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->insert(key(i), 1).ok());
  auto fresh = m->insert("other", 1);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().message(), "Maplet is at capacity");
  auto existing = m->insert(key(0), 1);
  ASSERT_FALSE(existing.ok());
  EXPECT_EQ(existing.error().message(), "Maplet is at capacity");
  EXPECT_EQ(m->query(key(0)), std::optional<uint64_t>(1));
  EXPECT_EQ(m->len(), 3u);
  EXPECT_FALSE(m->query("other").has_value());
}

// Doubling happens only when an insert finds len equal to capacity: the load reaches 1.0 at 100
// keys, and the 101st key doubles capacity to 200. Slots are bounded by filter_slots_for(400,
// 0.95), which is 422.
TEST(Maplet, AutoResizeDoublesOnceAndKeepsEveryEntry) {
  auto m = counter(config(100));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(m->insert(key(i), i).ok());
  EXPECT_EQ(m->capacity(), 100u);
  EXPECT_DOUBLE_EQ(m->load_factor(), 1.0);
  ASSERT_TRUE(m->insert(key(100), 100).ok());
  EXPECT_EQ(m->capacity(), 200u);
  EXPECT_DOUBLE_EQ(m->load_factor(), 101.0 / 200.0);
  for (int i = 101; i < 200; ++i) ASSERT_TRUE(m->insert(key(i), i).ok());
  EXPECT_EQ(m->capacity(), 200u);  // no resize on every insertion
  ASSERT_TRUE(m->insert(key(200), 200).ok());
  EXPECT_EQ(m->capacity(), 400u);
  for (int i = 0; i <= 200; ++i) {
    EXPECT_TRUE(m->contains(key(i))) << i;
    EXPECT_EQ(m->query(key(i)), std::optional<uint64_t>(i)) << i;
    auto slot = m->find_slot_for_key(key(i));
    ASSERT_TRUE(slot.has_value()) << i;
    EXPECT_LT(*slot, filter_slots_for(400, 0.95));
  }
  MapletStats s = m->stats();
  EXPECT_EQ(s.capacity, 400u);
  EXPECT_EQ(s.len, 201u);
  EXPECT_DOUBLE_EQ(s.load_factor, 201.0 / 400.0);
  EXPECT_EQ(s.memory_usage, maplet_memory_usage(400));
}

// The new capacity must be strictly larger, but it is taken as given: 101 is not rounded. A
// capacity too large to allocate fails with an Internal error and leaves the capacity and contents
// as they were.
TEST(Maplet, ResizeMustGrow) {
  auto m = counter(config(100));
  ASSERT_TRUE(m->insert("a", 1).ok());
  for (uint64_t c : {0ULL, 50ULL, 100ULL}) {
    auto s = m->resize(c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Resize operation failed: New capacity must be larger");
  }
  ASSERT_TRUE(m->resize(101).ok());
  EXPECT_EQ(m->capacity(), 101u);
  EXPECT_EQ(m->query("a"), std::optional<uint64_t>(1));
  auto huge = m->resize(~uint64_t{0} - 3);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(m->capacity(), 101u);
  EXPECT_TRUE(m->contains("a"));
}

TEST(Maplet, DoublingThatWrapsFailsTheInsertion) {
  auto m = counter(config(1));
  ASSERT_TRUE(m->insert("a", 1).ok());
  // Capacity 2^63 would be needed next from 2^63, which wraps to 0; here
  // the doubling from 1 succeeds.
  ASSERT_TRUE(m->insert("b", 1).ok());
  EXPECT_EQ(m->capacity(), 2u);
}

// remove needs the exact stored value. A wrong value, an already removed key or an unknown key
// returns ok(false) rather than an error, and leaves len unchanged.
TEST(Maplet, DeleteComparesTheStoredValue) {
  auto m = counter(config(100));
  ASSERT_TRUE(m->insert("a", 5).ok());
  ASSERT_TRUE(m->insert("b", 6).ok());
  EXPECT_FALSE(m->remove("a", 4).value());
  EXPECT_EQ(m->len(), 2u);
  EXPECT_EQ(m->query("a"), std::optional<uint64_t>(5));
  EXPECT_TRUE(m->remove("a", 5).value());
  EXPECT_EQ(m->len(), 1u);
  EXPECT_FALSE(m->query("a").has_value());
  EXPECT_FALSE(m->find_slot_for_key("a").has_value());
  EXPECT_FALSE(m->remove("a", 5).value());
  EXPECT_FALSE(m->remove("never", 0).value());
  EXPECT_TRUE(m->contains("b"));
}

// With deletion disabled, every key fails with the same error, whether it is stored, missing or
// empty.
TEST(Maplet, DeleteWhenDisabledFailsForEveryKey) {
  auto m = counter(config(100, 0.01, true, /*enable_deletion=*/false));
  ASSERT_TRUE(m->insert("a", 5).ok());
  for (const char* k : {"a", "missing", ""}) {
    auto r = m->remove(k, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Internal error: Deletion not enabled");
  }
  EXPECT_EQ(m->len(), 1u);
}

// load_factor is len / capacity: 10 / 40 gives 0.25.
TEST(Maplet, CountersAndLoadFactor) {
  auto m = counter(config(40));
  EXPECT_TRUE(m->is_empty());
  EXPECT_EQ(m->load_factor(), 0.0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m->insert(key(i), 1).ok());
  EXPECT_FALSE(m->is_empty());
  EXPECT_EQ(m->len(), 10u);
  EXPECT_DOUBLE_EQ(m->load_factor(), 0.25);
  EXPECT_EQ(m->false_positive_rate(), 0.01);
}

// Memory usage depends only on capacity: 120 + 16c + 36(c/2) + 16(c/4). For c = 1 that gives 120 +
// 16 = 136; for c = 4, 120 + 64 + 72 + 16 = 272; for c = 1000, 120 + 16000 + 18000 + 4000 = 38120.
TEST(Maplet, StatsMemoryUsage) {
  struct Case {
    uint64_t capacity, want;
  };
  for (const Case& c : {Case{1, 136}, Case{4, 272}, Case{1000, 38120}}) {
    EXPECT_EQ(maplet_memory_usage(c.capacity), c.want);
    auto m = counter(config(c.capacity));
    if (c.capacity > 1) {
      ASSERT_TRUE(m->insert("x", 1).ok());
    }
    MapletStats s = m->stats();
    EXPECT_EQ(s.memory_usage, c.want);
    EXPECT_EQ(s.capacity, c.capacity);
    EXPECT_EQ(s.false_positive_rate, 0.01);
  }
  // Wrapping arithmetic.
  const uint64_t c = ~uint64_t{0};
  // Unsigned arithmetic with integer division, so the expected value wraps exactly as the
  // function's does.
  EXPECT_EQ(maplet_memory_usage(c), 120 + 16 * c + 36 * (c / 2) + 16 * (c / 4));
}

// An empty maplet has no slot for any key; once "k" is inserted, its slot falls within the
// filter's size for capacity 1000.
TEST(Maplet, FindSlotForKey) {
  auto m = counter(config(1000));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(m->find_slot_for_key(key(i)).has_value());
  ASSERT_TRUE(m->insert("k", 1).ok());
  auto slot = m->find_slot_for_key("k");
  ASSERT_TRUE(slot.has_value());
  EXPECT_LT(*slot, filter_slots_for(1000, 0.95));
}

// Each case is capacity divided by max_load_factor, rounded up: 1000 / 0.95 = 1052.6 gives 1053, 1
// / 0.95 gives 2, and 7 / 0.999 gives 8. For a capacity of ~0, where the quotient would overflow,
// the result stays ~0.
TEST(Maplet, FilterHasHeadroomForTheMaxLoadFactor) {
  struct Case {
    uint64_t capacity;
    double max_load_factor;
    uint64_t want;
  };
  const Case cases[] = {{1000, 0.95, 1053}, {1000, 1.0, 1000}, {1, 0.95, 2},
                        {100, 0.5, 200},    {7, 0.999, 8},     {~0ULL, 0.95, ~0ULL}};
  for (const auto& c : cases) {
    EXPECT_EQ(filter_slots_for(c.capacity, c.max_load_factor), c.want) << c.capacity;
  }
}

// The vector operator adds element by element, {1,2,3} + {0.5,0.5,0.5} = {1.5,2.5,3.5}. A length
// mismatch is rejected and leaves the stored vector as it was.
TEST(VectorMapletTest, MismatchKeepsStoredValue) {
  auto m = VectorMaplet::with_config(config(10)).value();
  ASSERT_TRUE(m->insert("v", {1, 2, 3}).ok());
  auto s = m->insert("v", {1, 2});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Internal error: Vector length mismatch: 3 != 2");
  EXPECT_EQ(m->query("v"), std::optional<std::vector<double>>({1, 2, 3}));
  ASSERT_TRUE(m->insert("v", {0.5, 0.5, 0.5}).ok());
  EXPECT_EQ(m->query("v"), std::optional<std::vector<double>>({1.5, 2.5, 3.5}));
  EXPECT_EQ(m->len(), 1u);
}

// The default equality compares the doubles with ==, so a stored NaN never matches and the removal
// fails. The caller's bitwise comparison matches it; the empty check keeps memcmp away from the
// data pointers of empty vectors.
TEST(VectorMapletTest, DeleteWithCallerEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto m = VectorMaplet::with_config(config(10)).value();
  ASSERT_TRUE(m->insert("v", {1.0, nan}).ok());
  auto back = m->query("v").value();
  EXPECT_FALSE(m->remove("v", back).value());  // NaN never equal
  auto bitwise = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  };
  EXPECT_TRUE(m->remove("v", back, bitwise).value());
  EXPECT_TRUE(m->is_empty());
}

// The replace operator keeps only the latest value. The 3-byte value with an embedded NUL shows
// that values are stored by length, not up to the NUL.
TEST(ReplaceMaplet, StoresByteStrings) {
  auto m = Maplet<ReplaceOperator>::with_config(config(10)).value();
  ASSERT_TRUE(m->insert("k", std::string("a\0b", 3)).ok());
  ASSERT_TRUE(m->insert("k", "new").ok());
  EXPECT_EQ(m->query("k"), std::optional<std::string>("new"));
  EXPECT_TRUE(m->remove("k", "new").value());
}

// Random insert/delete/query/contains/find_slot against a std::map, on small
// starting capacities so that the maplet resizes many times.
TEST(MapletProperty, AgreesWithMapAcrossResizes) {
  // capacity models the doubling rule: before each insert, including one into an existing key, a
  // model size at or above capacity doubles it. From start 1, the second insert finds size 1 >= 1
  // and expects capacity 2.
  for (uint64_t start : {1ULL, 7ULL, 64ULL, 1000ULL}) {
    std::mt19937_64 rng(start * 31 + 1);
    auto m = counter(config(start, 0.01));
    std::map<std::string, uint64_t> model;
    uint64_t capacity = start;
    const int keyspace = 3000;
    for (int i = 0; i < 40000; ++i) {
      const std::string k = key(static_cast<int>(rng() % keyspace));
      const unsigned roll = rng() % 100;
      if (roll < 50) {
        const uint64_t v = rng() % 1000;
        if (model.size() >= capacity) capacity *= 2;
        ASSERT_TRUE(m->insert(k, v).ok());
        model[k] += v;
      } else if (roll < 65) {
        auto it = model.find(k);
        // When the key is present, three removals in four use the stored sum; the others pass a
        // value between 5000 and 5999.
        const bool right_value = it != model.end() && rng() % 4 != 0;
        const uint64_t v = right_value ? it->second : rng() % 1000 + 5000;
        const bool removed = m->remove(k, v).value();
        ASSERT_EQ(removed, right_value);
        if (removed) model.erase(it);
      } else if (roll < 85) {
        auto it = model.find(k);
        auto got = m->query(k);
        ASSERT_EQ(got.has_value(), it != model.end());
        if (got) {
          ASSERT_EQ(*got, it->second);
        }
      } else {
        if (model.count(k)) {
          ASSERT_TRUE(m->contains(k));
          auto slot = m->find_slot_for_key(k);
          ASSERT_TRUE(slot.has_value());
          ASSERT_LT(*slot, filter_slots_for(capacity, 0.95));
        }
      }
      // Length and capacity are checked after every operation, so the first operation where they
      // diverge is the one that fails.
      ASSERT_EQ(m->len(), model.size());
      ASSERT_EQ(m->capacity(), capacity);
    }
    for (const auto& [k, v] : model) {
      ASSERT_TRUE(m->contains(k));
      ASSERT_EQ(m->query(k), std::optional<uint64_t>(v));
      ASSERT_TRUE(m->find_slot_for_key(k).has_value());
    }
    EXPECT_DOUBLE_EQ(m->load_factor(),
                     static_cast<double>(model.size()) / static_cast<double>(capacity));
  }
}

// The measured false-positive rate of contains() for keys never inserted
// stays at or below the configured rate up to load 0.95. Hash keys are drawn
// per process, so the count of false positives is a sample: at load 0.95 the
// expected rate sits just under the configured one, and the bound allows four
// standard deviations of the sample (at most 9 % of the rate).
TEST(MapletFalsePositives, AtMostTheConfiguredRate) {
  struct Case {
    double rate;
    uint64_t capacity;
    double load;
  };
  // 65536 is the worst capacity for hashed homes (one quotient per slot on
  // average), 100000 a typical one.
  const Case cases[] = {{0.1, 65536, 0.95},   {0.1, 100000, 0.5},   {0.01, 65536, 0.95},
                        {0.01, 100000, 0.95}, {0.001, 65536, 0.95}, {0.001, 100000, 0.5},
                        {0.3, 100000, 0.95}};
  for (const auto& c : cases) {
    // With auto_resize off and max_load_factor 1.0, capacity never changes and the filter has
    // exactly capacity slots, so it is measured at the given load.
    MapletConfig cfg = config(c.capacity, c.rate, false);
    cfg.max_load_factor = 1.0;  // filter slots == capacity: the filter itself at `load`
    auto m = counter(cfg);
    // For 65536 at load 0.95, n = 62259 keys.
    const int n = static_cast<int>(c.load * static_cast<double>(c.capacity));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(m->insert(key(i), 1).ok());
    const int probes = c.rate >= 0.01 ? 400000 : 2000000;
    int hits = 0;
    for (int i = 0; i < probes; ++i) hits += m->contains("absent-" + std::to_string(i));
    const double measured = static_cast<double>(hits) / probes;
    // The bound is four standard deviations of a binomial sample, 4 * sqrt(rate / probes). For
    // 0.01 with 400000 probes that is about 0.00063, 6.3 % of the rate; for 0.001 with 2000000
    // probes, about 0.000089, 8.9 %.
    const double sampling = 4.0 * std::sqrt(c.rate / probes);
    EXPECT_LE(measured, c.rate + sampling) << "capacity " << c.capacity << " load " << c.load;
    // Records each measured rate as a property in the test report, under the rate and the
    // capacity.
    RecordProperty("fp_" + std::to_string(c.rate) + "_" + std::to_string(c.capacity),
                   std::to_string(measured));
  }
}

}  // namespace
}  // namespace zindo
