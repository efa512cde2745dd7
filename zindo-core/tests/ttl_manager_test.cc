#include "engine/ttl_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace zindo {
namespace {

// A TtlManager on a clock the test sets, in milliseconds.
struct FakeClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'000'000);
  TtlManager::Clock clock() const {
    return [n = now] { return n->load(); };
  }
};

TtlConfig config(uint64_t batch = 1000) {
  TtlConfig c;
  c.max_cleanup_batch = batch;
  return c;
}

TEST(TtlManagerTest, ExpiredFromItsTimeOn) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set("k", 1'000'500);
  EXPECT_EQ(m.expiry_of("k"), 1'000'500u);
  EXPECT_FALSE(m.is_expired("k"));
  *t.now = 1'000'499;
  EXPECT_FALSE(m.is_expired("k"));
  *t.now = 1'000'500;
  EXPECT_TRUE(m.is_expired("k"));
  EXPECT_EQ(m.expiry_of("k"), 1'000'500u) << "a passed expiry stays until it is removed";
  EXPECT_FALSE(m.is_expired("other"));
  EXPECT_EQ(m.expiry_of("other"), std::nullopt);
}

TEST(TtlManagerTest, SecondRegistrationReplacesTheFirst) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set("k", 1'010'000);
  m.set("k", 1'020'000);
  TtlStats s = m.stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.next_expiry, 1020u) << "in whole seconds";
  *t.now = 1'015'000;
  EXPECT_TRUE(m.take_due().empty());  // the first time is gone from the index too
  EXPECT_TRUE(m.remove("k"));
  EXPECT_FALSE(m.remove("k"));
  EXPECT_EQ(m.stats().entries, 0u);
  EXPECT_FALSE(m.stats().next_expiry.has_value());
}

TEST(TtlManagerTest, StatsCountDueEntriesUntilTaken) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set("a", 999'000);
  m.set("b", 1'000'000);
  m.set("c", 1'005'000);
  TtlStats s = m.stats();
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.expired_pending, 2u);
  EXPECT_EQ(s.next_expiry, 1000u);  // due now: both pending and next
  auto due = m.take_due();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].key, "a");  // ascending expiry time
  EXPECT_EQ(due[1].key, "b");
  s = m.stats();
  EXPECT_EQ(s.expired_pending, 0u);
  EXPECT_EQ(s.next_expiry, 1005u);
  // Taken keys stay registered until their deletion confirms them.
  EXPECT_EQ(s.entries, 3u);
  EXPECT_TRUE(m.is_expired("a"));
  EXPECT_TRUE(m.remove_if_current(due[0]));
  EXPECT_FALSE(m.remove_if_current(due[0]));
  EXPECT_EQ(m.stats().entries, 2u);
}

// A key whose expiry changed after a pass took it is not to be deleted.
TEST(TtlManagerTest, StaleEntryIsNotCurrent) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  for (const char* k : {"renewed", "persisted", "cleared"}) m.set(k, 1'000'000);
  auto due = m.take_due();
  ASSERT_EQ(due.size(), 3u);
  for (const auto& e : due) EXPECT_TRUE(m.is_current(e)) << e.key;
  m.set("renewed", 1'100'000);
  m.remove("persisted");
  m.clear();
  m.set("cleared", 1'000'000);
  for (const auto& e : due) {
    EXPECT_FALSE(m.is_current(e)) << e.key;
    EXPECT_FALSE(m.remove_if_current(e)) << e.key;
  }
}

// A deletion that failed puts its entry back for a later pass, unless the
// key's expiry changed meanwhile.
TEST(TtlManagerTest, RequeueOnlyWhatIsStillCurrent) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set("failed", 1'000'000);
  m.set("renewed", 1'000'000);
  auto due = m.take_due();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_TRUE(m.take_due().empty());
  m.set("renewed", 2'000'000);
  for (const auto& e : due) m.requeue(e);
  auto again = m.take_due();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].key, "failed");
  EXPECT_TRUE(m.remove_if_current(again[0]));
  EXPECT_EQ(m.stats().entries, 1u);
}

// Keys expired and not yet deleted: those due in the index and those a pass
// took whose deletion has not confirmed, until anything drops them.
TEST(TtlManagerTest, ExpiredCountFollowsEveryWayOutOfTheIndex) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  for (const char* k : {"deleted", "failed", "renewed", "persisted"}) m.set(k, 1'000'000);
  m.set("later", 1'005'000);
  EXPECT_EQ(*m.expired_count(), 4u);
  auto due = m.take_due();
  ASSERT_EQ(due.size(), 4u);
  EXPECT_EQ(*m.expired_count(), 4u) << "taken, not yet deleted";
  EXPECT_TRUE(m.remove_if_current(due[0]));
  EXPECT_EQ(*m.expired_count(), 3u);
  m.requeue(due[1]);
  EXPECT_EQ(*m.expired_count(), 3u) << "back in the index, counted once";
  m.set("renewed", 2'000'000);
  EXPECT_TRUE(m.remove("persisted"));
  EXPECT_EQ(*m.expired_count(), 1u);
  m.requeue(due[2]);  // no longer current: nothing comes back
  EXPECT_EQ(*m.expired_count(), 1u);
  *t.now = 1'005'000;
  EXPECT_EQ(*m.expired_count(), 2u) << "later is due now";
  (void)m.take_due();
  m.clear();
  EXPECT_EQ(*m.expired_count(), 0u);
  m.set("fresh", 1'000'000);
  EXPECT_EQ(*m.expired_count(), 1u) << "nothing of the taken ones outlives the clear";
}

// The batch limit counts distinct seconds, not milliseconds or entries.
TEST(TtlManagerTest, OnePassTakesEverySecondUpToTheBatch) {
  struct Case {
    const char* name;
    uint64_t step_ms;  // 1500 keys, each this much later than the one before
    std::vector<size_t> passes;
  };
  const Case cases[] = {
      {"one millisecond apart, within two seconds", 1, {1500, 0}},
      {"1500 distinct seconds", 1000, {1000, 500, 0}},
  };
  for (const auto& c : cases) {
    FakeClock t;
    TtlManager m(config(1000), t.clock());
    for (uint64_t i = 0; i < 1500; ++i) m.set("k" + std::to_string(i), 10'000'000 + i * c.step_ms);
    *t.now = 20'000'000;
    EXPECT_EQ(m.stats().expired_pending, 1500u) << c.name;
    for (size_t want : c.passes) EXPECT_EQ(m.take_due().size(), want) << c.name;
  }
}

TEST(TtlManagerTest, LiveKeysAndDropExpiredLeaveOutPassedKeys) {
  FakeClock t;
  TtlManager m(config(), t.clock());
  m.set("b", 1'000'000);
  m.set("d", 1'060'000);
  std::vector<std::string> keys = {"a", "b", "c", "d"};
  m.drop_expired(keys, m.due_keys());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(m.live_keys(), std::vector<std::string>{"d"});
}

// Stopping when no task runs, and stopping twice, keeps the expiries and
// leaves the manager able to start a task, whose first pass is immediate.
TEST(TtlManagerTest, StopCleanupWithoutTaskAndTwice) {
  Runtime runtime(1);
  TtlManager m(config());
  m.set("k", m.now());
  m.stop_cleanup();
  m.stop_cleanup();
  EXPECT_TRUE(m.is_expired("k"));
  std::promise<std::string> first;
  std::once_flag once;
  ASSERT_TRUE(m.start_cleanup(runtime, [&](std::vector<TtlEntry> due) {
                 std::call_once(once, [&] { first.set_value(due.at(0).key); });
               }).ok());
  auto taken = first.get_future();
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(taken.get(), "k");
  m.stop_cleanup();
  m.stop_cleanup();
}

TEST(TtlManagerTest, CleanupTaskHandsDueEntriesToTheCallback) {
  Runtime runtime(1);
  TtlManager m(config());
  std::mutex mu;
  std::vector<std::string> seen;
  m.set("gone", m.now());
  m.set("stays", m.now() + 3'600'000);
  ASSERT_TRUE(m.start_cleanup(runtime, [&](std::vector<TtlEntry> due) {
                 std::lock_guard lock(mu);
                 for (auto& e : due) seen.push_back(e.key);
               }).ok());
  // The first tick is immediate; the deadline is a safety net.
  for (int i = 0; i < 6000; ++i) {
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

TEST(WallClockTest, ExpiryAfterSaturatesAtNever) {
  struct Case {
    uint64_t now_ms, seconds, want;
  };
  const Case cases[] = {
      {1'000, 0, 1'000},
      {1'000, 5, 6'000},
      {1'000, ~uint64_t{0}, kNeverMs},
      {1'000, kNeverMs / 1000, kNeverMs},
      {0, kNeverMs / 1000, kNeverMs / 1000 * 1000},
      {kNeverMs, 0, kNeverMs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expiry_after(c.now_ms, c.seconds), c.want) << c.now_ms << " + " << c.seconds << " s";
  }
}

}  // namespace
}  // namespace zindo
