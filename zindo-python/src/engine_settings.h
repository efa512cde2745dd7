// What the engine classes share across their files: the state of a
// PyEngineConfig (the eight settings a user gives, as the core defines them),
// the rule that reads an engine's settings out of a config argument, and the
// factory of PyEngineStats snapshots.
#pragma once

#include <optional>
#include <utility>
#include <zindo/engine_config.h>
#include <zindo/engine_stats.h>

#include "support/access_flag.h"
#include "support/py.h"

namespace zindo::py {

struct EngineConfigState {
  explicit EngineConfigState(EngineSettings s) : settings(std::move(s)) {}

  AccessFlag access;
  EngineSettings settings;
};

namespace rule {

// None, or a PyEngineConfig, whose settings are copied (under shared access
// to it); anything else is refused with target PyEngineConfig.
struct EngineConfigArg {
  using type = std::optional<EngineSettings>;
  static bool convert(PyObject* obj, type& out);
};

}  // namespace rule

// A new PyEngineStats holding `stats`, or nullptr with an exception set.
PyObject* new_engine_stats(const EngineStats& stats);

}  // namespace zindo::py
