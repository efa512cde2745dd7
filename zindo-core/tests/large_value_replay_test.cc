// A value that set accepts must come back: replay decodes its own line shape
// without a document tree, so a large value needs about twice its line plus
// the value in memory, not many times the line. A line the log could not
// replay is refused when written; running out of memory during a replay
// fails the open and is never taken for a torn tail that gets cut off.
#include <zindo/internal/hash.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/log/log_entry.h"
#include "storage/log/log_file.h"
#include "storage_files.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZINDO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZINDO_SANITIZED 1
#endif
#endif

namespace zindo {
namespace {

using testing_support::ScratchDir;

constexpr size_t kValueBytes = size_t{64} << 20;

char value_byte(size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// Writes a Set line for `key` with the kValueBytes value, a chunk at a time
// so the test itself never holds the line; returns its length.
uint64_t write_big_line(std::ofstream& out, const std::string& key, bool lf) {
  std::string head = *encode_line(AofEntry::make_set(key, ""));
  head.resize(head.size() - 4);  // drop "]}}\n"
  out << head;
  uint64_t n = head.size();
  std::string chunk, part;
  for (size_t at = 0; at < kValueBytes; at += 1 << 20) {
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = value_byte(at + i);
    chunk = *encode_line(AofEntry::make_set("", bytes));
    // Keep only the digits between the brackets.
    part = chunk.substr(chunk.find('[') + 1);
    part.resize(part.size() - 4);
    if (at != 0) part.insert(part.begin(), ',');
    out << part;
    n += part.size();
  }
  out << (lf ? "]}}\n" : "]}}");
  return n + (lf ? 4 : 3);
}

uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

TEST(LargeValueReplayTest, SixtyFourMebibyteValueReplaysInBoundedMemory) {
  ScratchDir dir;
  uint64_t line_bytes;
  {
    std::ofstream out(dir.log(), std::ios::binary);
    out << *encode_line(AofEntry::make_set("small", "x"));
    line_bytes = write_big_line(out, "big", true);
  }
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak resident size starts again from here
  }
  const uint64_t before_kib = status_kib("VmRSS:");
  ShardedMap map;
  auto log = AofLog::open(dir.log(), apply_to(map));
  ASSERT_TRUE(log.ok()) << log.error().message();
  const uint64_t peak = (status_kib("VmHWM:") - before_kib) << 10;

  auto got = map.get("big", fingerprint("big"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), kValueBytes);
  for (size_t i = 0; i < kValueBytes; i += 4093) {
    ASSERT_EQ((*got)[i], value_byte(i)) << "at " << i;
  }
  EXPECT_EQ(map.get("small", fingerprint("small")), "x");
#ifndef ZINDO_SANITIZED
  const uint64_t bound = 2 * line_bytes + kValueBytes + (uint64_t{16} << 20);
  EXPECT_LT(peak, bound) << "peak " << (peak >> 20) << " MiB for a line of " << (line_bytes >> 20)
                         << " MiB";
#else
  (void)peak;
  (void)line_bytes;
#endif
}

// The longest line the log writes is the longest it replays: an entry that
// could exceed it is refused before anything is written. The value is a
// mapping no page of which is ever touched.
TEST(LargeValueReplayTest, EntryTooLongToReplayIsRefusedAtSet) {
  const size_t huge = kMaxLineBytes / 4 + 1;
  void* mem = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::string out = "kept";
  Status s = append_set_line(out, "k", std::string_view(static_cast<char*>(mem), huge));
  ::munmap(mem, huge);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().detail(),
            "Failed to serialize AOF entry: the entry's line could exceed 4294967296 "
            "bytes, the longest a log replays");
  EXPECT_EQ(out, "kept");
}

#ifndef ZINDO_SANITIZED
// A last line without a line feed that cannot be replayed for want of
// memory is not a torn write: the open fails and the file keeps every byte.
// Run in a child whose address space is limited.
TEST(LargeValueReplayTest, OutOfMemoryDuringReplayNeverTruncates) {
  ScratchDir dir;
  {
    std::ofstream out(dir.log(), std::ios::binary);
    out << *encode_line(AofEntry::make_set("small", "x"));
    write_big_line(out, "big", false);
  }
  const auto size = std::filesystem::file_size(dir.log());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (status_kib("VmSize:") << 10) + (uint64_t{160} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    ShardedMap map;
    auto log = AofLog::open(dir.log(), apply_to(map));
    if (log.ok()) _exit(11);
    if (log.error().detail() != "Failed to open AOF file: not enough memory to replay line 2") {
      _exit(12);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::filesystem::file_size(dir.log()), size) << "the file was cut";
}
#endif

}  // namespace
}  // namespace zindo
