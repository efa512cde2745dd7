// Process crash: a child process writes to a backend, reporting each
// acknowledged step through a pipe, and is killed with SIGKILL at some point
// of its run. A backend opened afterwards on the same directory must hold
// every acknowledged step; for a backend that writes out in the background,
// every step acknowledged before a write-out round that the child reported
// (through the same pipe) as ended.
//
// One row per persistent backend in kBackends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zindo/runtime.h>

#include "storage/aof_storage.h"
#include "storage/disk_storage.h"
#include "storage/hybrid_storage.h"
#include "storage_files.h"
#include "temp_dir.h"
#include "test_point_watch.h"

namespace zindo {
namespace {

using testing_support::read_ack;
using OpenFn = std::function<Result<std::unique_ptr<Storage>>(StorageConfig)>;

struct Backend {
  const char* name;
  OpenFn open;
  // Background rounds that must end after a step's acknowledgement before
  // the step is certain to survive the kill (0: it is once acknowledged).
  // Two: the first to end may have begun before the step.
  int rounds;
};

template <class T>
OpenFn opener() {
  return [](StorageConfig config) -> Result<std::unique_ptr<Storage>> {
    auto opened = T::open(std::move(config));
    if (!opened.ok()) return std::move(opened).error();
    return std::unique_ptr<Storage>(std::move(opened).value());
  };
}

// The log backends run their sync task on a runtime, which the opened
// backend keeps here: a fresh runtime per open, so a forked child never
// relies on its parent's threads.
class WithRuntime final : public Storage {
 public:
  WithRuntime(std::shared_ptr<Runtime> rt, std::unique_ptr<Storage> s)
      : rt_(std::move(rt)), s_(std::move(s)) {}
  Result<std::optional<std::string>> get(KeyRef k) override { return s_->get(k); }
  Status set(KeyRef k, ValueRef v) override { return s_->set(k, v); }
  Result<bool> remove(KeyRef k) override { return s_->remove(k); }
  Result<bool> exists(KeyRef k) override { return s_->exists(k); }
  Result<std::vector<std::string>> keys() override { return s_->keys(); }
  Status clear() override { return s_->clear(); }
  Status flush() override { return s_->flush(); }
  Status close() override { return s_->close(); }
  Result<StorageStats> stats() override { return s_->stats(); }

 private:
  std::shared_ptr<Runtime> rt_;  // destroyed after the backend
  std::unique_ptr<Storage> s_;
};

template <class T>
OpenFn log_opener() {
  return [](StorageConfig config) -> Result<std::unique_ptr<Storage>> {
    auto rt = std::make_shared<Runtime>(1);
    auto opened = T::open(std::move(config), rt);
    if (!opened.ok()) return std::move(opened).error();
    return std::unique_ptr<Storage>(new WithRuntime(std::move(rt), std::move(opened).value()));
  };
}

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

const Backend kBackends[] = {
    {"disk", opener<DiskStorage>(), 0},
    {"aof", log_opener<AofStorage>(), 0},
    // Written out by the sync task once per interval (1 s by default).
    {"hybrid", log_opener<HybridStorage>(), 2},
};

// What the child writes into the pipe, instead of a step, when one of its
// sync rounds has ended.
constexpr uint64_t kRoundEnded = ~uint64_t{0};
int child_out = -1;

void report_round(TestPoint point) {
  if (point != TestPoint::kSyncRound) return;
  const uint64_t marker = kRoundEnded;
  (void)!write(child_out, &marker, sizeof marker);  // whole: less than PIPE_BUF
}

// The child's workload, step by step: mostly sets of new keys, every fourth
// step removes the key set just before, and one early step clears.
constexpr uint64_t kClearAt = 40;

std::string key(uint64_t i) { return "key" + std::to_string(i); }

std::string value(uint64_t i) {
  std::string v = "value-" + std::to_string(i) + "-";
  while (v.size() < 100) v.push_back(static_cast<char>('a' + (i + v.size()) % 26));
  return v;
}

Status run_step(Storage& s, uint64_t i) {
  if (i == kClearAt) return s.clear();
  if (i % 4 == 3) {
    auto removed = s.remove(key(i - 1));
    if (!removed.ok()) return std::move(removed).error();
    return {};
  }
  return s.set(key(i), value(i));
}

// Keys the step touches (none listed for the clear: it touches all).
std::optional<std::string> touched(uint64_t i) {
  if (i == kClearAt) return std::nullopt;
  return key(i % 4 == 3 ? i - 1 : i);
}

// The tree after steps 0..last.
std::map<std::string, std::string> expected_after(uint64_t last) {
  std::map<std::string, std::string> m;
  for (uint64_t i = 0; i <= last; ++i) {
    if (i == kClearAt) {
      m.clear();
    } else if (i % 4 == 3) {
      m.erase(key(i - 1));
    } else {
      m[key(i)] = value(i);
    }
  }
  return m;
}

[[noreturn]] void child_main(const Backend& backend, StorageConfig config, int out) {
  child_out = out;
  test_point_hook.store(&report_round);
  auto opened = backend.open(std::move(config));
  if (!opened.ok()) _exit(2);
  Storage& s = *opened.value();
  for (uint64_t i = 0;; ++i) {
    if (!run_step(s, i).ok()) _exit(3);
    if (write(out, &i, sizeof i) != sizeof i) _exit(4);
  }
}

class StorageCrashTest : public ::testing::TestWithParam<Backend> {};

TEST_P(StorageCrashTest, AcknowledgedWritesSurviveSigkill) {
  const Backend& backend = GetParam();
  // Kill points at different depths of the run.
  for (uint64_t min_acks : {150u, 700u, 2000u}) {
    SCOPED_TRACE("killed after at least " + std::to_string(min_acks) + " steps");
    testing::TempDir dir;
    StorageConfig config;
    config.data_dir = dir.sub("data");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_main(backend, config, fds[1]);
    }
    close(fds[1]);

    uint64_t step = 0;
    std::optional<uint64_t> last;
    int rounds = 0;  // ended since `certain` was taken
    auto read_one = [&] {
      if (!read_ack(fds[0], &step)) return false;
      if (step == kRoundEnded) {
        ++rounds;
      } else {
        last = step;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!last || *last + 1 < min_acks) && std::chrono::steady_clock::now() < deadline &&
           read_one()) {
    }
    std::optional<uint64_t> certain = last;
    rounds = 0;
    while (rounds < backend.rounds && std::chrono::steady_clock::now() < deadline && read_one()) {
    }
    const bool rounds_came = rounds >= backend.rounds;
    kill(pid, SIGKILL);
    // Acknowledgements already in the pipe count as well.
    while (read_one()) {
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child stopped by itself, status " << status;
    ASSERT_TRUE(rounds_came) << "the child's write-out rounds did not come";
    ASSERT_TRUE(last.has_value() && *last + 1 >= min_acks) << "the child did not get far enough";
    if (backend.rounds == 0) certain = last;

    // Steps after `certain` may or may not have reached the backend; the
    // keys they touch are left unchecked. One more step may have been done
    // without being acknowledged.
    std::set<std::string> uncertain;
    for (uint64_t i = *certain + 1; i <= *last + 1; ++i) {
      if (auto k = touched(i)) uncertain.insert(*k);
    }
    ASSERT_GT(*certain, kClearAt) << "the clear must be certain";
    const auto want = expected_after(*certain);

    auto reopened = backend.open(config);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    Storage& s = *reopened.value();
    uint64_t checked = 0;
    for (uint64_t i = 0; i <= *last + 1; ++i) {
      auto k = touched(i);
      if (!k || uncertain.count(*k)) continue;
      auto it = want.find(*k);
      auto got = s.get(*k);
      ASSERT_TRUE(got.ok()) << got.error().message();
      if (it == want.end()) {
        EXPECT_EQ(got.value(), std::nullopt) << *k << " was removed or cleared";
      } else {
        EXPECT_EQ(got.value(), it->second) << *k << " was acknowledged";
      }
      ++checked;
    }
    EXPECT_GT(checked, min_acks / 2);
    auto all = s.keys();
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(s.stats().value().total_keys, all.value().size());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageCrashTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zindo
