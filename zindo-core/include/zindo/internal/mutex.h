// The core's locks, marked for clang's thread-safety analysis (`make tsa`):
// a member declared ABSL_GUARDED_BY(mu_) may only be touched with mu_ held,
// and a function declared ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) only called so.
// std::mutex and std::shared_mutex carry no such marks under libstdc++;
// Mutex and SharedMutex wrap them at no cost. The scoped guards below are
// the only way the core takes a lock, so the analysis sees every one:
// MutexLock for a Mutex (with waits on a condition variable), WriterLock and
// ReaderLock for any reader-writer lock (SharedMutex, RwMutex, SpinRwLock).
// A guard may be released and taken again before its scope ends.
#pragma once

#include <absl/base/thread_annotations.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace zindo {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class ABSL_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to the end of its scope (or to unlock()).
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : lock_(mu.mu_) {}
  // Takes over a Mutex the caller has already locked.
  MutexLock(Mutex& mu, std::adopt_lock_t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu)
      : lock_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { lock_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { lock_.unlock(); }

  // Waits on `cv`, releasing the mutex meanwhile; it is held again on
  // return. A predicate that reads guarded members is declared
  // ABSL_EXCLUSIVE_LOCKS_REQUIRED(the mutex), so its body is checked too.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv,
                            const std::chrono::time_point<Clock, Duration>& until) {
    return cv.wait_until(lock_, until);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(std::condition_variable& cv,
                  const std::chrono::time_point<Clock, Duration>& until, Pred pred) {
    return cv.wait_until(lock_, until, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d,
                Pred pred) {
    return cv.wait_for(lock_, d, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a reader-writer lock exclusively.
template <class M>
class ABSL_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(M& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : lock_(mu) {}
  ~WriterLock() ABSL_UNLOCK_FUNCTION() {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { lock_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { lock_.unlock(); }

 private:
  std::unique_lock<M> lock_;
};

// Holds a reader-writer lock shared.
template <class M>
class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(M& mu) ABSL_SHARED_LOCK_FUNCTION(mu) : lock_(mu) {}
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void lock() ABSL_SHARED_LOCK_FUNCTION() { lock_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { lock_.unlock(); }

 private:
  std::shared_lock<M> lock_;
};

}  // namespace zindo
