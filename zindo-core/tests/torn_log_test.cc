// A crash in the middle of an append leaves a last line without its line
// feed. Replay must tell such a torn write from a complete entry that only
// lacks the line feed, drop the first with one report, and keep the second
// without ever gluing the next entry onto it.
#include <zindo/internal/hash.h>
#include <gtest/gtest.h>
#include <string>

#include "storage/log/log_file.h"
#include "storage_files.h"

namespace zindo {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

const std::string kSetA = R"({"Set":{"key":"a","value":[49]}})";
const std::string kSetB = R"({"Set":{"key":"b","value":[50]}})";

TEST(TornLogTest, TornLastLineIsDroppedWithOneReport) {
  struct Case {
    const char* name;
    std::string tail;  // what follows the complete first line
  };
  const Case cases[] = {
      {"cut inside the value", R"({"Set":{"key":"b","value":[5)"},
      {"cut before the last brace", R"({"Set":{"key":"b","value":[50]})"},
      {"cut inside a multi-byte character", "{\"Set\":{\"key\":\"\xe2\x82"},
      {"a single brace", "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir.log(), kSetA + "\n" + c.tail);
    ShardedMap map;
    ::testing::internal::CaptureStderr();
    auto log = AofLog::open(dir.log(), apply_to(map));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(log.ok()) << log.error().message();

    EXPECT_EQ(read_file(dir.log()), kSetA + "\n");
    EXPECT_EQ((*log)->size(), kSetA.size() + 1);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.get("a", fingerprint("a")), "1");
    // Exactly one line, naming the file.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_NE(err.find("torn last line"), std::string::npos) << err;
    EXPECT_NE(err.find(dir.log()), std::string::npos) << err;

    // The next append starts on a fresh line.
    ASSERT_TRUE((*log)->append(kSetB + "\n").ok());
    EXPECT_EQ(read_file(dir.log()), kSetA + "\n" + kSetB + "\n");
  }
}

TEST(TornLogTest, TornOnlyLineLeavesAnEmptyLog) {
  ScratchDir dir;
  write_file(dir.log(), R"({"Delete":{"ke)");
  ShardedMap map;
  ::testing::internal::CaptureStderr();
  auto log = AofLog::open(dir.log(), apply_to(map));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(read_file(dir.log()), "");
  EXPECT_EQ((*log)->size(), 0u);
}

TEST(TornLogTest, CompleteLastLineWithoutLineFeedIsKept) {
  ScratchDir dir;
  write_file(dir.log(), kSetA + "\n" + kSetB);
  ShardedMap map;
  ::testing::internal::CaptureStderr();
  auto log = AofLog::open(dir.log(), apply_to(map));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(map.get("b", fingerprint("b")), "2");
  EXPECT_EQ(read_file(dir.log()), kSetA + "\n" + kSetB) << "nothing rewritten at open";

  // The line feed is added before the next entry, never gluing the two.
  const std::string del = R"({"Delete":{"key":"a"}})"
                          "\n";
  ASSERT_TRUE((*log)->append(del).ok());
  EXPECT_EQ(read_file(dir.log()), kSetA + "\n" + kSetB + "\n" + del);
  EXPECT_EQ((*log)->size(), read_file(dir.log()).size());
  ASSERT_TRUE((*log)->append(del).ok());
  EXPECT_EQ(read_file(dir.log()), kSetA + "\n" + kSetB + "\n" + del + del);

  log->reset();  // the directory has one owner at a time
  ShardedMap again;
  ASSERT_TRUE(AofLog::open(dir.log(), apply_to(again)).ok());
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(again.get("b", fingerprint("b")), "2");
}

TEST(TornLogTest, ClearForgetsTheMissingLineFeed) {
  ScratchDir dir;
  write_file(dir.log(), kSetA);
  ShardedMap map;
  auto log = AofLog::open(dir.log(), apply_to(map));
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->truncate().ok());
  ASSERT_TRUE((*log)->append(kSetB + "\n").ok());
  EXPECT_EQ(read_file(dir.log()), kSetB + "\n");
}

TEST(TornLogTest, UnparsableLineFollowedByLineFeedStillFails) {
  ScratchDir dir;
  const std::string bytes = kSetA + "\n" +
                            R"({"Set":{"key":"b","value":[5)"
                            "\n";
  write_file(dir.log(), bytes);
  ShardedMap map;
  auto log = AofLog::open(dir.log(), apply_to(map));
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().detail().rfind("Failed to parse AOF entry: ", 0), 0u);
  EXPECT_EQ(read_file(dir.log()), bytes);
}

}  // namespace
}  // namespace zindo
