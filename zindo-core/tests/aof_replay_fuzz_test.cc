// Randomized tests of log replay: arbitrary bytes never crash it and either
// replay or fail with one of the log's failure texts; written logs replay to
// exactly what was written; a log cut at any byte (a crash mid-append)
// always opens and holds a prefix of its entries.
#include <zindo/internal/hash.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/log/log_file.h"
#include "storage_files.h"

namespace zindo {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::starts_with;
using testing_support::write_file;
using Model = std::map<std::string, std::string>;

// The outcome of opening one log: its contents or the open's error, plus the file's bytes
// afterwards, since open may cut the file back.
struct Replayed {
  Result<Model> contents;
  std::string file_after;
};

// Each call overwrites the log in the same scratch directory and replays it into a fresh map.
Replayed replay(const ScratchDir& dir, const std::string& bytes) {
  write_file(dir.log(), bytes);
  ShardedMap map;
  ::testing::internal::CaptureStderr();  // torn-line reports
  // Reports of torn lines go to standard error, so they are captured and discarded to keep the
  // test output readable.
  auto log = AofLog::open(dir.log(), apply_to(map));
  ::testing::internal::GetCapturedStderr();
  // On failure the file is read back too, so the checker can confirm it was left untouched.
  if (!log.ok()) return {std::move(log).error(), read_file(dir.log())};
  Model m;
  // Each key is looked up with fingerprint() because the map's tables hash by it.
  for (const auto& k : map.keys()) m[k] = *map.get(k, fingerprint(k));
  return {m, read_file(dir.log())};
}

// A successful open may only cut the file back to its last line feed. That means the result is
// empty, ends in a line feed, or is the unchanged input. A failed open must use one of the two
// known failure prefixes and leave the file exactly as written.
void expect_replays_or_known_failure(const Replayed& r, const std::string& input) {
  if (r.contents.ok()) {
    EXPECT_TRUE(r.file_after.empty() || r.file_after.back() == '\n' || r.file_after == input)
        << "only a torn last line may be cut";
    return;
  }
  const std::string& text = r.contents.error().detail();
  EXPECT_TRUE(starts_with(text, "Failed to parse AOF entry: ") ||
              starts_with(text, "Failed to read AOF line: "))
      << text;
  EXPECT_EQ(r.file_after, input) << "a failed replay leaves the file alone";
}

std::string random_key(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"a",
                                                  "Z",
                                                  "0",
                                                  ":",
                                                  "/",
                                                  " ",
                                                  "\"",
                                                  "\\",
                                                  "\n",
                                                  "\t",
                                                  "\r",
                                                  "\b",
                                                  "\f",
                                                  std::string(1, '\0'),
                                                  "\x01",
                                                  "\x1f",
                                                  "\x7f",
                                                  "\xc3\xa9",
                                                  "\xe2\x82\xac",
                                                  "\xf0\x9f\x98\x80",
                                                  "key",
                                                  "value",
                                                  "Set",
                                                  "{",
                                                  "}",
                                                  "[",
                                                  "]",
                                                  ","};
  // Between 0 and 8 pieces, so empty keys occur too. The pieces mix quotes, backslashes, control
  // bytes, NUL, multi-byte sequences and the log's own punctuation and field names, to test its
  // escaping.
  std::string k;
  int n = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < n; ++i) k += pieces[rng() % pieces.size()];
  return k;
}

std::string random_value(std::mt19937& rng) {
  // Between 0 and 12 arbitrary bytes, NUL included.
  std::string v(std::uniform_int_distribution<int>(0, 12)(rng), '\0');
  for (char& c : v) c = static_cast<char>(rng() & 0xFF);
  return v;
}

// A valid log of `n` random entries, with the model after each line.
std::string random_log(std::mt19937& rng, int n, std::vector<Model>* after_line,
                       std::vector<size_t>* line_ends) {
  std::string log;
  Model model;
  std::vector<std::string> used;
  for (int i = 0; i < n; ++i) {
    // About one key in three reuses a key already set, so later sets overwrite it and deletes hit
    // stored keys.
    std::string key =
        (!used.empty() && rng() % 3 == 0) ? used[rng() % used.size()] : random_key(rng);
    // About one line in four is a delete. Its key may never have been set, which the log must
    // still replay.
    if (rng() % 4 == 0) {
      EXPECT_TRUE(append_delete_line(log, key).ok());
      model.erase(key);
    } else {
      std::string value = random_value(rng);
      EXPECT_TRUE(append_set_line(log, key, value).ok());
      model[key] = value;
      used.push_back(key);
    }
    // after_line[i] is the expected contents after line i, and line_ends[i] is the offset just
    // past line i's line feed.
    if (after_line) after_line->push_back(model);
    if (line_ends) line_ends->push_back(log.size());
  }
  return log;
}

TEST(AofReplayFuzzTest, ArbitraryBytesReplayOrFailWithKnownText) {
  static const std::vector<std::string> tokens = {"{",
                                                  "}",
                                                  "[",
                                                  "]",
                                                  ",",
                                                  ":",
                                                  "\"",
                                                  "\\",
                                                  " ",
                                                  "\n",
                                                  "\r\n",
                                                  "\t",
                                                  "\"Set\"",
                                                  "\"Delete\"",
                                                  "\"key\"",
                                                  "\"value\"",
                                                  "\"k\"",
                                                  "0",
                                                  "255",
                                                  "256",
                                                  "-1",
                                                  "1.5",
                                                  "1e2",
                                                  "true",
                                                  "null",
                                                  "\xc2\xa0",
                                                  "\xff",
                                                  "\xc3",
                                                  "\xe2\x82",
                                                  std::string(1, '\0'),
                                                  R"({"Set":{"key":"a","value":[1,2]}})",
                                                  R"({"Delete":{"key":"a"}})"};
  // A fixed seed makes every run see the same inputs, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  ScratchDir dir;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string input;
    // Between 0 and 40 pieces. About one in five is a raw byte, the rest are tokens mixing JSON
    // syntax, field names, out-of-range and non-integer numbers, bare high bytes and whole valid
    // entries.
    int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) {
      if (rng() % 5 == 0) {
        input.push_back(static_cast<char>(rng() & 0xFF));
      } else {
        input += tokens[rng() % tokens.size()];
      }
    }
    // Prints the offending input with any failure.
    SCOPED_TRACE(::testing::PrintToString(input));
    expect_replays_or_known_failure(replay(dir, input), input);
    // Stops at the first failing input rather than reporting thousands of repeats.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(AofReplayFuzzTest, MutatedLogsReplayOrFailWithKnownText) {
  std::mt19937 rng(7);
  ScratchDir dir;
  for (int iter = 0; iter < 1500; ++iter) {
    std::string input = random_log(rng, 1 + rng() % 6, nullptr, nullptr);
    int mutations = 1 + rng() % 3;
    // The emptiness check matters because erasing can empty the log, and `rng() % input.size()`
    // would then divide by zero.
    for (int m = 0; m < mutations && !input.empty(); ++m) {
      size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0:
          input[at] = static_cast<char>(rng() & 0xFF);
          break;
        case 1:
          input.erase(at, 1 + rng() % 8);
          break;
        case 2:
          // Copies up to 8 bytes from a random offset; substr clips the copy at the end of the
          // string.
          input.insert(at, input.substr(rng() % input.size(), 1 + rng() % 8));
          break;
        case 3:
          // The literal holds 13 characters, so `% 13` picks one of its syntax characters or a
          // line feed.
          input.insert(at, 1, "{}[],:\"\\\n 9-"[rng() % 13]);
          break;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(input));
    expect_replays_or_known_failure(replay(dir, input), input);
    if (::testing::Test::HasFailure()) return;
  }
}

// Unmutated logs of 1 to 20 entries must replay to the model after their last line.
TEST(AofReplayFuzzTest, WrittenLogsReplayExactly) {
  std::mt19937 rng(42);
  ScratchDir dir;
  for (int iter = 0; iter < 500; ++iter) {
    std::vector<Model> after;
    std::string input = random_log(rng, 1 + rng() % 20, &after, nullptr);
    Replayed r = replay(dir, input);
    ASSERT_TRUE(r.contents.ok()) << r.contents.error().message();
    ASSERT_EQ(*r.contents, after.back()) << ::testing::PrintToString(input);
  }
}

// A crash may cut the last append anywhere. Whatever the cut, the log
// opens, holds the entries of its complete lines (and the last one when only
// its line feed is missing), and is cut back to whole lines otherwise.
TEST(AofReplayFuzzTest, LogCutAtAnyByteOpensWithAPrefix) {
  std::mt19937 rng(99);
  ScratchDir dir;
  for (int iter = 0; iter < 60; ++iter) {
    std::vector<Model> after;
    std::vector<size_t> ends;
    std::string full = random_log(rng, 1 + rng() % 4, &after, &ends);
    // Every cut from the empty file to the whole log is tried.
    for (size_t cut = 0; cut <= full.size(); ++cut) {
      std::string input = full.substr(0, cut);
      Replayed r = replay(dir, input);
      ASSERT_TRUE(r.contents.ok())
          << r.contents.error().message() << " " << ::testing::PrintToString(input);
      // Counts the lines whose line feed lies within the cut.
      size_t whole = 0;  // complete lines within the cut
      while (whole < ends.size() && ends[whole] <= cut) ++whole;
      size_t kept_end = whole ? ends[whole - 1] : 0;
      // True when the cut ends exactly one byte short of the next line's end, so the line's text
      // is whole and only its feed is missing. For example, with ends {10, 25}: cut 24 keeps both
      // entries and leaves the file unchanged. Cut 15 keeps the first entry and trims the file to
      // 10 bytes. Cut 0 gives an empty model and an empty file.
      bool only_lf_missing = whole < ends.size() && cut + 1 == ends[whole];
      if (only_lf_missing) {
        EXPECT_EQ(*r.contents, after[whole]);
        EXPECT_EQ(r.file_after, input);
      } else {
        // Any torn line is dropped and the file is trimmed back to the last complete line.
        EXPECT_EQ(*r.contents, whole ? after[whole - 1] : Model{});
        EXPECT_EQ(r.file_after, full.substr(0, kept_end));
      }
      // Ends the test at the first failing cut, as the other tests do.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zindo
