// The engine's filter, bytes per key and false-positive rate (0.01), at key
// counts from 125,000 to 2,000,000, grown from the default capacity 10,000:
//  - before: the maplet with presence values (a quotient filter plus a table
//    of 64-bit fingerprints, which its growth needs);
//  - after: the presence filter, quotient-filter slots only, grown by
//    rebuilds from the stored keys (here a vector of their hashes, rebuilt
//    at once: the engine does it on a background task).
// Allocated bytes are measured with mallinfo2 around each structure.
// Prints a table.
#include <cstdio>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>
#include <zindo/maplet.h>

#include "engine/presence_filter.h"

namespace {

using namespace zindo;

std::string key(uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user:%08llu:%07llx", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>((i * 2654435761u) & 0xfffffff));
  return buf;
}

// Bytes allocated: from the heap, and in mappings of their own (large
// tables).
size_t heap() {
  malloc_trim(0);
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Fraction of `probes` absent keys that `may_contain` reports present.
template <class F>
double measured_rate(F&& may_contain) {
  constexpr int kProbes = 500'000;
  int hits = 0;
  for (int i = 0; i < kProbes; ++i) hits += may_contain("absent:" + std::to_string(i));
  return static_cast<double>(hits) / kProbes;
}

struct Row {
  double bytes_per_key;
  double rate;
  uint64_t capacity;
};

Row maplet(uint64_t n) {
  const size_t before = heap();
  auto m = *Maplet<PresenceOperator>::with_config(MapletConfig{});
  for (uint64_t i = 0; i < n; ++i) (void)m->insert(key(i), Presence{});
  const size_t after = heap();
  return {static_cast<double>(after - before) / static_cast<double>(n),
          measured_rate([&](const std::string& k) { return m->contains(k); }), m->capacity()};
}

Row presence(uint64_t n) {
  const MapletConfig config;
  std::vector<uint64_t> stored;  // the backend's keys, as their hashes
  stored.reserve(n);
  const size_t before = heap();
  auto f = *PresenceFilter::create(config, config.capacity, 42);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t h = f->hash(key(i));
    stored.push_back(h);
    if (f->insert(h).kind == PresenceFilter::Inserted::Grow) {
      auto rebuild = *f->begin_rebuild(f->capacity() * 2, stored.size());
      (void)f->add_rebuilt(rebuild, stored);
      (void)f->finish_rebuild(rebuild);
    }
  }
  const size_t after = heap();  // `stored` was allocated before
  return {static_cast<double>(after - before) / static_cast<double>(n),
          measured_rate([&](const std::string& k) { return f->may_contain(f->hash(k)); }),
          f->capacity()};
}

}  // namespace

int main() {
  std::printf("the engine's filter, false-positive rate 0.01, grown from capacity 10000\n");
  std::printf("%10s | %12s %9s %10s | %12s %9s %10s\n", "keys", "before B/key", "rate", "capacity",
              "after B/key", "rate", "capacity");
  // Around 1,120,000 the filter of 1,280,000 grows: its fullest and its
  // emptiest point.
  for (uint64_t n :
       {125'000, 250'000, 500'000, 1'000'000, 1'110'000, 1'130'000, 1'500'000, 2'000'000}) {
    const Row b = maplet(n);
    const Row a = presence(n);
    std::printf("%10llu | %12.1f %9.4f %10llu | %12.2f %9.4f %10llu\n",
                static_cast<unsigned long long>(n), b.bytes_per_key, b.rate,
                static_cast<unsigned long long>(b.capacity), a.bytes_per_key, a.rate,
                static_cast<unsigned long long>(a.capacity));
  }
}
