#include "base/sharded_map.h"

#include <algorithm>
#include <map>
#include <random>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zindo/internal/hash.h>

namespace zindo {
namespace {

// The map with each key hashed as the backends hash it.
class Map {
 public:
  bool set(std::string_view k, std::string_view v, std::optional<uint64_t> limit = std::nullopt) {
    return m_.set(k, fingerprint(k), v, limit);
  }
  std::optional<std::string> get(std::string_view k) const { return m_.get(k, fingerprint(k)); }
  bool remove(std::string_view k) { return m_.remove(k, fingerprint(k)); }
  std::vector<std::string> keys() const { return m_.keys(); }
  void clear() { m_.clear(); }
  uint64_t size() const { return m_.size(); }
  uint64_t bytes() const { return m_.bytes(); }
  ShardedMap& raw() { return m_; }

 private:
  ShardedMap m_;
};

TEST(ShardedMapTest, TotalsFollowEveryChange) {
  Map m;
  EXPECT_TRUE(m.set("ab", "xyz"));
  EXPECT_TRUE(m.set("c", ""));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.bytes(), 6u);
  EXPECT_TRUE(m.set("ab", "x"));  // replacement counts the old bytes out
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.bytes(), 4u);
  EXPECT_TRUE(m.remove("ab"));
  EXPECT_FALSE(m.remove("ab"));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.bytes(), 1u);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.bytes(), 0u);
  EXPECT_TRUE(m.keys().empty());
}

TEST(ShardedMapTest, LimitCountsReplacedBytesOut) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::string key, value;
    bool want;
  };
  // The map holds "k" -> "12345678" (9 bytes) before each case.
  const Case cases[] = {
      {"new key fits exactly", 10, "n", "", true},
      {"new key one byte over", 10, "n", "x", false},
      {"replacement of equal size", 9, "k", "abcdefgh", true},
      {"replacement that shrinks", 5, "k", "a", true},
      {"replacement one byte over", 9, "k", "abcdefghi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m;
    ASSERT_TRUE(m.set("k", "12345678"));
    EXPECT_EQ(m.set(c.key, c.value, c.limit), c.want);
    if (!c.want) {
      EXPECT_EQ(m.get("k"), "12345678");
      EXPECT_EQ(m.bytes(), 9u);
      EXPECT_EQ(m.size(), 1u);
    }
  }
}

TEST(ShardedMapTest, ConcurrentWritersKeepExactTotalsAndLimit) {
  Map m;
  constexpr int kThreads = 4;
  constexpr int kKeys = 2000;
  static constexpr uint64_t kLimit = 3000;  // well below what the writers try to add
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
        m.set(key, std::string(i % 7, 'v'), kLimit);
        if (i % 3 == 0) m.remove(key);
        (void)m.get(key);
      }
    });
  }
  for (auto& th : threads) th.join();

  uint64_t bytes = 0;
  auto keys = m.keys();
  for (const auto& k : keys) bytes += k.size() + m.get(k)->size();
  EXPECT_EQ(m.size(), keys.size());
  EXPECT_EQ(m.bytes(), bytes);
  EXPECT_LE(m.bytes(), kLimit);
}

// Keys and values of every length class the entry's length fields take
// (one-byte and multi-byte lengths, empty), read back whole.
TEST(ShardedMapTest, EntriesKeepKeysAndValuesOfEveryLength) {
  const std::string long_key(300, 'k');
  const std::string big_value(70000, '\xff');
  struct Case {
    std::string key, value;
  };
  const Case cases[] = {
      {"", ""},
      {"v", "v"},
      {"k", ""},
      {"user:1:00ff00ff00", std::string(100, 'x')},
      {long_key, "short"},
      {"short", big_value},
      {long_key + "2", big_value},
      {std::string("nul\0key", 7), std::string("\0\0", 2)},
  };
  Map m;
  uint64_t bytes = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(m.set(c.key, c.value));
    bytes += c.key.size() + c.value.size();
  }
  EXPECT_EQ(m.size(), std::size(cases));
  EXPECT_EQ(m.bytes(), bytes);
  for (const Case& c : cases) EXPECT_EQ(m.get(c.key), c.value) << c.key.size();
  std::vector<std::string> keys = m.keys();
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.key);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
}

// Two keys that share a hash share a shard and a probe sequence; the key
// itself still tells them apart.
TEST(ShardedMapTest, KeysWithOneHashStayDistinct) {
  ShardedMap m;
  constexpr uint64_t kHash = 0x0123456789abcdefULL;
  ASSERT_TRUE(m.set("a", kHash, "1"));
  ASSERT_TRUE(m.set("b", kHash, "2"));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.get("a", kHash), "1");
  EXPECT_EQ(m.get("b", kHash), "2");
  EXPECT_FALSE(m.contains("c", kHash));
  EXPECT_TRUE(m.remove("a", kHash));
  EXPECT_EQ(m.get("a", kHash), std::nullopt);
  EXPECT_EQ(m.get("b", kHash), "2");
}

// The table probes linearly from a key's hash and closes the gap a removal
// leaves by moving later keys back. Hashes chosen to pile keys into one
// cluster (one shard, few home slots, homes at the table's last slot so
// that the cluster wraps round to its start) must still find every key
// after any mix of sets, replacements and removals, across growth.
TEST(ShardedMapTest, CollidingHashesSurviveRemovalsAndGrowth) {
  static constexpr uint64_t kShard = uint64_t{5} << 58;
  struct Case {
    const char* name;
    uint64_t (*hash)(uint64_t i);
  };
  const Case cases[] = {
      {"one home, wrapping", [](uint64_t i) { return kShard | (i << 20) | 0xFFFFF; }},
      {"four homes", [](uint64_t i) { return kShard | (i << 20) | (i % 4) * 3; }},
      {"spread", [](uint64_t i) { return kShard | (i * uint64_t{0x9E3779B97F4A7C15} >> 6); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShardedMap m;
    std::map<std::string, std::string> want;
    std::mt19937_64 rng(7);
    auto hash_of = [&](const std::string& k) { return c.hash(std::stoull(k.substr(1))); };
    for (int step = 0; step < 4000; ++step) {
      const std::string key = "k" + std::to_string(rng() % 300);
      const uint64_t h = hash_of(key);
      switch (rng() % 3) {
        case 0:
        case 1: {
          const std::string value = std::to_string(step);
          ASSERT_TRUE(m.set(key, h, value));
          want[key] = value;
          break;
        }
        default:
          ASSERT_EQ(m.remove(key, h), want.erase(key) == 1) << key;
      }
      if (step % 97 == 0 || step == 3999) {
        ASSERT_EQ(m.size(), want.size());
        for (int i = 0; i < 300; ++i) {
          const std::string k = "k" + std::to_string(i);
          auto it = want.find(k);
          ASSERT_EQ(m.get(k, hash_of(k)),
                    it == want.end() ? std::nullopt : std::optional<std::string>(it->second))
              << k << " at step " << step;
        }
      }
    }
    std::vector<std::string> keys = m.keys();
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> want_keys;
    for (const auto& [k, v] : want) want_keys.push_back(k);
    EXPECT_EQ(keys, want_keys);
  }
}

TEST(ShardedMapTest, VisitLendsTheStoredValueOnce) {
  Map m;
  ASSERT_TRUE(m.set("k", "value"));
  int calls = 0;
  std::string seen;
  EXPECT_TRUE(m.raw().visit("k", fingerprint("k"), [&](std::string_view v) {
    ++calls;
    seen = v;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "value");
  EXPECT_FALSE(m.raw().visit("absent", fingerprint("absent"), [&](std::string_view) { ++calls; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zindo
