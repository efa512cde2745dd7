// Maplet core: ns/op of insert, query (present keys) and contains (present
// and absent keys) for 1M keys in maplets at 50% and 95% load, next to
// absl::flat_hash_map<uint64_t, uint64_t> (the value table's type) measured
// the same way in the same run; then the false-positive rate of contains()
// measured for rates 0.1 .. 0.0001 at the same loads.
//
// The maplets are built with max_load_factor 1, so their filter has exactly
// capacity slots and runs at the stated load (the Python classes' 0.95 gives
// the filter 5% more slots and a lower load). Keys are "key:%08d" strings;
// the baseline map gets the same number of random 64-bit keys. Targets: maplet insert <= 2.5x the
// baseline's insert, contains <= 1.5x its find.
//
// Prints Google Benchmark's lines, then the two tables.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <zindo/internal/hash.h>
#include <zindo/internal/quotient_filter.h>
#include <zindo/maplet.h>

#include "absl/container/flat_hash_map.h"

namespace {

using zindo::CounterOperator;
using zindo::Maplet;
using zindo::MapletConfig;

constexpr int kKeys = 1'000'000;

std::string key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key:%08d", i);
  return buf;
}

// Probes visit the keys in an order unrelated to the insertion order, but
// read them from arrays laid out in that order, so that fetching the probe
// key itself is sequential and the figures show the table's own misses.
struct Keys {
  std::vector<std::string> present;           // inserted, in insertion order
  std::vector<std::string> present_shuffled;  // the same, in probe order
  std::vector<std::string> absent;            // never inserted, probe order
  std::vector<uint64_t> ints;                 // baseline keys, insertion order
  std::vector<uint64_t> ints_shuffled;        // the same, in probe order
  std::vector<uint64_t> absent_ints;
};

const Keys& keys() {
  static const Keys k = [] {
    Keys k;
    std::mt19937_64 rng(42);
    std::vector<int> order;
    for (int i = 0; i < kKeys; ++i) {
      k.present.push_back(key(i));
      k.absent.push_back(key(kKeys + i));
      order.push_back(i);
      k.ints.push_back(rng());
      k.absent_ints.push_back(rng());
    }
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      k.present_shuffled.push_back(k.present[i]);
      k.ints_shuffled.push_back(k.ints[i]);
    }
    return k;
  }();
  return k;
}

MapletConfig config_for(double load, double rate = 0.01) {
  MapletConfig c;
  c.capacity = static_cast<uint64_t>(kKeys / load);
  c.false_positive_rate = rate;
  c.max_load_factor = 1.0;
  c.auto_resize = false;
  c.enable_deletion = true;
  return c;
}

using CounterMaplet = Maplet<CounterOperator>;
using Baseline = absl::flat_hash_map<uint64_t, uint64_t>;

std::shared_ptr<CounterMaplet> filled_maplet(double load) {
  static std::map<double, std::shared_ptr<CounterMaplet>> cache;
  auto& m = cache[load];
  if (!m) {
    m = CounterMaplet::with_config(config_for(load)).value();
    for (const auto& k : keys().present) (void)m->insert(k, 1);
  }
  return m;
}

const Baseline& filled_baseline() {
  static const Baseline b = [] {
    Baseline b;
    for (uint64_t k : keys().ints) b[k] = 1;
    return b;
  }();
  return b;
}

void per_op(benchmark::State& state, int ops) {
  state.counters["ns/op"] = benchmark::Counter(
      ops, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

double load_of(const benchmark::State& state) { return state.range(0) / 100.0; }

// --- maplet ---------------------------------------------------------------

void BM_MapletInsert(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    state.PauseTiming();
    auto m = CounterMaplet::with_config(config_for(load_of(state))).value();
    state.ResumeTiming();
    for (const auto& key : k.present) benchmark::DoNotOptimize(m->insert(key, 1).ok());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  per_op(state, kKeys);
}

void BM_MapletQueryPresent(benchmark::State& state) {
  const auto& k = keys();
  auto m = filled_maplet(load_of(state));
  for (auto _ : state) {
    for (const auto& key : k.present_shuffled) benchmark::DoNotOptimize(m->query(key));
  }
  per_op(state, kKeys);
}

void BM_MapletContainsPresent(benchmark::State& state) {
  const auto& k = keys();
  auto m = filled_maplet(load_of(state));
  for (auto _ : state) {
    for (const auto& key : k.present_shuffled) benchmark::DoNotOptimize(m->contains(key));
  }
  per_op(state, kKeys);
}

void BM_MapletContainsAbsent(benchmark::State& state) {
  const auto& k = keys();
  auto m = filled_maplet(load_of(state));
  for (auto _ : state) {
    for (const auto& key : k.absent) benchmark::DoNotOptimize(m->contains(key));
  }
  per_op(state, kKeys);
}

// --- baseline ---------------------------------------------------------------

void BM_BaselineInsert(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Baseline>();
    state.ResumeTiming();
    for (uint64_t key : k.ints) benchmark::DoNotOptimize(b->try_emplace(key, 1).second);
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  per_op(state, kKeys);
}

void BM_BaselineFindPresent(benchmark::State& state) {
  const auto& k = keys();
  const auto& b = filled_baseline();
  for (auto _ : state) {
    for (uint64_t key : k.ints_shuffled) benchmark::DoNotOptimize(b.find(key) != b.end());
  }
  per_op(state, kKeys);
}

void BM_BaselineFindAbsent(benchmark::State& state) {
  const auto& k = keys();
  const auto& b = filled_baseline();
  for (auto _ : state) {
    for (uint64_t key : k.absent_ints) benchmark::DoNotOptimize(b.find(key) != b.end());
  }
  per_op(state, kKeys);
}

// The fingerprint alone, for reference.
void BM_Fingerprint(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    for (const auto& key : k.present_shuffled) benchmark::DoNotOptimize(zindo::fingerprint(key));
  }
  per_op(state, kKeys);
}

BENCHMARK(BM_MapletInsert)->Arg(50)->Arg(95)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapletQueryPresent)->Arg(50)->Arg(95)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapletContainsPresent)->Arg(50)->Arg(95)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapletContainsAbsent)->Arg(50)->Arg(95)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineFindPresent)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineFindAbsent)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps ns/op per benchmark name for the summary table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("ns/op");
      if (it != r.counters.end()) ns_[r.benchmark_name()] = it->second.value * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

void print_speed_table(const Collector& c) {
  const double base_insert = c.ns("BM_BaselineInsert/iterations:3");
  const double base_find = c.ns("BM_BaselineFindPresent/iterations:3");
  const double base_absent = c.ns("BM_BaselineFindAbsent/iterations:3");
  std::printf(
      "\nMaplet<CounterOperator> vs absl::flat_hash_map<uint64_t,uint64_t>, %d keys (ns/op)\n",
      kKeys);
  std::printf("%-22s %10s %10s %10s %10s\n", "operation", "load 0.50", "load 0.95", "baseline",
              "ratio@0.95");
  struct Row {
    const char* label;
    const char* name;
    double base;
  };
  const Row rows[] = {
      {"insert", "BM_MapletInsert", base_insert},
      {"query (present)", "BM_MapletQueryPresent", base_find},
      {"contains (present)", "BM_MapletContainsPresent", base_find},
      {"contains (absent)", "BM_MapletContainsAbsent", base_absent},
  };
  for (const Row& r : rows) {
    const double at50 = c.ns(std::string(r.name) + "/50/iterations:3");
    const double at95 = c.ns(std::string(r.name) + "/95/iterations:3");
    std::printf("%-22s %10.1f %10.1f %10.1f %9.2fx\n", r.label, at50, at95, r.base,
                r.base > 0 ? at95 / r.base : 0.0);
  }
  std::printf("(fingerprint alone: %.1f ns; targets: insert <= 2.5x, contains <= 1.5x)\n",
              c.ns("BM_Fingerprint/iterations:3"));
}

void print_false_positive_table() {
  const auto& k = keys();
  std::printf("\nMeasured false-positive rate of contains() on %d never-inserted keys\n", kKeys);
  std::printf("%-10s %6s %12s %12s %14s\n", "rate", "bits", "load 0.50", "load 0.95",
              "filter bits/slot");
  for (double rate : {0.1, 0.01, 0.001, 0.0001}) {
    double measured[2];
    int col = 0;
    for (double load : {0.5, 0.95}) {
      auto m = CounterMaplet::with_config(config_for(load, rate)).value();
      for (const auto& key : k.present) (void)m->insert(key, 1);
      int hits = 0;
      for (const auto& key : k.absent) hits += m->contains(key);
      measured[col++] = static_cast<double>(hits) / kKeys;
    }
    auto f = zindo::QuotientFilter::create(1 << 20, zindo::fingerprint_bits(rate)).value();
    std::printf("%-10g %6u %12.6f %12.6f %14.2f\n", rate, zindo::fingerprint_bits(rate),
                measured[0], measured[1], f.table_bytes() * 8.0 / (1 << 20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  print_speed_table(collector);
  print_false_positive_table();
  return 0;
}
