// A failed fsync is sticky: Linux reports a writeback error once and marks
// the pages clean, so a later fsync of the same file would report success
// for data that never reached the disk. After the failure every write and
// flush of the log backend fails with the first error, without changing the
// map, until the backend is reopened and replays what is on disk.
#include <cerrno>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <zindo/runtime.h>

#include "fsync_hook.h"
#include "storage/aof_storage.h"
#include "storage/hybrid_storage.h"
#include "storage_files.h"

namespace zindo {
namespace {

using testing::FsyncHook;
using testing_support::ScratchDir;

struct Backend {
  const char* name;
  std::function<Result<std::unique_ptr<Storage>>(StorageConfig, std::shared_ptr<Runtime>)> open;
};

template <class T>
Backend backend(const char* name) {
  return {name,
          [](StorageConfig c, std::shared_ptr<Runtime> rt) -> Result<std::unique_ptr<Storage>> {
            auto s = T::open(std::move(c), rt);
            if (!s.ok()) return std::move(s).error();
            return std::unique_ptr<Storage>(std::move(s).value());
          }};
}

const Backend kBackends[] = {backend<AofStorage>("aof"), backend<HybridStorage>("hybrid")};

class StickySyncFailureTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<Storage> open() {
    StorageConfig c;
    c.data_dir = dir_.str();
    c.sync_interval_secs = 3600;
    auto s = GetParam().open(c, runtime_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  ScratchDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
};

TEST_P(StickySyncFailureTest, WritesAndFlushesFailWithTheFirstErrorUntilReopened) {
  auto s = open();
  ASSERT_TRUE(s->set("durable", "1").ok());
  ASSERT_TRUE(s->flush().ok());
  ASSERT_TRUE(s->set("lost", "2").ok());

  FsyncHook::fail(dir_.log(), EIO);
  Status first = s->flush();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), Error::internal("Failed to sync AOF file: Input/output error"));

  // The file would sync fine now; the log must not pretend all is well.
  struct Case {
    const char* name;
    std::function<Status()> op;
  };
  const Case cases[] = {
      {"flush", [&] { return s->flush(); }},
      {"set", [&] { return s->set("after", "3"); }},
      {"remove",
       [&] {
         auto r = s->remove("durable");
         return r.ok() ? Status() : Status(r.error());
       }},
      {"clear", [&] { return s->clear(); }},
      {"close", [&] { return s->close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status r = c.op();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), first.error());
  }
  EXPECT_EQ(*s->get("after"), std::nullopt) << "a refused set changes nothing";
  EXPECT_EQ(*s->get("durable"), "1") << "a refused remove or clear changes nothing";

  ::testing::internal::CaptureStderr();
  s.reset();
  ::testing::internal::GetCapturedStderr();
  auto again = open();
  EXPECT_EQ(*again->get("durable"), "1");
  ASSERT_TRUE(again->set("after", "3").ok());
  EXPECT_TRUE(again->flush().ok()) << "a reopened backend works again";
}

// The sync task's failure counts as well: it is reported once on stderr and
// the next flush does not report success.
TEST_P(StickySyncFailureTest, FailureOfTheSyncTaskIsNotForgotten) {
  StorageConfig c;
  c.data_dir = dir_.str();
  c.sync_interval_secs = 0;  // every 100 ms
  auto opened = GetParam().open(c, runtime_);
  ASSERT_TRUE(opened.ok());
  auto& s = *opened.value();
  ASSERT_TRUE(s.set("k", "v").ok());
  ASSERT_TRUE(s.flush().ok());
  ::testing::internal::CaptureStderr();
  FsyncHook::fail(dir_.log(), EIO);
  // The background sync meets the failure. Once it has taken note (a
  // flush in between may still succeed), no flush reports success.
  ASSERT_TRUE(FsyncHook::wait_until_failed());
  Status r = s.flush();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (r.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r = s.flush();
  }
  opened.value().reset();  // waits for the background sync's report
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "Failed to sync AOF file: Input/output error");
  EXPECT_EQ(err.rfind("Failed to sync AOF file: Input/output error\n", 0), 0u) << err;
}

// When the rollback of a failed append fails too, where the file ends is
// unknown: /dev/full refuses both the write and the truncation.
TEST_P(StickySyncFailureTest, FailedRollbackIsSticky) {
  StorageConfig c;
  c.data_dir = dir_.str();
  c.sync_interval_secs = 3600;
  c.buffer_size = 1;
  auto opened = GetParam().open(c, runtime_);
  ASSERT_TRUE(opened.ok());
  auto& s = *opened.value();
  // The first round's sync ran within open(), before /dev/full is put here.
  ASSERT_EQ(::symlink("/dev/full", dir_.log().c_str()), 0);
  Status first = s.set("a", "1");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), Error::internal("Failed to write to AOF file: No space left on device"));
  ::unlink(dir_.log().c_str());
  for (int i = 0; i < 2; ++i) {
    Status r = s.set("b", "2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), first.error());
  }
  EXPECT_EQ(*s.get("b"), std::nullopt);
  ::testing::internal::CaptureStderr();
  opened.value().reset();
  ::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Backends, StickySyncFailureTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zindo
