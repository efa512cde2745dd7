// The one place that knows how each persistence mode's backend is opened.
#pragma once

#include <memory>
#include <zindo/engine_config.h>
#include <zindo/result.h>
#include <zindo/runtime.h>

#include "storage/storage.h"

namespace zindo {

// Opens the backend of `mode` from its own copy of `config`; the log-based
// backends start their sync task on `runtime`. Fails with the backend's
// construction error.
Result<std::shared_ptr<Storage>> open_storage(PersistenceMode mode, StorageConfig config,
                                              const std::shared_ptr<Runtime>& runtime);

}  // namespace zindo
