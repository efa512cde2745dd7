// Implements the contract of storage/filter_file.h.
#include "storage/filter_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "base/posix_io.h"

namespace zindo {
namespace {

// The temporary file sits in the same directory as the saved file, so renameat replaces one name
// with the other within that directory.
constexpr std::string_view kTempName = "zindo.filter.tmp";
constexpr uint64_t kMagic = 0x32544c46'4f444e5aULL;  // "ZNDOFLT2"
// The header is five 8-byte words at offsets 0, 8, 16, 24 and 32, so the filter's bytes start at
// offset 40.
constexpr size_t kHead = 5 * sizeof(uint64_t);       // magic, sequence, keys, expiries, length
constexpr size_t kTail = sizeof(uint64_t);           // checksum

Error damaged(std::string_view what) {
  return Error::internal("saved filter is damaged: " + std::string(what));
}

// memcpy reads 8 bytes from any offset regardless of alignment, in host byte order.
uint64_t word_at(const std::string& s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::optional<SavedFilter>> read_filter_file(int dir_fd) {
  Fd f{::openat(dir_fd, std::string(kFilterFileName).c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // A missing file is not an error: the caller gets an empty optional.
    if (errno == ENOENT) return std::optional<SavedFilter>();
    return Error::internal("cannot open the saved filter: " + errno_text(errno));
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) {
    return Error::internal("cannot read the saved filter: " + errno_text(errno));
  }
  // Anything shorter than 48 bytes cannot hold the header and the checksum.
  if (static_cast<uint64_t>(st.st_size) < kHead + kTail) return damaged("too short");
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // The loop retries reads interrupted by EINTR and continues after short reads. A read of zero
  // before the size from fstat is reached means the file is shorter than that size.
  while (got < bytes.size()) {
    const ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::internal("cannot read the saved filter: " + errno_text(errno));
    if (n == 0) return damaged("shorter than its size");
    got += static_cast<size_t>(n);
  }
  // The checksum covers everything but the last 8 bytes. For a 100-byte filter the file is 148
  // bytes, body is 140, and the length word must equal 100.
  const size_t body = bytes.size() - kTail;
  if (XXH3_64bits(bytes.data(), body) != word_at(bytes, body)) return damaged("wrong checksum");
  if (word_at(bytes, 0) != kMagic) return damaged("not a saved filter");
  if (word_at(bytes, 32) != body - kHead) return damaged("wrong length");
  SavedFilter saved;
  saved.mark.sequence = word_at(bytes, 8);
  saved.mark.keys = word_at(bytes, 16);
  saved.mark.expiries = word_at(bytes, 24);
  // The filter's bytes move to the front, so the buffer is not copied.
  bytes.erase(0, kHead);
  // After the 40 header bytes are erased, this drops the trailing 8 checksum bytes, leaving only
  // the filter.
  bytes.resize(body - kHead);
  saved.filter = std::move(bytes);
  return std::optional<SavedFilter>(std::move(saved));
}

Status write_filter_file(int dir_fd, const FilterMark& mark, std::string_view filter) {
  const std::string temp(kTempName);
  auto failed = [](std::string_view step, int err) {
    return Error::internal("Failed to save the filter: " + std::string(step) + ": " +
                           errno_text(err));
  };
  {
    Fd f{::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) return failed("open", errno);
    // A temporary file left by an earlier run keeps its mode through
    // O_CREAT: owner-only again.
    if (::fchmod(f.fd, 0600) != 0) return failed("chmod", errno);
    const uint64_t head[5] = {kMagic, mark.sequence, mark.keys, mark.expiries, filter.size()};
    const std::string_view head_bytes(reinterpret_cast<const char*>(head), sizeof head);
    // The checksum is built by streaming the header and then the filter, so the two are never
    // joined into one buffer.
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) return failed("checksum", ENOMEM);
    XXH3_64bits_reset(state);
    XXH3_64bits_update(state, head_bytes.data(), head_bytes.size());
    XXH3_64bits_update(state, filter.data(), filter.size());
    const uint64_t sum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    const std::string_view sum_bytes(reinterpret_cast<const char*>(&sum), sizeof sum);
    for (std::string_view part : {head_bytes, filter, sum_bytes}) {
      if (int err = write_all(f.fd, part); err != 0) return failed("write", err);
    }
    // The data reaches stable storage before the rename, so the new name never points at unwritten
    // bytes.
    if (::fsync(f.fd) != 0) return failed("sync", errno);
  }
  if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(kFilterFileName).c_str()) != 0) {
    return failed("rename", errno);
  }
  // Syncing the directory makes the rename itself durable.
  if (::fsync(dir_fd) != 0) return failed("sync directory", errno);
  return {};
}

int remove_filter_file(int dir_fd) {
  if (::unlinkat(dir_fd, std::string(kFilterFileName).c_str(), 0) != 0) {
    // ENOENT counts as success; any other failure returns its errno.
    return errno == ENOENT ? 0 : errno;
  }
  return ::fsync(dir_fd) == 0 ? 0 : errno;
}

}  // namespace zindo
