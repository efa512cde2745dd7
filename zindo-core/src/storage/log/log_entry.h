// AofEntry: one change recorded in the append-only log, and its line codec.
// A line is the compact JSON text of the entry followed by a line feed:
//   {"Set":{"key":"user:1","value":[104,105]}}   {"Delete":{"key":"user:1"}}
//   {"Expire":{"key":"user:1","at":1767225600000}}   {"Persist":{"key":"user:1"}}
// Expire gives the key an expiry, an absolute time in milliseconds since the
// Unix epoch (at most 2^63 - 1, which means never); Persist drops it. Those
// two are written only by stores that use expiries, so the log of a store
// that never does holds Set and Delete lines only.
// Writing is exact to the byte (fixed member order, no spaces, keys escaped
// minimally, values as arrays of decimal bytes). Reading is a real JSON reader
// bound to that shape: whitespace and any member order are accepted, unknown
// members of the inner object are skipped, and everything else that is not
// exactly one entry of the four variants is an error "Failed to parse AOF
// entry: " followed by the reader's description.
//
// The free functions are thread-safe; an AofEntryParser is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <zindo/error.h>
#include <zindo/result.h>

namespace zindo {

// The longest line the log writes, and so the longest it replays. A Set whose
// line could exceed it is refused before anything changes; a shorter value
// always comes back.
inline constexpr uint64_t kMaxLineBytes = uint64_t{1} << 32;

struct AofEntry {
  enum class Kind : uint8_t { Set, Delete, Expire, Persist };

  Kind kind = Kind::Set;
  std::string key;
  std::string value;   // Set only; empty otherwise
  uint64_t at_ms = 0;  // Expire only; 0 otherwise

  static AofEntry make_set(std::string key, std::string value) {
    return {Kind::Set, std::move(key), std::move(value), 0};
  }
  static AofEntry make_delete(std::string key) { return {Kind::Delete, std::move(key), {}, 0}; }
  static AofEntry make_expire(std::string key, uint64_t at_ms) {
    return {Kind::Expire, std::move(key), {}, at_ms};
  }
  static AofEntry make_persist(std::string key) { return {Kind::Persist, std::move(key), {}, 0}; }

  friend bool operator==(const AofEntry&, const AofEntry&) = default;
};

// Appends the line of a Set (or Delete) entry, line feed included, to `out`.
// A key that is not valid UTF-8, or an entry whose line could be longer than
// kMaxLineBytes, could never be read back, so it is refused with "Failed to
// serialize AOF entry: " + cause and `out` is left unchanged.
Status append_set_line(std::string& out, std::string_view key, std::string_view value);
Status append_delete_line(std::string& out, std::string_view key);
// The same for Expire and Persist; an `at_ms` above 2^63 - 1 is written as
// 2^63 - 1.
Status append_expire_line(std::string& out, std::string_view key, uint64_t at_ms);
Status append_persist_line(std::string& out, std::string_view key);

// Whether the line of a Set (Delete or Persist, Expire) entry can be
// written: the same checks, with the same errors, as append_set_line
// (append_delete_line or append_persist_line, append_expire_line), for a
// writer that writes the line later.
Status check_set_line(std::string_view key, std::string_view value);
Status check_key_line(std::string_view key);
Status check_expire_line(std::string_view key);

// The line of `entry`, line feed included.
Result<std::string> encode_line(const AofEntry& entry);

// A string for the lines of one change, kept by the calling thread from one
// change to the next, so that a change allocates nothing for its lines once
// the thread has written lines as long. A second LineBuffer alive on the same
// thread gets a string of its own. Capacity beyond kKeepBytes (the lines of
// a large value) is given back when the LineBuffer goes.
class LineBuffer {
 public:
  static constexpr size_t kKeepBytes = size_t{64} << 10;

  // Empty.
  LineBuffer();
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string& text() { return *text_; }

 private:
  struct Kept;
  Kept* kept_;  // this thread's string, or null when it is in use already
  std::string own_;
  std::string* text_;
};

class AofEntryParser {
 public:
  // Bytes that must be readable past the end of a line for parse() to read
  // it in place.
  static constexpr size_t kPadding = 64;

  AofEntryParser();
  ~AofEntryParser();
  AofEntryParser(const AofEntryParser&) = delete;
  AofEntryParser& operator=(const AofEntryParser&) = delete;

  // Parses one line (without its line feed) into `out`, reusing its storage.
  // A line in the exact shape this codec writes is decoded in one pass with
  // no memory beyond the entry; any other line goes through the general JSON
  // reader. When `readable` >= line.size() + kPadding the line is read in
  // place (the bytes after it are only read, never interpreted); otherwise
  // it is copied.
  Status parse(std::string_view line, AofEntry& out, size_t readable = 0);

  // True when the last failed parse ran out of memory (the line itself may
  // be fine). Failures to allocate the entry throw std::bad_alloc.
  bool out_of_memory() const { return out_of_memory_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool out_of_memory_ = false;
};

}  // namespace zindo
