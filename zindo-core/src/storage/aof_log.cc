/*
 * Replays an append-only log of JSON entries into a map when opened, then appends to it, clears it
 * and syncs it. open reads the file in chunks, splits lines at LF, drops a CR before the LF, skips
 * blank lines, and truncates a final unterminated line that fails to replay. AofLog keeps size_
 * and needs_lf_ under mu_. Its write descriptor opens on the first append or truncate, and
 * creating the file marks the directory for one fsync in sync(). open_log_in ties the log to a
 * ShardedMap through apply_to.
 */
#include "storage/aof_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "simdjson.h"
#include "storage/posix_io.h"

namespace zindo {

namespace {

// Initial read size. The buffer doubles when one unfinished line fills it, so longer lines still
// read.
constexpr size_t kChunk = size_t{4} << 20;

MapletError read_error(const std::string& cause) {
  return MapletError::internal("Failed to read AOF line: " + cause);
}

// Decodes one UTF-8 sequence at `p` (already validated) into `cp`; returns
// its length.
size_t decode_utf8(const unsigned char* p, uint32_t& cp) {
  // The lead byte picks the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
  // four. Each continuation byte adds 6 bits, so C2 A0 gives (0x02 << 6) | 0x20 = 0xA0. Later
  // bytes are read unchecked, so the input must already be valid.
  if (p[0] < 0x80) { cp = p[0]; return 1; }
  if (p[0] < 0xE0) { cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu); return 2; }
  if (p[0] < 0xF0) {
    cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    return 3;
  }
  cp = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 |
       (p[3] & 0x3Fu);
  return 4;
}

bool is_unicode_space(uint32_t cp) {
  // Matches the code points of Unicode's White_Space property.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// True when the (valid UTF-8) line is empty or only Unicode white space.
bool is_blank(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* end = p + line.size();
  while (p < end) {
    uint32_t cp;
    p += decode_utf8(p, cp);
    if (!is_unicode_space(cp)) return false;
  }
  return true;
}

// Reads one line: UTF-8 check, blank skip, parse, apply. `readable` is how
// many bytes from the line's start may be read.
Status replay_line(std::string_view line, size_t readable, uint64_t line_no,
                   AofEntryParser& parser, AofEntry& entry,
                   const AofLog::Apply& apply) {
  // This check comes before the blank test because decode_utf8 trusts its input and may read up to
  // three bytes past a lead byte.
  if (!simdjson::validate_utf8(line.data(), line.size())) {
    return read_error("line " + std::to_string(line_no) +
                      " is not valid UTF-8");
  }
  // A line opening with '{' skips the blank scan. Empty and whitespace-only lines still advance
  // line_no but apply nothing.
  if (line.empty() || (line[0] != '{' && is_blank(line))) return {};
  // The parser may read up to readable bytes from the line start, which covers the rest of the
  // buffer and its kPadding.
  if (Status s = parser.parse(line, entry, readable); !s.ok()) {
    return MapletError::internal(s.error().detail() + " at line " +
                                 std::to_string(line_no));
  }
  // apply_to's callback moves key and value out of entry, which is reused for the next line.
  apply(entry);
  return {};
}

// Closes its descriptor on scope exit, so each early return in open and sync releases it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::shared_ptr<AofLog>> AofLog::open(std::string path,
                                             const Apply& apply) {
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    int err = errno;
    // A missing file is an empty log with exists false and size 0. The first append creates the
    // file and marks its directory for sync.
    if (err == ENOENT) {
      return std::shared_ptr<AofLog>(new AofLog(std::move(path), false, 0, false));
    }
    return MapletError::internal("Failed to open AOF file: " + errno_text(err));
  }

  // A directory fails at the first read below; a device or pipe could
  // stream without end, so only regular files are replayed.
  struct stat st;
  if (::fstat(in.fd, &st) != 0) {
    return MapletError::internal("Failed to open AOF file: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return MapletError::internal("Failed to open AOF file: not a regular file");
  }

  AofEntryParser parser;
  AofEntry entry;
  // kPadding bytes past the data area let the parser read beyond the end of the last line.
  std::vector<char> buf(kChunk + AofEntryParser::kPadding);
  size_t len = 0;            // bytes held in buf
  uint64_t buf_offset = 0;   // file offset of buf[0]
  uint64_t line_no = 0;
  bool eof = false;
  while (!eof) {
    // Reads fill the data area only and never write into the padding.
    const size_t room = buf.size() - AofEntryParser::kPadding - len;
    ssize_t n = ::read(in.fd, buf.data() + len, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(errno_text(errno));
    }
    if (n == 0) {
      eof = true;
      break;
    }
    len += static_cast<size_t>(n);

    size_t pos = 0;
    while (pos < len) {
      const char* nl =
          static_cast<const char*>(std::memchr(buf.data() + pos, '\n', len - pos));
      if (nl == nullptr) break;
      size_t end = static_cast<size_t>(nl - buf.data());
      size_t next = end + 1;
      // A CRLF ending loses its CR, while next still points past the LF.
      if (end > pos && buf[end - 1] == '\r') --end;
      std::string_view line(buf.data() + pos, end - pos);
      if (Status s = replay_line(line, buf.size() - pos, ++line_no, parser,
                                 entry, apply);
          !s.ok()) {
        return std::move(s).error();
      }
      pos = next;
    }
    // Keep the unfinished line; grow the buffer when it fills it.
    std::memmove(buf.data(), buf.data() + pos, len - pos);
    // buf_offset tracks the file offset just past the last complete line, which is where a torn
    // tail is cut.
    buf_offset += pos;
    len -= pos;
    // A full data area with no line feed holds one line longer than the buffer. Doubling the
    // vector makes room for the next read.
    if (len == buf.size() - AofEntryParser::kPadding) {
      buf.resize(buf.size() * 2);
    }
  }

  // All bytes seen. This shrinks to buf_offset if the tail is dropped.
  uint64_t size = buf_offset + len;
  bool needs_lf = false;
  if (len > 0) {
    // A last line without a line feed: kept when it reads, dropped when it
    // is the torn remains of an interrupted append.
    std::string_view line(buf.data(), len);
    // readable is the whole buffer because the tail starts at buf[0].
    Status s = replay_line(line, buf.size(), ++line_no, parser, entry, apply);
    if (s.ok()) {
      // The kept line has no LF, so the next append writes one first to keep its first line
      // separate.
      needs_lf = true;
    } else {
      // Example: for a file holding "A\nB" where B fails, buf_offset is 2 and the file is cut to 2
      // bytes.
      if (::truncate(path.c_str(), static_cast<off_t>(buf_offset)) != 0) {
        return MapletError::internal(
            "Failed to open AOF file: cannot drop the torn last line: " +
            errno_text(errno));
      }
      report_line("Dropped a torn last line of " + path + " (" +
                  std::to_string(len) + " bytes at offset " +
                  std::to_string(buf_offset) + "): " + s.error().detail());
      size = buf_offset;
    }
  }
  return std::shared_ptr<AofLog>(new AofLog(std::move(path), true, size, needs_lf));
}

AofLog::AofLog(std::string path, bool exists, uint64_t size, bool needs_lf)
    : path_(std::move(path)), exists_(exists), needs_lf_(needs_lf), size_(size) {}

AofLog::~AofLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 or an errno and expects mu_ held. O_APPEND makes every write land at the file's
// current end.
int AofLog::ensure_open_locked() {
  if (fd_ >= 0) return 0;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  fd_ = fd;
  // Only the open that creates a file that open() found missing schedules the directory fsync.
  if (!exists_) {
    exists_ = true;
    dir_sync_pending_ = true;
  }
  return 0;
}

Status AofLog::append(std::string_view lines) {
  std::lock_guard lock(mu_);
  if (int err = ensure_open_locked()) {
    return MapletError::internal("Failed to open AOF file for append: " +
                                 errno_text(err));
  }
  // A kept last line without its line feed gets one first. A crash between
  // the two writes leaves a log that ends cleanly.
  const uint64_t before = size_.load(std::memory_order_relaxed);
  // added counts the pending line feed, so size_ keeps matching the file length.
  const uint64_t added = lines.size() + (needs_lf_ ? 1 : 0);
  int err = needs_lf_ ? write_all(fd_, "\n") : 0;
  if (err == 0) err = write_all(fd_, lines);
  if (err != 0) {
    // Take back whatever part reached the file.
    if (::ftruncate(fd_, static_cast<off_t>(before)) != 0) {
      struct stat st;
      if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) != before) {
        size_.store(static_cast<uint64_t>(st.st_size), std::memory_order_relaxed);
        needs_lf_ = true;
      }
    }
    return MapletError::internal("Failed to write to AOF file: " +
                                 errno_text(err));
  }
  size_.store(before + added, std::memory_order_relaxed);
  needs_lf_ = false;
  return {};
}

Status AofLog::truncate() {
  std::lock_guard lock(mu_);
  if (int err = ensure_open_locked()) {
    return MapletError::internal("Failed to clear AOF file: " + errno_text(err));
  }
  if (::ftruncate(fd_, 0) != 0) {
    return MapletError::internal("Failed to clear AOF file: " +
                                 errno_text(errno));
  }
  // An empty file has no line to finish, so needs_lf_ resets too.
  size_.store(0, std::memory_order_relaxed);
  needs_lf_ = false;
  return {};
}

Status AofLog::sync() {
  int fd;
  bool sync_dir;
  {
    std::lock_guard lock(mu_);
    // Both values are copied under mu_, and the fsync calls below run without holding it.
    fd = fd_;
    sync_dir = dir_sync_pending_;
  }
  auto fail = [](int err) {
    return MapletError::internal("Failed to sync AOF file: " + errno_text(err));
  };

  if (fd >= 0) {
    // fd_ stays open for the log's lifetime, so it is safe to use unlocked.
    if (::fsync(fd) != 0) return fail(errno);
  } else {
    // With no write descriptor yet, a fresh read-only descriptor syncs whatever the file holds.
    Fd own;
    own.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (own.fd < 0) {
      if (errno == ENOENT) return {};  // nothing was ever written
      return fail(errno);
    }
    if (::fsync(own.fd) != 0) return fail(errno);
  }

  if (sync_dir) {
    // Creating the file changed its parent directory, so that directory is fsynced too. An empty
    // parent means the working directory.
    std::string dir = std::filesystem::path(path_).parent_path().string();
    if (dir.empty()) dir = ".";
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0 || ::fsync(d.fd) != 0) return fail(errno);
    // The flag clears only after a successful directory fsync, so a failure retries on the next
    // sync.
    std::lock_guard lock(mu_);
    dir_sync_pending_ = false;
  }
  return {};
}

Result<std::shared_ptr<AofLog>> open_log_in(const std::string& data_dir,
                                            ShardedMap& map) {
  // The data directory is created first, and the log inside it is then opened and replayed into
  // map.
  if (Status s = create_data_dir(data_dir); !s.ok()) return std::move(s).error();
  return AofLog::open(
      (std::filesystem::path(data_dir) / AofLog::kFileName).string(),
      apply_to(map));
}

AofLog::Apply apply_to(ShardedMap& map) {
  // map is captured by reference and must outlive every call. Set moves key and value out of the
  // entry, and any other kind removes the key.
  return [&map](AofEntry& e) {
    if (e.kind == AofEntry::Kind::Set) {
      map.set(std::move(e.key), std::move(e.value));
    } else {
      map.remove(e.key);
    }
  };
}

}  // namespace zindo
