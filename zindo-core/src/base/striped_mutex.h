// StripedMutex: a fixed array of mutexes chosen by a hash of the key, so that
// operations on the same key are serialised while operations on different
// keys rarely contend. Owned by value by the structure it guards.
//
// Thread-safe; it never fails. A caller must not hold two stripes at once:
// two keys may share a stripe.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace zindo {

class StripedMutex {
 public:
  static constexpr size_t kStripes = 64;

  std::mutex& for_key(std::string_view key) {
    return stripes_[std::hash<std::string_view>{}(key) % kStripes].mu;
  }

 private:
  struct alignas(64) Stripe {
    std::mutex mu;
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace zindo
