// The sync task lives exactly as long as its backend: destruction stops it
// even when the final write-out fails (else it would go on writing into a
// log that a newer backend has replayed since), and a runtime released by
// its other owners first does not stop it.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <zindo/runtime.h>

#include "storage/aof_storage.h"
#include "storage/hybrid_storage.h"
#include "storage_files.h"
#include "test_point_watch.h"

namespace zindo {
namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::TestPointWatch;

const std::string kSetK = "{\"Set\":{\"key\":\"k\",\"value\":[118]}}\n";

StorageConfig every_tick(const ScratchDir& dir) {
  StorageConfig c;
  c.data_dir = dir.str();
  c.sync_interval_secs = 0;  // every 100 ms
  return c;
}

TEST(SyncTaskLifetimeTest, DestructionWithFailingWriteStopsTheTask) {
  TestPointWatch watch;
  ScratchDir dir;
  auto rt = std::make_shared<Runtime>(2);
  auto s = HybridStorage::open(every_tick(dir), rt);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->set("k", "v").ok());
  ASSERT_EQ(::mkdir(dir.log().c_str(), 0777), 0);  // the write-out fails
  ::testing::internal::CaptureStderr();
  s.value().reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to flush AOF buffer: "), std::string::npos) << err;
  EXPECT_EQ(watch.count(TestPoint::kSyncTaskEnd), 1u) << "the task outlived its backend";

  std::filesystem::remove(dir.log());
  EXPECT_TRUE(HybridStorage::open(every_tick(dir), rt).ok());
}

TEST(SyncTaskLifetimeTest, RuntimeReleasedFirstKeepsTheTaskRunning) {
  ScratchDir dir;
  auto rt = std::make_shared<Runtime>(1);
  auto s = HybridStorage::open(every_tick(dir), rt);
  ASSERT_TRUE(s.ok());
  rt.reset();  // the backend is the runtime's last owner now
  ASSERT_TRUE((*s)->set("k", "v").ok());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_file(dir.log()) != kSetK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(dir.log()), kSetK) << "written by the sync task";
  s.value().reset();  // releases the runtime from outside its own threads
}

}  // namespace
}  // namespace zindo
