#pragma once

// The standard locks with the attributes Clang's lock analysis reads (thread_annotations.h):
// libstdc++'s own std::mutex and std::shared_mutex carry none, so the analysis cannot see a
// std::lock_guard take one. Each wrapper is the standard lock and nothing else.

#include "platform/sync/thread_annotations.h"

#include <mutex>
#include <shared_mutex>

namespace kp {

class CAPABILITY("mutex") Mutex {
public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Where a callback runs under this lock, which its caller took.
  void assert_held() const ASSERT_CAPABILITY(this) {}

private:
  std::mutex mutex_;
};

class CAPABILITY("shared mutex") SharedMutex {
public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

private:
  std::shared_mutex mutex_;
};

// Holds a Mutex, or a SharedMutex exclusively, for its scope.
template <typename Lockable>
class SCOPED_CAPABILITY ExclusiveLock {
public:
  explicit ExclusiveLock(Lockable& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ExclusiveLock() RELEASE() { mutex_.unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
  Lockable& mutex_;
};
using MutexLock = ExclusiveLock<Mutex>;
using WriterLock = ExclusiveLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  // Takes over a hold its caller won with try_lock_shared.
  ReaderLock(SharedMutex& mutex, std::adopt_lock_t) REQUIRES_SHARED(mutex) : mutex_(mutex) {}
  ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

private:
  SharedMutex& mutex_;
};

} // namespace kp
