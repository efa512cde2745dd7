// What persisted expiries cost, measured in one run:
//  - ns/op of set alone, of set followed by expire, and of set_with_ttl
//    (value and expiry in one append or write batch), on new keys through
//    the engine in modes aof and disk, with the ratio to set alone;
//  - replay of a log of 1M keys (100-byte values) without expiries and with
//    an Expire line for every other key: the backend's replay and the
//    engine's open (which also restores the expiries), in MB/s of log.
// Files go to /dev/shm (or TMPDIR). Prints tables.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <zindo/engine.h>

#include "base/wall_clock.h"
#include "storage/aof_storage.h"

namespace {

using namespace zindo;
using Clock = std::chrono::steady_clock;

std::filesystem::path scratch(const char* name) {
  const char* t = std::getenv("TMPDIR");
  std::filesystem::path base =
      t ? t : (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  auto dir = base / (std::string("zindo-expiry-bench-") + name);
  std::filesystem::remove_all(dir);
  return dir;
}

std::string key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%08d", i);
  return buf;
}

std::vector<std::string> values(size_t n) {
  std::mt19937 rng(1);
  std::vector<std::string> out(n, std::string(100, '\0'));
  for (auto& v : out) {
    for (char& c : v) c = static_cast<char>(rng() & 0xFF);
  }
  return out;
}

EngineConfig config_for(PersistenceMode mode, const std::filesystem::path& dir) {
  EngineSettings s;
  s.persistence_mode = std::string(persistence_mode_name(mode));
  s.data_dir = dir.string();
  s.capacity = 1 << 20;
  s.ttl_enabled = false;
  return *EngineConfig::from_settings(s);
}

// ns per call of f(engine, i) over `n` calls on new keys in a fresh
// directory.
template <class F>
double ns_per_op(PersistenceMode mode, int n, F&& f) {
  auto dir = scratch("writes");
  double ns;
  {
    auto engine = *Engine::open(config_for(mode, dir), std::make_shared<Runtime>());
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f(*engine, i);
    ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  }
  std::filesystem::remove_all(dir);
  return ns;
}

void writes() {
  const auto vals = values(64);
  std::printf("%-36s %10s %10s %10s\n", "ns/op, new keys, 100-byte values", "aof", "disk", "");
  struct Row {
    const char* name;
    void (*op)(Engine&, int, const std::string&);
  };
  const Row rows[] = {
      {"set", [](Engine& e, int i, const std::string& v) { (void)e.set(key(i), v); }},
      {"set + expire(3600)",
       [](Engine& e, int i, const std::string& v) {
         (void)e.set(key(i), v);
         (void)e.expire(key(i), 3600);
       }},
      {"set_with_ttl(3600)",
       [](Engine& e, int i, const std::string& v) { (void)e.set_with_ttl(key(i), v, 3600); }},
  };
  double base[2] = {0, 0};
  for (const Row& r : rows) {
    double ns[2];
    int col = 0;
    for (PersistenceMode mode : {PersistenceMode::Aof, PersistenceMode::Disk}) {
      const int n = mode == PersistenceMode::Aof ? 400'000 : 200'000;
      ns[col++] = ns_per_op(mode, n, [&](Engine& e, int i) { r.op(e, i, vals[i & 63]); });
    }
    if (base[0] == 0) {
      base[0] = ns[0];
      base[1] = ns[1];
    }
    std::printf("%-36s %10.0f %10.0f   (%.2fx, %.2fx of set)\n", r.name, ns[0], ns[1],
                ns[0] / base[0], ns[1] / base[1]);
  }
}

void replay() {
  constexpr int kKeys = 1'000'000;
  const auto vals = values(64);
  std::printf("\n%-36s %10s %12s %12s\n", "replay, 1M keys, 100-byte values", "log MB",
              "backend MB/s", "engine MB/s");
  for (bool with_expiries : {false, true}) {
    auto dir = scratch("replay");
    auto config = config_for(PersistenceMode::Aof, dir);
    const uint64_t future = wall_clock_ms() + 3'600'000;
    {
      auto aof = *AofStorage::open(config.storage, std::make_shared<Runtime>());
      for (int i = 0; i < kKeys; ++i) {
        if (with_expiries && i % 2 == 0) {
          (void)aof->set_with_expiry(key(i), vals[i & 63], future);
        } else {
          (void)aof->set(key(i), vals[i & 63]);
        }
      }
      (void)aof->close();
    }
    const double mb = static_cast<double>(std::filesystem::file_size(dir / "zindo.aof")) / 1e6;
    double backend_s, engine_s;
    {
      const auto t0 = Clock::now();
      auto aof = AofStorage::open(config.storage, std::make_shared<Runtime>());
      backend_s = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    {
      const auto t0 = Clock::now();
      auto engine = Engine::open(config, std::make_shared<Runtime>());
      engine_s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!engine.ok() || (*engine)->stats()->ttl.entries != (with_expiries ? kKeys / 2 : 0)) {
        std::printf("  (the engine did not restore the expiries)\n");
      }
    }
    std::printf("%-36s %10.1f %12.1f %12.1f\n",
                with_expiries ? "  half the keys with an expiry" : "  no expiries", mb,
                mb / backend_s, mb / engine_s);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace

int main() {
  writes();
  replay();
}
