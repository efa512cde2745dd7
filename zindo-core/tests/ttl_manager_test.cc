#include "engine/ttl_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace zindo {
namespace {

// A TtlManager on a clock the test sets.
struct FakeClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1000);
  TtlManager::Clock clock() const {
    return [n = now] { return n->load(); };
  }
};

TtlConfig config(uint64_t batch = 1000) {
  TtlConfig c;
  c.max_cleanup_batch = batch;
  return c;
}

TEST(TtlManagerTest, ZeroSecondsIsExpiredAtOnce) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set_ttl("k", 0);
  EXPECT_TRUE(m.is_expired("k"));
  EXPECT_EQ(m.get_ttl("k"), 0u);
  EXPECT_FALSE(m.is_expired("other"));
  EXPECT_EQ(m.get_ttl("other"), std::nullopt);
}

TEST(TtlManagerTest, RemainingTimeCountsDownToZero) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set_ttl("k", 60);
  EXPECT_EQ(m.get_ttl("k"), 60u);
  *t.now += 59;
  EXPECT_EQ(m.get_ttl("k"), 1u);
  EXPECT_FALSE(m.is_expired("k"));
  *t.now += 1;
  EXPECT_EQ(m.get_ttl("k"), 0u);
  EXPECT_TRUE(m.is_expired("k"));
  *t.now += 100;
  EXPECT_EQ(m.get_ttl("k"), 0u);  // passed, not yet taken: 0, not none
}

// now + seconds saturates: a huge TTL never wraps into the past.
TEST(TtlManagerTest, HugeTtlSaturates) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  const uint64_t max = ~uint64_t{0};
  m.set_ttl("k", max);
  EXPECT_FALSE(m.is_expired("k"));
  EXPECT_EQ(m.get_ttl("k"), max - 1000);
  m.set_ttl("j", max - 500);
  EXPECT_EQ(m.get_ttl("j"), max - 1000);
  EXPECT_TRUE(m.take_due().empty());
}

TEST(TtlManagerTest, SecondRegistrationReplacesTheFirst) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set_ttl("k", 10);
  m.set_ttl("k", 20);
  TtlStats s = m.stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.next_expiry, 1020u);
  *t.now += 15;
  EXPECT_TRUE(m.take_due().empty());  // the first time is gone from the index too
  EXPECT_TRUE(m.remove_ttl("k"));
  EXPECT_FALSE(m.remove_ttl("k"));
  EXPECT_EQ(m.stats().entries, 0u);
  EXPECT_FALSE(m.stats().next_expiry.has_value());
}

TEST(TtlManagerTest, StatsCountDueEntriesUntilTaken) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set_ttl("a", 0);
  m.set_ttl("b", 0);
  m.set_ttl("c", 5);
  TtlStats s = m.stats();
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.expired_pending, 2u);
  EXPECT_EQ(s.next_expiry, 1000u);  // due now: both pending and next
  auto due = m.take_due();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].key, "a");  // registration order within a second
  EXPECT_EQ(due[1].key, "b");
  s = m.stats();
  EXPECT_EQ(s.expired_pending, 0u);
  EXPECT_EQ(s.next_expiry, 1005u);
  // Taken keys stay registered until their deletion confirms them.
  EXPECT_EQ(s.entries, 3u);
  EXPECT_TRUE(m.remove_if_current(due[0]));
  EXPECT_FALSE(m.remove_if_current(due[0]));
  EXPECT_EQ(m.stats().entries, 2u);
}

// A key whose expiry changed after a pass took it is not to be deleted.
TEST(TtlManagerTest, StaleEntryIsNotCurrent) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set_ttl("renewed", 0);
  m.set_ttl("persisted", 0);
  m.set_ttl("cleared", 0);
  auto due = m.take_due();
  ASSERT_EQ(due.size(), 3u);
  m.set_ttl("renewed", 100);
  m.remove_ttl("persisted");
  m.clear();
  m.set_ttl("cleared", 0);
  for (const auto& e : due) EXPECT_FALSE(m.remove_if_current(e)) << e.key;
}

TEST(TtlManagerTest, OnePassTakesEverySecondUpToTheBatch) {
  struct Case {
    const char* name;
    uint64_t distinct_seconds;  // 1500 keys spread over this many past seconds
    std::vector<size_t> passes;
  };
  const Case cases[] = {
      {"one second", 1, {1500, 0}},
      {"1500 seconds", 1500, {1000, 500, 0}},
  };
  for (const auto& c : cases) {
    FakeClock t;
    TtlManager m(config(1000), t.clock());
    for (int i = 0; i < 1500; ++i) {
      *t.now = 1000 + (c.distinct_seconds == 1 ? 0 : i);
      m.set_ttl("k" + std::to_string(i), 0);
    }
    *t.now = 5000;
    EXPECT_EQ(m.stats().expired_pending, 1500u) << c.name;
    for (size_t want : c.passes) EXPECT_EQ(m.take_due().size(), want) << c.name;
  }
}

TEST(TtlManagerTest, DropExpiredKeepsOrderOfTheOthers) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set_ttl("b", 0);
  m.set_ttl("d", 60);
  std::vector<std::string> keys = {"a", "b", "c", "d"};
  m.drop_expired(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));
  auto with = m.keys();
  std::sort(with.begin(), with.end());
  EXPECT_EQ(with, (std::vector<std::string>{"b", "d"}));
}

TEST(TtlManagerTest, StopCleanupWithoutTaskAndTwice) {
  TtlManager m(config());
  m.stop_cleanup();
  m.stop_cleanup();
}

TEST(TtlManagerTest, CleanupTaskHandsDueEntriesToTheCallback) {
  Runtime runtime(1);
  TtlManager m(config());
  std::mutex mu;
  std::vector<std::string> seen;
  m.set_ttl("gone", 0);
  m.set_ttl("stays", 3600);
  ASSERT_TRUE(m.start_cleanup(runtime, [&](std::vector<TtlEntry> due) {
                 std::lock_guard lock(mu);
                 for (auto& e : due) seen.push_back(e.key);
               }).ok());
  // The first tick is immediate.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.stop_cleanup();
  m.stop_cleanup();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"gone"});
}

TEST(TtlManagerTest, NoTaskWhenBackgroundCleanupIsOff) {
  Runtime runtime(1);
  TtlConfig c = config();
  c.background_cleanup = false;
  TtlManager m(c);
  ASSERT_TRUE(m.start_cleanup(runtime, [](std::vector<TtlEntry>) { FAIL(); }).ok());
  EXPECT_EQ(runtime.worker_count(), 0u);
}

}  // namespace
}  // namespace zindo
