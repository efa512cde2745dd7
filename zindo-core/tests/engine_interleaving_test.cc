// The engine's ordering rules under the interleavings that break them, forced
// with test points instead of hoped for in a stress loop: a deletion decided
// by a cleanup pass never removes a value set after the pass; a reader never
// finds a value whose expiry a deletion has dropped; a set or an expire keeps
// whole-filter changes (clear, rebuild) out until its change is stored.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_impl.h"
#include "engine_test_support.h"
#include "test_point_watch.h"

namespace zindo {

struct EngineImplProbe {
  // Whether a clear or a filter rebuild could begin now.
  static bool filter_change_could_start(Engine& e) {
    auto& impl = dynamic_cast<EngineImpl&>(e);
    if (!impl.filter_mu_.try_lock()) return false;
    impl.filter_mu_.unlock();
    return true;
  }
};

namespace {

using testing_support::TestPointWatch;
using Opt = std::optional<std::string>;

class EngineInterleavingTest : public ::testing::TestWithParam<PersistenceMode> {
 protected:
  std::shared_ptr<Engine> open() {
    // The shortest cleanup interval: a pass every second.
    return testing::open_engine(testing::engine_config(
        GetParam(), dir_.sub("data"), [](EngineSettings& s) { s.ttl_cleanup_interval_ms = 0; }));
  }
  // An engine holding "k" and "kept" whose deletion of "k" (expired at
  // once) is held before it removes the value; null when it never got there.
  std::shared_ptr<Engine> open_with_deletion_held() {
    auto e = open();
    if (!e) return nullptr;
    watch_.hold(TestPoint::kDeletionBeforeValue);
    if (!e->set("k", "v").ok() || !e->set("kept", "v").ok()) return nullptr;
    auto expired = e->expire("k", 0);
    if (!expired.ok() || !*expired) return nullptr;
    if (!watch_.wait_held(TestPoint::kDeletionBeforeValue)) return nullptr;
    return e;
  }
  // Waits until a cleanup pass that began after this call has ended and
  // every deletion task queued by then has ended too.
  void settle() {
    ASSERT_TRUE(watch_.wait_for_more(TestPoint::kCleanupPass, 2));
    ASSERT_TRUE(watch_.wait_for(TestPoint::kDeletionsEnded, watch_.count(TestPoint::kDeletionsQueued)));
  }

  TestPointWatch watch_;  // declared first: outlives the engines
  testing::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Modes, EngineInterleavingTest, ::testing::ValuesIn(testing::kAllModes),
                         testing::mode_test_name);

// A pass takes the key's passed expiry; before its deletion runs, a set
// gives the key a new value (which drops the passed expiry). The deletion
// finds its entry stale and leaves the new value.
TEST_P(EngineInterleavingTest, StaleDeletionKeepsAValueSetAfterThePass) {
  auto e = open();
  ASSERT_TRUE(e);
  watch_.hold(TestPoint::kDeletionBeforeKey);
  ASSERT_TRUE(e->set("k", "old").ok());
  ASSERT_TRUE(*e->expire("k", 0));  // passed at once
  ASSERT_TRUE(watch_.wait_held(TestPoint::kDeletionBeforeKey));
  ASSERT_TRUE(e->set("k", "new").ok());
  watch_.release(TestPoint::kDeletionBeforeKey);
  settle();
  EXPECT_EQ(*e->get("k"), Opt("new"));
  EXPECT_EQ(*e->ttl("k"), std::nullopt);
  EXPECT_EQ(e->keys_with_ttl(), std::vector<std::string>{});
}

// Held after it found its entry current, before it removes the value: the
// expiry is still there, so readers that take no key lock (keys()) do not
// list the key; afterwards it is gone for good.
TEST_P(EngineInterleavingTest, NoReaderFindsAValueWhoseExpiryADeletionDropped) {
  auto e = open_with_deletion_held();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->keys(), std::vector<std::string>{"kept"});
  watch_.release(TestPoint::kDeletionBeforeValue);
  settle();
  EXPECT_EQ(*e->keys(), std::vector<std::string>{"kept"});
  EXPECT_EQ(e->stats()->storage.total_keys, 1u);
  EXPECT_EQ(e->stats()->ttl.entries, 0u);
}

// The key's expiry passed before keys() began, but its deletion runs to
// the end between keys() listing the backend (the value still there) and
// leaving out the expired keys (the expiry gone by then). The key stays out.
TEST_P(EngineInterleavingTest, KeysLeavesOutAKeyExpiredBeforeTheCallWhoseDeletionEndsMidway) {
  auto e = open_with_deletion_held();
  ASSERT_TRUE(e);
  watch_.hold(TestPoint::kKeysListed);
  std::vector<std::string> listed;
  std::thread lister([&] { listed = *e->keys(); });
  const bool held = watch_.wait_held(TestPoint::kKeysListed);
  const uint64_t ended = watch_.count(TestPoint::kDeletionsEnded);
  watch_.release(TestPoint::kDeletionBeforeValue);
  const bool deleted = watch_.wait_for(TestPoint::kDeletionsEnded, ended + 1);
  watch_.release(TestPoint::kKeysListed);
  lister.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(listed, std::vector<std::string>{"kept"});
  EXPECT_EQ(*e->keys(), std::vector<std::string>{"kept"});
}

// A set held between its filter insert and its stored value, or an expire
// between finding the key and storing its expiry: a clear or a filter
// rebuild that began now would lose the key from the filter while the
// backend gets it, or leave an expiry on a key the clear removed. None can
// begin until the change is done.
TEST_P(EngineInterleavingTest, ChangesKeepWholeFilterChangesOutUntilStored) {
  struct Case {
    const char* name;
    std::function<Status(Engine&)> change;
  };
  const Case cases[] = {
      {"set", [](Engine& e) { return e.set("k", "v"); }},
      {"expire",
       [](Engine& e) {
         auto r = e.expire("k", 3600);
         return !r.ok() ? Status(r.error()) : *r ? Status() : Status(Error::internal("absent"));
       }},
  };
  auto e = open();
  ASSERT_TRUE(e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watch_.hold(TestPoint::kChangeBeforeStorage);
    Status done;
    std::thread writer([&] { done = c.change(*e); });
    const bool held = watch_.wait_held(TestPoint::kChangeBeforeStorage);
    const bool could_start = held && EngineImplProbe::filter_change_could_start(*e);
    watch_.release(TestPoint::kChangeBeforeStorage);
    writer.join();
    ASSERT_TRUE(held);
    EXPECT_FALSE(could_start) << "a whole-filter change could begin in the middle";
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  EXPECT_EQ(*e->get("k"), Opt("v"));
  EXPECT_GT(**e->ttl("k"), 3500u);
}

// Close waits for the filter's rebuild task (held in its first batch) while
// a writer finds no room and waits for that rebuild's switch. The writer must
// leave the task alone: a second task for the same rebuild would fill the
// new table beside the first, without a lock, and the one that switches
// would take the table from under the other.
TEST_P(EngineInterleavingTest, CloseAndAWriterWaitingForTheSwitchStartNoSecondRebuildTask) {
  auto e = testing::open_engine(testing::engine_config(
      GetParam(), dir_.sub("data"), [](EngineSettings& s) { s.capacity = 64; }));
  ASSERT_TRUE(e);
  watch_.hold(TestPoint::kRebuildBatch);
  int keys = 0;
  while (watch_.count(TestPoint::kRebuildTaskStart) == 0 && keys < 64) {
    ASSERT_TRUE(e->set("k" + std::to_string(keys++), "v").ok());
  }
  ASSERT_TRUE(watch_.wait_held(TestPoint::kRebuildBatch));
  Status closed;
  std::thread closer([&] { closed = e->close(); });
  const bool awaited = watch_.wait_for(TestPoint::kRebuildAwaited, 1);
  // More keys than the new table has room for besides the stored ones: the
  // writer ends up waiting for the switch.
  constexpr int kWritten = 200;
  std::atomic<int> failed{0};
  std::thread writer([&] {
    for (int i = 0; i < kWritten; ++i) {
      if (!e->set("w" + std::to_string(i), "v").ok()) ++failed;
    }
  });
  const bool waiting = awaited && watch_.wait_for(TestPoint::kWaitForSwitch, 1);
  const uint64_t tasks = watch_.count(TestPoint::kRebuildTaskStart);
  watch_.release(TestPoint::kRebuildBatch);
  closer.join();
  writer.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(tasks, 1u) << "a second task was started for the rebuild being awaited";
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < keys; ++i) EXPECT_EQ(*e->get("k" + std::to_string(i)), Opt("v"));
  for (int i = 0; i < kWritten; ++i) EXPECT_EQ(*e->get("w" + std::to_string(i)), Opt("v"));
}

}  // namespace
}  // namespace zindo
