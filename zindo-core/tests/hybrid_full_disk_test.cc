// The hybrid buffer when its write-out keeps failing (disk full): retrying
// the whole growing buffer in every writer would be quadratic I/O until
// memory runs out. A failed write-out is retried by the sync task (or an
// explicit flush); meanwhile a change that would take the buffer past
// buffer_size is refused before it changes the map.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zindo/runtime.h>

#include "storage/hybrid_storage.h"
#include "storage_files.h"

namespace zindo {
namespace {

using testing_support::ScratchDir;

class HybridFullDiskTest : public ::testing::Test {
 protected:
  std::unique_ptr<HybridStorage> open(uint64_t buffer_size) {
    StorageConfig c;
    c.data_dir = dir_.str();
    c.sync_interval_secs = 3600;
    c.buffer_size = buffer_size;
    auto s = HybridStorage::open(c, runtime_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  ScratchDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
};

TEST_F(HybridFullDiskTest, DevFullRefusesChangesOnceTheBufferIsFull) {
  auto s = open(2);
  ASSERT_EQ(::symlink("/dev/full", dir_.log().c_str()), 0);
  ASSERT_TRUE(s->set("a", "1").ok());
  Status full = s->set("b", "2");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().detail(), "Failed to write to AOF file: No space left on device");
  EXPECT_EQ(*s->get("b"), "2") << "the writer that filled the buffer keeps its change";
  for (int i = 0; i < 3; ++i) {
    Status r = s->set("c", "3");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), full.error());
  }
  EXPECT_EQ(*s->get("c"), std::nullopt);
  ::unlink(dir_.log().c_str());
  ::testing::internal::CaptureStderr();
  s.reset();
  ::testing::internal::GetCapturedStderr();
}

Error status_of_remove(Storage& s) {
  auto r = s.remove("seed");
  return r.ok() ? Error() : r.error();
}

std::atomic<int> oversize_writes{0};
void count_oversize_write(int) { ++oversize_writes; }

// While it is in force, files of this process may not grow past `bytes`: a
// write past it fails with EFBIG and raises SIGXFSZ, which `on_oversize`
// takes. lift() restores the limit and the handler (as does the end of the
// scope, should an assertion end the test early).
class FileSizeLimit {
 public:
  FileSizeLimit(uint64_t bytes, void (*on_oversize)(int)) {
    struct sigaction sa {};
    sa.sa_handler = on_oversize;
    ok_ = sigaction(SIGXFSZ, &sa, &old_sa_) == 0 && getrlimit(RLIMIT_FSIZE, &old_limit_) == 0;
    struct rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return ok_; }
  bool lift() {
    if (lifted_) return true;
    lifted_ = true;
    return setrlimit(RLIMIT_FSIZE, &old_limit_) == 0 && sigaction(SIGXFSZ, &old_sa_, nullptr) == 0;
  }

 private:
  struct sigaction old_sa_ {};
  struct rlimit old_limit_ {};
  bool ok_ = false;
  bool lifted_ = false;
};

// A file size limit stands in for a full disk whose failed writes can be
// taken back: every write attempt past it raises SIGXFSZ, which counts the
// attempts.
TEST_F(HybridFullDiskTest, WritersDoNotRetryAFailedWriteOut) {
  auto s = open(2);
  ASSERT_TRUE(s->set("seed", "0").ok());
  ASSERT_TRUE(s->flush().ok());
  const auto size = std::filesystem::file_size(dir_.log());

  FileSizeLimit limit(size + 8, count_oversize_write);
  ASSERT_TRUE(limit.ok());

  ASSERT_TRUE(s->set("a", "1").ok());
  Status full = s->set("b", "2");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().detail(), "Failed to write to AOF file: File too large");
  const int attempts = oversize_writes.load();
  EXPECT_GE(attempts, 1);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s->set("c" + std::to_string(i), "3").error(), full.error());
    EXPECT_EQ(status_of_remove(*s), full.error());
  }
  EXPECT_EQ(oversize_writes.load(), attempts) << "writers retried the write-out";
  EXPECT_EQ(*s->get("c0"), std::nullopt);
  EXPECT_EQ(*s->get("a"), "1");
  EXPECT_EQ(std::filesystem::file_size(dir_.log()), size) << "rolled back";

  EXPECT_FALSE(s->flush().ok()) << "an explicit flush retries";
  EXPECT_GT(oversize_writes.load(), attempts);

  ASSERT_TRUE(limit.lift());
  ASSERT_TRUE(s->flush().ok()) << "room again";
  ASSERT_TRUE(s->set("c0", "3").ok());
  ASSERT_TRUE(s->flush().ok());
  s.reset();
  auto again = open(2);
  EXPECT_EQ(*again->get("a"), "1");
  EXPECT_EQ(*again->get("b"), "2");
  EXPECT_EQ(*again->get("c0"), "3");
}

// Megabytes of lines go out in several writes; when one fails part way,
// what was written stays and the rest is put back in order, so the retry
// writes each line once and the latest value of a key wins at reopen.
TEST_F(HybridFullDiskTest, AWriteOutThatFailsPartWayWritesEachLineOnceWhenRetried) {
  auto s = open(1 << 20);
  ASSERT_TRUE(s->set("seed", "0").ok());
  ASSERT_TRUE(s->flush().ok());
  const auto size = std::filesystem::file_size(dir_.log());

  constexpr int kKeys = 3000;  // about 3 MB of lines
  const std::string value(1000, 'v');
  ASSERT_TRUE(s->set("k", "first").ok());
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(s->set("key" + std::to_string(i), value).ok());
  ASSERT_TRUE(s->set("k", "last").ok());

  FileSizeLimit limit(size + (3 << 19), SIG_IGN);  // room for half the lines
  ASSERT_TRUE(limit.ok());
  Status failed = s->flush();
  ASSERT_TRUE(limit.lift());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().detail(), "Failed to write to AOF file: File too large");
  EXPECT_GT(std::filesystem::file_size(dir_.log()), size) << "the first writes stay";

  ASSERT_TRUE(s->flush().ok()) << "room again";
  s.reset();
  auto again = open(1 << 20);
  EXPECT_EQ(*again->get("k"), "last");
  EXPECT_EQ(*again->get("key0"), value);
  EXPECT_EQ(*again->get("key" + std::to_string(kKeys - 1)), value);
  EXPECT_EQ(again->stats()->total_keys, kKeys + 2u);
  // One line per change: nothing written twice.
  std::ifstream log(dir_.log());
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(log), {}, '\n'), kKeys + 3);
}

}  // namespace
}  // namespace zindo
