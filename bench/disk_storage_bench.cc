// Disk backend: ns/op of get (present keys), set (replacing and new keys)
// and remove (present keys), next to the same calls made straight on a
// RocksDB database opened with the same options and column families. The
// difference is the backend's own work: the existence check that keeps the
// key count exact, the per-key lock, the statistics and the copies.
//
// Both stores are preloaded with the same keys and flushed to table files
// first. Prints Google Benchmark's lines, then a table with the ratios.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <rocksdb/db.h>
#include <rocksdb/sst_file_manager.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "storage/disk_storage.h"

namespace {

constexpr int kPreloaded = 100'000;
constexpr int kGets = 200'000;
constexpr int kWrites = 50'000;  // per write benchmark; <= kPreloaded

std::string key(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%08d", prefix, i);
  return buf;
}

const std::string kValue(100, 'v');

struct Raw {
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;  // default, data
  rocksdb::ColumnFamilyHandle* data() const { return handles[1]; }
};

struct Stores {
  std::string dir;
  std::unique_ptr<zindo::DiskStorage> disk;
  Raw raw;
  std::vector<std::string> present, fresh;
};

Stores* g = nullptr;

bool open_stores(Stores& s) {
  char tmpl[] = "/tmp/zindo-disk-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  s.dir = tmpl;

  zindo::StorageConfig config;
  config.data_dir = s.dir + "/backend";
  auto opened = zindo::DiskStorage::open(config);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return false;
  }
  s.disk = std::move(opened).value();

  // The backend's settings: defaults, created when missing, a table-file
  // tracker, "default" and "data" families.
  rocksdb::Options options;
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  options.sst_file_manager.reset(rocksdb::NewSstFileManager(options.env));
  std::filesystem::create_directories(s.dir + "/raw");
  auto st = rocksdb::DB::Open(options, s.dir + "/raw/zindo.db",
                              {{rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions()},
                               {"data", rocksdb::ColumnFamilyOptions()}},
                              &s.raw.handles, &s.raw.db);
  if (!st.ok()) {
    std::fprintf(stderr, "raw open: %s\n", st.ToString().c_str());
    return false;
  }

  for (int i = 0; i < kPreloaded; ++i) {
    s.present.push_back(key("key", i));
    s.fresh.push_back(key("new", i));
    if (!s.disk->set(s.present.back(), kValue).ok()) return false;
    if (!s.raw.db->Put(rocksdb::WriteOptions(), s.raw.data(), s.present.back(), kValue).ok()) {
      return false;
    }
  }
  if (!s.disk->flush().ok()) return false;
  return s.raw.db->FlushWAL(true).ok() &&
         s.raw.db->Flush(rocksdb::FlushOptions(), s.raw.handles).ok();
}

void close_stores(Stores& s) {
  s.disk.reset();
  for (auto* h : s.raw.handles) s.raw.db->DestroyColumnFamilyHandle(h);
  s.raw.db->Close();
  delete s.raw.db;
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

// Walks the keys with a stride co-prime to their number, so consecutive
// operations do not hit neighbouring keys.
size_t spread(int64_t i, size_t n) { return (static_cast<size_t>(i) * 7919) % n; }

void disk_get(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    auto r = g->disk->get(g->present[spread(i++, kPreloaded)]);
    if (!r.ok() || !r.value()) state.SkipWithError("get missed");
    benchmark::DoNotOptimize(r);
  }
}

void raw_get(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    std::string v;
    auto s = g->raw.db->Get(rocksdb::ReadOptions(), g->raw.data(),
                            g->present[spread(i++, kPreloaded)], &v);
    if (!s.ok()) state.SkipWithError("get missed");
    benchmark::DoNotOptimize(v);
  }
}

void disk_set_existing(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    if (!g->disk->set(g->present[spread(i++, kPreloaded)], kValue).ok()) {
      state.SkipWithError("set failed");
    }
  }
}

void raw_set_existing(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    if (!g->raw.db
             ->Put(rocksdb::WriteOptions(), g->raw.data(), g->present[spread(i++, kPreloaded)],
                   kValue)
             .ok()) {
      state.SkipWithError("put failed");
    }
  }
}

void disk_set_new(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    if (!g->disk->set(g->fresh[i++], kValue).ok()) state.SkipWithError("set failed");
  }
}

void raw_set_new(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    if (!g->raw.db->Put(rocksdb::WriteOptions(), g->raw.data(), g->fresh[i++], kValue).ok()) {
      state.SkipWithError("put failed");
    }
  }
}

void disk_remove(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    auto r = g->disk->remove(g->present[spread(i++, kPreloaded)]);
    if (!r.ok() || !r.value()) state.SkipWithError("remove missed");
  }
}

void raw_remove(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    if (!g->raw.db
             ->Delete(rocksdb::WriteOptions(), g->raw.data(), g->present[spread(i++, kPreloaded)])
             .ok()) {
      state.SkipWithError("delete failed");
    }
  }
}

// Keeps Google Benchmark's console output and remembers ns/op per name.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Stores stores;
  g = &stores;
  if (!open_stores(stores)) return 1;

  struct Pair {
    const char* op;
    void (*disk)(benchmark::State&);
    void (*raw)(benchmark::State&);
    int iterations;
  };
  // In this order: the removes come last and take keys the others use.
  const Pair pairs[] = {
      {"get", disk_get, raw_get, kGets},
      {"set_existing", disk_set_existing, raw_set_existing, kWrites},
      {"set_new", disk_set_new, raw_set_new, kWrites},
      {"remove", disk_remove, raw_remove, kWrites},
  };
  for (const auto& p : pairs) {
    benchmark::RegisterBenchmark((std::string("disk/") + p.op).c_str(), p.disk)
        ->Iterations(p.iterations)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((std::string("rocksdb/") + p.op).c_str(), p.raw)
        ->Iterations(p.iterations)
        ->Unit(benchmark::kNanosecond);
  }
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%d keys preloaded, 100-byte values\n", kPreloaded);
  std::printf("%-14s %14s %14s %8s\n", "operation", "DiskStorage", "RocksDB", "ratio");
  for (const auto& p : pairs) {
    double d = reporter.ns(std::string("disk/") + p.op);
    double r = reporter.ns(std::string("rocksdb/") + p.op);
    std::printf("%-14s %11.0f ns %11.0f ns %7.2fx\n", p.op, d, r, r > 0 ? d / r : 0);
  }
  std::printf("(ns/op, wall clock; ratio = DiskStorage / RocksDB)\n");
  benchmark::Shutdown();
  close_stores(stores);
  return 0;
}
