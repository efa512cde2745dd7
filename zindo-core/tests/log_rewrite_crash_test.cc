// Process crash during log rewrites: a child overwrites a small set of keys
// through the aof backend with a low rewrite threshold, so the log is
// rewritten again and again, and acknowledges each step through a pipe. It
// is killed with SIGKILL at a random point. A backend opened afterwards must
// hold every acknowledged step: a crash at any point of a rewrite leaves
// either the old or the new log, each complete.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zindo/runtime.h>

#include "storage/aof_storage.h"
#include "storage_files.h"
#include "test_point_watch.h"

namespace zindo {
namespace {

using testing_support::read_ack;
using testing_support::ScratchDir;

constexpr uint64_t kKeys = 40;

std::string key(uint64_t i) { return "key" + std::to_string(i % kKeys); }

std::string value(uint64_t i) {
  std::string v = "value-" + std::to_string(i) + "-";
  v.resize(120, static_cast<char>('a' + i % 26));
  return v;
}

// Step i sets key(i), except every fifth, which removes it.
bool removes(uint64_t i) { return i % 5 == 4; }

StorageConfig config_in(const std::string& dir) {
  StorageConfig c;
  c.data_dir = dir;
  c.sync_interval_secs = 0;  // a tick, and a rewrite check, every 100 ms
  c.log_rewrite_min_bytes = 16 << 10;
  return c;
}

// What the child writes into the pipe, instead of a step, when one of its
// rewrites is about to switch to the new log.
constexpr uint64_t kRewriteSwitch = ~uint64_t{0};
int child_out = -1;

void report_switch(TestPoint point) {
  if (point != TestPoint::kRewriteBeforeSwitch) return;
  const uint64_t marker = kRewriteSwitch;
  (void)!write(child_out, &marker, sizeof marker);  // whole: less than PIPE_BUF
}

[[noreturn]] void child_main(const std::string& dir, int out) {
  child_out = out;
  test_point_hook.store(&report_switch);
  auto rt = std::make_shared<Runtime>(2);
  auto opened = AofStorage::open(config_in(dir), rt);
  if (!opened.ok()) _exit(2);
  AofStorage& s = *opened.value();
  for (uint64_t i = 0;; ++i) {
    if (removes(i)) {
      if (!s.remove(key(i)).ok()) _exit(3);
    } else if (!s.set(key(i), value(i)).ok()) {
      _exit(3);
    }
    if (write(out, &i, sizeof i) != sizeof i) _exit(4);
    // About 50,000 steps a second, so that a run spans many sync ticks and
    // rewrites.
    if (i % 50 == 49) usleep(1000);
  }
}

TEST(LogRewriteCrashTest, AcknowledgedWritesSurviveSigkillDuringRewrites) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after_ms(50, 2000);
  for (int round = 0; round < 6; ++round) {
    const auto run_for = std::chrono::milliseconds(kill_after_ms(rng));
    SCOPED_TRACE("killed after " + std::to_string(run_for.count()) + " ms");
    ScratchDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_main(dir.str(), fds[1]);
    }
    close(fds[1]);
    uint64_t step = 0;
    std::optional<uint64_t> last;
    int switches = 0;
    auto read_one = [&] {
      if (!read_ack(fds[0], &step)) return false;
      if (step == kRewriteSwitch) {
        ++switches;
      } else {
        last = step;
      }
      return true;
    };
    // The longer runs go on until a rewrite has ended: a second one
    // reached its switch, and they run one at a time.
    const bool after_a_rewrite = run_for > std::chrono::milliseconds(1000);
    const auto deadline = std::chrono::steady_clock::now() + run_for;
    const auto safety_net = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && read_one()) {
    }
    while (after_a_rewrite && switches < 2 && std::chrono::steady_clock::now() < safety_net &&
           read_one()) {
    }
    kill(pid, SIGKILL);
    while (read_one()) {
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child stopped by itself, status " << status;
    ASSERT_TRUE(last.has_value()) << "the child acknowledged nothing";

    // The state after every acknowledged step; the step after the last
    // acknowledged one may or may not have happened.
    std::map<std::string, std::optional<std::string>> want;
    for (uint64_t i = 0; i <= *last; ++i) {
      want[key(i)] = removes(i) ? std::nullopt : std::optional(value(i));
    }
    const std::string uncertain = key(*last + 1);

    // Reopened without rewrites of its own, so that a temporary file seen
    // below can only be a leftover of the killed child.
    StorageConfig reopen = config_in(dir.str());
    reopen.log_rewrite_min_bytes = uint64_t{1} << 40;
    auto rt = std::make_shared<Runtime>(1);
    auto reopened = AofStorage::open(reopen, rt);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    for (const auto& [k, v] : want) {
      if (k == uncertain) continue;
      auto got = (*reopened)->get(k);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), v) << k;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("zindo.aof.rewrite")));
    if (after_a_rewrite) {
      ASSERT_GE(switches, 2) << "fewer than two rewrites reached their switch";
      // Without rewrites the log would hold one line per step.
      uint64_t appended = 0;
      for (uint64_t i = 0; i <= *last; ++i) {
        appended += (removes(i) ? encode_line(AofEntry::make_delete(key(i)))
                                : encode_line(AofEntry::make_set(key(i), value(i))))
                        ->size();
      }
      EXPECT_LT(std::filesystem::file_size(dir.log()), appended / 2)
          << "the log was never rewritten";
    }
  }
}

}  // namespace
}  // namespace zindo
