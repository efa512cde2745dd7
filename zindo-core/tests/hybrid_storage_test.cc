/*
 * Tests the hybrid backend, which applies each change to an in-memory map at once and queues a log
 * line for it. Queued lines reach the file on flush, on a round of the periodic sync task, when
 * the pending entries reach buffer_size, or on release. Each test opens backends through the
 * fixture on one scratch directory and a shared two-thread runtime, drives them, and often reopens
 * the same directory to check that replaying the log rebuilds the map. Failed writes are provoked
 * by making a directory where the log file belongs, and TestPointWatch lets a test wait for sync
 * rounds.
 */
#include "storage/hybrid_storage.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "storage/aof_storage.h"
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

// An interval of an hour, so within a test the log is written by flush, a full buffer or release,
// and not by later rounds of the sync task.
constexpr uint64_t kNeverSyncs = 3600;

// Polls every 10 ms for up to a minute, then checks once more after the deadline, so a predicate
// that turns true at the last moment still passes; returns false only if it never held.
bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// open() and config() share one directory, so a test can drop a backend and reopen the same data,
// or open the AOF backend on it, while runtime_ serves every backend the test opens.
class HybridStorageTest : public ::testing::Test {
 protected:
  // A failed open is recorded as a test failure with the error's message and yields null; the
  // default buffer of 1048576 entries keeps a small test's changes pending until something writes
  // them.
  std::unique_ptr<HybridStorage> open(uint64_t sync_secs = kNeverSyncs,
                                      uint64_t buffer_size = 1048576) {
    auto s = HybridStorage::open(config(sync_secs, buffer_size), runtime_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  StorageConfig config(uint64_t sync_secs = kNeverSyncs, uint64_t buffer_size = 1048576) {
    StorageConfig c;
    c.data_dir = dir_.str();
    c.sync_interval_secs = sync_secs;
    c.buffer_size = buffer_size;
    return c;
  }
  std::string log() { return read_file(dir_.log()); }

  ScratchDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
};

// The exact line the log holds after set("k","v"): a Set object whose value is a JSON array of
// byte numbers rather than a string.
const std::string kSetK = "{\"Set\":{\"key\":\"k\",\"value\":[118]}}\n";

TEST_F(HybridStorageTest, ReadsSeeChangesAtOnceAndFlushMakesThemDurable) {
  auto s = open();
  ASSERT_TRUE(s->set("k", "v").ok());
  EXPECT_EQ(*s->get("k"), "v");
  // With kNeverSyncs and the default buffer, nothing but flush could have written yet, so the file
  // must not exist at all.
  EXPECT_FALSE(std::filesystem::exists(dir_.log())) << "nothing written yet";
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(log(), kSetK);
  s.reset();
  EXPECT_EQ(*open()->get("k"), "v");
}

TEST_F(HybridStorageTest, SyncTaskWritesWithinOneInterval) {
  // Interval 0 makes the task tick back to back; eventually gives a round up to a minute to pick
  // up the pending entry.
  auto s = open(0);  // shortest period
  ASSERT_TRUE(s->set("k", "v").ok());
  EXPECT_TRUE(eventually([&] { return log() == kSetK; })) << log();
}

TEST_F(HybridStorageTest, FullBufferIsWrittenWithinTheCall) {
  // A buffer of one entry is full after every change, so set and remove each write their line
  // inside the call.
  auto s = open(kNeverSyncs, 1);
  ASSERT_TRUE(s->set("k", "v").ok());
  EXPECT_EQ(log(), kSetK);
  EXPECT_TRUE(*s->remove("k"));
  EXPECT_EQ(log(), kSetK + "{\"Delete\":{\"key\":\"k\"}}\n");

  const std::string before = log();
  s.reset();
  // With room for three entries, a and b stay pending; c fills the buffer and all three go out,
  // giving the two earlier lines plus three new ones, five line feeds in all.
  auto t = open(kNeverSyncs, 3);
  ASSERT_TRUE(t->set("a", "").ok());
  ASSERT_TRUE(t->set("b", "").ok());
  EXPECT_EQ(log(), before) << "two entries stay pending";
  ASSERT_TRUE(t->set("c", "").ok());
  const std::string after = log();
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 5);
}

TEST_F(HybridStorageTest, DeleteQueuesOnlyPresentKeys) {
  auto s = open();
  // Removing a missing key returns false and queues nothing, so the flush has nothing to write and
  // never creates the file.
  EXPECT_FALSE(*s->remove("absent"));
  ASSERT_TRUE(s->flush().ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.log()));
  ASSERT_TRUE(s->set("k", "v").ok());
  EXPECT_TRUE(*s->remove("k"));
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(log(), kSetK + "{\"Delete\":{\"key\":\"k\"}}\n");
}

TEST_F(HybridStorageTest, ClearDropsFileAndPendingEntries) {
  auto s = open();
  ASSERT_TRUE(s->set("written", "1").ok());
  ASSERT_TRUE(s->flush().ok());
  ASSERT_TRUE(s->set("pending", "2").ok());
  // clear truncates the file to zero bytes and also drops the pending entry, which is why the
  // following flush leaves the file empty and a reopen finds no keys.
  ASSERT_TRUE(s->clear().ok());
  EXPECT_EQ(std::filesystem::file_size(dir_.log()), 0u);
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(std::filesystem::file_size(dir_.log()), 0u);
  EXPECT_EQ(s->stats()->total_keys, 0u);
  s.reset();
  EXPECT_TRUE(open()->keys()->empty());
}

TEST_F(HybridStorageTest, NothingToDoIsNoFailure) {
  // Interval 0 with nothing pending: three sync rounds, a flush and close must print nothing and
  // create no file, so an empty write-out counts as success.
  TestPointWatch watch;
  ::testing::internal::CaptureStderr();
  {
    auto s = open(0);
    EXPECT_TRUE(s->flush().ok());
    ASSERT_TRUE(watch.wait_for_more(TestPoint::kSyncRound, 3));
    EXPECT_TRUE(s->close().ok());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.log()));
}

// close() pauses the sync task; the next change starts it again, so the
// change is written out without a flush, as one made before close().
TEST_F(HybridStorageTest, ChangesAfterCloseAreWrittenOutByTheSyncTask) {
  auto s = open(0);
  ASSERT_TRUE(s->set("k", "v").ok());
  ASSERT_TRUE(s->close().ok());
  ASSERT_TRUE(s->set("k", "w").ok());
  const std::string both = kSetK + "{\"Set\":{\"key\":\"k\",\"value\":[119]}}\n";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log() != both && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log(), both);
}

TEST_F(HybridStorageTest, ReleaseWritesAndSyncsPendingEntries) {
  {
    // The backend is released at the end of this block without a flush; with kNeverSyncs and a
    // large buffer only release can have written the hundred entries the reopen counts.
    auto s = open();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->set("k" + std::to_string(i), "v").ok());
  }
  EXPECT_EQ(open()->stats()->total_keys, 100u);
}

// `err` is one or more copies of the line a failed write-out of the pending
// buffer reports when a directory stands where the log should be.
void expect_only_write_out_failures(const std::string& err) {
  const std::string line =
      "Failed to flush AOF buffer: Internal error: Failed to open AOF file "
      "for append: Is a directory\n";
  // Steps through err one line length at a time and requires each step to equal the line, so any
  // other text or a cut-off last line fails; an empty err fails because at least one failure must
  // be reported.
  ASSERT_FALSE(err.empty());
  for (size_t at = 0; at < err.size(); at += line.size()) {
    ASSERT_EQ(err.compare(at, line.size(), line), 0) << err;
  }
}

TEST_F(HybridStorageTest, FailedReleaseIsReported) {
  auto s = open();
  ASSERT_TRUE(s->set("k", "v").ok());
  // The directory is made after the set, so the set succeeds and release is the first to meet it.
  ASSERT_EQ(::mkdir(dir_.log().c_str(), 0777), 0);
  ::testing::internal::CaptureStderr();
  s.reset();
  // The task's first (immediate) tick may also have met the directory.
  expect_only_write_out_failures(::testing::internal::GetCapturedStderr());
}

TEST_F(HybridStorageTest, StatsCountTheFileNotThePending) {
  const auto started = std::chrono::steady_clock::now();
  auto s = open();
  // A single two-byte key and two-byte value; without_latency drops the latency field before the
  // compare, and the average latency must not exceed the time measured from before open.
  ASSERT_TRUE(s->set("ab", "cd").ok());
  const StorageStats pending = *s->stats();
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_EQ(without_latency(pending), (StorageStats{1, 4, 0, 1, 0}));
  EXPECT_LE(pending.avg_latency_us, static_cast<uint64_t>(elapsed.count()));
  ASSERT_TRUE(s->flush().ok());
  StorageStats st = *s->stats();
  // disk_usage follows the file, so it matches the file size once flush has written the pending
  // line.
  EXPECT_EQ(st.disk_usage, std::filesystem::file_size(dir_.log()));
  EXPECT_EQ(st.operations, 2u);
}

// A full buffer that cannot be written fails the call, but the change is in
// the map and stays pending, to be written once the file can take it.
TEST_F(HybridStorageTest, FailedWriteOfFullBufferKeepsEntriesPending) {
  auto s = open(kNeverSyncs, 1);
  ASSERT_EQ(::mkdir(dir_.log().c_str(), 0777), 0);
  Status r = s->set("k", "v");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::internal("Failed to open AOF file for append: Is a directory"));
  EXPECT_EQ(*s->get("k"), "v");
  EXPECT_EQ(s->stats()->operations, 1u) << "the failed set is not counted";
  // flush retries the kept entry and meets the same directory, so it reports the very error the
  // set returned.
  EXPECT_EQ(s->flush().error(), r.error());

  // Once the directory is gone the pending entry is written exactly once, showing the failed
  // attempt left nothing behind.
  std::filesystem::remove(dir_.log());
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(log(), kSetK);
}

TEST_F(HybridStorageTest, SyncTaskReportsFailedWriteOut) {
  TestPointWatch watch;
  ::testing::internal::CaptureStderr();
  {
    auto s = open(0);
    // The directory exists before the set, so any round starting after the set meets it.
    ASSERT_EQ(::mkdir(dir_.log().c_str(), 0777), 0);
    ASSERT_TRUE(s->set("k", "v").ok());
    // The second round from now began after the set: it met the directory.
    ASSERT_TRUE(watch.wait_for_more(TestPoint::kSyncRound, 2));
    std::filesystem::remove(dir_.log());
    ASSERT_TRUE(eventually([&] { return log() == kSetK; }));
  }
  // Every captured line must be the write-out failure report; the task may report more than one
  // failed round.
  expect_only_write_out_failures(::testing::internal::GetCapturedStderr());
}

TEST_F(HybridStorageTest, FailedClearChangesNothing) {
  auto s = open();
  ASSERT_TRUE(s->set("k", "v").ok());
  ASSERT_EQ(::mkdir(dir_.log().c_str(), 0777), 0);
  // clear fails on the directory before changing anything: the map keeps k and the pending entry
  // is still written by the later flush.
  Status r = s->clear();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::internal("Failed to clear AOF file: Is a directory"));
  EXPECT_EQ(*s->get("k"), "v");
  std::filesystem::remove(dir_.log());
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(log(), kSetK) << "the pending entry survived the failed clear";
}

TEST_F(HybridStorageTest, KeyThatCannotBeWrittenIsRefused) {
  auto s = open();
  // A key with \xff is not valid UTF-8 and cannot go into a JSON string, so set is refused and the
  // key never reaches the map.
  Status r = s->set("bad\xff", "v");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::internal("Failed to serialize AOF entry: key is not valid UTF-8"));
  EXPECT_FALSE(*s->exists("bad\xff"));
}

// Both log backends write and read the same file format.
TEST_F(HybridStorageTest, LogIsSharedWithTheAofBackend) {
  std::map<std::string, std::string> want;
  {
    auto h = open();
    ASSERT_TRUE(h->set("from hybrid", std::string("\0\xff", 2)).ok());
    ASSERT_TRUE(h->set("gone", "x").ok());
    ASSERT_TRUE(h->remove("gone").ok());
  }
  {
    // The AOF backend replays what the hybrid backend wrote, including a binary value and a set
    // and remove of the same key, then adds a value with a quote, backslash and line feed that the
    // final hybrid reopen must replay identically.
    auto a = AofStorage::open(config(), runtime_);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(**(*a)->get("from hybrid"), std::string("\0\xff", 2));
    ASSERT_TRUE((*a)->set("from aof", "\"\\\n").ok());
    want = contents(**a);
  }
  EXPECT_EQ(contents(*open()), want);
}

// Many writers, then a replay: the file order is the map order.
TEST_F(HybridStorageTest, ConcurrentWritersReplayToTheLiveMap) {
  // Interval 0 and a 64-entry buffer make writers and the sync task write out concurrently while
  // four threads change the same 37 keys.
  auto s = open(0, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = "k" + std::to_string(i % 37);
        // Removal when (i + t) is a multiple of 5, so some removes meet keys already absent; those
        // still return ok.
        if ((i + t) % 5 == 0) {
          EXPECT_TRUE(s->remove(key).ok());
        } else {
          EXPECT_TRUE(s->set(key, std::to_string(t * 1000 + i)).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(s->flush().ok());
  // The live map after flush must equal what a reopen replays, which holds only if lines reach the
  // file in the order the changes reached the map.
  const auto live = contents(*s);
  s.reset();
  EXPECT_EQ(live, contents(*open()));
}

// Destroying backends while their tasks tick must be safe (run under ASan
// and TSan): destruction stops the task and waits for it.
TEST_F(HybridStorageTest, DestroyWhileSyncTaskRuns) {
  // Forty backends, each with a ticking task, are destroyed right after a set, half of them after
  // a 1 ms pause so destruction meets the task at different points; the final count of 40 shows
  // every release still wrote its entry.
  for (int i = 0; i < 40; ++i) {
    auto s = open(0);
    ASSERT_TRUE(s->set("k" + std::to_string(i), "v").ok());
    if (i % 2) std::this_thread::sleep_for(1ms);
  }
  runtime_.reset();  // the runtime may also go first
  runtime_ = std::make_shared<Runtime>(2);
  EXPECT_EQ(open()->stats()->total_keys, 40u);
}

}  // namespace
}  // namespace zindo
