/*
 * Checks how EngineConfig::from_settings turns EngineSettings into an engine configuration:
 * defaults for empty settings, user values carried over, exact persistence mode names, and
 * millisecond intervals turned into whole seconds. Each test asserts ok() before reading fields
 * through the result.
 */
#include <gtest/gtest.h>
#include <zindo/engine_config.h>

namespace zindo {
namespace {

TEST(EngineConfigTest, DefaultSettingsGiveTheDefaultEngine) {
  auto c = EngineConfig::from_settings(EngineSettings{});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->persistence_mode, PersistenceMode::Hybrid);
  EXPECT_EQ(c->maplet.capacity, 10000u);
  EXPECT_EQ(c->maplet.false_positive_rate, 0.01);
  EXPECT_EQ(c->maplet.max_load_factor, 0.95);
  EXPECT_TRUE(c->maplet.auto_resize);
  EXPECT_TRUE(c->maplet.enable_deletion);
  EXPECT_EQ(c->storage.data_dir, "./data");
  EXPECT_FALSE(c->storage.max_memory.has_value());
  EXPECT_EQ(c->storage.sync_interval_secs, 1u);
  EXPECT_EQ(c->storage.buffer_size, 1048576u);
  EXPECT_EQ(c->ttl.cleanup_interval_secs, 1u);
  EXPECT_EQ(c->ttl.max_cleanup_batch, 1000u);
  EXPECT_TRUE(c->ttl.background_cleanup);
}

TEST(EngineConfigTest, UserSettingsAreCarriedOver) {
  EngineSettings s;
  s.capacity = 5;
  s.false_positive_rate = 0.5;
  s.persistence_mode = "disk";
  s.data_dir = "/somewhere";
  s.memory_capacity = 77;
  s.ttl_enabled = false;
  auto c = EngineConfig::from_settings(s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->persistence_mode, PersistenceMode::Disk);
  EXPECT_EQ(c->maplet.capacity, 5u);
  EXPECT_EQ(c->maplet.false_positive_rate, 0.5);
  EXPECT_EQ(c->storage.data_dir, "/somewhere");
  // memory_capacity lands in storage.max_memory, and ttl_enabled=false turns background cleanup
  // off.
  EXPECT_EQ(c->storage.max_memory, 77u);
  EXPECT_FALSE(c->ttl.background_cleanup);
}

TEST(EngineConfigTest, ModeNamesAreExact) {
  struct Case {
    const char* name;
    std::optional<PersistenceMode> want;
  };
  const Case cases[] = {
      {"memory", PersistenceMode::Memory},
      {"aof", PersistenceMode::Aof},
      {"disk", PersistenceMode::Disk},
      {"hybrid", PersistenceMode::Hybrid},
      {"HYBRID", std::nullopt},
      {"Memory", std::nullopt},
      {" aof", std::nullopt},
      {"disk ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Matching is case- and whitespace-sensitive, and the empty name is refused.
    EXPECT_EQ(parse_persistence_mode(c.name), c.want) << "'" << c.name << "'";
    EngineSettings s;
    s.persistence_mode = c.name;
    auto config = EngineConfig::from_settings(s);
    // A refused name makes the whole conversion fail, with an error whose detail ends with the
    // exact input.
    EXPECT_EQ(config.ok(), c.want.has_value());
    if (!config.ok()) {
      EXPECT_EQ(config.error().detail(), std::string("Invalid persistence mode: ") + c.name);
    } else {
      // Every accepted name round-trips: the parsed mode's name is the string it came from.
      EXPECT_EQ(persistence_mode_name(config->persistence_mode), c.name);
    }
  }
}

// Milliseconds become whole seconds, dropping the remainder, and never less
// than one second: a background task cannot run with a zero period.
TEST(EngineConfigTest, IntervalsInWholeSecondsAtLeastOne) {
  struct Case {
    std::optional<uint64_t> ms;
    uint64_t want_secs;
  };
  const Case cases[] = {
      {std::nullopt, 1}, {1500, 1}, {2999, 2}, {2500, 2}, {1000, 1}, {999, 1}, {0, 1}, {60000, 60},
  };
  for (const auto& c : cases) {
    EngineSettings s;
    s.aof_sync_interval_ms = c.ms;
    // The TTL interval is set only when the case has a value, so the nullopt case keeps that field
    // at its default.
    if (c.ms) s.ttl_cleanup_interval_ms = *c.ms;
    auto config = EngineConfig::from_settings(s);
    ASSERT_TRUE(config.ok());
    // Integer division then a floor of one: 2999 ms gives 2999/1000 = 2 s, and 0 ms gives 0,
    // raised to 1 s.
    EXPECT_EQ(config->storage.sync_interval_secs, c.want_secs);
    EXPECT_EQ(config->ttl.cleanup_interval_secs, c.ms ? c.want_secs : 1u);
  }
}

}  // namespace
}  // namespace zindo
