// RwMutex: a sleeping reader-writer lock in which a waiting writer keeps new
// readers out, so a steady stream of readers cannot starve it. For sections
// that may last as long as a file or database call; SpinRwLock is for
// nanosecond sections. Satisfies SharedMutex (std::shared_lock,
// std::unique_lock; WriterLock, ReaderLock). Not recursive: a thread that
// holds it shared must not take it again while a writer may be waiting.
#pragma once

#include <absl/base/thread_annotations.h>
#include <pthread.h>

namespace zindo {

class ABSL_LOCKABLE RwMutex {
 public:
  RwMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwMutex() { pthread_rwlock_destroy(&lock_); }
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() ABSL_UNLOCK_FUNCTION() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() ABSL_SHARED_TRYLOCK_FUNCTION(true) { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace zindo
