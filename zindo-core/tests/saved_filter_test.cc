// The disk backend as the home of the engine's saved filter: the filter comes
// back at the next open only when the database is in the state it was saved
// with; otherwise (later writes, a clear, a damaged file) the backend counts
// its keys itself and hands nothing back.
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "storage/disk_storage.h"
#include "storage/filter_file.h"
#include "temp_dir.h"

namespace zindo {
namespace {

using ::testing::HasSubstr;

class SavedFilterTest : public ::testing::Test {
 protected:
  std::unique_ptr<DiskStorage> open() {
    StorageConfig c;
    c.data_dir = dir_.sub("data");
    auto opened = DiskStorage::open(c);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  std::string file() const { return dir_.sub("data/zindo.filter"); }

  // A backend with three keys whose filter "FILTER" was saved at the end.
  void save_three_keys() {
    auto d = open();
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(d->set(k, "v").ok());
    ASSERT_TRUE(d->save_filter(d->filter_mark(), "FILTER").ok());
  }

  testing::TempDir dir_;
};

TEST_F(SavedFilterTest, ComesBackOnceWithTheKeyCountWhenNothingChanged) {
  save_three_keys();
  auto d = open();
  EXPECT_EQ(d->take_saved_filter(), std::optional<std::string>("FILTER"));
  EXPECT_EQ(d->take_saved_filter(), std::nullopt);
  EXPECT_EQ(d->stats()->total_keys, 3u);
  EXPECT_EQ(d->filter_mark().keys, 3u);
}

TEST_F(SavedFilterTest, IsNotUsedOnceTheDataChanged) {
  struct Case {
    const char* what;
    std::function<void(DiskStorage&)> change;
    uint64_t keys;
  };
  const Case cases[] = {
      {"a new key", [](DiskStorage& d) { ASSERT_TRUE(d.set("d", "v").ok()); }, 4},
      {"a new value", [](DiskStorage& d) { ASSERT_TRUE(d.set("a", "w").ok()); }, 3},
      {"a removal", [](DiskStorage& d) { ASSERT_TRUE(*d.remove("a")); }, 2},
      {"a clear", [](DiskStorage& d) { ASSERT_TRUE(d.clear().ok()); }, 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.sub("data"));
    save_three_keys();
    if (HasFailure()) return;
    {
      auto d = open();
      c.change(*d);
    }
    auto d = open();
    EXPECT_EQ(d->take_saved_filter(), std::nullopt) << c.what;
    EXPECT_EQ(d->stats()->total_keys, c.keys) << c.what;
  }
}

TEST_F(SavedFilterTest, ADamagedFileIsReportedAndNotUsed) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* report;
  };
  const Case cases[] = {
      {"a byte of the filter", [](std::string& b) { b[40] ^= 1; }, "wrong checksum"},
      {"a byte of the key count", [](std::string& b) { b[16] ^= 1; }, "wrong checksum"},
      {"the checksum", [](std::string& b) { b.back() ^= 1; }, "wrong checksum"},
      {"the tail", [](std::string& b) { b.resize(b.size() - 3); }, "wrong checksum"},
      {"all but a few bytes", [](std::string& b) { b.resize(5); }, "too short"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.sub("data"));
    save_three_keys();
    if (HasFailure()) return;
    std::string bytes;
    {
      std::ifstream in(file(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    c.damage(bytes);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    ::testing::internal::CaptureStderr();
    auto d = open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.report)) << c.what;
    EXPECT_THAT(err, HasSubstr("rebuilding the filter from the database")) << c.what;
    EXPECT_EQ(d->take_saved_filter(), std::nullopt) << c.what;
    EXPECT_EQ(d->stats()->total_keys, 3u) << c.what;
  }
}

// It holds the filter's hash key: owner-only, also when an earlier run left
// a temporary file that others could read.
TEST_F(SavedFilterTest, FileIsOwnerOnly) {
  {
    auto d = open();
    std::ofstream(dir_.sub("data/zindo.filter.tmp")) << "old";
    ::chmod(dir_.sub("data/zindo.filter.tmp").c_str(), 0644);
    ASSERT_TRUE(d->save_filter(d->filter_mark(), "FILTER").ok());
  }
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("data/zindo.filter.tmp")));
}

}  // namespace
}  // namespace zindo
