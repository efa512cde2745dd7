// Implements the contract of base/sharded_map.h.
#include "base/sharded_map.h"

#include "absl/hash/hash.h"

namespace zindo {

namespace {

// Lookups go through absl's own string_view type, which this absl build does
// not alias to std::string_view.
absl::string_view av(std::string_view s) { return {s.data(), s.size()}; }

// The shard is chosen by the top bits of the key's hash; the per-shard table
// probes with the lower bits, so the two choices stay independent.
size_t shard_index(std::string_view key, size_t bits) {
  uint64_t h = absl::Hash<absl::string_view>{}(av(key));
  return static_cast<size_t>(h >> (64 - bits));
}

}  // namespace

ShardedMap::Shard& ShardedMap::shard_for(std::string_view key) {
  return shards_[shard_index(key, kShardBits)];
}

const ShardedMap::Shard& ShardedMap::shard_for(std::string_view key) const {
  return shards_[shard_index(key, kShardBits)];
}

std::optional<std::string> ShardedMap::get(std::string_view key) const {
  const Shard& s = shard_for(key);
  ReaderLock lock(s.mu);
  auto it = s.map.find(av(key));
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

bool ShardedMap::contains(std::string_view key) const {
  const Shard& s = shard_for(key);
  ReaderLock lock(s.mu);
  return s.map.contains(av(key));
}

bool ShardedMap::set(std::string key, std::string value, std::optional<uint64_t> limit) {
  Shard& s = shard_for(key);
  WriterLock lock(s.mu);
  auto it = s.map.find(av(key));
  const uint64_t old_bytes = it == s.map.end() ? 0 : it->first.size() + it->second.size();
  const uint64_t new_bytes = key.size() + value.size();

  if (limit) {
    // The shard lock keeps `old_bytes` inside the total, so the total never
    // drops below it while we decide.
    uint64_t cur = bytes_.load(std::memory_order_relaxed);
    do {
      if (cur - old_bytes + new_bytes > *limit) return false;
    } while (
        !bytes_.compare_exchange_weak(cur, cur - old_bytes + new_bytes, std::memory_order_relaxed));
  } else {
    bytes_.fetch_add(new_bytes - old_bytes, std::memory_order_relaxed);
  }

  s.bytes += new_bytes - old_bytes;
  if (it == s.map.end()) {
    s.map.emplace(std::move(key), std::move(value));
    keys_.fetch_add(1, std::memory_order_relaxed);
  } else {
    it->second = std::move(value);
  }
  return true;
}

bool ShardedMap::remove(std::string_view key) {
  Shard& s = shard_for(key);
  WriterLock lock(s.mu);
  auto it = s.map.find(av(key));
  if (it == s.map.end()) return false;
  const uint64_t b = it->first.size() + it->second.size();
  s.map.erase(it);
  s.bytes -= b;
  bytes_.fetch_sub(b, std::memory_order_relaxed);
  keys_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::vector<std::string> ShardedMap::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Shard& s : shards_) {
    ReaderLock lock(s.mu);
    for (const auto& [k, v] : s.map) out.push_back(k);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ShardedMap::copy_shard(size_t i) const {
  const Shard& s = shards_[i];
  ReaderLock lock(s.mu);
  return {s.map.begin(), s.map.end()};
}

void ShardedMap::hash_shard(size_t i, absl::FunctionRef<uint64_t(std::string_view)> hash,
                            std::vector<uint64_t>& out) const {
  const Shard& s = shards_[i];
  ReaderLock lock(s.mu);
  out.reserve(out.size() + s.map.size());
  for (const auto& entry : s.map) out.push_back(hash(entry.first));
}

void ShardedMap::clear() {
  for (Shard& s : shards_) {
    WriterLock lock(s.mu);
    keys_.fetch_sub(s.map.size(), std::memory_order_relaxed);
    bytes_.fetch_sub(s.bytes, std::memory_order_relaxed);
    s.bytes = 0;
    s.map.clear();
  }
}

}  // namespace zindo
