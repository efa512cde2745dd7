/*
 * Exercises the disk storage backend in a temporary directory: byte-exact round trips, bytewise
 * key order, the key count across set, remove, clear, reopen and concurrent writers, the operation
 * statistics, expiries, and the errors of a failed open. Each test's fixture opens backends on the
 * same "data" directory, so data written by one backend is seen by the next one opened there.
 * put_raw and delete_raw open the RocksDB database under that directory directly, and they need no
 * backend to hold it. For that reason tests close a backend by ending its block or calling reset()
 * before calling them or reopening.
 */
#include "storage/disk_storage.h"

#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <rocksdb/db.h>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace zindo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each test gets its own TempDir, so the "data" directory starts absent and the first open()
// creates it.
class DiskStorageTest : public ::testing::Test {
 protected:
  StorageConfig config() const {
    StorageConfig c;
    c.data_dir = dir_.sub("data");
    return c;
  }

  // Records a failure that does not stop the test and returns nullptr, so callers follow it with
  // ASSERT_TRUE(s) to stop before dereferencing.
  std::unique_ptr<DiskStorage> open() {
    auto opened = DiskStorage::open(config());
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return nullptr;
    return std::move(opened).value();
  }

  // Writes a record straight into the "data" column family, as another
  // program could; the backend must not be open at the time.
  void put_raw(const std::string& key, const std::string& value) {
    // RocksDB returns the handles in the order of the descriptors, so handles[1] is the "data"
    // family.
    rocksdb::Options options;
    std::vector<rocksdb::ColumnFamilyDescriptor> families = {
        {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions()},
        {"data", rocksdb::ColumnFamilyOptions()}};
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(options, dir_.sub("data/zindo.db"), families, &handles, &db);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_TRUE(db->Put(rocksdb::WriteOptions(), handles[1], key, value).ok());
    // Every handle is destroyed before Close and delete of the database.
    for (auto* h : handles) EXPECT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
    EXPECT_TRUE(db->Close().ok());
    delete db;
  }

  // Deletes a record straight from the "data" column family, leaving any
  // other family alone, as a crash in the middle of a clear could.
  void delete_raw(const std::string& key) {
    rocksdb::Options options;
    std::vector<std::string> names;
    const std::string path = dir_.sub("data/zindo.db");
    // The existing family names are listed first so that the open names every family, and only the
    // record under the handle named "data" is deleted.
    ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(options, path, &names).ok());
    std::vector<rocksdb::ColumnFamilyDescriptor> families;
    for (const auto& n : names) families.emplace_back(n, rocksdb::ColumnFamilyOptions());
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(options, path, families, &handles, &db);
    ASSERT_TRUE(s.ok()) << s.ToString();
    for (auto* h : handles) {
      if (h->GetName() == "data") {
        EXPECT_TRUE(db->Delete(rocksdb::WriteOptions(), h, key).ok());
      }
    }
    for (auto* h : handles) EXPECT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
    EXPECT_TRUE(db->Close().ok());
    delete db;
  }

  // Copied into a std::map so that tests compare expiries by key, whatever order stored_expiries
  // returns them in.
  static std::map<std::string, uint64_t> expiries(Storage& s) {
    auto got = s.stored_expiries();
    EXPECT_TRUE(got.ok());
    return {got->begin(), got->end()};
  }

  static std::string all_bytes() {
    std::string s;
    // Builds 256 bytes, each value from 0 to 255 once, in ascending order.
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }

  testing::TempDir dir_;
};

uint64_t ops(Storage& s) { return s.stats().value().operations; }
std::map<std::string, std::string> contents_of(Storage& s) {
  std::map<std::string, std::string> out;
  // Lists the keys, then gets each one, so a map of the whole contents needs one keys() call plus
  // one get per key.
  const std::vector<std::string> keys = *s.keys();
  for (const auto& k : keys) out[k] = **s.get(k);
  return out;
}
uint64_t key_count(Storage& s) { return s.stats().value().total_keys; }

TEST_F(DiskStorageTest, KeysAndValuesRoundTripAsRawBytes) {
  struct Case {
    std::string key;
    std::string value;
  };
  // Covers the empty key, the empty value, a value with an embedded NUL (built with length 3 so
  // the NUL is kept), every byte value, and a 1 MiB value followed by a small one.
  const Case cases[] = {
      {"k", "v"},
      {"", "value under the empty key"},
      {"empty value", ""},
      {"nul\x00inside", std::string("a\0b", 3)},
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", all_bytes()},  // "ключ"
      {"path/with/slashes", std::string(1 << 20, 'x')},
      {"small after a big value", "v"},
  };
  auto s = open();
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(s->set(c.key, c.value).ok());
    EXPECT_EQ(s->get(c.key).value(), c.value);
    std::string visited;
    // visit reports whether the key was found and hands the value to the callback as a view, which
    // is copied out here.
    EXPECT_TRUE(s->visit(c.key, [&](std::string_view v) { visited = v; }).value());
    EXPECT_EQ(visited, c.value);
    EXPECT_TRUE(s->exists(c.key).value());
  }
  // The second pass removes in the same order; after that, a repeated remove of the same key must
  // report false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(s->remove(c.key).value());
    EXPECT_EQ(s->get(c.key).value(), std::nullopt);
    EXPECT_FALSE(s->visit(c.key, [](std::string_view) { ADD_FAILURE() << "visited"; }).value());
    EXPECT_FALSE(s->exists(c.key).value());
    EXPECT_FALSE(s->remove(c.key).value());
  }
}

TEST_F(DiskStorageTest, KeysComeInBytewiseOrder) {
  struct Case {
    std::vector<std::string> inserted;
    std::vector<std::string> want;
  };
  // Order is by unsigned bytes: 'B' (0x42) < 'a' (0x61) < 'b', and a key sorts before any longer
  // key it prefixes.
  const Case cases[] = {
      {{"b", "a", "B"}, {"B", "a", "b"}},
      // Prefixes first; U+0001 sorts below letters.
      {{"ab", "a\x01", "a"}, {"a", "a\x01", "ab"}},
      // Multi-byte characters by their bytes: U+00E9 (C3 A9) < U+0100
      // (C4 80) < U+4E2D (E4 B8 AD); all above ASCII, the empty key first.
      {{"\xe4\xb8\xad", "\xc4\x80", "z", "\xc3\xa9", ""},
       {"", "z", "\xc3\xa9", "\xc4\x80", "\xe4\xb8\xad"}},
  };
  for (const auto& c : cases) {
    auto s = open();
    ASSERT_TRUE(s);
    // Every case reopens the same directory, so the keys of the previous case must be cleared
    // first.
    ASSERT_TRUE(s->clear().ok());
    for (const auto& k : c.inserted) ASSERT_TRUE(s->set(k, "v").ok());
    EXPECT_THAT(s->keys().value(), ElementsAreArray(c.want));
  }
}

// The memtable hashes keys by their first 64 bytes, so longer keys that
// begin alike share a bucket; each must still read back its own value, in
// order with the rest, whether in the memtable or in table files.
TEST_F(DiskStorageTest, KeysAlikeInTheirFirst64BytesStayDistinct) {
  // Sorted by bytes: 63 p's, 64 p's, then suffixes NUL (0x00) < 'a' < "a" plus z's < 'b' < 'q'.
  // Each sorted[i] is stored with value "v" + i.
  const std::string p(64, 'p');
  const std::vector<std::string> sorted = {
      p.substr(0, 63), p,      p + std::string(1, '\0'), p + "a", p + "a" + std::string(100, 'z'),
      p + "b",         p + "q"};
  auto s = open();
  ASSERT_TRUE(s);
  // Inserted out of order; the first half is flushed to a table file.
  const std::vector<size_t> order = {5, 0, 3, 6, 1, 4, 2};
  for (size_t n = 0; n < order.size(); ++n) {
    const std::string& k = sorted[order[n]];
    ASSERT_TRUE(s->set(k, "v" + std::to_string(order[n])).ok());
    if (n == order.size() / 2) ASSERT_TRUE(s->flush().ok());
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s->get(sorted[i]).value(), "v" + std::to_string(i));
  }
  EXPECT_THAT(s->keys().value(), ElementsAreArray(sorted));
  EXPECT_EQ(key_count(*s), sorted.size());
  // p + "c" shares its first 64 bytes with stored keys but is absent, for both get and remove.
  EXPECT_EQ(s->get(p + "c").value(), std::nullopt);
  EXPECT_FALSE(s->remove(p + "c").value());

  // Replacing p + "a" keeps the count; removing p drops it from 7 to 6 and must not disturb its
  // neighbour.
  ASSERT_TRUE(s->set(p + "a", "replaced").ok());
  EXPECT_TRUE(s->remove(p).value());
  EXPECT_EQ(s->get(p + "a").value(), "replaced");
  EXPECT_EQ(s->get(p).value(), std::nullopt);
  EXPECT_EQ(key_count(*s), sorted.size() - 1);
}

TEST_F(DiskStorageTest, KeysOfEmptyBackendIsEmpty) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_THAT(s->keys().value(), IsEmpty());
}

TEST_F(DiskStorageTest, NonUtf8KeyFailsOnlyKeys) {
  {
    // The backend is closed at the end of this block so that put_raw can open the database.
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set("good", "1").ok());
  }
  put_raw("bad\xff", "2");

  auto s = open();
  ASSERT_TRUE(s);
  auto listed = s->keys();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(listed.error().detail(),
            "Invalid UTF-8 key: byte 0xff at offset 3 cannot start a character");
  EXPECT_EQ(ops(*s), 0u) << "a failed keys() is not counted";

  // Everything that does not turn keys into text keeps working, and the
  // foreign key is counted like any other.
  EXPECT_EQ(key_count(*s), 2u);
  EXPECT_EQ(s->get("good").value(), "1");
  EXPECT_EQ(s->get("bad\xff").value(), "2");
  EXPECT_TRUE(s->set("other", "3").ok());
  EXPECT_TRUE(s->exists("other").value());
  EXPECT_TRUE(s->remove("good").value());
  // Setting "other" adds one key and removing "good" takes one away, leaving 2.
  EXPECT_EQ(key_count(*s), 2u);
  EXPECT_TRUE(s->remove("bad\xff").value());
  EXPECT_THAT(s->keys().value(), ElementsAreArray({"other"}));
}

TEST_F(DiskStorageTest, KeyCountIsExactAcrossOperations) {
  struct Step {
    std::function<void(Storage&)> op;
    uint64_t want_keys;
  };
  // Both factories capture the key by value, since each closure runs after the factory's call has
  // returned.
  auto set = [](std::string k) { return [k](Storage& s) { ASSERT_TRUE(s.set(k, "v").ok()); }; };
  auto remove = [](std::string k, bool was_present) {
    return [k, was_present](Storage& s) { EXPECT_EQ(s.remove(k).value(), was_present); };
  };
  // Trace: a=1, a again=1, b=2, absent zz=2, a removed=1, a again absent=1, a back=2, clear=0,
  // clear of empty=0, then b and c give 2.
  const Step steps[] = {
      {set("a"), 1},
      {set("a"), 1},  // replacing adds nothing
      {set("b"), 2},
      {remove("zz", false), 2},
      {remove("a", true), 1},
      {remove("a", false), 1},
      {set("a"), 2},
      {[](Storage& s) { ASSERT_TRUE(s.clear().ok()); }, 0},
      {[](Storage& s) { ASSERT_TRUE(s.clear().ok()); }, 0},  // clear when empty
      {set("b"), 1},
      {set("c"), 2},
  };
  auto s = open();
  ASSERT_TRUE(s);
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    step.op(*s);
    EXPECT_EQ(key_count(*s), step.want_keys);
  }
  EXPECT_THAT(s->keys().value(), ElementsAreArray({"b", "c"}));
  EXPECT_EQ(s->get("a").value(), std::nullopt) << "clear removed a";
}

TEST_F(DiskStorageTest, ReopenKeepsDataAndKeyCount) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(s->set("k" + std::to_string(i), "v" + std::to_string(i)).ok());
    }
    ASSERT_TRUE(s->flush().ok());  // half in table files, half in the log
    for (int i = 0; i < 100; i += 2) {
      ASSERT_TRUE(s->remove("k" + std::to_string(i)).value());
    }
    ASSERT_TRUE(s->set("k1", "replaced").ok());
    ASSERT_TRUE(s->close().ok());
  }
  auto s = open();
  ASSERT_TRUE(s);
  StorageStats st = s->stats().value();
  EXPECT_EQ(st.total_keys, 50u);
  EXPECT_EQ(st.operations, 0u) << "statistics start at zero";
  EXPECT_EQ(s->get("k1").value(), "replaced");
  EXPECT_EQ(s->get("k3").value(), "v3");
  EXPECT_EQ(s->get("k2").value(), std::nullopt);
  EXPECT_EQ(s->keys().value().size(), 50u);
}

TEST_F(DiskStorageTest, ReopenAfterClearStaysEmpty) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    for (const char* k : {"", "a", "\xf4\x8f\xbf\xbf", "zzz"}) {
      ASSERT_TRUE(s->set(k, "v").ok());
    }
    ASSERT_TRUE(s->flush().ok());
    // The flush first puts the keys into table files, so the clear must remove data from table
    // files too, not only from the memtable.
    ASSERT_TRUE(s->clear().ok());
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(key_count(*s), 0u);
  EXPECT_THAT(s->keys().value(), IsEmpty());
  ASSERT_TRUE(s->set("a", "new").ok());
  EXPECT_EQ(s->get("a").value(), "new");
}

TEST_F(DiskStorageTest, StatisticsCountEachOperationOnce) {
  auto s = open();
  ASSERT_TRUE(s);
  StorageStats fresh = s->stats().value();
  EXPECT_EQ(fresh.total_keys, 0u);
  EXPECT_EQ(fresh.memory_usage, 0u);
  EXPECT_EQ(fresh.operations, 0u);
  EXPECT_EQ(fresh.avg_latency_us, 0u);

  struct Case {
    const char* name;
    std::function<bool(Storage&)> op;
    uint64_t counted;
  };
  // A get or remove that finds nothing still counts as one operation; close and stats count none,
  // and memory_usage stays 0 after each case.
  const Case cases[] = {
      {"set", [](Storage& s) { return s.set("k", "v").ok(); }, 1},
      {"get hit", [](Storage& s) { return s.get("k").ok(); }, 1},
      {"get miss", [](Storage& s) { return s.get("nope").ok(); }, 1},
      {"visit hit", [](Storage& s) { return s.visit("k", [](std::string_view) {}).ok(); }, 1},
      {"visit miss", [](Storage& s) { return s.visit("nope", [](std::string_view) {}).ok(); }, 1},
      {"exists", [](Storage& s) { return s.exists("k").ok(); }, 1},
      {"keys", [](Storage& s) { return s.keys().ok(); }, 1},
      {"remove absent", [](Storage& s) { return s.remove("nope").ok(); }, 1},
      {"remove", [](Storage& s) { return s.remove("k").ok(); }, 1},
      {"clear", [](Storage& s) { return s.clear().ok(); }, 1},
      {"flush", [](Storage& s) { return s.flush().ok(); }, 1},
      {"close", [](Storage& s) { return s.close().ok(); }, 0},
      {"stats", [](Storage& s) { return s.stats().ok(); }, 0},
  };
  // Cases share one backend in order, so stats and later cases run after close, which this backend
  // allows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = ops(*s);
    ASSERT_TRUE(c.op(*s));
    EXPECT_EQ(ops(*s), before + c.counted);
    EXPECT_EQ(s->stats().value().memory_usage, 0u);
  }
}

TEST_F(DiskStorageTest, DiskUsageGrowsWithFlushedData) {
  auto s = open();
  ASSERT_TRUE(s);
  uint64_t empty = s->stats().value().disk_usage;
  // 1000 values of 100 bytes are 100,000 bytes of values, so before any flush the write-ahead log
  // alone must take the usage past empty + 100,000.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(s->set("key" + std::to_string(i), std::string(100, 'v')).ok());
  }
  uint64_t in_log = s->stats().value().disk_usage;
  EXPECT_GT(in_log, empty + 100'000) << "unflushed records count too";
  ASSERT_TRUE(s->flush().ok());
  uint64_t in_tables = s->stats().value().disk_usage;
  EXPECT_GT(in_tables, empty) << "table files count";
  // The backend is destroyed before the reopen so that the new one can open the same directory.
  s.reset();
  // A reopened database reports the table files it found.
  s = open();
  ASSERT_TRUE(s);
  EXPECT_GE(s->stats().value().disk_usage, in_tables);
}

TEST_F(DiskStorageTest, OperationsWorkAfterClose) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set("before", "1").ok());
  ASSERT_TRUE(s->close().ok());
  ASSERT_TRUE(s->set("after", "2").ok());
  EXPECT_EQ(s->get("before").value(), "1");
  EXPECT_EQ(s->get("after").value(), "2");
  EXPECT_TRUE(s->close().ok()) << "close twice";
  EXPECT_TRUE(s->flush().ok());
}

TEST_F(DiskStorageTest, ConstructionFailuresNameTheFailedStep) {
  struct Case {
    const char* name;
    std::string file;      // made a regular file before opening
    std::string data_dir;  // relative to the test directory
    std::string want;      // the error text up to the cause
    std::string cause;     // the exact cause, when it is the OS's
  };
  // In the third case the failure comes from RocksDB with its own text, so only the prefix and a
  // non-empty cause are checked.
  const Case cases[] = {
      {"parent is a file", "parent", "parent/data",
       "Failed to create data directory: ", "{dir}/parent is not a directory"},
      {"data dir is a file", "data", "data",
       "Failed to create data directory: ", "{dir}/data is not a directory"},
      {"database dir is a file", "data/zindo.db", "data", "Failed to open database: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // For "parent" the parent path is the temp directory itself, which already exists; for
    // "data/zindo.db" this creates "data".
    std::filesystem::create_directories(std::filesystem::path(dir.sub(c.file)).parent_path());
    std::ofstream(dir.sub(c.file)) << "not a directory";
    StorageConfig cfg;
    cfg.data_dir = dir.sub(c.data_dir);
    auto opened = DiskStorage::open(cfg);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ErrorKind::Internal);
    const std::string& text = opened.error().detail();
    EXPECT_THAT(text, StartsWith(c.want));
    EXPECT_GT(text.size(), c.want.size()) << "the cause follows";
    if (!c.cause.empty()) {
      std::string cause = c.cause;
      // Replaces the five characters "{dir}" at the start of the cause with the temp directory's
      // path.
      cause.replace(0, 5, dir.path().string());  // "{dir}"
      EXPECT_EQ(text, c.want + cause);
    }
  }
}

// Expiries live in their own family beside the values, change with them, and
// survive a reopen. An expiry whose key is gone (a crash in the middle of a
// clear leaves such) is deleted at open, so a later value of the key does
// not inherit it.
TEST_F(DiskStorageTest, ExpiriesLiveBesideTheirValues) {
  using Expiries = std::map<std::string, uint64_t>;
  {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(expiries(*s), Expiries{});
    // Walk: "plain" never gets an expiry. "c" gets one after its set. set_expiry on "absent"
    // stores none. set_without_expiry drops the expiry of "d". Removing "gone" drops its expiry,
    // and a plain set of "b" keeps 5000.
    ASSERT_TRUE(s->set("plain", "v").ok());
    ASSERT_TRUE(s->set_with_expiry("b", "v", 5000).ok());
    ASSERT_TRUE(s->set("c", "v").ok());
    ASSERT_TRUE(s->set_expiry("c", 7000).ok());
    ASSERT_TRUE(s->set_expiry("absent", 1).ok());
    ASSERT_TRUE(s->set_with_expiry("d", "v", 1).ok());
    ASSERT_TRUE(s->set_without_expiry("d", "w").ok());
    ASSERT_TRUE(s->set_with_expiry("gone", "v", 9).ok());
    ASSERT_TRUE(*s->remove("gone"));
    ASSERT_TRUE(s->set("b", "w").ok()) << "a set keeps the expiry";
    EXPECT_EQ(expiries(*s), (Expiries{{"b", 5000}, {"c", 7000}}));
    ASSERT_TRUE(s->clear_expiry("c").ok());
    // plain, b, c and d remain, so the count is 4.
    EXPECT_EQ(key_count(*s), 4u);
  }
  {
    auto s = open();
    EXPECT_EQ(expiries(*s), (Expiries{{"b", 5000}}));
    EXPECT_EQ(**s->get("b"), "w");
    EXPECT_EQ(**s->get("d"), "w");
  }
  // Runs after the block above has closed the backend; it removes b's value but leaves its expiry
  // in the other family.
  delete_raw("b");
  {
    auto s = open();
    EXPECT_EQ(expiries(*s), Expiries{}) << "the expiry of a key that is gone";
    ASSERT_TRUE(s->set("b", "new").ok());
    ASSERT_TRUE(s->set_with_expiry("e", "v", 3).ok());
    // The clear removes the expiry of "e" together with its value, as the reopen below shows.
    ASSERT_TRUE(s->clear().ok());
    EXPECT_EQ(expiries(*s), Expiries{});
    ASSERT_TRUE(s->set("e", "v").ok());
  }
  auto s = open();
  EXPECT_EQ(expiries(*s), Expiries{});
  EXPECT_EQ(contents_of(*s), (std::map<std::string, std::string>{{"e", "v"}}));
}

TEST_F(DiskStorageTest, SecondBackendOnSameDirectoryFailsAndFirstKeepsWorking) {
  auto first = open();
  ASSERT_TRUE(first);
  // Opened while the first backend still holds the directory, so the database open itself fails.
  auto second = DiskStorage::open(config());
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().detail(), StartsWith("Failed to open database: "));
  ASSERT_TRUE(first->set("k", "v").ok());
  EXPECT_EQ(first->get("k").value(), "v");
}

TEST_F(DiskStorageTest, KeyCountExactUnderConcurrentWritesToSameKeys) {
  // Threads set and remove a handful of shared keys, racing on the same key
  // between the existence check and the write; one of them may also clear.
  // The count may never exceed the number of distinct keys, and at the end
  // equals the keys actually stored.
  struct Case {
    const char* name;
    bool with_clear;
  };
  // 4 threads of 3000 operations over 3 keys. Only thread 0 clears, on about 1 pick in 32; the
  // other even picks remove and the odd picks set, so removes and sets come about equally often.
  constexpr int kThreads = 4, kOpsPerThread = 3000, kKeys = 3;
  for (const Case& c : {Case{"set and remove", false}, Case{"with clear", true}}) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s);
    // Both cases use the same directory, so the first case's keys are cleared before the second
    // starts.
    ASSERT_TRUE(s->clear().ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < kOpsPerThread; ++i) {
          std::string key = "k" + std::to_string(rng() % kKeys);
          unsigned pick = rng() % 32;
          if (pick == 0 && c.with_clear && t == 0) {
            EXPECT_TRUE(s->clear().ok());
          } else if (pick % 2 == 0) {
            EXPECT_TRUE(s->remove(key).ok());
          } else {
            EXPECT_TRUE(s->set(key, std::to_string(i)).ok());
          }
          // Checked after every operation while the other threads are still writing, not only at
          // the end.
          EXPECT_LE(key_count(*s), uint64_t{kKeys});
        }
      });
    }
    for (auto& th : threads) th.join();
    uint64_t counted = key_count(*s);
    // After all threads have joined, the kept count must equal the number of keys actually listed.
    EXPECT_EQ(counted, s->keys().value().size());
    // The backend is destroyed before reopening, so the count below is computed afresh by the new
    // open.
    s.reset();
    s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(key_count(*s), counted) << "the count taken at open agrees";
  }
}

}  // namespace
}  // namespace zindo
