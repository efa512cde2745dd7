/*
 * Tests that opening an AOF log replays its lines into a ShardedMap, and optionally an
 * ExpiryTable, and that malformed or unreadable logs fail the open. Each case writes raw bytes
 * into a fresh ScratchDir, opens AofLog with apply_to as the sink, and compares the resulting map,
 * expiry entries or error text against the case's expectation. Table-driven tests use SCOPED_TRACE
 * so a failure names its case. Error cases also check the reported line number and byte offset,
 * and that the file's bytes stay exactly as written.
 */
#include <zindo/internal/hash.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>

#include "storage/log/log_file.h"
#include "storage_files.h"

namespace zindo {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::starts_with;
using testing_support::write_file;
using Contents = std::map<std::string, std::string>;

// Replays `bytes` as a log file and returns what the map holds afterwards.
Result<Contents> replay(const ScratchDir& dir, const std::string& bytes) {
  // The bytes are written before open, so replay sees exactly the case's text, including the
  // zero-byte file of the empty case.
  write_file(dir.log(), bytes);
  ShardedMap map;
  auto log = AofLog::open(dir.log(), apply_to(map));
  // A failed open passes its error through unchanged, so callers can inspect detail().
  if (!log.ok()) return std::move(log).error();
  Contents out;
  // Every key comes from the map itself, so each get is expected to find a value; get takes the
  // key's fingerprint alongside the key.
  for (const auto& k : map.keys()) out[k] = *map.get(k, fingerprint(k));
  return out;
}

// Each log line is one JSON object whose single member names the operation; a value is an array of
// numbers, one per byte.
const std::string kSetA = R"({"Set":{"key":"a","value":[49]}})";
const std::string kSetB = R"({"Set":{"key":"b","value":[50]}})";
const std::string kDelA = R"({"Delete":{"key":"a"}})";

TEST(AofReplayTest, ReplaysWellFormedLayouts) {
  struct Case {
    const char* name;
    std::string log;
    Contents want;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"plain lines", kSetA + "\n" + kSetB + "\n", {{"a", "1"}, {"b", "2"}}},
      {"CRLF line ends", kSetA + "\r\n" + kSetB + "\r\n", {{"a", "1"}, {"b", "2"}}},
      {"last line without line feed", kSetA + "\n" + kSetB, {{"a", "1"}, {"b", "2"}}},
      {"blank and whitespace-only lines",
       "\n" + kSetA + "\n\n  \t \n\r\n" + kSetB + "\n   \n",
       {{"a", "1"}, {"b", "2"}}},
      {"Unicode white space line",
       "\xc2\xa0\xe2\x80\x83\xe3\x80\x80\n" + kSetA + "\n",
       {{"a", "1"}}},
      {"member order and unknown members",
       R"({"Set":{"value":[49],"ttl":5,"key":"a"}})"
       "\n",
       {{"a", "1"}}},
      {"delete removes", kSetA + "\n" + kSetB + "\n" + kDelA + "\n", {{"b", "2"}}},
      {"delete of an absent key", kDelA + "\n", {}},
      {"last set wins",
       kSetA + "\n" +
           R"({"Set":{"key":"a","value":[50]}})"
           "\n" +
           R"({"Set":{"key":"a","value":[51]}})"
           "\n",
       {{"a", "3"}}},
      {"escaped keys and empty values",
       R"({"Set":{"key":"q\"b\\n\nt\t","value":[]}})"
       "\n",
       {{"q\"b\\n\nt\t", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto got = replay(dir, c.log);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Expire and Persist replay by the engine's rules: Set keeps an expiry,
// Delete drops it, and the expiry lines of a key the log does not hold are
// ignored.
TEST(AofReplayTest, ReplaysExpiriesByTheEnginesRules) {
  struct Case {
    const char* name;
    std::string log;
    std::map<std::string, uint64_t> want;
  };
  const std::string kExpA = R"({"Expire":{"key":"a","at":1000}})";
  const std::string kExpB = R"({"Expire":{"key":"b","at":2000}})";
  const std::string kPerA = R"({"Persist":{"key":"a"}})";
  const Case cases[] = {
      {"expire", kSetA + "\n" + kExpA + "\n", {{"a", 1000}}},
      {"set keeps it", kSetA + "\n" + kExpA + "\n" + kSetA + "\n", {{"a", 1000}}},
      {"the last expire wins",
       kSetA + "\n" + kExpA + "\n" +
           R"({"Expire":{"key":"a","at":5}})"
           "\n",
       {{"a", 5}}},
      {"persist drops it", kSetA + "\n" + kExpA + "\n" + kPerA + "\n", {}},
      {"delete drops it", kSetA + "\n" + kExpA + "\n" + kDelA + "\n" + kSetA + "\n", {}},
      {"expire of a key the log does not hold", kExpA + "\n" + kSetA + "\n", {}},
      {"expire after the key's delete", kSetA + "\n" + kDelA + "\n" + kExpA + "\n", {}},
      {"persist of a key the log does not hold",
       kPerA + "\n" + kSetB + "\n" + kExpB,
       {{"b", 2000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir.log(), c.log);
    ShardedMap map;
    ExpiryTable expiries;
    // Passing the table makes Expire and Persist lines land in it; the map only serves to decide
    // which keys the log holds.
    auto log = AofLog::open(dir.log(), apply_to(map, &expiries));
    ASSERT_TRUE(log.ok()) << log.error().message();
    std::map<std::string, uint64_t> got;
    // Copying into std::map makes the comparison independent of the table's iteration order.
    for (auto& [k, at] : expiries.entries()) got[k] = at;
    EXPECT_EQ(got, c.want);
  }
}

TEST(AofReplayTest, BadLinesFailTheOpen) {
  struct Case {
    const char* name;
    std::string log;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"bare number", kSetA + "\n1\n" + kSetB + "\n", "Failed to parse AOF entry: "},
      {"bad line as the complete last line", kSetA + "\n{\"Set\":{}}\n",
       "Failed to parse AOF entry: "},
      {"text after the entry", kSetA + " x\n", "Failed to parse AOF entry: "},
      {"line that is not UTF-8", kSetA + "\n{\"Delete\":{\"key\":\"\xff\"}}\n",
       "Failed to read AOF line: "},
      {"leading non-breaking space before an entry", "\xc2\xa0" + kSetA + "\n",
       "Failed to parse AOF entry: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto got = replay(dir, c.log);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(starts_with(got.error().detail(), c.want_prefix)) << got.error().detail();
    // Even when it fails, the open must not truncate or repair the log.
    EXPECT_EQ(read_file(dir.log()), c.log) << "a failed open must not touch the file";
  }
}

TEST(AofReplayTest, ErrorsNameTheLine) {
  ScratchDir dir;
  auto got = replay(dir, kSetA + "\n\n" + kSetB + "\n[]\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().detail(), "Failed to parse AOF entry: " + dir.log() +
                                      " line 4 (byte offset 67): expected an object with "
                                      "exactly one member, Set, Delete, Expire or Persist");
}

TEST(AofReplayTest, LogThatCannotBeReadFails) {
  ScratchDir dir;
  ::mkdir(dir.log().c_str(), 0777);
  ShardedMap map;
  auto log = AofLog::open(dir.log(), apply_to(map));
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().detail(),
            "Failed to read AOF line: " + dir.log() + " line 1 (byte offset 0): Is a directory");
}

TEST(AofReplayTest, MissingLogIsNotCreated) {
  ScratchDir dir;
  ShardedMap map;
  auto log = AofLog::open(dir.log(), apply_to(map));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ((*log)->size(), 0u);
  struct stat st;
  // A nonzero stat result means the path is still absent: opening a missing log gives an empty log
  // without creating the file.
  EXPECT_NE(::stat(dir.log().c_str(), &st), 0);
}

// Lines far longer than the reader's chunk, and many lines across chunk
// boundaries, replay whole.
TEST(AofReplayTest, LongLinesAndChunkBoundaries) {
  ScratchDir dir;
  std::string log;
  Contents want;
  // Each byte is written as a decimal array element followed by a comma, so the JSON line is
  // several times the 3 MiB value.
  std::string big(3 << 20, '\x7f');  // ~12 MB of JSON on one line
  ASSERT_TRUE(append_set_line(log, "big", big).ok());
  want["big"] = big;
  for (int i = 0; i < 50000; ++i) {
    std::string k = "key" + std::to_string(i);
    // Lengths 0 to 199 and a byte that cycles through every char value put line ends at many
    // offsets relative to the reader's chunks.
    std::string v(i % 200, static_cast<char>(i));
    ASSERT_TRUE(append_set_line(log, k, v).ok());
    want[k] = v;
  }
  auto got = replay(dir, log);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Sizes are compared first so a mismatch reports counts instead of dumping two huge maps.
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want);
}

}  // namespace
}  // namespace zindo
