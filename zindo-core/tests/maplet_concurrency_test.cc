// Maplet under concurrent callers: insertions are atomic as
// a whole, so threads inserting the same new keys merge and count each key
// once, also while the maplet resizes; readers run alongside. Meant to run
// under -DZINDO_SANITIZE=thread as well.
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <zindo/maplet.h>

namespace zindo {
namespace {

// Four threads insert the same 2000 keys with value 1 each. Under the counter operator, each key
// should end at 4 and the length at 2000, so each key is counted once however the threads
// interleave.
TEST(MapletConcurrency, SameKeysFromManyThreadsMergeAndCountOnce) {
  MapletConfig c;
  c.capacity = 16;  // resizes several times while the threads run
  c.false_positive_rate = 0.01;
  auto m = Maplet<CounterOperator>::with_config(c).value();

  constexpr int kThreads = 4;
  constexpr int kKeys = 2000;
  // go releases every thread at the same moment, so the inserts contend from the start;
  // writers_done ends the reader only after all writers have joined.
  std::atomic<bool> go{false};
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kKeys; ++i) {
        // 7 and 2000 share no factor, so i * 7 mod 2000 visits every key once; t * 13 shifts each
        // thread's start, e.g. thread 1 begins at key 13.
        const int k = (i * 7 + t * 13) % kKeys;  // each thread its own order
        ASSERT_TRUE(m->insert("key-" + std::to_string(k), 1).ok());
      }
    });
  }
  std::thread reader([&] {
    while (!go.load()) std::this_thread::yield();
    uint64_t last_len = 0;
    while (!writers_done.load()) {
      for (int k = 0; k < kKeys; k += 97) {
        const std::string key = "key-" + std::to_string(k);
        auto v = m->query(key);
        // A key the reader sees has been merged by one to four of the threads, so its count must
        // lie in 1..4 and the filter must also report it.
        if (v) {
          EXPECT_GE(*v, 1u);
          EXPECT_LE(*v, static_cast<uint64_t>(kThreads));
          EXPECT_TRUE(m->contains(key));
          EXPECT_TRUE(m->find_slot_for_key(key).has_value());
        }
      }
      // No thread removes, so the length may only grow between samples, even across resizes.
      const uint64_t len = m->len();
      EXPECT_GE(len, last_len);
      last_len = len;
      MapletStats s = m->stats();
      EXPECT_LE(s.len, s.capacity);
    }
  });
  go = true;
  for (auto& t : threads) t.join();
  writers_done = true;
  reader.join();

  EXPECT_EQ(m->len(), static_cast<uint64_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(m->query("key-" + std::to_string(k)), std::optional<uint64_t>(kThreads)) << k;
  }
}

// Each thread uses its own keys, inserts value i under the max operator and removes every third
// key right away with that same value, so each removal must find a match and return true.
TEST(MapletConcurrency, InsertAndDeleteFromManyThreads) {
  MapletConfig c;
  c.capacity = 64;
  auto m = Maplet<MaxOperator>::with_config(c).value();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(m->insert(key, static_cast<uint64_t>(i)).ok());
        if (i % 3 == 0) {
          auto r = m->remove(key, static_cast<uint64_t>(i));
          ASSERT_TRUE(r.ok());
          EXPECT_TRUE(r.value());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // i % 3 == 0 holds for 1000 of 0..2999, leaving 2000 keys per thread and 8000 in all.
  EXPECT_EQ(m->len(), static_cast<uint64_t>(kThreads * (kPerThread - kPerThread / 3)));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
      if (i % 3 == 0) {
        EXPECT_FALSE(m->query(key).has_value());
      } else {
        EXPECT_EQ(m->query(key), std::optional<uint64_t>(i));
      }
    }
  }
}

}  // namespace
}  // namespace zindo
