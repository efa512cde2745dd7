// The state shared by the two maplet classes, PyMaplet and PyMapletGeneric:
// one maplet of one of four kinds (chosen by merge operator) and the object
// runtime. PyMaplet always holds the counter kind.
#pragma once

#include <memory>
#include <variant>
#include <zindo/maplet.h>
#include <zindo/merge_operator.h>
#include <zindo/runtime.h>

#include "support/access_flag.h"

namespace zindo::py {

using CounterMaplet = Maplet<CounterOperator>;
using MaxMaplet = Maplet<MaxOperator>;
using MinMaplet = Maplet<MinOperator>;
using VectorMaplet = Maplet<VectorOperator>;

using AnyMaplet = std::variant<std::shared_ptr<CounterMaplet>, std::shared_ptr<MaxMaplet>,
                               std::shared_ptr<MinMaplet>, std::shared_ptr<VectorMaplet>>;

struct MapletState {
  MapletState(std::shared_ptr<Runtime> r, AnyMaplet m)
      : runtime(std::move(r)), maplet(std::move(m)) {}

  AccessFlag access;
  // Declared before the maplet so that the maplet is released first.
  std::shared_ptr<Runtime> runtime;
  AnyMaplet maplet;
};

// The configuration both classes give their maplet.
inline MapletConfig python_maplet_config(uint64_t capacity, double rate) {
  MapletConfig config;
  config.capacity = capacity;
  config.false_positive_rate = rate;
  config.max_load_factor = 0.95;
  config.auto_resize = true;
  config.enable_deletion = true;
  return config;
}

}  // namespace zindo::py
