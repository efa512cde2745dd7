#include "base/sharded_map.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace zindo {
namespace {

TEST(ShardedMapTest, TotalsFollowEveryChange) {
  ShardedMap m;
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
    ShardedMap m;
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
  ShardedMap m;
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

}  // namespace
}  // namespace zindo
