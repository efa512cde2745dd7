// In-memory and log backends: ns/op of get (present keys) and set (replacing
// present keys, 100-byte values) in stores of 10k and 1M keys, next to a bare
// single-threaded hash map measured the same way in the same run.
//
// Two probe patterns: "hot" probes the same 1k distinct keys in both stores,
// a working set that fits the caches either way, so the ratio 1M/10k shows
// only work that grows with the store (it must stay under 2); "uniform"
// probes every key of the store, where the 1M store no longer fits the
// caches or the TLB and even the bare map slows down several times.
//
// Then replay speed: a log of 1M Set lines with 100-byte values, opened into
// a map, next to a plain read of the same file.
//
// Files go to /dev/shm (or TMPDIR) so the figures are the backends' own
// work, not the disk's. Prints Google Benchmark's lines, then the tables.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zindo/runtime.h>

#include "absl/container/flat_hash_map.h"
#include "storage/aof_storage.h"
#include "storage/hybrid_storage.h"
#include "storage/log/log_file.h"
#include "storage/memory_storage.h"

namespace {

using zindo::Storage;
using zindo::StorageConfig;

constexpr int kSmall = 10'000;
constexpr int kLarge = 1'000'000;
constexpr size_t kValueSize = 100;
constexpr size_t kProbes = 1 << 16;  // random key indices, cycled
constexpr int kHot = 1'000;          // distinct keys of the hot pattern

std::filesystem::path scratch_base() {
  if (const char* t = std::getenv("TMPDIR")) return t;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

std::string key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%08d", i);
  return buf;
}

std::string value(std::mt19937& rng) {
  std::string v(kValueSize, '\0');
  for (char& c : v) c = static_cast<char>(rng() & 0xFF);
  return v;
}

enum class Kind { Baseline, Memory, Aof, Hybrid };
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Baseline:
      return "bare map";
    case Kind::Memory:
      return "memory";
    case Kind::Aof:
      return "aof";
    case Kind::Hybrid:
      return "hybrid";
  }
  return "?";
}

// One preloaded store at a time; rebuilt when a benchmark asks for another.
struct Store {
  Kind kind;
  int n;
  std::filesystem::path dir;
  std::shared_ptr<zindo::Runtime> runtime;
  std::unique_ptr<Storage> backend;
  absl::flat_hash_map<std::string, std::string> bare;
  std::vector<std::string> keys;
  std::vector<uint32_t> uniform, hot;  // random key indices
  std::string value;

  ~Store() {
    backend.reset();
    runtime.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<Store> g_store;

Store* store_for(Kind kind, int n, benchmark::State& state) {
  if (g_store && g_store->kind == kind && g_store->n == n) return g_store.get();
  g_store.reset();
  auto s = std::make_unique<Store>();
  s->kind = kind;
  s->n = n;
  std::mt19937 rng(1234);
  s->value = value(rng);
  for (int i = 0; i < n; ++i) s->keys.push_back(key(i));
  std::vector<uint32_t> hot_keys;
  for (int i = 0; i < kHot; ++i) hot_keys.push_back(rng() % n);
  for (size_t i = 0; i < kProbes; ++i) {
    s->uniform.push_back(rng() % n);
    s->hot.push_back(hot_keys[rng() % hot_keys.size()]);
  }

  StorageConfig config;
  config.sync_interval_secs = 1;
  if (kind == Kind::Aof || kind == Kind::Hybrid) {
    s->dir = scratch_base() / ("zindo-storage-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(s->dir);
    config.data_dir = s->dir.string();
    s->runtime = std::make_shared<zindo::Runtime>(1);
  }
  switch (kind) {
    case Kind::Baseline:
      s->bare.reserve(0);
      break;
    case Kind::Memory:
      s->backend = std::make_unique<zindo::MemoryStorage>(config);
      break;
    case Kind::Aof: {
      auto r = zindo::AofStorage::open(config, s->runtime);
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        return nullptr;
      }
      s->backend = std::move(r).value();
      break;
    }
    case Kind::Hybrid: {
      auto r = zindo::HybridStorage::open(config, s->runtime);
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        return nullptr;
      }
      s->backend = std::move(r).value();
      break;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (kind == Kind::Baseline) {
      s->bare[s->keys[i]] = s->value;
    } else if (!s->backend->set(s->keys[i], s->value).ok()) {
      state.SkipWithError("preload failed");
      return nullptr;
    }
  }
  if (s->backend && !s->backend->flush().ok()) {
    state.SkipWithError("flush failed");
    return nullptr;
  }
  g_store = std::move(s);
  return g_store.get();
}

void BM_Get(benchmark::State& state, Kind kind) {
  Store* s = store_for(kind, static_cast<int>(state.range(0)), state);
  if (s == nullptr) return;
  const std::vector<uint32_t>& probes = state.range(1) ? s->hot : s->uniform;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = s->keys[probes[i++ & (kProbes - 1)]];
    if (kind == Kind::Baseline) {
      auto it = s->bare.find(k);
      std::string copy = it->second;  // backends hand out copies too
      benchmark::DoNotOptimize(copy);
    } else {
      auto v = s->backend->get(k);
      benchmark::DoNotOptimize(v);
    }
  }
}

void BM_Set(benchmark::State& state, Kind kind) {
  Store* s = store_for(kind, static_cast<int>(state.range(0)), state);
  if (s == nullptr) return;
  const std::vector<uint32_t>& probes = state.range(1) ? s->hot : s->uniform;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = s->keys[probes[i++ & (kProbes - 1)]];
    if (kind == Kind::Baseline) {
      s->bare[k] = s->value;
    } else if (!s->backend->set(k, s->value).ok()) {
      state.SkipWithError("set failed");
      return;
    }
  }
}

// A log is opened in (and owns) its data directory.
std::filesystem::path replay_dir() {
  return scratch_base() / ("zindo-replay-bench-" + std::to_string(getpid()));
}

std::string replay_log_path() {
  std::filesystem::create_directories(replay_dir());
  return (replay_dir() / "zindo.aof").string();
}

// The 1M-line log of the replay benchmarks, written once; main removes it.
const std::string& replay_log() {
  static const std::string path = [] {
    std::string p = replay_log_path();
    std::mt19937 rng(99);
    std::string chunk;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < kLarge; ++i) {
      (void)zindo::append_set_line(chunk, key(i), value(rng));
      if (chunk.size() > (1 << 20) || i + 1 == kLarge) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          std::abort();
        }
        chunk.clear();
      }
    }
    ::close(fd);
    return p;
  }();
  return path;
}

void BM_ReplayLog(benchmark::State& state) {
  const std::string& path = replay_log();
  const auto bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    auto map = std::make_unique<zindo::ShardedMap>();
    auto log = zindo::AofLog::open(path, zindo::apply_to(*map));
    if (!log.ok() || map->size() != static_cast<uint64_t>(kLarge)) {
      state.SkipWithError("replay failed");
      return;
    }
    state.PauseTiming();
    map.reset();  // the map's release is not replay time
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLarge) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// Baseline: read the same file in the same chunks and find its line ends.
void BM_ReadLogBaseline(benchmark::State& state) {
  const std::string& path = replay_log();
  const auto bytes = std::filesystem::file_size(path);
  std::vector<char> buf(4 << 20);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t lines = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      for (const char* p = buf.data();
           (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + n - p))); ++p) {
        ++lines;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLarge) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// Collects the runs for the summary tables.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      ns[name] = r.GetAdjustedRealTime();
      if (r.counters.count("bytes_per_second")) {
        mbps[name] = r.counters.at("bytes_per_second") / 1e6;
      }
      if (r.counters.count("lines/s")) lps[name] = r.counters.at("lines/s");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns, mbps, lps;
};

}  // namespace

int main(int argc, char** argv) {
  const Kind kinds[] = {Kind::Baseline, Kind::Memory, Kind::Aof, Kind::Hybrid};
  const char* slugs[] = {"bare", "memory", "aof", "hybrid"};
  for (int k = 0; k < 4; ++k) {
    for (int n : {kSmall, kLarge}) {
      for (const char* op : {"get/", "set/"}) {
        auto* b = benchmark::RegisterBenchmark((op + std::string(slugs[k])).c_str(),
                                               op[0] == 'g' ? BM_Get : BM_Set, kinds[k]);
        b->Args({n, 1})->Args({n, 0})->MinTime(0.2);
      }
    }
  }
  benchmark::RegisterBenchmark("replay/1M-lines", BM_ReplayLog)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("replay/read-baseline", BM_ReadLogBaseline)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  g_store.reset();
  std::filesystem::remove_all(replay_dir());

  for (int pattern : {1, 0}) {
    std::printf("\n%s probes: ns/op\n%-6s %-9s %12s %12s %10s %14s\n",
                pattern ? "hot (1k distinct keys)" : "uniform (all keys)", "op", "backend",
                "10k keys", "1M keys", "1M/10k", "1M vs bare");
    for (const char* op : {"get", "set"}) {
      for (int k = 0; k < 4; ++k) {
        auto name = [&](const char* slug, int n) {
          return std::string(op) + "/" + slug + "/" + std::to_string(n) + "/" +
                 std::to_string(pattern);
        };
        auto small = collector.ns.find(name(slugs[k], kSmall));
        auto large = collector.ns.find(name(slugs[k], kLarge));
        auto bare = collector.ns.find(name("bare", kLarge));
        if (small == collector.ns.end() || large == collector.ns.end()) continue;
        std::printf("%-6s %-9s %12.0f %12.0f %10.2f %14.2f\n", op, kind_name(kinds[k]),
                    small->second, large->second, large->second / small->second,
                    bare == collector.ns.end() ? 0.0 : large->second / bare->second);
      }
    }
  }
  std::printf("\n%-22s %12s %12s\n", "replay (1M Set lines)", "lines/s", "MB/s");
  for (const char* name : {"replay/1M-lines", "replay/read-baseline"}) {
    for (const auto& [full, mb] : collector.mbps) {
      if (full.rfind(name, 0) != 0) continue;
      std::printf("%-22s %12.0f %12.0f\n", name, collector.lps[full], mb);
    }
  }
  benchmark::Shutdown();
  return 0;
}
