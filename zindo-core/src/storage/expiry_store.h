// ExpiryStore: the part of a backend that keeps the expiries it persists in
// an index of its own, ordered by time, so that the engine holds none of them
// in memory: look-ups of one key, the keys due by a time for the cleanup
// pass, and the figures of the statistics all read the backend (the disk
// backend does this; the others hand their expiries to the engine at open).
//
// The expiries themselves are written by the backend's writes (see Storage:
// set_with_expiry, set_expiry, clear_expiry, remove, clear); this interface
// only reads. Thread-safe. A read that fails answers as if the key had no
// expiry, or nothing was due, and says so in its error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zindo/error.h>
#include <zindo/result.h>

namespace zindo {

class ExpiryStore {
 public:
  virtual ~ExpiryStore() = default;

  // The key's expiry (wall-clock ms), passed or not, or none.
  virtual Result<std::optional<uint64_t>> expiry_of(std::string_view key) = 0;
  // Keys that have an expiry; exact, read without the index.
  virtual uint64_t expiry_count() = 0;
  // (key, expiry) of the keys due at `now_ms` (expiry at or before it),
  // earliest first, those of at most `max_seconds` distinct seconds.
  virtual Result<std::vector<std::pair<std::string, uint64_t>>> due(uint64_t now_ms,
                                                                    uint64_t max_seconds) = 0;
  // How many keys are due at `now_ms`, and the earliest expiry at or after
  // it.
  struct Outlook {
    uint64_t due = 0;
    std::optional<uint64_t> next;
  };
  virtual Result<Outlook> outlook(uint64_t now_ms) = 0;
  // The keys whose expiry lies after `now_ms`, in order of expiry.
  virtual Result<std::vector<std::string>> live_keys(uint64_t now_ms) = 0;
};

}  // namespace zindo
