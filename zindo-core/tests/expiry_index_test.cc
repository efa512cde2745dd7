// The disk backend's index of expiries by time, which the engine reads
// instead of holding the expiries: what is due and in which order, the
// count of keys with an expiry through every write and across reopening,
// and the index built once for a store written without it.
#include <functional>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <string>
#include <utility>
#include <vector>

#include "storage/disk_storage.h"
#include "temp_dir.h"

namespace zindo {
namespace {

using Due = std::vector<std::pair<std::string, uint64_t>>;

class ExpiryIndexTest : public ::testing::Test {
 protected:
  std::unique_ptr<DiskStorage> open() {
    StorageConfig c;
    c.data_dir = dir_.sub("data");
    auto opened = DiskStorage::open(c);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  static Due due(ExpiryStore& s, uint64_t now, uint64_t max_seconds = 1000) {
    auto got = s.due(now, max_seconds);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : Due{};
  }
  testing::TempDir dir_;
};

TEST_F(ExpiryIndexTest, DueKeysComeInTimeOrderAPassOfSecondsAtATime) {
  auto s = open();
  ASSERT_TRUE(s->set_with_expiry("late", "v", 9000).ok());
  ASSERT_TRUE(s->set_with_expiry("b", "v", 2500).ok());
  ASSERT_TRUE(s->set_with_expiry("a", "v", 2100).ok());
  ASSERT_TRUE(s->set_with_expiry("first", "v", 1000).ok());
  ASSERT_TRUE(s->set("plain", "v").ok());
  EXPECT_EQ(due(*s, 999), Due{});
  EXPECT_EQ(due(*s, 2500), (Due{{"first", 1000}, {"a", 2100}, {"b", 2500}}));
  EXPECT_EQ(due(*s, 2500, 1), (Due{{"first", 1000}})) << "one second's worth";
  EXPECT_EQ(due(*s, 2500, 2), (Due{{"first", 1000}, {"a", 2100}, {"b", 2500}}))
      << "2100 and 2500 are one second";
  auto outlook = s->outlook(2500);
  ASSERT_TRUE(outlook.ok());
  EXPECT_EQ(outlook->due, 3u);
  EXPECT_EQ(outlook->next, std::optional<uint64_t>(2500));
  EXPECT_EQ(s->live_keys(2500).value(), std::vector<std::string>{"late"});
  EXPECT_EQ(s->expiry_of("a").value(), std::optional<uint64_t>(2100));
  EXPECT_EQ(s->expiry_of("plain").value(), std::nullopt);
}

// Every write that changes an expiry moves its index entry and keeps the
// count, which the next open finds again (from the saved filter, or by a
// count when there is none).
TEST_F(ExpiryIndexTest, WritesMoveTheEntryAndKeepTheCount) {
  struct Step {
    const char* what;
    std::function<void(DiskStorage&)> write;
    Due due;  // at 10000
  };
  const Step steps[] = {
      {"set with expiry",
       [](DiskStorage& s) { ASSERT_TRUE(s.set_with_expiry("k", "v", 5000).ok()); },
       {{"k", 5000}}},
      {"a set keeps it", [](DiskStorage& s) { ASSERT_TRUE(s.set("k", "w").ok()); }, {{"k", 5000}}},
      {"a new expiry moves it",
       [](DiskStorage& s) { ASSERT_TRUE(s.set_expiry("k", 3000).ok()); },
       {{"k", 3000}}},
      {"another key",
       [](DiskStorage& s) { ASSERT_TRUE(s.set_with_expiry("j", "v", 4000).ok()); },
       {{"k", 3000}, {"j", 4000}}},
      {"cleared", [](DiskStorage& s) { ASSERT_TRUE(s.clear_expiry("k").ok()); }, {{"j", 4000}}},
      {"set without", [](DiskStorage& s) { ASSERT_TRUE(s.set_without_expiry("j", "w").ok()); }, {}},
      {"again",
       [](DiskStorage& s) { ASSERT_TRUE(s.set_with_expiry("j", "x", 6000).ok()); },
       {{"j", 6000}}},
      {"removed", [](DiskStorage& s) { ASSERT_TRUE(*s.remove("j")); }, {}},
      {"back", [](DiskStorage& s) { ASSERT_TRUE(s.set_expiry("k", 7000).ok()); }, {{"k", 7000}}},
  };
  for (const Step& step : steps) {
    {
      auto s = open();
      step.write(*s);
      EXPECT_EQ(due(*s, 10000), step.due) << step.what;
      EXPECT_EQ(s->expiry_count(), step.due.size()) << step.what;
      if (step.due.size() == 1) {  // saved, so that the next open takes the count from it
        ASSERT_TRUE(s->save_filter(s->filter_mark(), "FILTER").ok());
      }
    }
    auto s = open();
    EXPECT_EQ(due(*s, 10000), step.due) << step.what << ", reopened";
    EXPECT_EQ(s->expiry_count(), step.due.size()) << step.what << ", reopened";
  }
  auto s = open();
  ASSERT_TRUE(s->clear().ok());
  EXPECT_EQ(due(*s, 10000), Due{});
  EXPECT_EQ(s->expiry_count(), 0u);
}

// A store whose expiries were written without the index gets it at open.
TEST_F(ExpiryIndexTest, AStoreWithoutTheIndexGetsItOnce) {
  {
    auto s = open();
    ASSERT_TRUE(s->set_with_expiry("a", "v", 2000).ok());
    ASSERT_TRUE(s->set_with_expiry("b", "v", 1000).ok());
  }
  {
    rocksdb::Options options;
    std::vector<std::string> names;
    const std::string path = dir_.sub("data/zindo.db");
    ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(options, path, &names).ok());
    std::vector<rocksdb::ColumnFamilyDescriptor> families;
    for (const auto& n : names) families.emplace_back(n, rocksdb::ColumnFamilyOptions());
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* db = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, path, families, &handles, &db).ok());
    for (auto* h : handles) {
      if (h->GetName() == "ttl_by_time") ASSERT_TRUE(db->DropColumnFamily(h).ok());
    }
    for (auto* h : handles) EXPECT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
    EXPECT_TRUE(db->Close().ok());
    delete db;
  }
  auto s = open();
  EXPECT_EQ(due(*s, 5000), (Due{{"b", 1000}, {"a", 2000}}));
  EXPECT_EQ(s->expiry_count(), 2u);
}

}  // namespace
}  // namespace zindo
