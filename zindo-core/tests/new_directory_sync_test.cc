// A new directory entry is durable only once its parent directory is forced
// to disk: after the data directory (and each missing parent) is created,
// and after the log file is created in it.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <zindo/runtime.h>

#include "fsync_hook.h"
#include "storage/aof_storage.h"
#include "storage/disk_storage.h"
#include "storage/hybrid_storage.h"
#include "storage_files.h"

namespace zindo {
namespace {

using testing::FsyncHook;
using testing_support::ScratchDir;

// True when s appears in v as a whole entry.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Each backend opens a data directory two levels below an existing base, so open must create a and
// b and sync the directory each one was created in.
TEST(NewDirectorySyncTest, EachCreatedDirectoryIsSyncedInItsParent) {
  ScratchDir dir;
  auto rt = std::make_shared<Runtime>(1);
  struct Case {
    const char* name;
    std::function<bool(const StorageConfig&)> open;
  };
  const Case cases[] = {
      {"aof", [&](const StorageConfig& c) { return AofStorage::open(c, rt).ok(); }},
      {"hybrid", [&](const StorageConfig& c) { return HybridStorage::open(c, rt).ok(); }},
      {"disk", [&](const StorageConfig& c) { return DiskStorage::open(c, rt).ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir.file(c.name);
    std::filesystem::create_directories(base);
    StorageConfig config;
    config.data_dir = base + "/a/b";
    config.sync_interval_secs = 3600;
    // Drains the recorded syncs so the next take_synced returns only those made by open.
    FsyncHook::take_synced();
    ASSERT_TRUE(c.open(config));
    auto synced = FsyncHook::take_synced();
    EXPECT_TRUE(contains(synced, base)) << "the parent of a";
    EXPECT_TRUE(contains(synced, base + "/a")) << "the parent of b";
    EXPECT_FALSE(contains(synced, std::filesystem::path(base).parent_path().string()))
        << "an existing directory needs nothing";
  }
}

// For the two backends that write zindo.aof, the first flush after a write must sync both the log
// file and the data directory, and a later flush must leave the directory alone.
TEST(NewDirectorySyncTest, CreatedLogIsSyncedInTheDataDirectory) {
  ScratchDir dir;
  auto rt = std::make_shared<Runtime>(1);
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "aof");
    StorageConfig config;
    config.data_dir = dir.file(hybrid ? "hybrid" : "aof");
    config.sync_interval_secs = 3600;
    std::unique_ptr<Storage> s;
    if (hybrid) {
      // open must succeed here, since value() is taken without a check.
      s = std::move(HybridStorage::open(config, rt)).value();
    } else {
      s = std::move(AofStorage::open(config, rt)).value();
    }
    ASSERT_TRUE(s->set("k", "v").ok());
    // The set comes before the drain, so only the syncs made by flush are checked.
    FsyncHook::take_synced();
    ASSERT_TRUE(s->flush().ok());
    auto synced = FsyncHook::take_synced();
    EXPECT_TRUE(contains(synced, config.data_dir + "/zindo.aof"));
    EXPECT_TRUE(contains(synced, config.data_dir)) << "the log's new entry";
    ASSERT_TRUE(s->flush().ok());
    EXPECT_FALSE(contains(FsyncHook::take_synced(), config.data_dir)) << "once is enough";
  }
}

}  // namespace
}  // namespace zindo
