// Expiries are kept with the same promise as values in the persistent modes:
// after a reopen every expiry is back with its time, every change of one
// (persist, delete, clear, a set after it passed) stays made, and a key whose
// expiry passed before the reopen is absent and gets deleted. The log of a
// store holds expiry lines only when expiries are used.
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <zindo/engine.h>

#include "base/wall_clock.h"
#include "engine_test_support.h"
#include "storage/log/log_entry.h"
#include "storage_files.h"

namespace zindo {
namespace {

using ::testing::AllOf;
using testing::engine_config;
using ::testing::Ge;
using ::testing::Le;
using testing::open_engine;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using Opt = std::optional<std::string>;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class ExpiryRecoveryTest : public ::testing::TestWithParam<PersistenceMode> {
 protected:
  std::shared_ptr<Engine> open(bool cleanup = true) {
    return open_engine(engine_config(GetParam(), dir_.sub("data"),
                                     [&](EngineSettings& s) { s.ttl_enabled = cleanup; }));
  }
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Modes, ExpiryRecoveryTest, ::testing::ValuesIn(testing::kPersistentModes),
                         testing::mode_test_name);

// Each history of a key, then a reopen: what the key is afterwards.
TEST_P(ExpiryRecoveryTest, EveryChangeOfAnExpirySurvivesReopen) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> history;
    Opt value;                    // after the reopen
    std::optional<uint64_t> ttl;  // upper bound of the ttl after the reopen; none: no expiry
  };
  const Case cases[] = {
      {"expire", [](Engine& e) { ASSERT_TRUE(*e.expire("k", 100)); }, "v", 100},
      {"set keeps a live expiry",
       [](Engine& e) {
         ASSERT_TRUE(*e.expire("k", 100));
         ASSERT_TRUE(e.set("k", "w").ok());
       },
       "w", 100},
      {"persist",
       [](Engine& e) {
         ASSERT_TRUE(*e.expire("k", 100));
         ASSERT_TRUE(*e.persist("k"));
       },
       "v", std::nullopt},
      {"delete, then set",
       [](Engine& e) {
         ASSERT_TRUE(*e.expire("k", 100));
         ASSERT_TRUE(*e.remove("k"));
         ASSERT_TRUE(e.set("k", "w").ok());
       },
       "w", std::nullopt},
      {"clear, then set",
       [](Engine& e) {
         ASSERT_TRUE(*e.expire("k", 100));
         ASSERT_TRUE(e.clear().ok());
         ASSERT_TRUE(e.set("k", "w").ok());
       },
       "w", std::nullopt},
      {"clear",
       [](Engine& e) {
         ASSERT_TRUE(*e.expire("k", 100));
         ASSERT_TRUE(e.clear().ok());
       },
       std::nullopt, std::nullopt},
      {"set after the expiry passed",
       [](Engine& e) {
         ASSERT_TRUE(*e.expire("k", 0));
         ASSERT_TRUE(e.set("k", "w").ok());
       },
       "w", std::nullopt},
      {"expired before the close", [](Engine& e) { ASSERT_TRUE(*e.expire("k", 0)); }, std::nullopt,
       std::nullopt},
      {"set_with_ttl", [](Engine& e) { ASSERT_TRUE(e.set_with_ttl("k", "w", 200).ok()); }, "w",
       200},
      {"set_with_ttl without a ttl drops the expiry",
       [](Engine& e) {
         ASSERT_TRUE(*e.expire("k", 100));
         ASSERT_TRUE(e.set_with_ttl("k", "w", std::nullopt).ok());
       },
       "w", std::nullopt},
      {"expire of an expired key",
       [](Engine& e) {
         ASSERT_TRUE(*e.expire("k", 0));
         ASSERT_FALSE(*e.expire("k", 100));
         ASSERT_TRUE(e.set("k", "w").ok());
       },
       "w", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = engine_config(GetParam(), dir.sub("data"),
                                [](EngineSettings& s) { s.ttl_enabled = false; });
    {
      auto e = open_engine(config);
      ASSERT_TRUE(e);
      ASSERT_TRUE(e->set("k", "v").ok());
      c.history(*e);
      ASSERT_TRUE(e->close().ok());
    }
    auto e = open_engine(config);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->get("k"), c.value);
    EXPECT_EQ(*e->exists("k"), c.value.has_value());
    auto left = *e->ttl("k");
    if (c.ttl) {
      ASSERT_TRUE(left.has_value());
      EXPECT_THAT(*left, AllOf(Le(*c.ttl), Ge(*c.ttl - 3)));
      EXPECT_THAT(e->keys_with_ttl(), UnorderedElementsAre("k"));
    } else {
      EXPECT_EQ(left, std::nullopt);
      EXPECT_TRUE(e->keys_with_ttl().empty());
    }
    EXPECT_EQ(e->keys()->size(), c.value ? 1u : 0u);
  }
}

// A key whose expiry passed while the store was closed is absent at once and
// deleted soon after the open, also without the cleanup task; the other keys
// and their expiries are as they were, and the open counted nothing.
TEST_P(ExpiryRecoveryTest, KeysThatExpiredWhileClosedAreGoneAfterReopen) {
  {
    auto e = open(false);
    ASSERT_TRUE(e);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(e->set("k" + std::to_string(i), "v").ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(*e->expire("k" + std::to_string(i), 1));
    ASSERT_TRUE(*e->expire("k9", 3600));
    ASSERT_TRUE(e->close().ok());
  }
  std::this_thread::sleep_for(1100ms);
  auto e = open(false);
  ASSERT_TRUE(e);
  auto s = e->stats();
  EXPECT_EQ(s->total_operations, 0u);
  EXPECT_EQ(*e->get("k0"), Opt());
  EXPECT_FALSE(*e->exists("k1"));
  EXPECT_THAT(*e->keys(), UnorderedElementsAre("k5", "k6", "k7", "k8", "k9"));
  EXPECT_THAT(e->keys_with_ttl(), UnorderedElementsAre("k9"));
  EXPECT_TRUE(eventually([&] { return e->stats()->storage.total_keys == 5; }))
      << e->stats()->storage.total_keys << " keys stored";
  EXPECT_EQ(e->stats()->ttl.entries, 1u);
  ASSERT_TRUE(e->close().ok());
  e.reset();
  e = open(false);
  EXPECT_EQ(e->stats()->storage.total_keys, 5u) << "the deletions were persisted";
}

TEST_P(ExpiryRecoveryTest, OpenOfAStoredDirectoryCountsNothing) {
  {
    auto e = open();
    ASSERT_TRUE(e);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(e->set("k" + std::to_string(i), "v").ok());
    ASSERT_TRUE(*e->expire("k1", 3600));
    ASSERT_TRUE(e->close().ok());
  }
  auto e = open();
  ASSERT_TRUE(e);
  auto s = e->stats();
  EXPECT_EQ(s->total_operations, 0u);
  EXPECT_EQ(s->storage.operations, 0u);
  EXPECT_EQ(s->ttl.entries, 1u);
  EXPECT_EQ(s->maplet.len, 10u);
}

// The lines of the log modes: expiry lines only when expiries are used, a
// Persist line only when there was an expiry to drop, nothing for an expire
// that returns false.
class ExpiryLogLinesTest : public ::testing::TestWithParam<PersistenceMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, ExpiryLogLinesTest,
                         ::testing::Values(PersistenceMode::Aof, PersistenceMode::Hybrid),
                         testing::mode_test_name);

std::vector<std::string> log_lines(const std::string& dir) {
  std::vector<std::string> lines;
  std::istringstream in(testing_support::read_file(dir + "/zindo.aof"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_P(ExpiryLogLinesTest, ExpiryLinesOnlyWhenExpiriesAreUsed) {
  TempDir dir;
  // No cleanup task: it would delete "c" below at a time of its own.
  auto e = open_engine(
      engine_config(GetParam(), dir.sub("data"), [](EngineSettings& s) { s.ttl_enabled = false; }));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("a", "1").ok());
  ASSERT_TRUE(e->set("b", "2").ok());
  ASSERT_TRUE(*e->remove("a"));
  EXPECT_FALSE(*e->expire("a", 100));
  EXPECT_FALSE(*e->persist("b"));
  ASSERT_TRUE(e->set_with_ttl("b", "3", std::nullopt).ok());
  ASSERT_TRUE(e->flush().ok());
  EXPECT_THAT(log_lines(dir.sub("data")),
              ::testing::ElementsAre(
                  R"({"Set":{"key":"a","value":[49]}})", R"({"Set":{"key":"b","value":[50]}})",
                  R"({"Delete":{"key":"a"}})", R"({"Set":{"key":"b","value":[51]}})"))
      << "a store that never uses expiries writes the lines it always did";

  const uint64_t before = wall_clock_ms();
  ASSERT_TRUE(*e->expire("b", 100));
  const uint64_t after = wall_clock_ms();
  ASSERT_TRUE(e->set("b", "4").ok());  // keeps the expiry, and restates it
  ASSERT_TRUE(*e->persist("b"));
  EXPECT_FALSE(*e->persist("b"));
  ASSERT_TRUE(e->set_with_ttl("c", "5", 0).ok());
  ASSERT_TRUE(e->set("c", "6").ok());  // after the expiry passed
  ASSERT_TRUE(e->flush().ok());
  auto lines = log_lines(dir.sub("data"));
  ASSERT_EQ(lines.size(), 12u);
  AofEntryParser parser;
  AofEntry expire;
  ASSERT_TRUE(parser.parse(lines[4], expire).ok());
  EXPECT_EQ(expire.kind, AofEntry::Kind::Expire);
  EXPECT_EQ(expire.key, "b");
  EXPECT_THAT(expire.at_ms, AllOf(Ge(before + 100'000), Le(after + 100'000)));
  EXPECT_EQ(lines[5], R"({"Set":{"key":"b","value":[52]}})");
  EXPECT_EQ(lines[6], lines[4]);
  EXPECT_EQ(lines[7], R"({"Persist":{"key":"b"}})");
  EXPECT_EQ(lines[8], R"({"Set":{"key":"c","value":[53]}})");
  EXPECT_THAT(lines[9], ::testing::StartsWith(R"({"Expire":{"key":"c","at":)"));
  EXPECT_EQ(lines[10], R"({"Set":{"key":"c","value":[54]}})");
  EXPECT_EQ(lines[11], R"({"Persist":{"key":"c"}})");
}

}  // namespace
}  // namespace zindo
