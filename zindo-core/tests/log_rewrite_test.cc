// The log does not grow without bound: once it is larger than its threshold
// and than twice what the live data takes, a background rewrite replaces it
// by the live map as ordinary Set lines (each with its Expire line when the
// key has an expiry), losing no change made meanwhile.
#include "storage/log/log_rewrite.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <zindo/internal/hash.h>
#include <zindo/runtime.h>

#include "base/wall_clock.h"
#include "storage/aof_storage.h"
#include "fsync_hook.h"
#include "storage/hybrid_storage.h"
#include "storage_files.h"
#include "test_point_watch.h"

namespace zindo {
namespace {

using namespace std::chrono_literals;
using testing_support::contents;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::TestPointWatch;
using testing_support::write_file;

std::map<std::string, std::string> contents(const ShardedMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& k : m.keys()) out[k] = *m.get(k, fingerprint(k));
  return out;
}

bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

ino_t inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

struct Backend {
  const char* name;
  std::function<std::unique_ptr<Storage>(StorageConfig, std::shared_ptr<Runtime>)> open;
};

template <class T>
Backend backend(const char* name) {
  return {name, [](StorageConfig c, std::shared_ptr<Runtime> rt) {
            auto s = T::open(std::move(c), rt);
            EXPECT_TRUE(s.ok()) << s.error().message();
            return s.ok() ? std::unique_ptr<Storage>(std::move(s).value()) : nullptr;
          }};
}

const Backend kBackends[] = {backend<AofStorage>("aof"), backend<HybridStorage>("hybrid")};

class LogRewriteTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<Storage> open(uint64_t min_bytes) {
    StorageConfig c;
    c.data_dir = dir_.str();
    c.sync_interval_secs = 0;  // a tick every 100 ms
    c.buffer_size = 64;
    c.log_rewrite_min_bytes = min_bytes;
    return GetParam().open(c, runtime_);
  }

  ScratchDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
};

// 500 counters updated 20,000 times: the log ends up holding about one line
// per live key, of the one format every log has.
TEST_P(LogRewriteTest, OverwrittenKeysShrinkTheLogToTheLiveData) {
  auto s = open(16 << 10);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(s->set("counter:" + std::to_string(i % 500), std::to_string(i)).ok());
  }
  ASSERT_TRUE(s->remove("counter:0").ok());
  ASSERT_TRUE(s->flush().ok());
  // A log no larger than twice what the live data could take is not due;
  // one that is larger is rewritten within a tick or two.
  const StorageStats st = *s->stats();
  const uint64_t live_bound = 6 * st.memory_usage + 32 * st.total_keys;
  EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(dir_.log()) <= 2 * live_bound; }))
      << std::filesystem::file_size(dir_.log()) << " bytes, live bound " << live_bound;
  const auto live = contents(*s);
  ASSERT_EQ(live.size(), 499u);
  s.reset();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zindo.aof.rewrite")));

  std::istringstream lines(read_file(dir_.log()));
  std::string line;
  AofEntryParser parser;
  int n = 0;
  for (; std::getline(lines, line); ++n) {
    AofEntry e;
    ASSERT_TRUE(parser.parse(line, e).ok()) << line;
  }
  EXPECT_LT(n, 20000 / 4) << "lines in the log";
  EXPECT_EQ(contents(*open(16 << 10)), live);
}

// Writers go on while rewrites come and go; a replay afterwards gives the
// live map exactly.
TEST_P(LogRewriteTest, ConcurrentWritersLoseNothing) {
  TestPointWatch watch;
  auto s = open(8 << 10);
  ASSERT_TRUE(s->set("k0", "first").ok());
  ASSERT_TRUE(s->flush().ok());
  const ino_t first = inode(dir_.log());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        std::string key = "k" + std::to_string((i * 7 + t) % 300);
        if (i % 11 == 0) {
          ASSERT_TRUE(s->remove(key).ok());
        } else {
          ASSERT_TRUE(s->set(key, std::to_string(t) + ":" + std::to_string(i)).ok());
        }
      }
    });
  }
  // Three rewrites reach their switch while the writers write.
  const bool rewritten = watch.wait_for(TestPoint::kRewriteBeforeSwitch, 3);
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_TRUE(rewritten) << "fewer than three rewrites began";
  ASSERT_TRUE(s->flush().ok());
  const auto live = contents(*s);
  s.reset();
  EXPECT_NE(inode(dir_.log()), first) << "no rewrite replaced the log";
  EXPECT_EQ(contents(*open(8 << 10)), live);
}

// The backends hand their expiries to the rewrite: after one, a reopen finds
// every live key's expiry and none of the keys whose expiry had passed.
TEST_P(LogRewriteTest, ExpiriesSurviveTheRewrite) {
  const uint64_t future = wall_clock_ms() + 3'600'000;
  {
    auto s = open(uint64_t{1} << 40);  // no rewrite while writing
    for (int i = 0; i < 100; ++i) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(s->set_with_expiry(key, "v", i % 10 == 0 ? 1000 : future + i).ok());
    }
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(s->set("k" + std::to_string(i % 100), "w").ok());
    ASSERT_TRUE(s->close().ok());
  }
  const ino_t first = inode(dir_.log());
  {
    auto s = open(16 << 10);
    ASSERT_TRUE(eventually([&] { return inode(dir_.log()) != first; })) << "no rewrite happened";
  }
  auto s = open(16 << 10);
  auto got = s->stored_expiries();
  ASSERT_TRUE(got.ok());
  std::map<std::string, uint64_t> want;
  for (int i = 0; i < 100; ++i) {
    if (i % 10 != 0) want["k" + std::to_string(i)] = future + i;
  }
  EXPECT_EQ((std::map<std::string, uint64_t>(got->begin(), got->end())), want);
  EXPECT_EQ(s->stats()->total_keys, 90u) << "keys whose expiry had passed are left out";
}

INSTANTIATE_TEST_SUITE_P(Backends, LogRewriteTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

// The steps of one rewrite, driven by hand: the cancellation check runs
// before each shard is copied, which lets a test act in the middle.
class RewriteStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = AofLog::open(dir_.log(), apply_to(map_, &expiries_));
    ASSERT_TRUE(log.ok());
    log_ = std::move(log).value();
    for (int i = 0; i < 200; ++i) set("k" + std::to_string(i), "old");
  }
  // A change as the aof backend makes it: the line, then the map.
  void set(const std::string& k, const std::string& v) {
    std::string line;
    ASSERT_TRUE(append_set_line(line, k, v).ok());
    ASSERT_TRUE(log_->append(line).ok());
    map_.set(k, fingerprint(k), v);
  }
  void remove(const std::string& k) {
    std::string line;
    ASSERT_TRUE(append_delete_line(line, k).ok());
    ASSERT_TRUE(log_->append(line).ok());
    map_.remove(k, fingerprint(k));
    expiries_.remove(k);
  }
  void expire(const std::string& k, uint64_t at_ms) {
    std::string line;
    ASSERT_TRUE(append_expire_line(line, k, at_ms).ok());
    ASSERT_TRUE(log_->append(line).ok());
    expiries_.set(k, at_ms);
  }
  void persist(const std::string& k) {
    std::string line;
    ASSERT_TRUE(append_persist_line(line, k).ok());
    ASSERT_TRUE(log_->append(line).ok());
    expiries_.remove(k);
  }
  Status rewrite(const std::function<void(int)>& at_shard) {
    int shard = 0;
    return rewrite_log(*log_, map_, &expiries_, nullptr, [&] {
      at_shard(shard++);
      return false;
    });
  }
  std::map<std::string, std::string> replayed() {
    log_.reset();
    ShardedMap again;
    ExpiryTable expiries;
    EXPECT_TRUE(AofLog::open(dir_.log(), apply_to(again, &expiries)).ok());
    replayed_expiries_.clear();
    for (auto& [k, at] : expiries.entries()) replayed_expiries_[k] = at;
    return contents(again);
  }
  std::map<std::string, uint64_t> expiries() const {
    std::map<std::string, uint64_t> out;
    for (auto& [k, at] : expiries_.entries()) out[k] = at;
    return out;
  }

  ScratchDir dir_;
  ShardedMap map_;
  ExpiryTable expiries_;
  std::shared_ptr<AofLog> log_;
  std::map<std::string, uint64_t> replayed_expiries_;  // filled by replayed()
};

// Each live key's expiry follows its value into the new log; keys whose
// expiry has passed are left out. Changes of expiries made during the copy
// follow it.
TEST_F(RewriteStepsTest, KeepsExpiriesAndDropsPassedKeys) {
  const uint64_t future = wall_clock_ms() + 3'600'000;
  for (int i = 0; i < 200; i += 2) expire("k" + std::to_string(i), future + i);
  for (int i = 1; i < 200; i += 10) expire("k" + std::to_string(i), 1000);  // long passed
  ASSERT_TRUE(rewrite([&](int shard) {
                if (shard != 32) return;
                persist("k0");
                expire("k2", future + 7);
                remove("k4");
                set("k4", "reborn");
                expire("k3", future);
              }).ok());
  auto live = contents(map_);
  auto live_expiries = expiries();
  for (int i = 1; i < 200; i += 10) {
    live.erase("k" + std::to_string(i));
    live_expiries.erase("k" + std::to_string(i));
  }
  EXPECT_EQ(replayed(), live);
  EXPECT_EQ(replayed_expiries_, live_expiries);
  EXPECT_EQ(replayed_expiries_.count("k0"), 0u);
  EXPECT_EQ(replayed_expiries_.at("k2"), future + 7);
  EXPECT_EQ(replayed_expiries_.count("k4"), 0u);
  EXPECT_EQ(replayed_expiries_.at("k3"), future);
}

TEST_F(RewriteStepsTest, ChangesDuringTheCopyFollowIt) {
  ASSERT_TRUE(rewrite([&](int shard) {
                if (shard != 32) return;
                for (int i = 0; i < 200; i += 3) set("k" + std::to_string(i), "new");
                for (int i = 1; i < 200; i += 7) remove("k" + std::to_string(i));
                set("added", "x");
              }).ok());
  EXPECT_EQ(log_->size(), std::filesystem::file_size(dir_.log()));
  set("after", "y");  // appends go to the new file
  const auto live = contents(map_);
  EXPECT_EQ(replayed(), live);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zindo.aof.rewrite")));
}

// Changes made after the copy has caught up, while the rewrite is held
// just before its switch: the switch writes them into the new log itself.
class RewriteSwitchTest : public RewriteStepsTest {
 protected:
  // Runs a rewrite, and `meanwhile` while the rewrite is held before its
  // switch.
  void rewrite_held_at_switch(const std::function<void()>& meanwhile) {
    TestPointWatch watch;
    watch.hold(TestPoint::kRewriteBeforeSwitch);
    Status done;
    std::thread rewriter([&] { done = rewrite([](int) {}); });
    ASSERT_TRUE(watch.wait_held(TestPoint::kRewriteBeforeSwitch));
    meanwhile();
    watch.release(TestPoint::kRewriteBeforeSwitch);
    rewriter.join();
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  void change_some() {
    for (int i = 0; i < 200; i += 5) set("k" + std::to_string(i), "during the switch");
    remove("k1");
    set("added at the switch", "x");
  }
};

TEST_F(RewriteSwitchTest, ChangesBeforeTheSwitchAreInTheNewLog) {
  const ino_t old_log = inode(dir_.log());
  rewrite_held_at_switch([&] { change_some(); });
  EXPECT_NE(inode(dir_.log()), old_log) << "the log was not replaced";
  EXPECT_EQ(log_->size(), std::filesystem::file_size(dir_.log()));
  const auto live = contents(map_);
  EXPECT_EQ(replayed(), live);
}

// The new log, the lines of the switch included, is on disk before it
// takes the old one's name: a crash right after the rename finds it whole.
TEST_F(RewriteSwitchTest, NewLogIsSyncedWholeBeforeTheRename) {
  rewrite_held_at_switch([&] {
    change_some();
    testing::FsyncHook::take_syncs();
  });
  const uint64_t size = std::filesystem::file_size(dir_.log());
  bool synced_whole = false;
  for (const auto& sync : testing::FsyncHook::take_syncs()) {
    // Synced under its temporary name, that is before the rename.
    if (sync.path == dir_.file("zindo.aof.rewrite") && sync.size == size) synced_whole = true;
  }
  EXPECT_TRUE(synced_whole) << "no sync of all " << size << " bytes before the rename";
}

TEST_F(RewriteStepsTest, ClearDuringTheRewriteAbandonsIt) {
  Status s = rewrite([&](int shard) {
    if (shard != 10) return;
    ASSERT_TRUE(log_->truncate().ok());
    map_.clear();
    set("fresh", "1");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().detail(),
            "Failed to rewrite AOF file: abandoned: the log was cleared or failed");
  EXPECT_EQ(replayed(), (std::map<std::string, std::string>{{"fresh", "1"}}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zindo.aof.rewrite")));
}

TEST_F(RewriteStepsTest, CancelledRewriteLeavesTheOldLog) {
  const std::string before = read_file(dir_.log());
  int shard = 0;
  Status s = rewrite_log(*log_, map_, &expiries_, nullptr, [&] { return ++shard > 5; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().detail(), "Failed to rewrite AOF file: cancelled");
  EXPECT_EQ(read_file(dir_.log()), before);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zindo.aof.rewrite")));
  ASSERT_TRUE(rewrite([](int) {}).ok()) << "a later rewrite may start";
}

// A crash in the middle of a rewrite leaves the old log whole and an
// incomplete new one, which the next open removes.
TEST_F(RewriteStepsTest, LeftoverOfACrashedRewriteIsRemovedAtOpen) {
  const auto live = contents(map_);
  write_file(dir_.file("zindo.aof.rewrite"), "{\"Set\":{\"key\":\"k1\",\"val");
  EXPECT_EQ(replayed(), live);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zindo.aof.rewrite")));
}

}  // namespace
}  // namespace zindo
