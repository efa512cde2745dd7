// Implements the contract of storage/expiry_table.h.
#include "storage/expiry_table.h"

namespace zindo {

namespace {

// Lookups go through absl's own string_view type, which this absl build does
// not alias to std::string_view.
absl::string_view av(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// The key's size is taken before the key is moved into the map. A key that already has an expiry
// only gets its time replaced, so the size and byte counters change only when a new entry is
// inserted.
void ExpiryTable::set(std::string key, uint64_t at_ms) {
  WriterLock lock(mu_);
  const uint64_t bytes = key.size();
  auto [it, inserted] = table_.try_emplace(std::move(key), at_ms);
  if (!inserted) {
    it->second = at_ms;
    return;
  }
  size_.store(table_.size(), std::memory_order_relaxed);
  key_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

bool ExpiryTable::remove(std::string_view key) {
  // When the unlocked counter reads zero, this returns false without taking the writer lock.
  if (empty()) return false;
  WriterLock lock(mu_);
  auto it = table_.find(av(key));
  if (it == table_.end()) return false;
  // The key's bytes are subtracted while the iterator still holds the key, because erase destroys
  // it.
  key_bytes_.fetch_sub(it->first.size(), std::memory_order_relaxed);
  table_.erase(it);
  size_.store(table_.size(), std::memory_order_relaxed);
  return true;
}

void ExpiryTable::clear() {
  WriterLock lock(mu_);
  // Swapping with a new map gives back the table's allocation as well as its entries.
  absl::flat_hash_map<std::string, uint64_t>().swap(table_);
  size_.store(0, std::memory_order_relaxed);
  key_bytes_.store(0, std::memory_order_relaxed);
}

std::optional<uint64_t> ExpiryTable::get(std::string_view key) const {
  if (empty()) return std::nullopt;
  ReaderLock lock(mu_);
  auto it = table_.find(av(key));
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

// Each entry is copied while the reader lock is held, so the copy reflects a single moment of the
// table.
std::vector<std::pair<std::string, uint64_t>> ExpiryTable::entries() const {
  ReaderLock lock(mu_);
  return {table_.begin(), table_.end()};
}

}  // namespace zindo
