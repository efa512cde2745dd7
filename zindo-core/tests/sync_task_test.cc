// The two pieces of the log backends' background sync: the periodic task,
// which close() pauses and the next change resumes, and the job that runs
// the fsync apart from it, never twice at once, once more for requests made
// while it ran.
#include "storage/sync_task.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <zindo/runtime.h>

namespace zindo {
namespace {

using namespace std::chrono_literals;

// A counter that tests can wait on.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;

  void bump() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  // True when the count reached `want` before the (generous) deadline.
  bool reaches(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return n >= want; });
  }
  int value() {
    std::lock_guard lock(mu);
    return n;
  }
};

TEST(SyncTaskTest, PauseStopsTheRoundsAndResumeStartsThemAtOnce) {
  auto rt = std::make_shared<Runtime>(2);
  Counter rounds;
  {
    // An hour's period: only the immediate rounds can happen here.
    auto round = [&] { rounds.bump(); };
    auto task = SyncTask::start(rt, 3600, round, round);
    ASSERT_TRUE(task.ok());
    EXPECT_EQ(rounds.value(), 1) << "the first round runs before start() returns";
    (*task)->resume();  // running: nothing to do
    (*task)->pause();
    (*task)->pause();
    (*task)->resume();
    EXPECT_TRUE(rounds.reaches(2)) << "a resumed task's first round is due at once";
    (*task)->resume();
  }
  EXPECT_EQ(rounds.value(), 2);
}

TEST(CoalescingJobTest, RequestsDuringARunMakeExactlyOneMoreRun) {
  auto rt = std::make_shared<Runtime>(2);
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int running = 0;
  int most_at_once = 0;
  Counter runs;
  {
    CoalescingJob job(rt, [&] {
      std::unique_lock lock(mu);
      most_at_once = std::max(most_at_once, ++running);
      runs.bump();
      cv.wait(lock, [&] { return !hold; });
      --running;
    });
    job.request();
    ASSERT_TRUE(runs.reaches(1));
    job.request();  // while the first run is held: three requests, one more run
    job.request();
    job.request();
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
    ASSERT_TRUE(runs.reaches(2));
  }  // waits for the run in progress
  EXPECT_EQ(runs.value(), 2);
  EXPECT_EQ(most_at_once, 1);
}

}  // namespace
}  // namespace zindo
