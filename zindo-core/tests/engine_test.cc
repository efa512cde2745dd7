#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <zindo/engine.h>

#include "base/wall_clock.h"
#include "engine_test_support.h"
#include "storage/memory_storage.h"
#include "test_point_watch.h"

namespace zindo {
namespace {

using testing::engine_config;
using testing::open_engine;
using testing::ops;
using testing::TempDir;
using testing_support::TestPointWatch;
using ::testing::UnorderedElementsAre;
using Opt = std::optional<std::string>;

class EngineModeTest : public ::testing::TestWithParam<PersistenceMode> {
 protected:
  std::shared_ptr<Engine> open(const std::function<void(EngineSettings&)>& adjust = {}) {
    return open_engine(engine_config(GetParam(), dir_.sub("data"), adjust));
  }
  // Waits until a cleanup pass that began after this call has ended and
  // every deletion task queued by then has ended too.
  static void settle(TestPointWatch& watch) {
    ASSERT_TRUE(watch.wait_for_more(TestPoint::kCleanupPass, 2));
    ASSERT_TRUE(
        watch.wait_for(TestPoint::kDeletionsEnded, watch.count(TestPoint::kDeletionsQueued)));
  }
  // Waits until the wall clock has reached `ms`.
  static void sleep_until_ms(uint64_t ms) {
    while (wall_clock_ms() < ms) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Modes, EngineModeTest, ::testing::ValuesIn(testing::kAllModes),
                         testing::mode_test_name);

// Which operations count, step by step.
TEST_P(EngineModeTest, CountingRules) {
  auto e = open();
  ASSERT_TRUE(e);
  struct Step {
    const char* what;
    std::function<void(Engine&)> run;
    uint64_t want_total;
  };
  const Step steps[] = {
      {"get of a key never set (filter says absent)",
       [](Engine& e) { EXPECT_EQ(*e.get("nope"), Opt()); }, 0},
      {"exists of a key never set", [](Engine& e) { EXPECT_FALSE(*e.exists("nope")); }, 0},
      {"set", [](Engine& e) { ASSERT_TRUE(e.set("a", "1").ok()); }, 1},
      {"set replacing", [](Engine& e) { ASSERT_TRUE(e.set("a", "2").ok()); }, 2},
      {"get present", [](Engine& e) { EXPECT_EQ(*e.get("a"), Opt("2")); }, 3},
      {"exists present", [](Engine& e) { EXPECT_TRUE(*e.exists("a")); }, 4},
      {"keys", [](Engine& e) { EXPECT_EQ(e.keys()->size(), 1u); }, 5},
      {"expire of a stored key: inner exists + expire",
       [](Engine& e) { EXPECT_TRUE(*e.expire("a", 60)); }, 7},
      {"expire of a key never set", [](Engine& e) { EXPECT_FALSE(*e.expire("nope", 60)); }, 7},
      {"ttl", [](Engine& e) { EXPECT_THAT(*e.ttl("a"), ::testing::AnyOf(60u, 59u)); }, 8},
      {"ttl of a key without one", [](Engine& e) { EXPECT_EQ(*e.ttl("nope"), std::nullopt); }, 9},
      {"persist", [](Engine& e) { EXPECT_TRUE(*e.persist("a")); }, 10},
      {"persist again", [](Engine& e) { EXPECT_FALSE(*e.persist("a")); }, 11},
      {"delete", [](Engine& e) { EXPECT_TRUE(*e.remove("a")); }, 12},
      {"get after delete asks the storage", [](Engine& e) { EXPECT_EQ(*e.get("a"), Opt()); }, 13},
      {"delete again", [](Engine& e) { EXPECT_FALSE(*e.remove("a")); }, 14},
      {"exists after delete asks the storage", [](Engine& e) { EXPECT_FALSE(*e.exists("a")); }, 15},
      {"not counted: stats, memory_usage, find_slot_for_key, flush",
       [](Engine& e) {
         ASSERT_TRUE(e.stats().ok());
         ASSERT_TRUE(e.memory_usage().ok());
         (void)e.find_slot_for_key("a");
         ASSERT_TRUE(e.flush().ok());
       },
       15},
      {"clear resets", [](Engine& e) { ASSERT_TRUE(e.clear().ok()); }, 0},
      {"keys after clear", [](Engine& e) { EXPECT_TRUE(e.keys()->empty()); }, 1},
      {"close", [](Engine& e) { ASSERT_TRUE(e.close().ok()); }, 1},
  };
  for (const auto& step : steps) {
    step.run(*e);
    EXPECT_EQ(ops(*e), step.want_total) << step.what;
  }
}

TEST_P(EngineModeTest, ValuesRoundTrip) {
  auto e = open();
  ASSERT_TRUE(e);
  const std::string binary("\0\xff\n\"\\", 5);
  ASSERT_TRUE(e->set("empty", "").ok());
  ASSERT_TRUE(e->set("binary", binary).ok());
  ASSERT_TRUE(e->set("ключ", "v").ok());
  EXPECT_EQ(*e->get("empty"), Opt(""));
  EXPECT_EQ(*e->get("binary"), Opt(binary));
  EXPECT_EQ(*e->get("ключ"), Opt("v"));
  EXPECT_THAT(*e->keys(), UnorderedElementsAre("empty", "binary", "ключ"));
  EXPECT_TRUE(e->find_slot_for_key("binary").has_value());
}

TEST_P(EngineModeTest, ExpireZeroIsLazilyEnforcedByEveryRead) {
  auto e = open([](EngineSettings& s) { s.ttl_enabled = false; });
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("k", "v").ok());
  ASSERT_TRUE(e->set("other", "w").ok());
  EXPECT_TRUE(*e->expire("k", 0));
  auto s = e->stats();
  EXPECT_EQ(s->ttl.entries, 1u);
  EXPECT_EQ(s->ttl.expired_pending, 1u);
  // keys and keys_with_ttl leave it out without deleting it.
  EXPECT_THAT(*e->keys(), UnorderedElementsAre("other"));
  EXPECT_TRUE(e->keys_with_ttl().empty());
  EXPECT_EQ(e->stats()->storage.total_keys, 2u);
  // exists treats it as absent, deletes it and drops the expiry.
  EXPECT_FALSE(*e->exists("k"));
  EXPECT_EQ(e->stats()->storage.total_keys, 1u);
  EXPECT_EQ(e->stats()->ttl.entries, 0u);
  EXPECT_EQ(*e->ttl("k"), std::nullopt);
  EXPECT_EQ(*e->get("k"), Opt());
}

// ttl, persist and expire meet an expired key as absent, and delete it.
TEST_P(EngineModeTest, TtlPersistAndExpireTreatAnExpiredKeyAsAbsent) {
  struct Case {
    const char* what;
    std::function<void(Engine&)> check;
  };
  const Case cases[] = {
      {"ttl is none", [](Engine& e) { EXPECT_EQ(*e.ttl("k"), std::nullopt); }},
      {"persist is false", [](Engine& e) { EXPECT_FALSE(*e.persist("k")); }},
      {"expire is false", [](Engine& e) { EXPECT_FALSE(*e.expire("k", 60)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto e = open_engine(engine_config(GetParam(), dir.sub("data"),
                                       [](EngineSettings& s) { s.ttl_enabled = false; }));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->set("k", "old").ok());
    ASSERT_TRUE(*e->expire("k", 0));
    c.check(*e);
    EXPECT_EQ(e->stats()->storage.total_keys, 0u) << "deleted";
    EXPECT_EQ(e->stats()->ttl.entries, 0u);
    EXPECT_EQ(*e->get("k"), Opt()) << "the old value never comes back";
    EXPECT_EQ(*e->ttl("k"), std::nullopt);
  }
}

// A set replaces an expiry that has passed; one that has not stays.
TEST_P(EngineModeTest, SetAfterThePassedExpiryKeepsTheNewValue) {
  auto e = open([](EngineSettings& s) { s.ttl_enabled = false; });
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("k", "old").ok());
  ASSERT_TRUE(*e->expire("k", 0));
  ASSERT_TRUE(e->set("k", "new").ok());
  EXPECT_EQ(*e->get("k"), Opt("new"));
  EXPECT_EQ(*e->ttl("k"), std::nullopt);
  EXPECT_TRUE(e->keys_with_ttl().empty());
  EXPECT_THAT(*e->keys(), UnorderedElementsAre("k"));
  EXPECT_EQ(e->stats()->ttl.entries, 0u);
}

// set_with_ttl writes the value and its expiry, or drops the expiry.
TEST_P(EngineModeTest, SetWithTtl) {
  auto e = open([](EngineSettings& s) { s.ttl_enabled = false; });
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set_with_ttl("k", "v", 60).ok());
  EXPECT_EQ(*e->get("k"), Opt("v"));
  EXPECT_THAT(*e->ttl("k"), ::testing::AnyOf(60u, 59u));
  ASSERT_TRUE(e->set_with_ttl("k", "w", 120).ok());
  EXPECT_THAT(*e->ttl("k"), ::testing::AnyOf(120u, 119u)) << "the new expiry replaces the old";
  ASSERT_TRUE(e->set_with_ttl("k", "x", std::nullopt).ok());
  EXPECT_EQ(*e->get("k"), Opt("x"));
  EXPECT_EQ(*e->ttl("k"), std::nullopt) << "none drops the expiry";
  ASSERT_TRUE(e->set_with_ttl("k", "y", 0).ok());
  EXPECT_EQ(*e->get("k"), Opt()) << "0 seconds: expired at once";
  const uint64_t before = ops(*e);
  ASSERT_TRUE(e->set_with_ttl("j", "v", 5).ok());
  EXPECT_EQ(ops(*e), before + 1) << "one operation";
}

TEST_P(EngineModeTest, GetOfExpiredKeyDeletesItWithoutCounting) {
  auto e = open([](EngineSettings& s) { s.ttl_enabled = false; });
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("k", "v").ok());
  ASSERT_TRUE(*e->expire("k", 0));
  const uint64_t before = ops(*e);
  EXPECT_EQ(*e->get("k"), Opt());
  EXPECT_EQ(ops(*e), before);
  EXPECT_EQ(e->stats()->ttl.entries, 0u);
  EXPECT_EQ(e->stats()->storage.total_keys, 0u);
  EXPECT_FALSE(*e->exists("k"));
}

TEST_P(EngineModeTest, SetKeepsTheExpiryDeleteAndClearDropIt) {
  auto e = open();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("k", "v").ok());
  ASSERT_TRUE(*e->expire("k", 60));
  ASSERT_TRUE(e->set("k", "w").ok());
  EXPECT_THAT(*e->ttl("k"), ::testing::AnyOf(60u, 59u));
  ASSERT_TRUE(*e->remove("k"));
  EXPECT_EQ(*e->ttl("k"), std::nullopt);
  ASSERT_TRUE(e->set("j", "v").ok());
  ASSERT_TRUE(*e->expire("j", 60));
  ASSERT_TRUE(e->clear().ok());
  EXPECT_EQ(*e->ttl("j"), std::nullopt);
  EXPECT_TRUE(e->keys_with_ttl().empty());
}

// A value written after a delete or clear outlives the expiry the key had.
TEST_P(EngineModeTest, CleanupNeverDeletesAValueWrittenAfterDeleteOrClear) {
  TestPointWatch watch;
  auto e = open([](EngineSettings& s) { s.ttl_cleanup_interval_ms = 1000; });
  ASSERT_TRUE(e);
  for (const char* k : {"deleted", "cleared"}) {
    ASSERT_TRUE(e->set(k, "old").ok());
    ASSERT_TRUE(*e->expire(k, 1));
  }
  ASSERT_TRUE(*e->remove("deleted"));
  ASSERT_TRUE(e->set("deleted", "new").ok());
  ASSERT_TRUE(e->set("expiring", "x").ok());
  ASSERT_TRUE(*e->expire("expiring", 1));
  sleep_until_ms(wall_clock_ms() + 1000);  // every expiry above has passed
  settle(watch);
  EXPECT_EQ(*e->get("deleted"), Opt("new"));
  EXPECT_EQ(*e->get("cleared"), Opt());  // its own expiry passed
  EXPECT_EQ(e->stats()->storage.total_keys, 1u) << "the cleanup deleted 'expiring' and 'cleared'";

  ASSERT_TRUE(e->set("c", "old").ok());
  ASSERT_TRUE(*e->expire("c", 1));
  ASSERT_TRUE(e->clear().ok());
  ASSERT_TRUE(e->set("c", "new").ok());
  sleep_until_ms(wall_clock_ms() + 1000);  // the expiry 'c' had has passed
  settle(watch);
  EXPECT_EQ(*e->get("c"), Opt("new"));
}

TEST_P(EngineModeTest, BackgroundCleanupDeletesDueKeysWithinTwoIntervals) {
  const uint64_t opened_after = wall_clock_seconds();
  // 0 ms becomes one second: the task still runs.
  auto e = open([](EngineSettings& s) {
    s.ttl_cleanup_interval_ms = 0;
    s.aof_sync_interval_ms = 0;
  });
  ASSERT_TRUE(e);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(e->set("k" + std::to_string(i), "v").ok());
    ASSERT_TRUE(*e->expire("k" + std::to_string(i), 0));
  }
  ASSERT_TRUE(e->set("kept", "v").ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (e->stats()->storage.total_keys > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto s = e->stats();
  EXPECT_EQ(s->storage.total_keys, 1u);
  EXPECT_EQ(s->ttl.entries, 0u);
  EXPECT_EQ(s->ttl.expired_pending, 0u);
  EXPECT_LE(s->uptime_seconds, wall_clock_seconds() - opened_after);
  // Uptime counts whole seconds of the wall clock from the end of the open.
  const uint64_t later = wall_clock_seconds() + 1;
  while (wall_clock_seconds() < later) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(e->stats()->uptime_seconds, 1u);
}

// len() is the number of keys keys() lists, from running totals: expired
// keys not yet deleted are left out, deletes and clear count, and a reopened
// engine counts what the backend holds.
TEST_P(EngineModeTest, LenCountsTheLiveKeys) {
  auto e = open([](EngineSettings& s) { s.ttl_enabled = false; });  // no deletions behind it
  ASSERT_TRUE(e);
  auto agrees = [&](uint64_t want, const char* step) {
    EXPECT_EQ(*e->len(), want) << step;
    EXPECT_EQ(e->keys()->size(), want) << step;
  };
  agrees(0, "fresh");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(e->set("k" + std::to_string(i), "v").ok());
  agrees(10, "ten keys");
  ASSERT_TRUE(e->set_with_ttl("k0", "v", 0).ok());
  ASSERT_TRUE(*e->expire("k1", 0));
  ASSERT_TRUE(*e->expire("k2", 3600));
  ASSERT_TRUE(e->set_with_ttl("t", "v", 3600).ok());
  agrees(9, "two expired, still stored");
  EXPECT_EQ(e->stats()->storage.total_keys, 11u);
  ASSERT_TRUE(*e->remove("k3"));
  ASSERT_FALSE(*e->remove("k3"));
  agrees(8, "a delete");
  ASSERT_TRUE(e->set("k0", "again").ok());  // its expiry has passed: none now
  agrees(9, "an expired key written again");
  EXPECT_FALSE(*e->exists("k1"));  // deletes it
  agrees(9, "an expired key deleted by a read");
  ASSERT_TRUE(e->clear().ok());
  agrees(0, "clear");
}

// With the cleanup task deleting expired keys behind it, len() still agrees
// with keys() once the deletions have run, and while they run it never
// counts a key twice or misses a live one.
TEST_P(EngineModeTest, LenWhileTheCleanupDeletes) {
  TestPointWatch watch;
  auto e = open([](EngineSettings& s) { s.ttl_cleanup_interval_ms = 0; });  // one second
  ASSERT_TRUE(e);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(e->set_with_ttl("t" + std::to_string(i), "v", 0).ok());
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(e->set("k" + std::to_string(i), "v").ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (e->stats()->storage.total_keys > 50 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(*e->len(), 50u);
  }
  settle(watch);
  EXPECT_EQ(*e->len(), 50u);
  EXPECT_EQ(e->stats()->storage.total_keys, 50u);
}

// A TTL too long for the clock is held at 2^63 - 1 ms: never.
TEST_P(EngineModeTest, HugeTtlSaturatesAtNever) {
  auto e = open();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("k", "v").ok());
  for (uint64_t seconds : {~uint64_t{0}, kNeverMs / 1000}) {
    ASSERT_TRUE(*e->expire("k", seconds));
    const uint64_t now = wall_clock_ms();
    auto left = *e->ttl("k");
    ASSERT_TRUE(left.has_value());
    EXPECT_LE(*left, (kNeverMs - now) / 1000);
    EXPECT_GE(*left, (kNeverMs - now) / 1000 - 2);
    EXPECT_EQ(*e->get("k"), Opt("v"));
    EXPECT_TRUE(*e->exists("k"));
  }
}

TEST_P(EngineModeTest, FreshStats) {
  const uint64_t before = wall_clock_seconds();
  auto e = open();
  ASSERT_TRUE(e);
  auto s = e->stats();
  ASSERT_TRUE(s.ok());
  // 0, unless a second of the wall clock ended since the open began.
  EXPECT_LE(s->uptime_seconds, wall_clock_seconds() - before);
  EXPECT_EQ(s->total_operations, 0u);
  EXPECT_EQ(s->maplet.capacity, 10000u);
  EXPECT_EQ(s->maplet.len, 0u);
  EXPECT_EQ(s->maplet.load_factor, 0.0);
  EXPECT_EQ(s->maplet.false_positive_rate, 0.01);
  EXPECT_EQ(s->ttl.entries, 0u);
  EXPECT_EQ(s->ttl.expired_pending, 0u);
  ASSERT_TRUE(e->set("a", "12345").ok());
  EXPECT_EQ(e->stats()->maplet.len, 1u);
  EXPECT_EQ(*e->memory_usage(), GetParam() == PersistenceMode::Disk ? 0u : 6u);
  EXPECT_EQ(*e->memory_usage(), e->stats()->storage.memory_usage);
}

TEST_P(EngineModeTest, UsableAfterCloseTwice) {
  auto e = open();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("k", "v").ok());
  ASSERT_TRUE(e->close().ok());
  ASSERT_TRUE(e->close().ok());
  ASSERT_TRUE(e->set("j", "w").ok());
  EXPECT_EQ(*e->get("k"), Opt("v"));
  EXPECT_EQ(*e->get("j"), Opt("w"));
  // Without the cleanup task an expired key goes lazily.
  ASSERT_TRUE(*e->expire("j", 0));
  EXPECT_EQ(*e->get("j"), Opt());
}

class PersistentEngineTest : public EngineModeTest {};
INSTANTIATE_TEST_SUITE_P(Modes, PersistentEngineTest,
                         ::testing::ValuesIn(testing::kPersistentModes), testing::mode_test_name);

TEST_P(PersistentEngineTest, LenOfAReopenedEngine) {
  const uint64_t soon = wall_clock_ms() + 1500;
  {
    auto e = open([](EngineSettings& s) { s.ttl_enabled = false; });
    ASSERT_TRUE(e);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(e->set("k" + std::to_string(i), "v").ok());
    ASSERT_TRUE(e->set_with_ttl("k0", "v", 1).ok());
    ASSERT_TRUE(e->set_with_ttl("k1", "v", 3600).ok());
    ASSERT_TRUE(*e->remove("k2"));
    EXPECT_EQ(*e->len(), 19u);
    ASSERT_TRUE(e->close().ok());
  }
  sleep_until_ms(soon);  // k0's expiry passes while no engine runs
  auto e = open([](EngineSettings& s) { s.ttl_enabled = false; });
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->len(), 18u);
  EXPECT_EQ(e->keys()->size(), 18u);
}

// Keys written by an earlier engine are found through the filter.
// A set skips the backend's existence check when the filter has never seen
// the key; the backend's key count stays exact whichever way a set went.
TEST_P(EngineModeTest, KeyCountStaysExactForNewAndKnownKeys) {
  auto e = open();
  ASSERT_TRUE(e);
  struct Step {
    const char* what;
    std::function<void()> act;
    uint64_t keys;
  };
  const Step steps[] = {
      {"new key", [&] { ASSERT_TRUE(e->set("a", "1").ok()); }, 1},
      {"same key again", [&] { ASSERT_TRUE(e->set("a", "2").ok()); }, 1},
      {"another new key", [&] { ASSERT_TRUE(e->set("b", "1").ok()); }, 2},
      {"delete", [&] { ASSERT_TRUE(*e->remove("a")); }, 1},
      {"deleted key, still in the filter", [&] { ASSERT_TRUE(e->set("a", "3").ok()); }, 2},
      {"clear", [&] { ASSERT_TRUE(e->clear().ok()); }, 0},
      {"key set before the clear", [&] { ASSERT_TRUE(e->set("a", "4").ok()); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(e->stats()->storage.total_keys, step.keys);
  }
  EXPECT_EQ(*e->get("a"), Opt("4"));
}

TEST_P(PersistentEngineTest, DataOfAnEarlierEngineIsVisible) {
  {
    auto e = open([](EngineSettings& s) { s.capacity = 16; });
    ASSERT_TRUE(e);
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(e->set("k" + std::to_string(i), "v" + std::to_string(i)).ok());
    ASSERT_TRUE(*e->remove("k7"));
    ASSERT_TRUE(e->close().ok());
  }
  auto e = open([](EngineSettings& s) { s.capacity = 16; });
  ASSERT_TRUE(e);
  for (int i = 0; i < 100; ++i) {
    const std::string k = "k" + std::to_string(i);
    EXPECT_EQ(*e->get(k), i == 7 ? Opt() : Opt("v" + std::to_string(i))) << k;
    EXPECT_EQ(*e->exists(k), i != 7) << k;
  }
  auto s = e->stats();
  EXPECT_EQ(s->maplet.len, 99u);
  EXPECT_EQ(s->maplet.capacity, 128u) << "sized up front by doubling the configured capacity";
  // Keys found at open are known to the filter: setting them again adds
  // none to the count.
  EXPECT_EQ(s->storage.total_keys, 99u);
  ASSERT_TRUE(e->set("k1", "again").ok());
  ASSERT_TRUE(e->set("k7", "back").ok());
  EXPECT_EQ(e->stats()->storage.total_keys, 100u);
}

TEST_P(PersistentEngineTest, DataDirectoryThatCannotBeCreatedFailsWithNothingRunning) {
  { std::ofstream(dir_.sub("file")) << "x"; }
  auto runtime = std::make_shared<Runtime>();
  auto e = Engine::open(engine_config(GetParam(), dir_.sub("file") + "/data"), runtime);
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.error().message(), ::testing::StartsWith("Internal error: "));
  EXPECT_EQ(runtime->worker_count(), 0u);
}

// A NUL would end the path early in every system call: another directory
// would be used without a word.
TEST_P(PersistentEngineTest, DataDirectoryWithANulCharacterIsRefused) {
  auto runtime = std::make_shared<Runtime>();
  auto e = Engine::open(engine_config(GetParam(), dir_.sub("x") + std::string("\0y", 2)), runtime);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(),
            "Internal error: Failed to create data directory: the path contains a NUL character");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Intervals too long to represent as clock periods are held at a long one
// instead of wrapping to zero.
TEST_P(PersistentEngineTest, HugeIntervalsKeepTheEngineWorking) {
  auto e = open([](EngineSettings& s) {
    s.aof_sync_interval_ms = ~uint64_t{0};
    s.ttl_cleanup_interval_ms = ~uint64_t{0};
  });
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("k", "v").ok());
  EXPECT_EQ(*e->get("k"), Opt("v"));
  ASSERT_TRUE(e->flush().ok());
}

TEST(EngineTest, InvalidMapletSettingsFailBeforeTheDiskIsTouched) {
  TempDir dir;
  struct Case {
    uint64_t capacity;
    double rate;
    const char* want;
  };
  const Case cases[] = {
      {0, 0.01, "Invalid capacity: 0 (must be > 0)"},
      {10, 1.0, "Invalid false-positive rate: 1 (must be between 0 and 1)"},
      {10, 0.0, "Invalid false-positive rate: 0 (must be between 0 and 1)"},
  };
  for (const auto& c : cases) {
    auto runtime = std::make_shared<Runtime>();
    auto e = Engine::open(engine_config(PersistenceMode::Aof, dir.sub("data"),
                                        [&](EngineSettings& s) {
                                          s.capacity = c.capacity;
                                          s.false_positive_rate = c.rate;
                                        }),
                          runtime);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), c.want);
    EXPECT_FALSE(std::filesystem::exists(dir.sub("data")));
    EXPECT_EQ(runtime->worker_count(), 0u);
  }
}

// A backend whose clear and remove can be made to fail.
class FailingStorage final : public Storage {
 public:
  Result<std::optional<std::string>> get(KeyRef k) override { return inner_.get(k); }
  Status set(KeyRef k, ValueRef v) override {
    return inner_.set(k, v);
  }
  Result<bool> remove(KeyRef k) override {
    if (fail_remove) return Error::internal("Failed to write to AOF file: disk on fire");
    return inner_.remove(k);
  }
  Result<bool> exists(KeyRef k) override { return inner_.exists(k); }
  Result<std::vector<std::string>> keys() override { return inner_.keys(); }
  Status clear() override {
    if (fail_clear) return Error::internal("Failed to truncate AOF file: disk on fire");
    return inner_.clear();
  }
  Status flush() override { return inner_.flush(); }
  Status close() override { return inner_.close(); }
  Result<StorageStats> stats() override { return inner_.stats(); }

  std::atomic<bool> fail_clear{true};
  std::atomic<bool> fail_remove{false};

 private:
  MemoryStorage inner_{StorageConfig{}};
};

TEST(EngineTest, FailedClearLeavesEveryKeyReachable) {
  auto storage = std::make_shared<FailingStorage>();
  auto e = Engine::open(engine_config(PersistenceMode::Memory, "unused"), storage,
                        std::make_shared<Runtime>());
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE((*e)->set("k", "v").ok());
  ASSERT_TRUE((*e)->expire("k", 60).ok());
  Status s = (*e)->clear();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Internal error: Failed to truncate AOF file: disk on fire");
  EXPECT_EQ(*(*e)->get("k"), Opt("v"));
  EXPECT_TRUE((*e)->ttl("k")->has_value());
  EXPECT_NE(ops(**e), 0u);
  storage->fail_clear = false;
  ASSERT_TRUE((*e)->clear().ok());
  EXPECT_EQ(*(*e)->get("k"), Opt());
}

// A deletion decided on an expiry that the backend fails leaves the key
// expired: absent to every read, and deleted by a later read or pass.
TEST(EngineTest, FailedDeletionKeepsTheKeyExpiredUntilALaterOneSucceeds) {
  auto storage = std::make_shared<FailingStorage>();
  storage->fail_remove = true;
  auto e = Engine::open(engine_config(PersistenceMode::Memory, "unused",
                                      [](EngineSettings& s) { s.ttl_cleanup_interval_ms = 1000; }),
                        storage, std::make_shared<Runtime>());
  ASSERT_TRUE(e.ok());
  Engine& engine = **e;
  for (const char* k : {"read", "cleaned"}) {
    ASSERT_TRUE(engine.set(k, "old").ok());
    ASSERT_TRUE(*engine.expire(k, 0));
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*engine.get("read"), Opt());
  EXPECT_FALSE(*engine.exists("read"));
  EXPECT_TRUE(engine.keys()->empty());
  EXPECT_TRUE(*storage->exists("read")) << "the backend refused the deletion";
  // The cleanup task's pass fails too, and says so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string err;
  while (err.find("Failed to delete") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    err += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
  }
  err += ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("expired key"));
  EXPECT_THAT(err, ::testing::HasSubstr("(tried again later): Internal error: Failed to write to "
                                        "AOF file: disk on fire"));
  EXPECT_EQ(engine.stats()->ttl.entries, 2u);
  EXPECT_EQ(*engine.get("cleaned"), Opt());

  storage->fail_remove = false;
  EXPECT_EQ(*engine.get("read"), Opt());
  EXPECT_FALSE(*storage->exists("read")) << "the read deleted it";
  // The later pass takes the entry it put back.
  while (*storage->exists("cleaned") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(*storage->exists("cleaned")) << "the cleanup tried again";
  EXPECT_EQ(engine.stats()->ttl.entries, 0u);
}

// Deleted and expired keys do not make the filter grow: with at most ~100
// keys alive, 200,000 distinct keys leave it near its configured size.
TEST_P(EngineModeTest, FilterStaysBoundedByTheLiveData) {
  if (GetParam() == PersistenceMode::Disk)
    GTEST_SKIP() << "covered by the other modes; slow on disk";
  auto e = open([](EngineSettings& s) {
    s.capacity = 1000;
    s.ttl_enabled = false;
  });
  ASSERT_TRUE(e);
  constexpr int kKeys = 200000, kAlive = 100;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(e->set("k" + std::to_string(i), "v").ok());
    if (i >= kAlive) {
      const std::string old = "k" + std::to_string(i - kAlive);
      if (i % 2) {
        ASSERT_TRUE(*e->remove(old));
      } else {
        ASSERT_TRUE(*e->expire(old, 0));
        ASSERT_FALSE(*e->exists(old));  // the expired key is deleted now
      }
    }
  }
  // The capacity stays within one doubling of the configured one (a rebuild
  // makes room for the writes it expects while it scans, which a slow scan
  // makes larger). The count restarts at every rebuild; keys written while
  // a late-scheduled rebuild has not switched yet may fill a spill table of
  // the same size besides, so where the last rebuild stands decides the
  // count within that bound, against the 200,000 keys an unbounded filter
  // would count.
  auto s = e->stats();
  EXPECT_LE(s->maplet.capacity, 2000u);
  EXPECT_LE(s->maplet.len, 2 * s->maplet.capacity);
  for (int i = kKeys - kAlive; i < kKeys; ++i) {
    EXPECT_EQ(*e->get("k" + std::to_string(i)), Opt("v"));
  }
}

}  // namespace
}  // namespace zindo

namespace zindo {
namespace {

// Mode disk saves its filter at close and at release; the next open takes
// it (the same table: every key's slot is where it was) unless the
// database changed since, and a clear leaves no saved filter behind.
TEST(EngineDiskTest, TheNextOpenTakesTheSavedFilterOfAnUnchangedDatabase) {
  TempDir dir;
  const EngineConfig config = engine_config(PersistenceMode::Disk, dir.sub("data"),
                                            [](EngineSettings& s) { s.capacity = 100; });
  auto slots = [](Engine& e) {
    std::vector<std::optional<uint64_t>> out;
    for (int i = 0; i < 3000; i += 7) out.push_back(e.find_slot_for_key("k" + std::to_string(i)));
    return out;
  };
  std::vector<std::optional<uint64_t>> before;
  {
    auto e = open_engine(config);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(e->set("k" + std::to_string(i), "v").ok());
    ASSERT_TRUE(e->close().ok());
    before = slots(*e);
  }
  {
    auto e = open_engine(config);
    EXPECT_EQ(slots(*e), before) << "a clean close: the saved filter";
    EXPECT_EQ(e->stats()->maplet.len, 3000u);
    ASSERT_TRUE(*e->remove("k1"));
    // Released without close: saved all the same.
  }
  {
    auto e = open_engine(config);
    EXPECT_EQ(slots(*e), before) << "a release: the saved filter";
    EXPECT_EQ(e->stats()->maplet.len, 2999u);
    EXPECT_EQ(*e->get("k1"), Opt());
    for (int i = 2; i < 3000; ++i) ASSERT_EQ(*e->get("k" + std::to_string(i)), Opt("v")) << i;
    ASSERT_TRUE(e->clear().ok());
    ASSERT_TRUE(e->set("after", "clear").ok());
  }
  auto e = open_engine(config);
  EXPECT_EQ(*e->keys(), std::vector<std::string>{"after"});
  EXPECT_EQ(e->stats()->maplet.len, 1u);
  EXPECT_EQ(*e->get("after"), Opt("clear"));
}

}  // namespace
}  // namespace zindo
