// EngineConfig: everything an engine needs to be built — its maplet's
// settings, its backend's settings, its time-to-live settings and the
// persistence mode that picks the backend — and how the eight settings a
// user gives (EngineSettings, with their defaults) become one.
//
// Plain values without synchronisation; the engine keeps its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <zindo/error.h>
#include <zindo/maplet.h>
#include <zindo/result.h>
#include <zindo/storage_config.h>
#include <zindo/ttl_config.h>

namespace zindo {

// The eight settings a user gives, each with the default it takes when the
// user leaves it out.
struct EngineSettings {
  uint64_t capacity = 10000;
  double false_positive_rate = 0.01;
  std::string persistence_mode = "hybrid";
  std::optional<std::string> data_dir;           // none: "./data"
  std::optional<uint64_t> memory_capacity;       // none: no limit
  std::optional<uint64_t> aof_sync_interval_ms;  // none: 1 second
  bool ttl_enabled = true;
  uint64_t ttl_cleanup_interval_ms = 1000;
};

struct EngineConfig {
  MapletConfig maplet;
  StorageConfig storage;
  TtlConfig ttl;
  PersistenceMode persistence_mode = PersistenceMode::Hybrid;

  // Derives the configuration: milliseconds become whole seconds by integer
  // division, raised to at least one second (a background task never runs
  // with a zero period); the maplet's max_load_factor 0.95, auto_resize and
  // enable_deletion on; buffer_size 1048576; max_cleanup_batch 1000. Fails
  // for an unknown mode name with an Internal error whose detail() is the
  // invalid_persistence_mode() text (the Python layer raises that text
  // alone); nothing else is validated here (the maplet and backend check
  // theirs when built).
  static Result<EngineConfig> from_settings(const EngineSettings& settings);
};

}  // namespace zindo
