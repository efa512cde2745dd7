// Set during a background log rewrite, aof mode: a log of 1M Set lines (200k
// keys written five times, 100-byte values) is due for a rewrite as soon as
// the backend opens. Sets of present keys run while the rewrite copies the
// map and switches files, then again with no rewrite; the table gives ns/op
// and the slowest single set of each phase (a writer waits at most for the
// final switch). Files go to /dev/shm (or TMPDIR).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zindo/runtime.h>

#include "storage/aof_storage.h"
#include "storage/log/log_entry.h"

namespace {

constexpr int kKeys = 200000;
constexpr int kVersions = 5;

std::filesystem::path scratch_base() {
  if (const char* t = std::getenv("TMPDIR")) return t;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

std::string key(int i) { return "key:" + std::to_string(i); }

ino_t inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

struct Phase {
  uint64_t sets = 0;
  double total_ns = 0;
  double max_ns = 0;
};

}  // namespace

int main() {
  const std::filesystem::path dir =
      scratch_base() / ("zindo-rewrite-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "zindo.aof").string();
  std::mt19937 rng(11);
  std::string value(100, 'v');
  {
    std::ofstream out(log, std::ios::binary);
    std::string chunk;
    for (int v = 0; v < kVersions; ++v) {
      for (int i = 0; i < kKeys; ++i) {
        for (auto& c : value) c = static_cast<char>('a' + rng() % 26);
        (void)zindo::append_set_line(chunk, key(i), value);
        if (chunk.size() > (1u << 20)) {
          out << chunk;
          chunk.clear();
        }
      }
    }
    out << chunk;
  }
  const auto size_before = std::filesystem::file_size(log);
  const ino_t first = inode(log);

  zindo::StorageConfig config;
  config.data_dir = dir.string();
  config.sync_interval_secs = 1;
  config.log_rewrite_min_bytes = 1 << 20;
  auto runtime = std::make_shared<zindo::Runtime>();
  auto started = std::chrono::steady_clock::now();
  auto opened = zindo::AofStorage::open(config, runtime);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  auto& s = *opened.value();

  Phase during, after;
  double rewrite_ms = 0;
  bool rewriting = true;
  std::uniform_int_distribution<int> pick(0, kKeys - 1);
  while (after.sets < 400000) {
    for (int b = 0; b < 256; ++b) {
      auto t0 = std::chrono::steady_clock::now();
      if (!s.set(key(pick(rng)), value).ok()) return 1;
      double ns =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      Phase& p = rewriting ? during : after;
      ++p.sets;
      p.total_ns += ns;
      p.max_ns = std::max(p.max_ns, ns);
    }
    if (rewriting && inode(log) != first) {
      rewriting = false;
      rewrite_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
    }
  }
  s.wait_for_rewrite();

  std::printf("log before: %.1f MB (%d lines); rewrite done %.0f ms after open\n",
              static_cast<double>(size_before) / 1e6, kKeys * kVersions, rewrite_ms);
  std::printf("%-22s %10s %12s %14s\n", "set (aof, 200k keys)", "sets", "ns/op", "slowest (us)");
  for (const auto& [name, p] :
       {std::pair<const char*, Phase&>{"during rewrite", during}, {"no rewrite", after}}) {
    std::printf("%-22s %10llu %12.0f %14.1f\n", name, static_cast<unsigned long long>(p.sets),
                p.sets ? p.total_ns / static_cast<double>(p.sets) : 0.0, p.max_ns / 1e3);
  }
  opened.value().reset();
  std::printf("log after: %.1f MB\n", static_cast<double>(std::filesystem::file_size(log)) / 1e6);
  std::filesystem::remove_all(dir);
  return 0;
}
