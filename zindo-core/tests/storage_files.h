// Test support for the file-based backends: a scratch directory removed at
// the end of the test, whole-file reads and writes, a backend's contents as
// a map, and the step acknowledgements of crash-test children.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "storage/storage.h"

namespace zindo::testing_support {

class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("zindo-") + (info ? info->name() : "test") + "-" +
                       std::to_string(::getpid()) + "-" + std::to_string(counter++);
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = base() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // TMPDIR when set, else memory-backed /dev/shm when there is one: the
  // tests rewrite small files thousands of times, which a disk file system
  // may flush on every truncation.
  static std::filesystem::path base() {
    std::error_code ec;
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec)) {
      return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
  }

  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string log() const { return file("zindo.aof"); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every key of the backend with its value.
inline std::map<std::string, std::string> contents(Storage& s) {
  std::map<std::string, std::string> out;
  std::vector<std::string> keys = *s.keys();
  for (const auto& k : keys) out[k] = **s.get(k);
  return out;
}

// Reads one step number a crash-test child wrote once the step was
// acknowledged; false at the end of the stream.
inline bool read_ack(int in, uint64_t* step) {
  char* p = reinterpret_cast<char*>(step);
  size_t got = 0;
  while (got < sizeof *step) {
    ssize_t n = read(in, p + got, sizeof *step - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The figures of `s` that do not depend on timing: all but the latency.
inline StorageStats without_latency(StorageStats s) {
  s.avg_latency_us = 0;
  return s;
}

inline bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace zindo::testing_support
