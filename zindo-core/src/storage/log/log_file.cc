// Implements the contract of storage/log/log_file.h.
#include "storage/log/log_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zindo/internal/hash.h>

#include "base/posix_io.h"
#include "base/utf8_check.h"

namespace zindo {

namespace {

constexpr size_t kChunk = size_t{4} << 20;

constexpr std::string_view kParseFailed = "Failed to parse AOF entry: ";

// Where a line of the log is, as replay errors give it: "<log path> line
// <L> (byte offset <B>): ", L counted from 1, B the offset of its first byte.
struct Place {
  const std::string& path;
  uint64_t line;
  uint64_t offset;
  std::string text() const {
    return path + " line " + std::to_string(line) + " (byte offset " + std::to_string(offset) +
           "): ";
  }
};

Error read_error(const Place& at, const std::string& cause) {
  return Error::internal("Failed to read AOF line: " + at.text() + cause);
}

// The parser's error with the line's place put before its cause.
Error parse_error(const Place& at, const Error& parsed) {
  std::string_view cause = parsed.detail();
  if (cause.starts_with(kParseFailed)) cause.remove_prefix(kParseFailed.size());
  return Error::internal(std::string(kParseFailed) + at.text() + std::string(cause));
}

// Decodes one UTF-8 sequence at `p` (already validated) into `cp`; returns
// its length.
size_t decode_utf8(const unsigned char* p, uint32_t& cp) {
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  if (p[0] < 0xE0) {
    cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    return 2;
  }
  if (p[0] < 0xF0) {
    cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    return 3;
  }
  cp = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  return 4;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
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

Error out_of_memory(uint64_t line_no) {
  return Error::internal("Failed to open AOF file: not enough memory to replay line " +
                         std::to_string(line_no));
}

// Reads one line: UTF-8 check, blank skip, parse, apply. `readable` is how
// many bytes from the line's start may be read. `resource` is set when the
// failure was memory, not the line.
Status replay_line(std::string_view line, size_t readable, const Place& at, AofEntryParser& parser,
                   AofEntry& entry, const AofLog::Apply& apply, bool& resource) {
  if (!is_valid_utf8(line)) {
    return read_error(at, "not valid UTF-8");
  }
  if (line.empty() || (line[0] != '{' && is_blank(line))) return {};
  try {
    if (Status s = parser.parse(line, entry, readable); !s.ok()) {
      if (parser.out_of_memory()) {
        resource = true;
        return out_of_memory(at.line);
      }
      return parse_error(at, s.error());
    }
    apply(entry);
  } catch (const std::bad_alloc&) {
    resource = true;
    return out_of_memory(at.line);
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::string_view kAbandoned = "abandoned: the log was cleared or failed";

Error rewrite_error(const std::string& cause) {
  return Error::internal("Failed to rewrite AOF file: " + cause);
}

}  // namespace

Result<std::shared_ptr<AofLog>> AofLog::open(std::unique_ptr<DataDir> dir, const Apply& apply) {
  const int dir_fd = dir->fd();
  // A rewrite cut short by a crash left an incomplete copy; the log itself
  // is whole.
  if (::unlinkat(dir_fd, std::string(kRewriteFileName).c_str(), 0) != 0 && errno != ENOENT) {
    return Error::internal("Failed to open AOF file: cannot remove " +
                           std::string(kRewriteFileName) + ": " + errno_text(errno));
  }
  const std::string name(kFileName);
  const std::string path = dir->file(name);
  Fd in;
  in.fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      return std::shared_ptr<AofLog>(new AofLog(std::move(dir), std::nullopt, 0, false));
    }
    return Error::internal("Failed to open AOF file: " + errno_text(err));
  }

  // A directory fails at the first read below; a device or pipe could
  // stream without end, so only regular files are replayed.
  struct stat st;
  if (::fstat(in.fd, &st) != 0) {
    return Error::internal("Failed to open AOF file: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Error::internal("Failed to open AOF file: not a regular file");
  }

  AofEntryParser parser;
  AofEntry entry;
  std::vector<char> buf;
  size_t len = 0;           // bytes held in buf
  uint64_t buf_offset = 0;  // file offset of buf[0]
  uint64_t line_no = 0;
  bool resource = false;
  // Memory runs out only in the buffer's growth, in the parser or in the
  // map; none of that is the file's fault, so it fails the open without
  // being taken for a torn line.
  try {
    buf.resize(kChunk + AofEntryParser::kPadding);
    for (;;) {
      const size_t room = buf.size() - AofEntryParser::kPadding - len;
      ssize_t n = ::read(in.fd, buf.data() + len, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        return read_error(Place{path, line_no + 1, buf_offset}, errno_text(errno));
      }
      if (n == 0) break;
      len += static_cast<size_t>(n);

      size_t pos = 0;
      while (pos < len) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', len - pos));
        if (nl == nullptr) break;
        size_t end = static_cast<size_t>(nl - buf.data());
        size_t next = end + 1;
        if (end > pos && buf[end - 1] == '\r') --end;
        std::string_view line(buf.data() + pos, end - pos);
        const Place at{path, ++line_no, buf_offset + pos};
        if (Status s = replay_line(line, buf.size() - pos, at, parser, entry, apply, resource);
            !s.ok()) {
          return std::move(s).error();
        }
        pos = next;
      }
      // Keep the unfinished line; grow the buffer when it fills it.
      std::memmove(buf.data(), buf.data() + pos, len - pos);
      buf_offset += pos;
      len -= pos;
      if (len > kMaxLineBytes) {
        return read_error(Place{path, line_no + 1, buf_offset},
                          "longer than " + std::to_string(kMaxLineBytes) + " bytes");
      }
      if (len == buf.size() - AofEntryParser::kPadding) {
        buf.resize(buf.size() * 2);
      }
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory(line_no + 1);
  }

  uint64_t size = buf_offset + len;
  bool needs_lf = false;
  if (len > 0) {
    // A last line without a line feed: kept when it reads, dropped when it
    // is the torn remains of an interrupted append.
    std::string_view line(buf.data(), len);
    Status s = replay_line(line, buf.size(), Place{path, ++line_no, buf_offset}, parser, entry,
                           apply, resource);
    if (resource) return std::move(s).error();
    if (s.ok()) {
      needs_lf = true;
    } else {
      Fd out;
      out.fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CLOEXEC);
      if (out.fd < 0 || ::ftruncate(out.fd, static_cast<off_t>(buf_offset)) != 0) {
        return Error::internal("Failed to open AOF file: cannot drop the torn last line: " +
                               errno_text(errno));
      }
      report_line("Dropped a torn last line of " + path + " (" + std::to_string(len) +
                  " bytes at offset " + std::to_string(buf_offset) + "): " + s.error().detail());
      size = buf_offset;
    }
  }
  return std::shared_ptr<AofLog>(
      new AofLog(std::move(dir), DataDir::FileId{st.st_dev, st.st_ino}, size, needs_lf));
}

Result<std::shared_ptr<AofLog>> AofLog::open(const std::string& path, const Apply& apply) {
  std::filesystem::path p(path);
  if (p.filename() != kFileName) {
    return Error::internal("Failed to open AOF file: the log must be named " +
                           std::string(kFileName));
  }
  std::string parent = p.parent_path().string();
  auto dir = DataDir::open(parent.empty() ? "." : parent, "Failed to open AOF file: ");
  if (!dir.ok()) return std::move(dir).error();
  return open(std::move(dir).value(), apply);
}

struct AofLog::File {
  explicit File(int f) : fd(f) {}
  ~File() { ::close(fd); }
  const int fd;
};

AofLog::Rewrite::~Rewrite() {
  if (file_ >= 0) ::close(file_);
  if (committed_) return;
  MutexLock lock(log_->mu_);
  // The file is this rewrite's unless a later one has begun.
  if (log_->rewriting_ && log_->epoch_ != epoch_) return;
  log_->end_rewrite_locked();
  ::unlinkat(log_->dir_->fd(), std::string(kRewriteFileName).c_str(), 0);
}

AofLog::AofLog(std::unique_ptr<DataDir> dir, std::optional<DataDir::FileId> id, uint64_t size,
               bool needs_lf)
    : dir_(std::move(dir)),
      path_(dir_->file(kFileName)),
      id_(id),
      needs_lf_(needs_lf),
      size_(size) {}

AofLog::~AofLog() = default;

Status AofLog::ensure_open_locked(std::string_view failure) {
  if (file_) return {};
  // A file this log knows is opened, never created again: were it gone, a
  // new one would hold only what is written from now on.
  const int create = id_ ? 0 : O_CREAT;
  int fd = ::openat(dir_->fd(), std::string(kFileName).c_str(),
                    O_WRONLY | O_APPEND | O_CLOEXEC | create, 0666);
  if (fd < 0) {
    const int err = errno;
    if (id_) {  // gone, or something else in its place?
      if (Status s = check_in_place_locked(); !s.ok()) return s;
    }
    return Error::internal(std::string(failure) + errno_text(err));
  }
  auto file = std::make_shared<File>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::internal(std::string(failure) + errno_text(errno));
  const DataDir::FileId opened{st.st_dev, st.st_ino};
  if (id_ && *id_ != opened) return check_in_place_locked();
  if (!id_) {
    id_ = opened;
    dir_sync_pending_ = true;
  }
  file_ = std::move(file);
  return {};
}

Status AofLog::check_in_place_locked() {
  std::optional<std::string> moved =
      id_ ? dir_->check_in_place(kFileName, *id_) : dir_->check_in_place();
  if (!moved) return {};
  return fail_locked(Error::internal("Failed to sync AOF file: " + *moved));
}

Error AofLog::fail_locked(Error error) {
  if (!failed_) failed_ = std::move(error);
  failed_flag_.store(true, std::memory_order_release);
  end_rewrite_locked();
  return *failed_;
}

std::optional<Error> AofLog::failure() const {
  MutexLock lock(mu_);
  return failed_;
}

Status AofLog::append(std::string_view lines) {
  MutexLock lock(mu_);
  if (failed_) return *failed_;
  if (Status s = ensure_open_locked("Failed to open AOF file for append: "); !s.ok()) return s;
  // A kept last line without its line feed gets one first. A crash between
  // the two writes leaves a log that ends cleanly.
  const int fd = file_->fd;
  const uint64_t before = size_.load(std::memory_order_relaxed);
  const uint64_t added = lines.size() + (needs_lf_ ? 1 : 0);
  int err = needs_lf_ ? append_all(fd, "\n") : 0;
  if (err == 0) err = append_all(fd, lines);
  if (err != 0) {
    Error error = Error::internal("Failed to write to AOF file: " + errno_text(err));
    // Take back whatever part reached the file. When that fails, where the
    // file ends is no longer known.
    if (::ftruncate(fd, static_cast<off_t>(before)) != 0) {
      return fail_locked(std::move(error));
    }
    return error;
  }
  size_.store(before + added, std::memory_order_relaxed);
  needs_lf_ = false;
  if (rewriting_) captured_.append(lines);
  return {};
}

Status AofLog::truncate() {
  MutexLock lock(mu_);
  if (failed_) return *failed_;
  if (Status s = ensure_open_locked("Failed to clear AOF file: "); !s.ok()) return s;
  if (::ftruncate(file_->fd, 0) != 0) {
    return Error::internal("Failed to clear AOF file: " + errno_text(errno));
  }
  size_.store(0, std::memory_order_relaxed);
  needs_lf_ = false;
  // A rewrite under way copies data that is gone now.
  end_rewrite_locked();
  return {};
}

Status AofLog::sync() {
  std::shared_ptr<File> file;
  bool sync_dir;
  {
    MutexLock lock(mu_);
    if (failed_) return *failed_;
    file = file_;
    sync_dir = dir_sync_pending_;
  }
  auto fail = [this](int err) {
    MutexLock lock(mu_);
    return fail_locked(Error::internal("Failed to sync AOF file: " + errno_text(err)));
  };

  if (file) {
    if (::fsync(file->fd) != 0) return fail(errno);
  } else {
    Fd own;
    own.fd = ::openat(dir_->fd(), std::string(kFileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (own.fd < 0) {
      if (errno == ENOENT) {  // nothing was ever written, unless it was deleted
        MutexLock lock(mu_);
        return check_in_place_locked();
      }
      return Error::internal("Failed to sync AOF file: " + errno_text(errno));
    }
    if (::fsync(own.fd) != 0) return fail(errno);
  }

  if (sync_dir) {
    if (int err = dir_->sync()) return fail(err);
  }
  MutexLock lock(mu_);
  if (sync_dir) dir_sync_pending_ = false;
  // What was just forced to disk must be where a later open finds it.
  return check_in_place_locked();
}

void AofLog::end_rewrite_locked() {
  if (!rewriting_) return;
  rewriting_ = false;
  ++epoch_;
  std::string().swap(captured_);
}

bool AofLog::is_abandoned(const Error& e) { return e == rewrite_error(std::string(kAbandoned)); }

Result<std::unique_ptr<AofLog::Rewrite>> AofLog::begin_rewrite() {
  MutexLock lock(mu_);
  if (failed_) return *failed_;
  if (rewriting_) return rewrite_error("a rewrite is already running");
  int fd = ::openat(dir_->fd(), std::string(kRewriteFileName).c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return rewrite_error(errno_text(errno));
  rewriting_ = true;
  captured_.clear();
  return std::unique_ptr<Rewrite>(new Rewrite(this, fd, epoch_));
}

Status AofLog::write_rewrite(Rewrite& r, std::string_view lines) {
  if (int err = write_all(r.file_, lines)) return rewrite_error(errno_text(err));
  r.size_ += lines.size();
  return {};
}

Result<uint64_t> AofLog::drain_rewrite(Rewrite& r) {
  std::string lines;
  {
    MutexLock lock(mu_);
    if (!rewriting_ || epoch_ != r.epoch_) {
      return rewrite_error(std::string(kAbandoned));
    }
    lines.swap(captured_);
  }
  if (Status s = write_rewrite(r, lines); !s.ok()) return std::move(s).error();
  return static_cast<uint64_t>(lines.size());
}

Status AofLog::commit_rewrite(std::unique_ptr<Rewrite> r) {
  // The bulk goes to disk before appends are held off.
  if (::fdatasync(r->file_) != 0) return rewrite_error(errno_text(errno));
  // The old file is closed after the switch, outside the lock: closing the
  // last descriptor of the replaced file frees its blocks.
  std::shared_ptr<File> old;
  {
    MutexLock lock(mu_);
    if (!rewriting_ || epoch_ != r->epoch_) {
      return rewrite_error(std::string(kAbandoned));
    }
    // Whatever fails from here leaves the old log in place and in use.
    Status written = write_rewrite(*r, captured_);
    if (written.ok() && ::fdatasync(r->file_) != 0) {
      written = rewrite_error(errno_text(errno));
    }
    if (written.ok() && ::renameat(dir_->fd(), std::string(kRewriteFileName).c_str(), dir_->fd(),
                                   std::string(kFileName).c_str()) != 0) {
      written = rewrite_error(errno_text(errno));
    }
    if (!written.ok()) {
      end_rewrite_locked();
      return written;
    }
    struct stat st;
    if (::fstat(r->file_, &st) == 0) {
      id_ = DataDir::FileId{st.st_dev, st.st_ino};
    } else {
      id_.reset();  // the name is checked again by the next open
    }
    r->committed_ = true;
    old = std::move(file_);
    file_ = std::make_shared<File>(r->file_);
    r->file_ = -1;
    needs_lf_ = false;
    dir_sync_pending_ = true;
    size_.store(r->size_, std::memory_order_relaxed);
    end_rewrite_locked();
  }
  old.reset();
  // The rename is durable once the directory is; sync() retries until then.
  if (int err = dir_->sync()) return rewrite_error(errno_text(err));
  MutexLock lock(mu_);
  dir_sync_pending_ = false;
  return {};
}

Result<std::shared_ptr<AofLog>> open_log_in(const std::string& data_dir, ShardedMap& map,
                                            ExpiryTable& expiries) {
  auto dir = DataDir::open(data_dir, "Failed to open AOF file: ");
  if (!dir.ok()) return std::move(dir).error();
  if (Status s = (*dir)->check_holds(DataDir::Holds::Log); !s.ok()) return std::move(s).error();
  return AofLog::open(std::move(dir).value(), apply_to(map, &expiries));
}

AofLog::Apply apply_to(ShardedMap& map, ExpiryTable* expiries) {
  return [&map, expiries](AofEntry& e) {
    // The hash the backends' maps are keyed with (see KeyRef).
    const uint64_t hash = fingerprint(e.key);
    switch (e.kind) {
      case AofEntry::Kind::Set:
        map.set(e.key, hash, e.value, &e.value);  // a large value is taken over
        break;
      case AofEntry::Kind::Delete:
        map.remove(e.key, hash);
        if (expiries) expiries->remove(e.key);
        break;
      case AofEntry::Kind::Expire:
        if (expiries && map.contains(e.key, hash)) expiries->set(std::move(e.key), e.at_ms);
        break;
      case AofEntry::Kind::Persist:
        if (expiries) expiries->remove(e.key);
        break;
    }
  };
}

}  // namespace zindo
