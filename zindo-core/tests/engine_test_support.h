// Engines for tests: one per persistence mode in a fresh data directory, on
// their own runtime, with settings a test can adjust.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <zindo/engine.h>

#include "temp_dir.h"

namespace zindo::testing {

// Lists to pass to ::testing::ValuesIn for parameterized suites; kPersistentModes is kAllModes
// without Memory, for tests that need data to survive a reopen.
inline const PersistenceMode kAllModes[] = {PersistenceMode::Memory, PersistenceMode::Aof,
                                            PersistenceMode::Disk, PersistenceMode::Hybrid};
inline const PersistenceMode kPersistentModes[] = {PersistenceMode::Aof, PersistenceMode::Disk,
                                                   PersistenceMode::Hybrid};

// Gives each parameterized instance the mode's own name as its suffix, so a failing case names its
// mode.
inline std::string mode_test_name(const ::testing::TestParamInfo<PersistenceMode>& info) {
  return std::string(persistence_mode_name(info.param));
}

inline EngineConfig engine_config(PersistenceMode mode, const std::string& dir,
                                  const std::function<void(EngineSettings&)>& adjust = {}) {
  EngineSettings s;
  s.persistence_mode = std::string(persistence_mode_name(mode));
  s.data_dir = dir;
  // adjust runs after mode and data_dir are filled in, so it may override either of them as well
  // as any other setting.
  if (adjust) adjust(s);
  auto c = EngineConfig::from_settings(s);
  // A rejected configuration records a non-fatal failure, so the test keeps running.
  EXPECT_TRUE(c.ok());
  return *c;
}

inline std::shared_ptr<Engine> open_engine(const EngineConfig& config,
                                           std::shared_ptr<Runtime> runtime = nullptr) {
  // Without a runtime argument, each engine gets a fresh Runtime of its own.
  if (!runtime) runtime = std::make_shared<Runtime>();
  auto e = Engine::open(config, std::move(runtime));
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
  // On failure, the error message is logged and nullptr is returned, so callers should ASSERT_TRUE
  // on the result before using it.
  return e.ok() ? *e : nullptr;
}

inline uint64_t ops(Engine& e) { return e.stats()->total_operations; }

}  // namespace zindo::testing
