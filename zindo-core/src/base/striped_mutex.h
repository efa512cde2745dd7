// StripedMutex: a fixed array of mutexes chosen by a hash of the key, so that
// operations on the same key are serialised while operations on different
// keys rarely contend. Owned by value by the structure it guards; a stripe
// is taken with a StripeLock.
//
// Thread-safe; it never fails. A caller must not hold two stripes at once:
// two keys may share a stripe.
//
// For the thread-safety analysis the whole array is one lock: holding the
// stripe of some key counts as holding the StripedMutex. The analysis thus
// checks that a function that needs a key's stripe is called with a stripe
// held, and that no caller takes a second one, but not that the stripe held
// is the one of the key at hand: that stays the caller's care.
#pragma once

#include <absl/base/thread_annotations.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace zindo {

class ABSL_LOCKABLE StripedMutex {
 public:
  static constexpr size_t kStripes = 64;

 private:
  friend class StripeLock;
  std::mutex& for_key(std::string_view key) { return for_hash(std::hash<std::string_view>{}(key)); }
  // For a key whose hash the caller already has (any well-mixed 64-bit
  // hash; one structure must use one kind for every key).
  std::mutex& for_hash(uint64_t hash) { return stripes_[(hash >> 32) % kStripes].mu; }

  struct alignas(64) Stripe {
    std::mutex mu;
  };
  std::array<Stripe, kStripes> stripes_;
};

// Holds the stripe of a key for its scope: of `key`, or of the key whose
// hash is `hash` (see StripedMutex::for_hash).
class ABSL_SCOPED_LOCKABLE StripeLock {
 public:
  StripeLock(StripedMutex& stripes, std::string_view key) ABSL_EXCLUSIVE_LOCK_FUNCTION(stripes)
      : lock_(stripes.for_key(key)) {}
  StripeLock(StripedMutex& stripes, uint64_t hash) ABSL_EXCLUSIVE_LOCK_FUNCTION(stripes)
      : lock_(stripes.for_hash(hash)) {}
  ~StripeLock() ABSL_UNLOCK_FUNCTION() {}
  StripeLock(const StripeLock&) = delete;
  StripeLock& operator=(const StripeLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace zindo
