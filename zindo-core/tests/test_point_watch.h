// TestPointWatch: a test's view of the core's test points (see
// base/test_points.h). While one exists it counts every thread that reaches
// each point, and holds the threads that reach a point the test asked to
// hold until the test lets them go. Waits end at a generous deadline, a
// safety net only: the events they wait for come at once on an idle machine
// and, on a loaded one, late but surely.
//
// One watch at a time per process; thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>

#include "base/test_points.h"

namespace zindo::testing_support {

class TestPointWatch {
 public:
  static constexpr std::chrono::seconds kDeadline{60};

  TestPointWatch() {
    std::lock_guard lock(state().mu);
    state().reached.clear();
    state().held.clear();
    state().holding.clear();
    test_point_hook.store(&hook, std::memory_order_release);
  }
  ~TestPointWatch() {
    release_all();
    test_point_hook.store(nullptr, std::memory_order_release);
  }
  TestPointWatch(const TestPointWatch&) = delete;
  TestPointWatch& operator=(const TestPointWatch&) = delete;

  // How many times threads have reached `point`.
  uint64_t count(TestPoint point) const {
    std::lock_guard lock(state().mu);
    return state().reached[point];
  }

  // Waits until `point` has been reached `n` times in all; false at the
  // deadline.
  bool wait_for(TestPoint point, uint64_t n) const {
    std::unique_lock lock(state().mu);
    return state().cv.wait_for(lock, kDeadline, [&] { return state().reached[point] >= n; });
  }
  // Waits until `point` has been reached `more` times after this call.
  bool wait_for_more(TestPoint point, uint64_t more) const {
    return wait_for(point, count(point) + more);
  }

  // From now on, threads that reach `point` stop there until release().
  void hold(TestPoint point) {
    std::lock_guard lock(state().mu);
    state().held.insert(point);
  }
  // Waits until a thread stands held at `point`; false at the deadline.
  bool wait_held(TestPoint point) const {
    std::unique_lock lock(state().mu);
    return state().cv.wait_for(lock, kDeadline, [&] { return state().holding[point] > 0; });
  }
  // Lets the threads held at `point` go on, and no longer holds new ones.
  void release(TestPoint point) {
    std::lock_guard lock(state().mu);
    state().held.erase(point);
    state().cv.notify_all();
  }
  void release_all() {
    std::lock_guard lock(state().mu);
    state().held.clear();
    state().cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<TestPoint, uint64_t> reached;
    std::set<TestPoint> held;
    std::map<TestPoint, int> holding;
  };
  static State& state() {
    static auto* s = new State;
    return *s;
  }

  static void hook(TestPoint point) {
    std::unique_lock lock(state().mu);
    ++state().reached[point];
    state().cv.notify_all();
    if (state().held.count(point) == 0) return;
    ++state().holding[point];
    state().cv.notify_all();
    state().cv.wait(lock, [&] { return state().held.count(point) == 0; });
    --state().holding[point];
  }
};

}  // namespace zindo::testing_support
