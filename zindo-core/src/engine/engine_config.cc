// Implements the contract of <zindo/engine_config.h>.
#include <algorithm>
#include <zindo/engine_config.h>

namespace zindo {

namespace {

// Whole seconds of a millisecond setting, at least one: a background task
// never runs with a zero period.
uint64_t whole_seconds_at_least_one(uint64_t ms) { return std::max<uint64_t>(ms / 1000, 1); }

}  // namespace

Result<EngineConfig> EngineConfig::from_settings(const EngineSettings& s) {
  auto mode = parse_persistence_mode(s.persistence_mode);
  if (!mode) return Error::internal(invalid_persistence_mode(s.persistence_mode));

  EngineConfig c;
  c.persistence_mode = *mode;

  c.maplet.capacity = s.capacity;
  c.maplet.false_positive_rate = s.false_positive_rate;
  c.maplet.max_load_factor = 0.95;
  c.maplet.auto_resize = true;
  c.maplet.enable_deletion = true;

  c.storage.max_memory = s.memory_capacity;
  c.storage.data_dir = s.data_dir.value_or("./data");
  c.storage.sync_interval_secs = whole_seconds_at_least_one(s.aof_sync_interval_ms.value_or(1000));
  c.storage.buffer_size = 1048576;

  c.ttl.cleanup_interval_secs = whole_seconds_at_least_one(s.ttl_cleanup_interval_ms);
  c.ttl.max_cleanup_batch = 1000;
  c.ttl.background_cleanup = s.ttl_enabled;
  return c;
}

}  // namespace zindo
