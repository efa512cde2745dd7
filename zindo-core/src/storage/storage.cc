// Implements the contract of storage/storage.h (its defaults).
#include "storage/storage.h"

#include <vector>

namespace zindo {

// The default copies the value with get(). The visitor therefore runs with no backend lock held,
// and a get() error is passed through unchanged.
Result<bool> Storage::visit(KeyRef key, Visitor visit) {
  auto value = get(key);
  if (!value.ok()) return make_err(std::move(value).error());
  if (!*value) return false;
  visit(**value);
  return true;
}

Result<bool> Storage::fingerprint_keys(HashBatch take) {
  return hash_keys([](std::string_view key) { return fingerprint(key); }, take);
}

Result<bool> Storage::hash_keys(KeyHash hash, HashBatch take) {
  auto all = stored_keys();
  if (!all.ok()) return make_err(std::move(all).error());
  // Batches of at most 4096 hashes. For example, 5000 keys reach `take` as 4096 and then 904.
  constexpr size_t kBatch = 4096;
  std::vector<uint64_t> batch;
  batch.reserve(kBatch);
  for (const auto& key : *all) {
    batch.push_back(hash(key));
    if (batch.size() == kBatch) {
      if (!take(batch)) return false;
      batch.clear();
    }
  }
  // A final partial batch is handed over only when it is not empty.
  return batch.empty() || take(batch);
}

}  // namespace zindo
