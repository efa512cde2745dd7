// Implements the contract of storage/storage.h (its one default).
#include "storage/storage.h"

#include <vector>

namespace zindo {

Result<bool> Storage::hash_keys(KeyHash hash, HashBatch take) {
  auto all = stored_keys();
  if (!all.ok()) return make_err(std::move(all).error());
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
  return batch.empty() || take(batch);
}

}  // namespace zindo
