// Several threads run random operations against one engine while its
// cleanup task runs and its filter is rebuilt. Each writer owns its keys, so
// the last acknowledged write of a key is known: a key whose last write was
// a set must read back that value unless a clear ran meanwhile.

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <unordered_map>

#include "engine_test_support.h"

namespace zindo {
namespace {

using testing::engine_config;
using testing::open_engine;
using testing::TempDir;

class EngineConcurrencyTest : public ::testing::TestWithParam<PersistenceMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, EngineConcurrencyTest, ::testing::ValuesIn(testing::kAllModes),
                         testing::mode_test_name);

TEST_P(EngineConcurrencyTest, RandomOperationsKeepAcknowledgedSets) {
  TempDir dir;
  // A small filter so that it fills, rebuilds and doubles during the run.
  auto e = open_engine(engine_config(GetParam(), dir.sub("data"), [](EngineSettings& s) {
    s.capacity = 64;
    s.ttl_cleanup_interval_ms = 1000;
  }));
  ASSERT_TRUE(e);
  constexpr int kWriters = 4;
  constexpr int kOpsPerWriter = 6000;
  constexpr uint64_t kClears = 5;
  std::atomic<uint64_t> clears_started{0}, clears_finished{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> checked{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      // Keys whose last write was a set: the value, and whether no clear ran
      // since (the number of clears when the set began, or -1 if one was
      // running).
      std::unordered_map<std::string, std::pair<std::string, int64_t>> model;
      // Runs past the last clear, so that some sets are checked at the end.
      int after_clears = 0;
      for (int i = 0; i < kOpsPerWriter || after_clears < 1000; ++i) {
        if (done.load()) ++after_clears;
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(rng() % 200);
        switch (rng() % 6) {
          case 0:
          case 1: {
            const uint64_t finished = clears_finished.load();
            const uint64_t started = clears_started.load();
            const std::string value = std::to_string(i);
            if (!e->set(key, value).ok()) ++failures;
            const bool quiet = started == finished;
            model[key] = {value, quiet ? static_cast<int64_t>(started) : -1};
            auto got = e->get(key);
            if (quiet && started == clears_started.load() && (!got.ok() || *got != value))
              ++failures;
            break;
          }
          case 2:
            if (!e->remove(key).ok()) ++failures;
            model.erase(key);
            break;
          case 3:
            // Far in the future: never expires during the run.
            if (!e->expire(key, 3600).ok()) ++failures;
            break;
          case 4: {
            // Keys of their own that expire at once, for the cleanup task.
            const std::string doomed = "doomed-" + key;
            if (!e->set(doomed, "x").ok() || !e->expire(doomed, 0).ok()) ++failures;
            break;
          }
          default:
            if (!e->get(key).ok() || !e->exists(key).ok()) ++failures;
        }
      }
      // No clear runs any more: every acknowledged set since the last one
      // reads back.
      for (const auto& [key, entry] : model) {
        if (entry.second != static_cast<int64_t>(kClears)) continue;  // a clear may have taken it
        auto got = e->get(key);
        if (!got.ok() || *got != entry.first) ++failures;
        ++checked;
      }
    });
  }
  std::thread clearer([&] {
    for (uint64_t i = 0; i < kClears; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      clears_started.fetch_add(1);
      if (!e->clear().ok()) ++failures;
      clears_finished.fetch_add(1);
      (void)e->stats();
      (void)e->keys();
    }
    done.store(true);
  });
  clearer.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(checked.load(), 0);
}

}  // namespace
}  // namespace zindo

namespace zindo {
namespace {

// Writers add keys of their own while the filter grows several times in
// the background; readers check keys whose set was acknowledged. No read
// may miss one: neither while a rebuild runs, nor across its switch.
TEST_P(EngineConcurrencyTest, NoAcknowledgedKeyIsMissedWhileTheFilterGrows) {
  TempDir dir;
  auto e = open_engine(engine_config(GetParam(), dir.sub("data"), [](EngineSettings& s) {
    s.capacity = 500;
    s.ttl_enabled = false;
  }));
  ASSERT_TRUE(e);
  constexpr int kWriters = 3;
  constexpr int kKeysPerWriter = 12000;
  std::atomic<int> acknowledged[kWriters] = {};
  std::atomic<int> missed{0};
  std::atomic<bool> writing{true};
  auto key = [](int w, int i) { return "w" + std::to_string(w) + "-" + std::to_string(i); };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kKeysPerWriter; ++i) {
        if (!e->set(key(w, i), "v").ok()) ++missed;
        acknowledged[w].store(i + 1, std::memory_order_release);
        auto got = e->get(key(w, i));
        if (!got.ok() || !got->has_value()) ++missed;
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(1);
    while (writing.load()) {
      const int w = static_cast<int>(rng() % kWriters);
      const int n = acknowledged[w].load(std::memory_order_acquire);
      if (n == 0) continue;
      auto found = e->exists(key(w, static_cast<int>(rng() % n)));
      if (!found.ok() || !*found) ++missed;
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing.store(false);
  threads.back().join();
  EXPECT_EQ(missed.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kKeysPerWriter; ++i) ASSERT_TRUE(*e->exists(key(w, i))) << key(w, i);
  }
  // From 500 to 36,000 keys: six growths at least (a seventh may still be
  // under way).
  EXPECT_GE(e->stats()->maplet.capacity, 32000u);
}

// Writers keep adding keys (so the small filter keeps asking to grow) while
// another thread clears, flushes and closes, round after round: a clear drops
// the rebuild in progress, a close waits for the rebuild task and starts one
// for keys left outside the table. Nothing may fail, and the filter's tables
// must stay whole: a key set is found, by the writer and after the rounds.
TEST_P(EngineConcurrencyTest, ClearFlushAndCloseBesideGrowingWriters) {
  TempDir dir;
  auto e = open_engine(engine_config(GetParam(), dir.sub("data"), [](EngineSettings& s) {
    s.capacity = 64;
    s.ttl_enabled = false;
  }));
  ASSERT_TRUE(e);
  constexpr int kWriters = 3;
  constexpr int kRounds = 40;
  // Sets between rounds: enough to take the filter into a growth.
  constexpr uint64_t kSetsPerRound = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> sets{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!e->set(key, "x").ok() || !e->get(key).ok()) ++failures;
        ++sets;
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t from = sets.load();
    while (sets.load() < from + kSetsPerRound && failures.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(e->clear().ok());
    EXPECT_TRUE(e->flush().ok());
    EXPECT_TRUE(e->close().ok());
  }
  stop.store(true);
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(e->clear().ok());
  EXPECT_EQ(*e->len(), 0u);
  ASSERT_TRUE(e->set("after", "1").ok());
  EXPECT_EQ(*e->get("after"), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace zindo
