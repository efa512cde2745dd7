/*
 * Tests the task runtime. Runtime starts its workers lazily and runs closures that get a
 * TaskContext, returning a TaskHandle to wait on, cancel or drop. Tasks block in ctx.wait on a
 * PeriodicTimer or StopSignal, and the Wake value tells them why they woke. The cases cover tick
 * timing and catch-up, cancellation, parked tasks not holding workers, shutdown, and releasing
 * captures.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include <zindo/runtime.h>

namespace zindo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the task finishes within `d`.
bool finishes_within(const TaskHandle& h, Clock::duration d) {
  // Polls each millisecond and returns false as soon as the deadline has passed.
  const auto deadline = Clock::now() + d;
  while (!h.finished()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PeriodicTimerTest, ZeroPeriodIsRefused) {
  EXPECT_FALSE(PeriodicTimer::create(0ms).ok());
  EXPECT_TRUE(PeriodicTimer::create(1ms).ok());
}

TEST(RuntimeTest, NoThreadsUntilFirstSpawn) {
  // Workers start only at the first spawn; after it there are at least as many as were asked for.
  Runtime rt(2);
  EXPECT_EQ(rt.worker_count(), 0u);
  auto h = rt.spawn([](TaskContext&) {});
  ASSERT_TRUE(h.ok());
  h->wait();
  EXPECT_GE(rt.worker_count(), 2u);
}

// The first tick is due at creation: a wait for it returns at once even
// with an hour's period (else the watchdog's cancel ends it). Later ticks
// never come early.
TEST(RuntimeTest, FirstTickIsImmediateAndPeriodIsRespected) {
  Runtime rt;
  // Starts as Cancelled, so a task ended by the watchdog fails the check below.
  TaskContext::Wake first = TaskContext::Wake::Cancelled;
  auto h = rt.spawn([&](TaskContext& ctx) {
    auto timer = *PeriodicTimer::create(1h);
    first = ctx.wait(timer);
  });
  ASSERT_TRUE(h.ok());
  // The watchdog cancels a task still running after 60 s, so a missing first tick fails the test
  // instead of hanging for an hour.
  auto watchdog = std::async(std::launch::async, [&] {
    if (!finishes_within(*h, 60s)) h->cancel();
  });
  h->wait();
  watchdog.wait();
  EXPECT_EQ(first, TaskContext::Wake::Tick);

  std::vector<Clock::duration> ticks;
  auto start = Clock::now();
  auto g = rt.spawn([&](TaskContext& ctx) {
    auto timer = *PeriodicTimer::create(50ms);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(ctx.wait(timer), TaskContext::Wake::Tick);
      ticks.push_back(Clock::now() - start);
    }
  });
  ASSERT_TRUE(g.ok());
  g->wait();
  ASSERT_EQ(ticks.size(), 4u);
  // Tick 0 is immediate, so tick i must come no earlier than i periods after start.
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i], 50ms * static_cast<int>(i)) << "tick " << i;
  }
}

// After a stall of more than three periods, the three ticks missed are all
// due already: each wait delivers one at once, none is skipped.
TEST(RuntimeTest, MissedTicksArriveBackToBack) {
  Runtime rt;
  std::vector<bool> due_when_called;
  auto h = rt.spawn([&](TaskContext& ctx) {
    auto timer = *PeriodicTimer::create(20ms);
    ctx.wait(timer);                    // immediate first tick
    // With a 20 ms period, the ticks at 20, 40 and 60 ms have all passed by 75 ms, so each of the
    // next three waits finds its tick already due.
    std::this_thread::sleep_for(75ms);  // miss three ticks (or more, under load)
    for (int i = 0; i < 3; ++i) {
      due_when_called.push_back(timer.next_tick() <= Clock::now());
      ctx.wait(timer);
    }
  });
  ASSERT_TRUE(h.ok());
  h->wait();
  EXPECT_EQ(due_when_called, std::vector<bool>(3, true));
}

TEST(RuntimeTest, CancelStopsTaskAtItsNextWait) {
  Runtime rt;
  std::atomic<int> rounds{0};
  std::atomic<bool> saw_cancel{false};
  auto h = rt.spawn([&](TaskContext& ctx) {
    auto timer = *PeriodicTimer::create(10ms);
    while (ctx.wait(timer) == TaskContext::Wake::Tick) ++rounds;
    saw_cancel = ctx.cancelled();
  });
  ASSERT_TRUE(h.ok());
  while (rounds < 2) std::this_thread::sleep_for(1ms);
  h->cancel();
  h->wait();
  EXPECT_TRUE(h->finished());
  EXPECT_TRUE(saw_cancel);
}

TEST(RuntimeTest, StopSignalWakesALongWait) {
  Runtime rt;
  StopSignal stop;
  std::atomic<int> wake{-1};
  // The task holds a copy of stop, and firing the original wakes it, so the copies share one
  // signal.
  auto h = rt.spawn([&, stop](TaskContext& ctx) {
    auto timer = *PeriodicTimer::create(1h);
    ctx.wait(timer);  // immediate first tick
    wake = static_cast<int>(ctx.wait(timer, &stop));
  });
  ASSERT_TRUE(h.ok());
  std::this_thread::sleep_for(20ms);
  auto t0 = Clock::now();
  stop.fire();
  h->wait();
  EXPECT_EQ(wake, static_cast<int>(TaskContext::Wake::Stopped));
  // Finishing within a second shows that the stop, not the hour's timer, ended the wait.
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(stop.fired());
}

TEST(RuntimeTest, DroppedHandleDetachesTheTask) {
  Runtime rt;
  std::atomic<bool> ran{false};
  StopSignal done;
  {
    auto h = rt.spawn([&](TaskContext&) {
      std::this_thread::sleep_for(20ms);
      ran = true;
      done.fire();
    });
    ASSERT_TRUE(h.ok());
  }
  // The first handle is gone; waiting on its done signal shows the detached task still ran.
  auto h = rt.spawn([&](TaskContext& ctx) { ctx.wait(done); });
  ASSERT_TRUE(h.ok());
  h->wait();
  EXPECT_TRUE(ran);
}

TEST(RuntimeTest, LongRunningTasksDoNotStarveNewOnes) {
  Runtime rt(1);
  StopSignal stop;
  std::vector<TaskHandle> loops;
  for (int i = 0; i < 3; ++i) {
    // One worker and three tasks parked on stop: the quick task can run only because the parked
    // waits free the worker.
    loops.push_back(*rt.spawn([stop](TaskContext& ctx) { ctx.wait(stop); }));
  }
  auto quick = rt.spawn([](TaskContext&) {});
  ASSERT_TRUE(quick.ok());
  quick->wait();  // would hang if the waiting loops held every worker
  stop.fire();
  for (auto& h : loops) h.wait();
}

TEST(RuntimeTest, ShutdownWithPendingTasksDoesNotHang) {
  std::atomic<int> started{0};
  std::vector<TaskHandle> handles;
  auto t0 = Clock::now();
  {
    Runtime rt(1);
    for (int i = 0; i < 50; ++i) {
      handles.push_back(*rt.spawn([&](TaskContext& ctx) {
        ++started;
        auto timer = *PeriodicTimer::create(1h);
        while (ctx.wait(timer) == TaskContext::Wake::Tick) {
        }
      }));
    }
    // After shutdown, new spawns are refused, and by the time the runtime is destroyed all 50
    // looping tasks have finished.
    rt.shutdown();
    EXPECT_FALSE(rt.spawn([](TaskContext&) {}).ok());
  }
  EXPECT_LT(Clock::now() - t0, 5s);
  for (auto& h : handles) EXPECT_TRUE(h.finished());
}

TEST(RuntimeTest, TaskCapturesAreReleasedWhenDropped) {
  auto token = std::make_shared<int>(7);
  {
    Runtime rt(1);
    StopSignal never;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(rt.spawn([token, never](TaskContext& ctx) { ctx.wait(never); }).ok());
    }
  }
  // Destroying the runtime drops the ten never-woken closures, so only the test's own reference to
  // token remains.
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace zindo
