// Storage: the interface of the engine's key-value backends (memory,
// append-only log, hybrid memory+log, on-disk database). Keys are UTF-8
// text, values are byte strings.
//
// Every backend is safe for concurrent use: any operation may be called from
// several threads at once without an outer lock. Every failure is a
// Error of the Internal kind whose text names the failed step and its
// cause (e.g. "Failed to open AOF file: No such file or directory").
// Values handed out are copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zindo/error.h>
#include <zindo/result.h>
#include <zindo/storage_config.h>

namespace zindo {

class Storage {
 public:
  virtual ~Storage() = default;

  // A copy of the value under `key`, or none.
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // Stores `value` under `key`, replacing any previous value.
  virtual Status set(std::string key, std::string value) = 0;
  // Removes `key`; true iff it was present.
  virtual Result<bool> remove(std::string_view key) = 0;
  virtual Result<bool> exists(std::string_view key) = 0;
  // Copies of all keys (order is the backend's own).
  virtual Result<std::vector<std::string>> keys() = 0;
  virtual Status clear() = 0;
  // Makes everything written so far durable, as far as the backend persists.
  virtual Status flush() = 0;
  // Ends background work and makes written data durable. The backend stays
  // usable afterwards.
  virtual Status close() = 0;
  virtual Result<StorageStats> stats() = 0;
};

}  // namespace zindo
