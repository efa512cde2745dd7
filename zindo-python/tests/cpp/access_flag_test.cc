// The access flag against an embedded interpreter: conflicts on the holding
// thread are refused with their two texts, conflicts with another thread
// wait until the holder is done, and a wait that would close a cycle is
// refused instead of deadlocking.
#include "support/access_flag.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

#include "embedded_interpreter.h"

namespace zindo::py {

struct AccessFlagProbe {
  // Read with the interpreter lock held, as the flag is written.
  static int waiters(const AccessFlag& flag) { return flag.waiters_; }
};

namespace {

constexpr const char* kHeldExclusively = "object is held exclusively by a call in progress";
constexpr const char* kAlreadyHeld = "object is already held by a call in progress";

// The pending exception's text, cleared; "" when none is pending.
std::string take_error() {
  PyObject* e = PyErr_GetRaisedException();
  if (e == nullptr) return "";
  PyObject* text = PyObject_Str(e);
  std::string out = PyUnicode_AsUTF8AndSize(text, nullptr);
  Py_DECREF(text);
  Py_DECREF(e);
  return out;
}

// Lets other threads run for a moment, without the interpreter lock.
void let_others_run() {
  Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
}

// Waits until `n` threads wait for `flag`; false after a minute (a safety
// net: the wait comes at once on an idle machine).
bool wait_for_waiters(const AccessFlag& flag, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (AccessFlagProbe::waiters(flag) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    let_others_run();
  }
  return true;
}

TEST(AccessFlagTest, SameThreadConflictsAreRefused) {
  struct Case {
    Access held, requested;
    const char* want;  // nullptr: granted
  };
  const Case cases[] = {
      {Access::Shared, Access::Shared, nullptr},
      {Access::Shared, Access::Exclusive, kAlreadyHeld},
      {Access::Exclusive, Access::Shared, kHeldExclusively},
      {Access::Exclusive, Access::Exclusive, kAlreadyHeld},
  };
  for (const Case& c : cases) {
    AccessFlag flag;
    {
      AccessGuard first(flag, c.held);
      ASSERT_TRUE(first.ok());
      AccessGuard second(flag, c.requested);
      EXPECT_EQ(second.ok(), c.want == nullptr);
      EXPECT_EQ(take_error(), c.want ? c.want : "");
    }
    AccessGuard after(flag, Access::Exclusive);  // all released
    EXPECT_TRUE(after.ok());
  }
}

// A shared holder that asks for exclusive access re-enters, also while
// another thread shares the flag too.
TEST(AccessFlagTest, ReentryIsRefusedAmongSharedHoldersOfOtherThreads) {
  AccessFlag flag;
  std::atomic<bool> holding{false}, release{false};
  std::thread other([&] {
    PyGILState_STATE gil = PyGILState_Ensure();
    {
      AccessGuard shared(flag, Access::Shared);
      holding = shared.ok();
      Py_BEGIN_ALLOW_THREADS while (!release) std::this_thread::yield();
      Py_END_ALLOW_THREADS
    }
    PyGILState_Release(gil);
  });
  while (!holding) let_others_run();
  {
    AccessGuard mine(flag, Access::Shared);
    ASSERT_TRUE(mine.ok());
    AccessGuard exclusive(flag, Access::Exclusive);
    EXPECT_FALSE(exclusive.ok());
    EXPECT_EQ(take_error(), kAlreadyHeld);
  }
  release = true;
  Py_BEGIN_ALLOW_THREADS other.join();
  Py_END_ALLOW_THREADS
}

TEST(AccessFlagTest, OtherThreadsWaitForTheHolder) {
  struct Case {
    Access held, requested;
  };
  const Case cases[] = {
      {Access::Exclusive, Access::Shared},
      {Access::Exclusive, Access::Exclusive},
      {Access::Shared, Access::Exclusive},
  };
  for (const Case& c : cases) {
    AccessFlag flag;
    std::atomic<bool> granted{false};
    std::string error;
    std::optional<AccessGuard> held;
    held.emplace(flag, c.held);
    ASSERT_TRUE(held->ok());
    std::thread other([&] {
      PyGILState_STATE gil = PyGILState_Ensure();
      {
        AccessGuard guard(flag, c.requested);
        granted = guard.ok();
        error = take_error();
      }
      PyGILState_Release(gil);
    });
    EXPECT_TRUE(wait_for_waiters(flag, 1));
    EXPECT_FALSE(granted) << "granted while held";
    held.reset();
    Py_BEGIN_ALLOW_THREADS other.join();
    Py_END_ALLOW_THREADS EXPECT_TRUE(granted);
    EXPECT_EQ(error, "");
  }
}

TEST(AccessFlagTest, WaitThatWouldDeadlockIsRefused) {
  AccessFlag x, y;
  std::atomic<bool> holds_y{false};
  bool got_x = false;
  std::optional<AccessGuard> mine;
  mine.emplace(x, Access::Exclusive);
  std::thread other([&] {
    PyGILState_STATE gil = PyGILState_Ensure();
    {
      AccessGuard guard_y(y, Access::Exclusive);
      holds_y = guard_y.ok();
      AccessGuard guard_x(x, Access::Shared);  // waits for this test's thread
      got_x = guard_x.ok();
    }
    PyGILState_Release(gil);
  });
  EXPECT_TRUE(wait_for_waiters(x, 1));  // the other thread holds y and waits for x
  EXPECT_TRUE(holds_y);
  {
    AccessGuard guard_y(y, Access::Shared);
    EXPECT_FALSE(guard_y.ok());
    EXPECT_EQ(take_error(), kHeldExclusively);
  }
  mine.reset();
  Py_BEGIN_ALLOW_THREADS other.join();
  Py_END_ALLOW_THREADS EXPECT_TRUE(got_x);
}

}  // namespace
}  // namespace zindo::py
