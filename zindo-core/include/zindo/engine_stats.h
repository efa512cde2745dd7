// EngineStats: the figures of an engine's four parts gathered by
// Engine::stats(). A plain value handed to the caller; not one snapshot in
// time (each part is read under its own lock, one after another).
#pragma once

#include <cstdint>
#include <zindo/maplet.h>
#include <zindo/storage_config.h>
#include <zindo/ttl_config.h>

namespace zindo {

struct EngineStats {
  uint64_t uptime_seconds = 0;    // whole seconds since the engine was built
  uint64_t total_operations = 0;  // the engine's operation counter
  MapletStats maplet;
  StorageStats storage;
  TtlStats ttl;
};

}  // namespace zindo
