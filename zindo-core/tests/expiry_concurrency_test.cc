// Expiry rules under concurrency. Threads each own their keys and run
// random set / get / expire (0 and 1 s) / persist / delete on them while the
// one-second cleanup task deletes what expires and other threads' writes
// fill and grow the filter; clear runs only between phases. Each thread
// keeps an oracle of its keys: the states a key may be in (its value and
// the window in which its expiry falls, as bounded by the clock read before
// and after each call), narrowed by every answer. A read must return nothing
// once an expiry has surely passed when the read began, and the last value
// set whenever no expiry can apply to it (a set after a persist, after a
// passed expiry, after a clear).
//
// The orderings a stress loop rarely hits are forced with a backend that
// pauses inside one call while the test makes another: a read during an
// expiry's deletion, a clear during an expire or a set.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/wall_clock.h"
#include "engine_test_support.h"
#include "storage/memory_storage.h"

namespace zindo {
namespace {

using testing::engine_config;
using testing::open_engine;
using testing::TempDir;

// Where an expiry falls: the engine read its clock between the two readings
// the thread took around the call.
struct Window {
  uint64_t lo, hi;
  friend bool operator==(const Window&, const Window&) = default;
};

struct State {
  std::optional<std::string> value;  // none: absent
  std::optional<Window> expiry;
  friend bool operator==(const State&, const State&) = default;
};

// What the engine may have decided about an expiry at a moment within
// [t0, t1]: whether it had passed.
std::vector<bool> passed_options(const State& s, uint64_t t0, uint64_t t1) {
  if (!s.value || !s.expiry) return {false};
  if (t0 >= s.expiry->hi) return {true};
  if (t1 < s.expiry->lo) return {false};
  return {false, true};
}

// The oracle of one key: every state it may be in.
class KeyOracle {
 public:
  KeyOracle() : states_{State{}} {}

  void reset() { states_ = {State{}}; }

  // Applies one call: for each possible state and decision, `step` gives the
  // answer the engine must give and the state afterwards. The answer seen
  // keeps the states that allow it; false when none does.
  template <class Answer, class Step>
  bool apply(const Answer& seen, uint64_t t0, uint64_t t1, Step step) {
    std::vector<State> next;
    for (const State& s : states_) {
      for (bool passed : passed_options(s, t0, t1)) {
        auto [allowed, after] = step(s, passed);
        if (allowed(seen) && std::find(next.begin(), next.end(), after) == next.end()) {
          next.push_back(after);
        }
      }
    }
    if (next.empty()) return false;
    states_ = std::move(next);
    return true;
  }

  std::string describe() const {
    std::ostringstream out;
    for (const State& s : states_) {
      out << "{" << (s.value ? *s.value : "absent");
      if (s.expiry) out << " expiring in [" << s.expiry->lo << ", " << s.expiry->hi << "]";
      out << "} ";
    }
    return out.str();
  }

 private:
  std::vector<State> states_;
};

template <class T>
auto exactly(T want) {
  return [want](const T& got) { return got == want; };
}

class ExpiryConcurrencyTest : public ::testing::TestWithParam<PersistenceMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, ExpiryConcurrencyTest, ::testing::ValuesIn(testing::kAllModes),
                         testing::mode_test_name);

TEST_P(ExpiryConcurrencyTest, EveryReadMatchesThePerThreadOracle) {
  TempDir dir;
  auto e = open_engine(engine_config(GetParam(), dir.sub("data"), [](EngineSettings& s) {
    s.capacity = 64;  // fills, rebuilds and doubles during the run
    s.ttl_cleanup_interval_ms = 1000;
  }));
  ASSERT_TRUE(e);
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 8;
  constexpr int kPhases = 3;
  // Long enough for one-second expiries to pass and be cleaned up within it.
  constexpr auto kPhase = std::chrono::milliseconds(1600);

  std::mutex report_mu;
  std::vector<std::string> failures;
  std::atomic<uint64_t> checked{0};
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(report_mu);
    if (failures.size() < 10) failures.push_back(what);
  };

  std::barrier phase_end(kThreads + 1);
  std::barrier phase_start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::vector<KeyOracle> oracles(kKeysPerThread);
      uint64_t serial = 0;
      for (int phase = 0; phase < kPhases; ++phase) {
        phase_start.arrive_and_wait();
        for (auto& o : oracles) o.reset();  // the clear between phases
        const auto end = std::chrono::steady_clock::now() + kPhase;
        while (std::chrono::steady_clock::now() < end) {
          const int k = static_cast<int>(rng() % kKeysPerThread);
          const std::string key = "t" + std::to_string(t) + "-" + std::to_string(k);
          KeyOracle& oracle = oracles[static_cast<size_t>(k)];
          const int op = static_cast<int>(rng() % 100);
          const std::string value = std::to_string(++serial);
          const uint64_t t0 = wall_clock_ms();
          bool ok = true;
          std::string what;
          if (op < 25) {
            what = "set " + value;
            ok = e->set(key, value).ok() &&
                 oracle.apply(true, t0, wall_clock_ms(), [&](const State& s, bool passed) {
                   return std::pair{exactly(true), State{value, passed ? std::nullopt : s.expiry}};
                 });
          } else if (op < 30) {
            const uint64_t seconds = rng() % 2;
            what = "set_with_ttl " + value + " " + std::to_string(seconds);
            ok = e->set_with_ttl(key, value, seconds).ok();
            const uint64_t t1 = wall_clock_ms();
            const Window w{t0 + seconds * 1000, t1 + seconds * 1000};
            ok = ok && oracle.apply(true, t0, t1, [&](const State&, bool) {
              return std::pair{exactly(true), State{value, w}};
            });
          } else if (op < 55) {
            what = "get";
            auto got = e->get(key);
            ok = got.ok() &&
                 oracle.apply(*got, t0, wall_clock_ms(), [&](const State& s, bool passed) {
                   std::optional<std::string> want = passed ? std::nullopt : s.value;
                   return std::pair{exactly(want), passed ? State{} : s};
                 });
            checked.fetch_add(1, std::memory_order_relaxed);
          } else if (op < 60) {
            what = "exists";
            auto got = e->exists(key);
            ok = got.ok() &&
                 oracle.apply(*got, t0, wall_clock_ms(), [&](const State& s, bool passed) {
                   return std::pair{exactly(!passed && s.value.has_value()), passed ? State{} : s};
                 });
          } else if (op < 80) {
            const uint64_t seconds = op < 68 ? 0 : 1;
            what = "expire " + std::to_string(seconds);
            auto got = e->expire(key, seconds);
            const uint64_t t1 = wall_clock_ms();
            const Window w{t0 + seconds * 1000, t1 + seconds * 1000};
            ok = got.ok() && oracle.apply(*got, t0, t1, [&](const State& s, bool passed) {
              const bool set = !passed && s.value.has_value();
              return std::pair{exactly(set), set ? State{s.value, w} : State{}};
            });
          } else if (op < 90) {
            what = "persist";
            auto got = e->persist(key);
            ok = got.ok() &&
                 oracle.apply(*got, t0, wall_clock_ms(), [&](const State& s, bool passed) {
                   if (passed || !s.value) return std::pair{exactly(false), State{}};
                   return std::pair{exactly(s.expiry.has_value()), State{s.value, std::nullopt}};
                 });
          } else if (op < 96) {
            what = "delete";
            // The answer is whether the backend still held the value, which
            // the cleanup may or may not have deleted: not checked.
            ok = e->remove(key).ok() &&
                 oracle.apply(true, t0, wall_clock_ms(), [&](const State&, bool) {
                   return std::pair{exactly(true), State{}};
                 });
          } else {
            what = "ttl";
            auto got = e->ttl(key);
            const uint64_t t1 = wall_clock_ms();
            ok = got.ok() && oracle.apply(*got, t0, t1, [&](const State& s, bool passed) {
              std::function<bool(const std::optional<uint64_t>&)> allowed =
                  exactly(std::optional<uint64_t>());
              if (!passed && s.value && s.expiry) {
                const uint64_t most = (s.expiry->hi - t0) / 1000;
                allowed = [most](const std::optional<uint64_t>& left) {
                  return left.has_value() && *left <= most;
                };
              }
              return std::pair{allowed, passed ? State{} : s};
            });
          }
          if (!ok) {
            fail(key + ": " + what + " in [" + std::to_string(t0) + ", " +
                 std::to_string(wall_clock_ms()) + "] does not fit the oracle, which had " +
                 oracle.describe());
            oracle.reset();
            (void)e->remove(key);
          }
        }
        phase_end.arrive_and_wait();
      }
    });
  }
  for (int phase = 0; phase < kPhases; ++phase) {
    if (phase > 0) {
      ASSERT_TRUE(e->clear().ok());
      EXPECT_TRUE(e->keys()->empty());
      EXPECT_TRUE(e->keys_with_ttl().empty());
    }
    phase_start.arrive_and_wait();
    phase_end.arrive_and_wait();
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(checked.load(), 1000u);
}

// A memory backend whose exists(), set() and remove() answer late when asked
// to, so that another call can be made in the middle of one.
class SlowStorage final : public Storage {
 public:
  Result<std::optional<std::string>> get(KeyRef k) override { return inner_.get(k); }
  Status set(KeyRef k, ValueRef v) override {
    Status s = inner_.set(k, v);
    if (slow_set) pause();
    return s;
  }
  Result<bool> remove(KeyRef k) override {
    if (slow_remove) pause();
    return inner_.remove(k);
  }
  Result<bool> exists(KeyRef k) override {
    auto found = inner_.exists(k);
    if (slow_exists) pause();
    return found;
  }
  Result<std::vector<std::string>> keys() override { return inner_.keys(); }
  Status clear() override { return inner_.clear(); }
  Status flush() override { return inner_.flush(); }
  Status close() override { return inner_.close(); }
  Result<StorageStats> stats() override { return inner_.stats(); }

  std::atomic<bool> slow_exists{false};
  std::atomic<bool> slow_set{false};
  std::atomic<bool> slow_remove{false};
  std::atomic<int> pauses{0};  // slow calls begun

  // Blocks until a slow call has begun `n` pauses in all.
  void wait_for_pause(int n) const {
    while (pauses.load() < n) std::this_thread::yield();
  }

 private:
  void pause() {
    pauses.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  MemoryStorage inner_{StorageConfig{}};
};

std::shared_ptr<Engine> engine_over(std::shared_ptr<Storage> storage) {
  auto e = Engine::open(engine_config(PersistenceMode::Memory, "unused",
                                      [](EngineSettings& s) { s.ttl_enabled = false; }),
                        std::move(storage), std::make_shared<Runtime>());
  EXPECT_TRUE(e.ok());
  return e.ok() ? *e : nullptr;
}

// expire and clear are ordered: a clear issued while an expire is between
// its look at the key and its registration waits for it (and wipes the
// expiry), so no expiry is left on a key the clear removed for a later set
// of the key to inherit.
TEST(WritesAgainstClearTest, NoExpiryOutlivesTheClear) {
  auto storage = std::make_shared<SlowStorage>();
  storage->slow_exists = true;
  auto e = engine_over(storage);
  ASSERT_TRUE(e);
  Engine& engine = *e;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(engine.set("k", "v").ok());
    std::thread expirer([&] { EXPECT_TRUE(engine.expire("k", 3600).ok()); });
    storage->wait_for_pause(round + 1);  // inside its exists()
    ASSERT_TRUE(engine.clear().ok());
    expirer.join();
    EXPECT_TRUE(engine.keys_with_ttl().empty()) << "round " << round;
    ASSERT_TRUE(engine.set("k", "new").ok());
    EXPECT_EQ(*engine.ttl("k"), std::nullopt) << "round " << round;
  }
}

// A deletion decided on an expiry removes the value before the expiry goes:
// a read in the middle of it finds the key expired, never the old value.
TEST(DeletionAgainstReadsTest, NoReadSeesTheExpiredValue) {
  auto storage = std::make_shared<SlowStorage>();
  auto e = engine_over(storage);
  ASSERT_TRUE(e);
  storage->slow_remove = true;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(e->set("k", "old").ok());
    ASSERT_TRUE(*e->expire("k", 0));
    std::thread deleter([&] { EXPECT_EQ(*e->get("k"), std::nullopt); });
    storage->wait_for_pause(round + 1);  // inside its deletion
    EXPECT_EQ(*e->get("k"), std::nullopt) << "round " << round;
    EXPECT_FALSE(*e->exists("k")) << "round " << round;
    deleter.join();
  }
}

// A write that a clear wipes is counted before the clear resets the counter.
TEST(WritesAgainstClearTest, AWipedWriteIsCountedBeforeTheReset) {
  auto storage = std::make_shared<SlowStorage>();
  storage->slow_set = true;
  auto e = engine_over(storage);
  ASSERT_TRUE(e);
  for (int round = 0; round < 20; ++round) {
    std::thread setter([&] { EXPECT_TRUE(e->set("k", "v").ok()); });
    storage->wait_for_pause(round + 1);  // inside its set()
    ASSERT_TRUE(e->clear().ok());
    setter.join();
    EXPECT_EQ(e->stats()->total_operations, 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace zindo
