// The engine against its bare backend, ns/op, measured in one run:
//  - get of absent keys in mode disk, through the engine (the filter answers)
//    and straight from the database: the reason the filter exists;
//  - get and set of present keys in mode memory with 1M keys and 100-byte
//    values, through the engine and straight from the backend: the engine's
//    own cost (TTL check, filter, counting);
//  - start-up over a log of 1M keys: the backend's replay alone, then the
//    engine's open (replay + loading the keys into the filter), in MB/s of log;
//  - the filter's memory per key with and without a copy of each value.
// Files go to /dev/shm (or TMPDIR). Prints a table.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>
#include <zindo/engine.h>

#include "storage/aof_storage.h"
#include "storage/disk_storage.h"
#include "storage/memory_storage.h"
#include "storage/storage_factory.h"

namespace {

using namespace zindo;
using Clock = std::chrono::steady_clock;

// Each call picks TMPDIR first, then /dev/shm if that directory exists, else /tmp. It deletes any
// leftover directory of the same name so every run starts empty; it does not create the directory
// itself.
std::filesystem::path scratch(const char* name) {
  const char* t = std::getenv("TMPDIR");
  std::filesystem::path base =
      t ? t : (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  auto dir = base / (std::string("zindo-engine-bench-") + name);
  std::filesystem::remove_all(dir);
  return dir;
}

// Zero-padded to eight digits, so every key has the same length: key(42) is "key:00000042".
std::string key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%08d", i);
  return buf;
}

// 100 random bytes, which can include zero bytes.
std::string value(std::mt19937& rng) {
  std::string v(100, '\0');
  for (char& c : v) c = static_cast<char>(rng() & 0xFF);
  return v;
}

// Each measured call stores its result here; since the store is volatile, the compiler cannot drop
// the call as unused.
volatile size_t g_sink;

// ns per call of f(i) over `n` calls.
template <class F>
double ns_per_op(size_t n, F&& f) {
  // Only the total time of the whole loop is taken, divided by n. The lambda's own indexing is
  // included in the figure.
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
         static_cast<double>(n);
}

// TTL is turned off in every configuration built here. The result of from_settings is dereferenced
// without a check.
EngineConfig config_for(PersistenceMode mode, const std::filesystem::path& dir, uint64_t capacity) {
  EngineSettings s;
  s.persistence_mode = std::string(persistence_mode_name(mode));
  s.data_dir = dir.string();
  s.capacity = capacity;
  s.ttl_enabled = false;
  return *EngineConfig::from_settings(s);
}

void row(const char* what, double engine, double bare) {
  // The ratio is engine / bare, so a value above 1 means the engine is slower.
  std::printf("%-44s %10.1f %10.1f %9.2fx\n", what, engine, bare, engine / bare);
}

void absent_keys_in_disk_mode() {
  constexpr int kKeys = 100'000;
  constexpr size_t kProbes = 200'000;
  auto dir = scratch("disk");
  auto runtime = std::make_shared<Runtime>();
  // The keys are written straight into the backend and flushed before the engine opens over the
  // same shared storage.
  auto storage = *DiskStorage::open(config_for(PersistenceMode::Disk, dir, kKeys).storage);
  std::shared_ptr<Storage> shared(std::move(storage));
  std::mt19937 rng(1);
  for (int i = 0; i < kKeys; ++i) (void)shared->set(key(i), value(rng));
  (void)shared->flush();
  auto engine = *Engine::open(config_for(PersistenceMode::Disk, dir, kKeys), shared, runtime);
  std::vector<std::string> absent;
  // These keys start above the last stored key with stride 7919, so all are absent: i = 1 gives
  // key(107920). There are 4096 of them, so i & 4095 cycles through them.
  for (size_t i = 0; i < 4096; ++i) absent.push_back(key(kKeys + 1 + static_cast<int>(i * 7919)));
  double e =
      ns_per_op(kProbes, [&](size_t i) { g_sink = engine->get(absent[i & 4095])->has_value(); });
  double b =
      ns_per_op(kProbes, [&](size_t i) { g_sink = shared->get(absent[i & 4095])->has_value(); });
  // A separate maplet of the same capacity holding the same keys measures the filter's contains on
  // its own.
  MapletConfig mc;
  mc.capacity = kKeys;
  auto filter = *Maplet<PresenceOperator>::with_config(mc);
  for (int i = 0; i < kKeys; ++i) (void)filter->insert(key(i), Presence{});
  double f = ns_per_op(kProbes, [&](size_t i) { g_sink = filter->contains(absent[i & 4095]); });
  std::printf("\n%-44s %10s %10s %10s\n", "ns/op", "engine", "bare", "ratio");
  row("get absent key, disk, 100k keys", e, b);
  std::printf("%-44s %21.1fx faster through the filter\n", "", b / e);
  std::printf("%-44s %10.1f\n", "  of which the filter's contains alone", f);
  // The engine is released before the directory is removed.
  engine.reset();
  std::filesystem::remove_all(dir);
}

void present_keys_in_memory_mode() {
  constexpr int kKeys = 1'000'000;
  constexpr size_t kProbes = 1'000'000;
  auto runtime = std::make_shared<Runtime>();
  // In memory mode the directory is never used. Capacity 10000 is far below the 1M keys loaded.
  auto config = config_for(PersistenceMode::Memory, "unused", 10000);
  // There are two backends with the same contents, so the engine's sets never touch the map that
  // the bare calls read.
  auto bare = std::make_shared<MemoryStorage>(config.storage);
  auto through = std::make_shared<MemoryStorage>(config.storage);
  std::mt19937 rng(2);
  std::vector<std::string> values;
  // Only 64 distinct values are kept, picked by index & 63, to save memory.
  for (int i = 0; i < 64; ++i) values.push_back(value(rng));
  for (int i = 0; i < kKeys; ++i) {
    (void)bare->set(key(i), values[i & 63]);
    (void)through->set(key(i), values[i & 63]);
  }
  auto engine = *Engine::open(config, through, runtime);
  std::vector<std::string> probes;
  // There are 65536 probes, a power of two, so i & mask works as a modulo. Every probe key is
  // below kKeys, so every key is present.
  for (size_t i = 0; i < (1 << 16); ++i) probes.push_back(key(static_cast<int>(rng() % kKeys)));
  const size_t mask = probes.size() - 1;
  double eg =
      ns_per_op(kProbes, [&](size_t i) { g_sink = engine->get(probes[i & mask])->value().size(); });
  double bg =
      ns_per_op(kProbes, [&](size_t i) { g_sink = bare->get(probes[i & mask])->value().size(); });
  // These sets replace keys that already exist, so the key count stays at 1M.
  double es =
      ns_per_op(kProbes, [&](size_t i) { (void)engine->set(probes[i & mask], values[i & 63]); });
  double bs =
      ns_per_op(kProbes, [&](size_t i) { (void)bare->set(probes[i & mask], values[i & 63]); });
  row("get present key, memory, 1M keys", eg, bg);
  row("set present key, memory, 1M keys", es, bs);
}

void startup_over_a_log() {
  constexpr int kKeys = 1'000'000;
  auto dir = scratch("aof");
  auto config = config_for(PersistenceMode::Aof, dir, 10000);
  {
    auto runtime = std::make_shared<Runtime>();
    auto aof = *AofStorage::open(config.storage, runtime);
    std::mt19937 rng(3);
    for (int i = 0; i < kKeys; ++i) (void)aof->set(key(i), value(rng));
    (void)aof->close();
  }
  // This is in decimal megabytes (1e6 bytes).
  const double mb = static_cast<double>(std::filesystem::file_size(dir / "zindo.aof")) / 1e6;
  double replay_s, open_s;
  {
    auto runtime = std::make_shared<Runtime>();
    auto t0 = Clock::now();
    // Only the time of the open is taken; its result is not checked.
    auto aof = AofStorage::open(config.storage, runtime);
    replay_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  {
    auto runtime = std::make_shared<Runtime>();
    auto t0 = Clock::now();
    auto engine = Engine::open(config, runtime);
    open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("\nstart-up over a log of 1M keys (%.0f MB), filter capacity %llu after loading\n",
                mb, static_cast<unsigned long long>((*engine)->stats()->maplet.capacity));
  }
  std::printf("  backend replay alone: %7.3f s  %7.1f MB/s\n", replay_s, mb / replay_s);
  // Filter loading is the difference between two separate runs, so it is only an estimate.
  std::printf("  engine open:          %7.3f s  %7.1f MB/s  (filter loading %.3f s)\n", open_s,
              mb / open_s, open_s - replay_s);
  std::filesystem::remove_all(dir);
}

// malloc_trim runs before the first reading. The figure counts only uordblks, the bytes in use in
// the heap; blocks that malloc places in mappings of their own are not in it. The maplet stays
// alive until after the second reading.
template <class Op, class MakeValue>
double bytes_per_key(int n, MakeValue&& make) {
  MapletConfig config;
  config.capacity = n;
  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  auto maplet = *Maplet<Op>::with_config(config);
  for (int i = 0; i < n; ++i) (void)maplet->insert(key(i), make(i));
  const size_t after = mallinfo2().uordblks;
  return static_cast<double>(after - before) / n;
}

void filter_memory_per_key() {
  constexpr int kKeys = 1'000'000;
  std::mt19937 rng(4);
  const std::string v = value(rng);
  // ReplaceOperator keeps a copy of the 100-byte value for each key, while PresenceOperator keeps
  // none. The difference is what dropping the values saves per key.
  double with_values = bytes_per_key<ReplaceOperator>(kKeys, [&](int) { return v; });
  double presence = bytes_per_key<PresenceOperator>(kKeys, [](int) { return Presence{}; });
  std::printf("\nfilter memory per key, 1M keys, 100-byte values\n");
  std::printf("  with a copy of each value: %7.1f bytes\n", with_values);
  std::printf("  presence only:             %7.1f bytes  (saves %.1f bytes per key)\n", presence,
              with_values - presence);
}

}  // namespace

int main() {
  // The four measurements run one after another, and each one cleans up its own files.
  absent_keys_in_disk_mode();
  present_keys_in_memory_mode();
  startup_over_a_log();
  filter_memory_per_key();
}
