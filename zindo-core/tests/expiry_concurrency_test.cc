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

}  // namespace
}  // namespace zindo
