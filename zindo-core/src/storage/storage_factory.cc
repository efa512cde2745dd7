// Implements the contract of storage/storage_factory.h.
#include "storage/storage_factory.h"

#include "storage/aof_storage.h"
#include "storage/disk_storage.h"
#include "storage/hybrid_storage.h"
#include "storage/memory_storage.h"

namespace zindo {

namespace {

// Turns an opened backend of any concrete type into the shared Storage pointer, passing an open
// error through unchanged.
template <class T>
Result<std::shared_ptr<Storage>> shared(Result<std::unique_ptr<T>> opened) {
  if (!opened.ok()) return make_err(std::move(opened).error());
  return std::shared_ptr<Storage>(std::move(opened).value());
}

}  // namespace

Result<std::shared_ptr<Storage>> open_storage(PersistenceMode mode, StorageConfig config,
                                              const std::shared_ptr<Runtime>& runtime) {
  switch (mode) {
    case PersistenceMode::Memory:
      // Built directly: its construction cannot fail and it starts no task, so it needs neither
      // open() nor the runtime.
      return std::shared_ptr<Storage>(std::make_shared<MemoryStorage>(std::move(config)));
    case PersistenceMode::Aof:
      return shared(AofStorage::open(std::move(config), runtime));
    case PersistenceMode::Disk:
      return shared(DiskStorage::open(std::move(config), runtime));
    case PersistenceMode::Hybrid:
      return shared(HybridStorage::open(std::move(config), runtime));
  }
  // Reached only for a mode value outside the four enumerators, since every case returns.
  return Error::internal("Unknown persistence mode");
}

}  // namespace zindo
