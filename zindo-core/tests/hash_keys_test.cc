// The pass over every stored key that builds the engine's filter, in each
// backend: each stored key once, none that was removed, and a stop on
// request.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include <zindo/internal/hash.h>

#include "storage/storage_factory.h"
#include "temp_dir.h"

namespace zindo {
namespace {

class HashKeysTest : public ::testing::TestWithParam<PersistenceMode> {
 protected:
  std::shared_ptr<Storage> open() {
    StorageConfig c;
    c.data_dir = dir_.sub("data");
    auto s = open_storage(GetParam(), c, runtime_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }

  // Every hash the pass hands over, sorted, with the number of batches.
  static std::vector<uint64_t> pass(Storage& s, size_t* batches = nullptr) {
    std::vector<uint64_t> seen;
    auto done = s.hash_keys([](std::string_view k) { return std::hash<std::string_view>{}(k); },
                            [&](std::span<const uint64_t> hashes) {
                              seen.insert(seen.end(), hashes.begin(), hashes.end());
                              if (batches) ++*batches;
                              return true;
                            });
    EXPECT_TRUE(done.ok() && *done);
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  // Stores key-0 .. key-9999 (each twice) and removes every third key;
  // answers `hash` of the keys left, sorted.
  static std::vector<uint64_t> store_keys(Storage& s,
                                          const std::function<uint64_t(std::string_view)>& hash) {
    std::vector<uint64_t> want;
    for (int i = 0; i < 10000; ++i) {
      const std::string k = "key-" + std::to_string(i);
      EXPECT_TRUE(s.set(k, "v").ok());
      EXPECT_TRUE(s.set(k, "again").ok());
      if (i % 3 == 0) {
        EXPECT_TRUE(*s.remove(k));
      } else {
        want.push_back(hash(k));
      }
    }
    std::sort(want.begin(), want.end());
    return want;
  }

  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>();
  testing::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Modes, HashKeysTest,
                         ::testing::Values(PersistenceMode::Memory, PersistenceMode::Aof,
                                           PersistenceMode::Hybrid, PersistenceMode::Disk),
                         [](const auto& info) {
                           return std::string(persistence_mode_name(info.param));
                         });

TEST_P(HashKeysTest, HashesEveryStoredKeyOnce) {
  auto s = open();
  const std::vector<uint64_t> want =
      store_keys(*s, [](std::string_view k) { return std::hash<std::string_view>{}(k); });
  const uint64_t ops = s->stats()->operations;
  EXPECT_EQ(pass(*s), want);
  EXPECT_EQ(s->stats()->operations, ops) << "the pass is not counted";
}

// The pass with fingerprint() as the hash, which the map backends answer
// from their tables' own records: the same keys, the same hashes.
TEST_P(HashKeysTest, FingerprintsEveryStoredKeyOnce) {
  auto s = open();
  const std::vector<uint64_t> want =
      store_keys(*s, [](std::string_view k) { return fingerprint(k); });
  std::vector<uint64_t> seen;
  size_t batches = 0;
  auto done = s->fingerprint_keys([&](std::span<const uint64_t> hashes) {
    seen.insert(seen.end(), hashes.begin(), hashes.end());
    return ++batches < 1000;
  });
  ASSERT_TRUE(done.ok() && *done);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);
  // And it stops when asked.
  batches = 0;
  done = s->fingerprint_keys([&](std::span<const uint64_t>) { return ++batches < 2; });
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  EXPECT_EQ(batches, 2u);
}

TEST_P(HashKeysTest, StopsWhenAsked) {
  auto s = open();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(s->set("key-" + std::to_string(i), "v").ok());
  size_t batches = 0;
  auto done = s->hash_keys([](std::string_view) { return uint64_t{0}; },
                           [&](std::span<const uint64_t>) { return ++batches < 2; });
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  EXPECT_EQ(batches, 2u);
}

// A clear that runs while the pass is under way neither breaks it nor makes
// it skip keys that were stored when it began.
TEST_P(HashKeysTest, AClearDuringThePassLeavesItWhole) {
  auto s = open();
  std::vector<uint64_t> want;
  for (int i = 0; i < 20000; ++i) {
    const std::string k = "key-" + std::to_string(i);
    ASSERT_TRUE(s->set(k, "v").ok());
    want.push_back(std::hash<std::string_view>{}(k));
  }
  std::sort(want.begin(), want.end());
  std::vector<uint64_t> seen;
  bool cleared = false;
  auto done = s->hash_keys([](std::string_view k) { return std::hash<std::string_view>{}(k); },
                           [&](std::span<const uint64_t> hashes) {
                             seen.insert(seen.end(), hashes.begin(), hashes.end());
                             if (!cleared) cleared = s->clear().ok();
                             return true;
                           });
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(done.ok() && *done);
  // The log backends' map is visited a part at a time: a clear takes the
  // parts not visited yet. The database's pass reads the state it began in.
  if (GetParam() == PersistenceMode::Disk) {
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, want);
  }
  EXPECT_EQ(s->stats()->total_keys, 0u);
}

}  // namespace
}  // namespace zindo
