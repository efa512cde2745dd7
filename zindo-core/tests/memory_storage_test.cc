/*
 * Exercises MemoryStorage's statistics and its memory limit through public calls only. Each get,
 * remove, exists and successful set counts one operation, hit or miss, while a failed set, flush
 * and close count none. memory_usage is the sum of the key and value byte lengths over the stored
 * entries. A set is refused when the entries after it would pass max_memory, and the refused set
 * leaves the stored entry and the counters as they were.
 */
#include "storage/memory_storage.h"

#include <gtest/gtest.h>

namespace zindo {
namespace {

TEST(MemoryStorageTest, NewBackendHasZeroStats) {
  MemoryStorage s({});
  EXPECT_EQ(*s.stats(), StorageStats{});
  EXPECT_TRUE(s.keys()->empty());
}

TEST(MemoryStorageTest, MissesAreCountedAndFlushCloseAreNot) {
  MemoryStorage s({});
  EXPECT_EQ(*s.get("absent"), std::nullopt);
  EXPECT_FALSE(*s.remove("absent"));
  EXPECT_FALSE(*s.exists("absent"));
  // get, remove and exists on a missing key each count one, giving 3.
  EXPECT_EQ(s.stats()->operations, 3u);

  ASSERT_TRUE(s.set("k", "v").ok());
  EXPECT_TRUE(s.flush().ok());
  EXPECT_TRUE(s.close().ok());
  // The set brings the count to 4; flush and close add nothing.
  EXPECT_EQ(s.stats()->operations, 4u);
  // Still usable after close.
  EXPECT_EQ(*s.get("k"), "v");
  ASSERT_TRUE(s.set("k2", "w").ok());
  EXPECT_EQ(*s.get("k2"), "w");
}

TEST(MemoryStorageTest, StatsTrackKeysAndBytes) {
  MemoryStorage s({});
  ASSERT_TRUE(s.set("\xc3\xa9", "abc").ok());  // one two-byte character
  ASSERT_TRUE(s.set("k", "12").ok());
  EXPECT_EQ(s.stats()->total_keys, 2u);
  // Bytes are key plus value: 2 + 3 for the first entry and 1 + 2 for the second, 8 in all.
  EXPECT_EQ(s.stats()->memory_usage, 2u + 3u + 1u + 2u);
  ASSERT_TRUE(s.set("k", "").ok());
  // Overwriting k takes out its old 2-byte value, leaving 5 + 1 + 0.
  EXPECT_EQ(s.stats()->memory_usage, 5u + 1u);
  EXPECT_TRUE(*s.remove("k"));
  EXPECT_EQ(s.stats()->total_keys, 1u);
  EXPECT_EQ(s.stats()->memory_usage, 5u);

  uint64_t ops = s.stats()->operations;
  ASSERT_TRUE(s.clear().ok());
  StorageStats after = *s.stats();
  EXPECT_EQ(after.total_keys, 0u);
  EXPECT_EQ(after.memory_usage, 0u);
  EXPECT_EQ(after.disk_usage, 0u);
  // clear zeroes every size counter but is itself counted as one operation.
  EXPECT_EQ(after.operations, ops + 1);
}

// Each case runs its sets in order on a fresh backend with the given limit.
TEST(MemoryStorageTest, MemoryLimit) {
  struct Step {
    std::string key, value;
    bool ok;
  };
  struct Case {
    const char* name;
    uint64_t limit;
    std::vector<Step> steps;
    uint64_t want_bytes;
  };
  // With a limit of 10, "ab" plus "12345678" is exactly 10 bytes and passes; adding "c" with an
  // empty value would make 11 and fails.
  const Case cases[] = {
      {"sum equal to the limit passes", 10, {{"ab", "12345678", true}}, 10},
      {"one byte over fails", 10, {{"ab", "12345678", true}, {"c", "", false}}, 10},
      // The replaced entry's bytes are counted out: the map would hold 10.
      {"replacement near the limit passes",
       10,
       {{"ab", "12345678", true}, {"ab", "87654321", true}},
       10},
      {"replacement that would grow past the limit fails",
       10,
       {{"ab", "12345678", true}, {"ab", "123456789", false}},
       10},
      {"limit 0 refuses a non-empty key", 0, {{"a", "", false}}, 0},
      {"limit 0 refuses a non-empty value", 0, {{"", "v", false}}, 0},
      {"limit 0 admits the empty pair", 0, {{"", "", true}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageConfig config;
    config.max_memory = c.limit;
    MemoryStorage s(config);
    uint64_t ops = 0;
    for (const Step& step : c.steps) {
      Status r = s.set(step.key, step.value);
      EXPECT_EQ(r.ok(), step.ok);
      if (!r.ok()) {
        EXPECT_EQ(r.error(), Error::internal("Memory limit exceeded"));
      } else {
        ++ops;
      }
      EXPECT_EQ(s.stats()->operations, ops);  // a failed set is not counted
    }
    EXPECT_EQ(s.stats()->memory_usage, c.want_bytes);
  }
}

TEST(MemoryStorageTest, FailedSetLeavesValueInPlace) {
  StorageConfig config;
  config.max_memory = 4;
  MemoryStorage s(config);
  ASSERT_TRUE(s.set("k", "abc").ok());
  // 1 + 4 = 5 bytes would pass the limit of 4, so the set fails.
  EXPECT_FALSE(s.set("k", "abcd").ok());
  EXPECT_EQ(*s.get("k"), "abc");
  EXPECT_EQ(s.stats()->total_keys, 1u);
}

}  // namespace
}  // namespace zindo
