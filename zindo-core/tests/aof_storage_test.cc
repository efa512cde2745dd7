/*
 * Tests AofStorage, which keeps its data in an in-memory map and appends each change as a JSON
 * line to zindo.aof in the data directory, while a task on the Runtime syncs the file at a
 * configured interval. The fixture opens the backend on a ScratchDir; its one-hour default
 * interval keeps the sync task idle unless a test passes 0. Faults are injected by replacing the
 * log with a directory or with a symlink to /dev/full. TestPointWatch counts sync rounds, so tests
 * wait for real progress instead of sleeping.
 */
#include "storage/aof_storage.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "storage_files.h"
#include "test_point_watch.h"

namespace zindo {
namespace {

using namespace std::chrono_literals;
using testing_support::contents;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::TestPointWatch;
using testing_support::without_latency;
using testing_support::write_file;

class AofStorageTest : public ::testing::Test {
 protected:
  // On failure this records a non-fatal expectation and returns nullptr, so a caller may
  // dereference the result only after a successful open.
  std::unique_ptr<AofStorage> open(uint64_t sync_secs = 3600) {
    StorageConfig config;
    config.data_dir = dir_.str();
    config.sync_interval_secs = sync_secs;
    auto s = AofStorage::open(config, runtime_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  ScratchDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
};

TEST_F(AofStorageTest, NewDirectoryIsCreatedButNoLogUntilFirstWrite) {
  StorageConfig config;
  // A nested path shows that open creates missing parent directories.
  config.data_dir = dir_.file("a/b/c");
  const auto started = std::chrono::steady_clock::now();
  auto s = AofStorage::open(config, runtime_);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(std::filesystem::is_directory(config.data_dir));
  EXPECT_FALSE(std::filesystem::exists(config.data_dir + "/zindo.aof"));
  // Nothing was written, so there is nothing to fail.
  EXPECT_TRUE((*s)->flush().ok());
  EXPECT_TRUE((*s)->close().ok());
  const StorageStats st = *(*s)->stats();
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_EQ(without_latency(st), (StorageStats{0, 0, 0, 2, 0}));
  // The average latency cannot exceed the wall time measured around all the calls.
  EXPECT_LE(st.avg_latency_us, static_cast<uint64_t>(elapsed.count()));
  EXPECT_FALSE(std::filesystem::exists(config.data_dir + "/zindo.aof"));
}

TEST_F(AofStorageTest, UncreatableDataDirectoryFails) {
  write_file(dir_.file("plain"), "x");
  StorageConfig config;
  // Because "plain" is a regular file, creating plain/sub fails, and the message names the
  // component that is not a directory.
  config.data_dir = dir_.file("plain/sub");
  auto s = AofStorage::open(config, runtime_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::internal("Failed to create data directory: " + dir_.file("plain") +
                                       " is not a directory"));
}

TEST_F(AofStorageTest, SyncTaskIsSilentWithoutLog) {
  TestPointWatch watch;
  ::testing::internal::CaptureStderr();
  {
    auto s = open(0);  // shortest period
    // Three rounds pass without a log; an absent log must not count as a sync failure, so nothing
    // is printed.
    ASSERT_TRUE(watch.wait_for_more(TestPoint::kSyncRound, 3));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(AofStorageTest, SyncTaskReportsRealFailuresOneLineEach) {
  TestPointWatch watch;
  ::testing::internal::CaptureStderr();
  {
    auto s = open(0);  // ticks every 100 ms
    ASSERT_EQ(::symlink("/dev/full", dir_.log().c_str()), 0);
    // The second round from now began after the symlink was made.
    ASSERT_TRUE(watch.wait_for_more(TestPoint::kSyncRound, 2));
    // flush returns the same error text that the periodic task prints.
    EXPECT_EQ(s->flush().error(), Error::internal("Failed to sync AOF file: Invalid argument"));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  const std::string line = "Failed to sync AOF file: Invalid argument\n";
  // Stepping by the line's length checks that stderr is made only of whole copies of that one
  // line, with no extra or partial text.
  for (size_t at = 0; at < err.size(); at += line.size()) {
    ASSERT_EQ(err.compare(at, line.size(), line), 0) << err;
  }
}

TEST_F(AofStorageTest, LogThatIsNotARegularFileIsRefused) {
  // The symlink exists before open, so it is refused at open rather than at the first write.
  ASSERT_EQ(::symlink("/dev/full", dir_.log().c_str()), 0);
  StorageConfig config;
  config.data_dir = dir_.str();
  auto s = AofStorage::open(config, runtime_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::internal("Failed to open AOF file: not a regular file"));
}

TEST_F(AofStorageTest, ChangesSurviveReopen) {
  {
    auto s = open();
    ASSERT_TRUE(s->set("k", "v").ok());
    ASSERT_TRUE(s->set("k", "w").ok());
    ASSERT_TRUE(s->set("k", "x").ok());
    ASSERT_TRUE(s->set("gone", "1").ok());
    EXPECT_TRUE(*s->remove("gone"));
    EXPECT_FALSE(*s->remove("never"));  // writes nothing
  }
  // An overwrite appends a new Set line rather than rewriting earlier ones; deleting a present key
  // appends a Delete line.
  EXPECT_EQ(read_file(dir_.log()),
            "{\"Set\":{\"key\":\"k\",\"value\":[118]}}\n"
            "{\"Set\":{\"key\":\"k\",\"value\":[119]}}\n"
            "{\"Set\":{\"key\":\"k\",\"value\":[120]}}\n"
            "{\"Set\":{\"key\":\"gone\",\"value\":[49]}}\n"
            "{\"Delete\":{\"key\":\"gone\"}}\n");
  auto s = open();
  // Replayed data shows in the totals; the counters start at zero.
  StorageStats st = *s->stats();
  EXPECT_EQ(st.total_keys, 1u);
  // Memory usage counts key plus value bytes: "k" and "x" give 2.
  EXPECT_EQ(st.memory_usage, 2u);
  EXPECT_EQ(st.disk_usage, read_file(dir_.log()).size());
  EXPECT_EQ(st.operations, 0u);
  EXPECT_EQ(*s->get("k"), "x");
  EXPECT_EQ(*s->get("gone"), std::nullopt);
}

TEST_F(AofStorageTest, StatsAreRunningTotalsOfMapAndFile) {
  auto s = open();
  ASSERT_TRUE(s->set("ab", "cde").ok());
  ASSERT_TRUE(s->set("f", "").ok());
  EXPECT_TRUE(*s->remove("f"));
  EXPECT_TRUE(*s->exists("ab"));
  StorageStats st = *s->stats();
  EXPECT_EQ(st.total_keys, 1u);
  // "ab" plus "cde" is 5; the key "f" with an empty value was added and then removed.
  EXPECT_EQ(st.memory_usage, 5u);
  EXPECT_EQ(st.disk_usage, std::filesystem::file_size(dir_.log()));
  // The four counted operations are the two sets, the remove and the exists; stats itself is not
  // counted.
  EXPECT_EQ(st.operations, 4u);
}

TEST_F(AofStorageTest, ClearLeavesZeroByteLog) {
  {
    auto s = open();
    ASSERT_TRUE(s->clear().ok());  // creates the log when absent
    EXPECT_TRUE(std::filesystem::exists(dir_.log()));
    ASSERT_TRUE(s->set("k", "v").ok());
    ASSERT_TRUE(s->clear().ok());
    EXPECT_EQ(std::filesystem::file_size(dir_.log()), 0u);
    // clear also resets the running totals, not only the file.
    EXPECT_EQ(s->stats()->disk_usage, 0u);
    EXPECT_EQ(s->stats()->total_keys, 0u);
    ASSERT_TRUE(s->set("after", "1").ok());  // appends land at offset 0
  }
  // Only the line written after clear remains, so appending resumed at offset 0 rather than at the
  // old end of the file.
  EXPECT_EQ(read_file(dir_.log()), "{\"Set\":{\"key\":\"after\",\"value\":[49]}}\n");
  auto s = open();
  EXPECT_EQ(*s->keys(), std::vector<std::string>{"after"});
}

// Each file failure is reported, leaves the map as it was and is not
// counted. The fault is put in place before the first write opens the file:
// in a directory without a log, where the file step itself fails, or in
// place of a replayed log (k=old), which the log then refuses to write to as
// a file replaced underneath it.
TEST_F(AofStorageTest, FailedFileStepLeavesMapUnchanged) {
  // Directory puts a directory at the log's path; DevFull puts a symlink to /dev/full there, whose
  // writes fail with no space.
  enum class Fault { Directory, DevFull };
  struct Case {
    const char* name;
    Fault fault;
    bool replayed;  // the log held k=old at open
    std::function<Status(AofStorage&)> op;
    std::string want;  // "{log}" stands for the log's path
  };
  auto set = [](AofStorage& s) { return s.set("k", "new"); };
  auto del = [](AofStorage& s) -> Status {
    auto r = s.remove("k");
    if (!r.ok()) return std::move(r).error();
    return {};
  };
  auto clear = [](AofStorage& s) { return s.clear(); };
  const std::string replaced =
      "Failed to sync AOF file: {log} was deleted or replaced while in use";
  const Case cases[] = {
      {"set, log is a directory", Fault::Directory, false, set,
       "Failed to open AOF file for append: Is a directory"},
      {"set, disk full", Fault::DevFull, false, set,
       "Failed to write to AOF file: No space left on device"},
      {"clear, log is a directory", Fault::Directory, false, clear,
       "Failed to clear AOF file: Is a directory"},
      {"clear, log cannot be truncated", Fault::DevFull, false, clear,
       "Failed to clear AOF file: Invalid argument"},
      {"set, log replaced by a directory", Fault::Directory, true, set, replaced},
      {"delete, log replaced by a directory", Fault::Directory, true, del, replaced},
      {"delete, log replaced by a full disk", Fault::DevFull, true, del, replaced},
      {"clear, log replaced by a full disk", Fault::DevFull, true, clear, replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.replayed) write_file(dir.log(), "{\"Set\":{\"key\":\"k\",\"value\":[111,108,100]}}\n");
    StorageConfig config;
    config.data_dir = dir.str();
    config.sync_interval_secs = 3600;
    auto s = AofStorage::open(config, runtime_);
    ASSERT_TRUE(s.ok());
    // The log is removed after open so that the fault takes its place; in replayed cases this
    // swaps out the file that was just replayed.
    std::filesystem::remove(dir.log());
    if (c.fault == Fault::Directory) {
      ASSERT_EQ(::mkdir(dir.log().c_str(), 0777), 0);
    } else {
      ASSERT_EQ(::symlink("/dev/full", dir.log().c_str()), 0);
    }
    Status r = c.op(**s);
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    // 5 is the length of "{log}".
    if (auto at = want.find("{log}"); at != std::string::npos) want.replace(at, 5, dir.log());
    EXPECT_EQ(r.error(), Error::internal(want));
    // The map still holds "old", or nothing at all, which shows the file step runs before the map
    // changes.
    EXPECT_EQ((*s)->get("k").value(),
              c.replayed ? std::optional<std::string>("old") : std::nullopt);
    StorageStats st = *(*s)->stats();
    EXPECT_EQ(st.total_keys, c.replayed ? 1u : 0u);
    // "k" plus "old" gives 4 bytes.
    EXPECT_EQ(st.memory_usage, c.replayed ? 4u : 0u);
    EXPECT_EQ(st.operations, 1u);  // only the get
  }
}

TEST_F(AofStorageTest, KeyThatCannotBeWrittenIsRefused) {
  auto s = open();
  // The key fails to encode, so neither the map nor the disk receives anything.
  Status r = s->set("bad\xff", "v");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::internal("Failed to serialize AOF entry: key is not valid UTF-8"));
  EXPECT_FALSE(*s->exists("bad\xff"));
  EXPECT_FALSE(std::filesystem::exists(dir_.log()));
}

TEST_F(AofStorageTest, WritesStillReachTheFileAfterClose) {
  auto s = open(0);
  ASSERT_TRUE(s->set("a", "1").ok());
  // close does not stop later writes: the next set still reaches both the map and the file.
  ASSERT_TRUE(s->close().ok());
  ASSERT_TRUE(s->set("b", "2").ok());
  EXPECT_EQ(*s->get("b"), "2");
  ASSERT_TRUE(s->close().ok());  // a second close is fine
  // The expected bytes come from encode_line, so the test follows the encoder's exact format.
  EXPECT_EQ(read_file(dir_.log()), *encode_line(AofEntry::make_set("a", "1")) +
                                       *encode_line(AofEntry::make_set("b", "2")));
}

TEST_F(AofStorageTest, RuntimeThatCannotSpawnFailsConstruction) {
  // With the runtime shut down, open cannot start its sync task and fails.
  runtime_->shutdown();
  StorageConfig config;
  config.data_dir = dir_.str();
  auto s = AofStorage::open(config, runtime_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::internal("Failed to create runtime: runtime is shut down"));
}

// Concurrent writers: the log's order is the map's order, so a replay of
// the log rebuilds exactly the live map.
TEST_F(AofStorageTest, ConcurrentWritersReplayToTheLiveMap) {
  auto s = open(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = "k" + std::to_string(i % 37);
        // The threads share 37 keys and mix removes in at different offsets, so writes to the same
        // key contend.
        if ((i + t) % 5 == 0) {
          ASSERT_TRUE(s->remove(key).ok());
        } else {
          ASSERT_TRUE(s->set(key, std::to_string(t * 1000 + i)).ok());
        }
        if (i % 100 == 0) {
          // Flushes interleave syncs with other threads' appends.
          ASSERT_TRUE(s->flush().ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // disk_usage must account for every byte that all four threads appended.
  EXPECT_EQ(s->stats()->disk_usage, std::filesystem::file_size(dir_.log()));
  const auto live = contents(*s);
  // Destroying the backend first lets the reopen below replay a complete log in a directory that
  // is free again.
  s.reset();
  EXPECT_EQ(live, contents(*open()));
}

// Destroying backends while their tasks tick must be safe (run under ASan
// and TSan): destruction stops the task and waits for it.
TEST_F(AofStorageTest, DestroyWhileSyncTaskRuns) {
  // Each of the 40 backends is destroyed at the end of its iteration, some after a 1 ms pause, so
  // destruction lands at different points of a sync round.
  for (int i = 0; i < 40; ++i) {
    auto s = open(0);
    ASSERT_TRUE(s->set("k" + std::to_string(i), "v").ok());
    if (i % 2) std::this_thread::sleep_for(1ms);
  }
  auto s = open();
  // Every backend's single key reached the log before that backend was destroyed.
  EXPECT_EQ(s->stats()->total_keys, 40u);
}

}  // namespace
}  // namespace zindo
