// I/O failures injected under the disk backend: each operation reports its
// own text followed by the database's cause, and a failed operation changes
// neither the data nor the statistics.
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <rocksdb/db.h>
#include <string>

#include "failing_file_system.h"
#include "storage/disk_storage.h"
#include "temp_dir.h"

namespace zindo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs `op` and checks that it failed with `text` + an injected cause.
template <class R>
void expect_failure(const R& result, const std::string& text) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
  EXPECT_THAT(result.error().detail(), StartsWith(text));
  EXPECT_THAT(result.error().detail(), HasSubstr("injected"));
}

class DiskFaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<DiskStorage> open() {
    StorageConfig config;
    config.data_dir = dir_.sub("store");
    auto opened = DiskStorage::open(config, fs_.env());
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return nullptr;
    return std::move(opened).value();
  }

  testing::TempDir dir_;
  testing::FailingFileSystem fs_;
};

struct Case {
  const char* name;
  std::function<Status(Storage&)> op;
  std::string text;
};

template <class T>
Status status_of(Result<T> r) {
  if (r.ok()) return {};
  return std::move(r).error();
}

TEST_F(DiskFaultTest, FailedWritesReportTheirStepAndChangeNothing) {
  const Case cases[] = {
      {"set", [](Storage& s) { return s.set("new", "v"); }, "Failed to set key: "},
      {"remove", [](Storage& s) { return status_of(s.remove("k")); }, "Failed to delete key: "},
      {"clear", [](Storage& s) { return s.clear(); }, "Failed to clear database: "},
      {"flush", [](Storage& s) { return s.flush(); }, "Failed to flush: "},
      {"close", [](Storage& s) { return s.close(); }, "Failed to flush on close: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    StorageConfig config;
    config.data_dir = dir.sub("store");
    auto opened = DiskStorage::open(config, fs_.env());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& s = *opened.value();
    ASSERT_TRUE(s.set("k", "v").ok());
    const StorageStats before = s.stats().value();

    fs_.fail_writes = true;
    expect_failure(c.op(s), c.text);
    fs_.fail_writes = false;

    const StorageStats after = s.stats().value();
    EXPECT_EQ(after.operations, before.operations);
    EXPECT_EQ(after.avg_latency_us, before.avg_latency_us);
    EXPECT_EQ(after.total_keys, 1u);
    EXPECT_EQ(s.get("k").value(), "v");
    EXPECT_EQ(s.get("new").value(), std::nullopt);
  }
}

TEST_F(DiskFaultTest, FailedReadsReportTheirStep) {
  // Records in table files, read back through a fresh database, so every
  // lookup has to read a data block from disk.
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("k", "v").ok());
    ASSERT_TRUE(s->flush().ok());
  }
  const Case cases[] = {
      {"get", [](Storage& s) { return status_of(s.get("k")); }, "Failed to get key: "},
      {"exists", [](Storage& s) { return status_of(s.exists("k")); },
       "Failed to check key existence: "},
      {"keys", [](Storage& s) { return status_of(s.keys()); }, "Failed to iterate: "},
      // set and remove must know whether the key is there first.
      {"set", [](Storage& s) { return s.set("k", "w"); }, "Failed to set key: "},
      {"remove", [](Storage& s) { return status_of(s.remove("k")); }, "Failed to delete key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s);
    fs_.fail_reads = true;
    expect_failure(c.op(*s), c.text);
    const StorageStats st = s->stats().value();
    EXPECT_EQ(st.operations, 0u);
    EXPECT_EQ(st.total_keys, 1u);
    fs_.fail_reads = false;
    EXPECT_EQ(s->get("k").value(), "v");
  }
}

TEST_F(DiskFaultTest, FailingToCreateTheTreeFailsConstruction) {
  // A database made by another program, without the "data" family.
  {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* db = nullptr;
    std::filesystem::create_directories(dir_.sub("store"));
    ASSERT_TRUE(rocksdb::DB::Open(options, dir_.sub("store/zindo.db"), &db).ok());
    delete db;
  }
  // The database's record that creates the family names it.
  fs_.fail_appends_containing("data");
  StorageConfig config;
  config.data_dir = dir_.sub("store");
  auto opened = DiskStorage::open(config, fs_.env());
  fs_.fail_appends_containing("");
  ASSERT_FALSE(opened.ok());
  expect_failure(opened, "Failed to open tree: ");
}

TEST_F(DiskFaultTest, ClearThatCannotRecreateTheTreeFailsLaterOperationsUntilRetried) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set("k", "v").ok());
  // Dropping the family succeeds; the record that creates it anew fails.
  fs_.fail_appends_containing("data");
  expect_failure(s->clear(), "Failed to clear database: ");
  fs_.fail_appends_containing("");
  EXPECT_EQ(s->stats().value().total_keys, 0u) << "the old records are gone";

  auto get = s->get("k");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().detail(),
            "Failed to get key: the data column family is missing after a "
            "failed clear");
  EXPECT_THAT(s->set("k", "v").error().detail(), StartsWith("Failed to set key: "));
  EXPECT_THAT(s->keys().error().detail(), StartsWith("Failed to iterate: "));

  ASSERT_TRUE(s->clear().ok()) << s->clear().error().message();
  ASSERT_TRUE(s->set("k", "again").ok());
  EXPECT_EQ(s->get("k").value(), "again");
}

}  // namespace
}  // namespace zindo
