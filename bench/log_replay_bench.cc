// Replay of the append-only log: MB/s and peak memory for a log of 1M Set
// lines (100-byte values) and for a log holding one 64 MiB value.
//
// Each log is replayed twice: as written by the backends, which replay
// decodes in one pass without a document tree, and with the same entries in
// another JSON layout (a space after each colon), which goes through the
// general JSON reader — the way every line was replayed before, building a
// document tree of about 14 bytes per byte of line. Each replay runs in a
// child process of its own, so its peak resident size is its own. Files go
// to /dev/shm (or TMPDIR). Prints one table.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/log/log_entry.h"
#include "storage/log/log_file.h"

namespace {

std::filesystem::path scratch_base() {
  if (const char* t = std::getenv("TMPDIR")) return t;
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The general reader's layout of a line this codec writes.
std::string spaced(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 8);
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    out.push_back(c);
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) in_string = !in_string;
    if (c == ':' && !in_string) out.push_back(' ');
  }
  return out;
}

void write_log(const std::string& path, bool general, bool big) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937 rng(7);
  auto bytes = [&](size_t n) {
    std::string v(n, '\0');
    for (auto& c : v) c = static_cast<char>(rng());
    return v;
  };
  if (big) {
    std::string line = *zindo::encode_line(zindo::AofEntry::make_set("big", bytes(64u << 20)));
    out << (general ? spaced(line) : line);
    return;
  }
  std::string chunk;
  for (int i = 0; i < 1000000; ++i) {
    std::string line =
        *zindo::encode_line(zindo::AofEntry::make_set("key:" + std::to_string(i), bytes(100)));
    chunk += general ? spaced(line) : line;
    if (chunk.size() > (1u << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk;
}

uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

struct Figures {
  double seconds = 0;
  double peak_mib = 0;
  int ok = 0;
};

// Replays `path` in a child process; its time and its peak resident growth.
Figures replay_in_child(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    Figures f;
    const uint64_t before = status_kib("VmRSS:");
    auto started = std::chrono::steady_clock::now();
    zindo::ShardedMap map;
    auto log = zindo::AofLog::open(path, zindo::apply_to(map));
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    f.peak_mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    f.ok = log.ok();
    if (!log.ok()) std::fprintf(stderr, "%s\n", log.error().message().c_str());
    if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof f) != sizeof f) f.ok = 0;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      scratch_base() / ("zindo-replay-bench-" + std::to_string(getpid()));
  std::printf("%-28s %-16s %10s %10s %12s %10s\n", "log", "reader", "file MB", "MB/s", "peak MiB",
              "peak/file");
  for (bool big : {false, true}) {
    for (bool general : {false, true}) {
      std::filesystem::create_directories(dir);
      const std::string path = (dir / "zindo.aof").string();
      write_log(path, general, big);
      const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
      Figures f = replay_in_child(path);
      std::printf("%-28s %-16s %10.1f %10.0f %12.1f %10.2f%s\n",
                  big ? "one 64 MiB value" : "1M lines, 100-byte values",
                  general ? "document tree" : "line decoder", mb, mb / f.seconds, f.peak_mib,
                  f.peak_mib * 1.048576 / mb, f.ok ? "" : "  (failed)");
      std::filesystem::remove_all(dir);
    }
  }
  return 0;
}
