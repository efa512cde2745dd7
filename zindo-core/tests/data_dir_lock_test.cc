// Two owners of one data directory: a second backend, in this process or in
// another, must fail to open and touch nothing (its replay would otherwise
// cut the first one's line in flight as torn, its clear would truncate the
// other's log). The directory is free again once the owner is destroyed.
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <zindo/runtime.h>

#include "storage/aof_storage.h"
#include "storage/disk_storage.h"
#include "storage/hybrid_storage.h"
#include "storage_files.h"

namespace zindo {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

using OpenFn =
    std::function<Result<std::unique_ptr<Storage>>(StorageConfig, std::shared_ptr<Runtime>)>;

template <class T>
OpenFn opener() {
  return [](StorageConfig c, std::shared_ptr<Runtime> rt) -> Result<std::unique_ptr<Storage>> {
    auto s = T::open(std::move(c), rt);
    if (!s.ok()) return std::move(s).error();
    return std::unique_ptr<Storage>(std::move(s).value());
  };
}

struct Backend {
  const char* name;
  OpenFn open;
  const char* failure;  // the text before the reason
};

const Backend kBackends[] = {
    {"aof", opener<AofStorage>(), "Failed to open AOF file: "},
    {"hybrid", opener<HybridStorage>(), "Failed to open AOF file: "},
    {"disk", opener<DiskStorage>(), "Failed to open database: "},
};

class DataDirLockTest : public ::testing::TestWithParam<Backend> {
 protected:
  StorageConfig config() {
    StorageConfig c;
    c.data_dir = dir_.str();
    c.sync_interval_secs = 3600;
    return c;
  }
  std::string in_use() {
    return std::string(GetParam().failure) + "data directory " + dir_.str() +
           " is in use by another engine";
  }

  ScratchDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
};

TEST_P(DataDirLockTest, SecondOwnerInThisProcessFailsAndTouchesNothing) {
  auto first = GetParam().open(config(), runtime_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE((*first)->set("k", "v").ok());
  ASSERT_TRUE((*first)->flush().ok());
  // What a replay would take for a torn line and cut off.
  const std::string log_before = read_file(dir_.log()) + "{\"Set\":{\"key\":\"in fl";
  if (GetParam().name != std::string("disk")) write_file(dir_.log(), log_before);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto second = GetParam().open(config(), runtime_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), Error::internal(in_use()));
  }
  if (GetParam().name != std::string("disk")) {
    EXPECT_EQ(read_file(dir_.log()), log_before) << "the log was touched";
  }
  EXPECT_EQ(*(*first)->get("k"), "v");

  ::testing::internal::CaptureStderr();
  first.value().reset();
  ::testing::internal::GetCapturedStderr();
  auto third = GetParam().open(config(), runtime_);
  ASSERT_TRUE(third.ok()) << "released on destruction: " << third.error().message();
  EXPECT_EQ(*(*third)->get("k"), "v");
}

// The same directory reached by another path is the same directory.
TEST_P(DataDirLockTest, OtherPathToTheSameDirectoryIsRefused) {
  auto first = GetParam().open(config(), runtime_);
  ASSERT_TRUE(first.ok());
  const std::string link = dir_.str() + "-link";
  ASSERT_EQ(::symlink(dir_.str().c_str(), link.c_str()), 0);
  StorageConfig c = config();
  c.data_dir = link + "/./";
  auto second = GetParam().open(c, runtime_);
  ::unlink(link.c_str());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().detail().find("is in use by another engine"), std::string::npos)
      << second.error().detail();
}

// A forked child owns the directory; the parent is refused until the child
// has exited.
TEST_P(DataDirLockTest, OwnerInAnotherProcessIsRespected) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto rt = std::make_shared<Runtime>(1);
    auto s = GetParam().open(config(), rt);
    char ok = s.ok() ? '1' : '0';
    if (write(to_parent[1], &ok, 1) != 1) _exit(2);
    char go;
    if (read(to_child[0], &go, 1) != 1) _exit(3);
    _exit(0);
  }
  close(to_parent[1]);  // a child that dies early ends the read below
  close(to_child[0]);
  char ok = 0;
  ASSERT_EQ(read(to_parent[0], &ok, 1), 1) << "the child died";
  ASSERT_EQ(ok, '1') << "the child could not open";

  auto refused = GetParam().open(config(), runtime_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::internal(in_use()));

  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto opened = GetParam().open(config(), runtime_);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  close(to_parent[0]);
  close(to_child[1]);
}

INSTANTIATE_TEST_SUITE_P(Backends, DataDirLockTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zindo
