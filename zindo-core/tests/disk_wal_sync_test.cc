// Between explicit flushes the disk backend's writes sit in RocksDB's
// write-ahead log unsynced, so an OS crash could lose more than in the log
// modes. The sync task forces the write-ahead log every sync interval, and
// destruction forces it once more before the database closes.
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <zindo/runtime.h>

#include "failing_file_system.h"
#include "storage/disk_storage.h"
#include "temp_dir.h"
#include "test_point_watch.h"

namespace zindo {
namespace {

using namespace std::chrono_literals;

class DiskWalSyncTest : public ::testing::Test {
 protected:
  std::unique_ptr<DiskStorage> open(uint64_t sync_secs) {
    StorageConfig c;
    c.data_dir = dir_.sub("data");
    c.sync_interval_secs = sync_secs;
    auto s = DiskStorage::open(c, runtime_, fs_.env());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  testing::FailingFileSystem fs_;
  testing::TempDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
};

TEST_F(DiskWalSyncTest, WritesAreSyncedWithinAnInterval) {
  auto s = open(0);  // every 100 ms
  ASSERT_TRUE(s->set("k", "v").ok());
  const int before = fs_.wal_syncs.load();
  ASSERT_TRUE(s->set("k2", "v").ok());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs_.wal_syncs.load() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(fs_.wal_syncs.load(), before) << "no sync without an explicit flush";
}

TEST_F(DiskWalSyncTest, DestructionSyncsTheLog) {
  auto s = open(3600);
  ASSERT_TRUE(s->set("k", "v").ok());
  const int before = fs_.wal_syncs.load();
  s.reset();
  EXPECT_GT(fs_.wal_syncs.load(), before);
}

// After a failed write the log's state is unknown; the task neither syncs
// it again nor reports on every tick, and destruction still works.
TEST_F(DiskWalSyncTest, FailedLogWriteStopsTheSyncs) {
  testing_support::TestPointWatch watch;
  auto s = open(0);
  fs_.fail_writes = true;
  EXPECT_FALSE(s->set("k", "v").ok());
  fs_.fail_writes = false;
  ::testing::internal::CaptureStderr();
  const int before = fs_.wal_syncs.load();
  ASSERT_TRUE(watch.wait_for_more(TestPoint::kSyncRound, 3));
  s.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Failed to sync write-ahead log"), std::string::npos) << err;
  EXPECT_EQ(fs_.wal_syncs.load(), before);
}

}  // namespace
}  // namespace zindo
