// A relative data directory is resolved once, when the backend opens: a
// change of the working directory afterwards must not send the log (or the
// truncation of clear) anywhere else.
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <zindo/runtime.h>

#include "storage/aof_storage.h"
#include "storage/disk_storage.h"
#include "storage/hybrid_storage.h"
#include "storage_files.h"

namespace zindo {
namespace {

using testing_support::ScratchDir;

// Runs each test in dir_/first and restores the previous working directory afterwards, because the
// working directory is shared by the whole process.
class ChdirAfterOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("first"));
    std::filesystem::create_directories(dir_.file("second"));
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.file("first"));
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // The relative "data" is resolved at open against dir_/first, so the backend's files belong
  // under first/data.
  StorageConfig relative() {
    StorageConfig c;
    c.data_dir = "data";
    c.sync_interval_secs = 3600;
    return c;
  }

  ScratchDir dir_;
  std::filesystem::path old_cwd_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
};

template <class T>
void write_after_chdir(Storage& s, const std::string& elsewhere) {
  // The working directory moves before the first write, and the log is only created on that first
  // write, so even creating the file must use the directory resolved at open.
  std::filesystem::current_path(elsewhere);
  ASSERT_TRUE(s.set("a", "1").ok());
  ASSERT_TRUE(s.clear().ok());
  ASSERT_TRUE(s.set("b", "2").ok());
  ASSERT_TRUE(s.flush().ok());
}

TEST_F(ChdirAfterOpenTest, LogBackendsKeepTheirDirectory) {
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "aof");
    // Each iteration starts back in first, because write_after_chdir leaves the process in second.
    std::filesystem::current_path(dir_.file("first"));
    std::unique_ptr<Storage> s;
    if (hybrid) {
      s = std::move(HybridStorage::open(relative(), runtime_)).value();
    } else {
      s = std::move(AofStorage::open(relative(), runtime_)).value();
    }
    write_after_chdir<Storage>(*s, dir_.file("second"));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("second/data")));
    // Only the "b" line remains, so clear truncated the file under first as well.
    EXPECT_EQ(testing_support::read_file(dir_.file("first/data/zindo.aof")),
              "{\"Set\":{\"key\":\"b\",\"value\":[50]}}\n");
    s.reset();
    // Removing the directory gives the next backend a fresh start; the reset above destroys the
    // previous owner first.
    std::filesystem::remove_all(dir_.file("first/data"));
  }
}

TEST_F(ChdirAfterOpenTest, DiskBackendKeepsItsDirectory) {
  auto s = DiskStorage::open(relative(), runtime_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  write_after_chdir<Storage>(**s, dir_.file("second"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("second/data")));
  // The disk backend keeps its data in a zindo.db directory rather than in a log file.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("first/data/zindo.db")));
}

}  // namespace
}  // namespace zindo
