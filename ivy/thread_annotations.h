// Mutexes that clang's thread-safety analysis can check (-Wthread-safety): the standard library's
// carry no annotations. State marked GUARDED_BY(m) may only be touched with m held; a function
// marked REQUIRES(m) may only be called with it held. Other compilers see plain mutexes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define IVY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define IVY_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) IVY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY IVY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) IVY_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) IVY_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) IVY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) IVY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) IVY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) IVY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) IVY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) IVY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) IVY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) IVY_THREAD_ANNOTATION(assert_capability(x))
#define RELEASE_GENERIC(...) IVY_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) IVY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS IVY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ivy {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For a condition variable's wait, which the analysis cannot follow; the caller holds it.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Readers share it; the one writer takes it alone.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `condition` with the mutex held on either side of the wait.
  void wait(std::condition_variable& condition) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    condition.wait(lock);
    lock.release();
  }
  template <class Predicate>
  void wait(std::condition_variable& condition, Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    condition.wait(lock, done);
    lock.release();
  }
  template <class Duration, class Predicate>
  bool waitFor(std::condition_variable& condition, Duration limit, Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    bool met = condition.wait_for(lock, limit, done);
    lock.release();
    return met;
  }

 private:
  Mutex& mutex_;
};

// Two connections' mutexes at once, in an order that cannot deadlock.
class SCOPED_CAPABILITY PairLock {
 public:
  PairLock(Mutex& a, Mutex& b) ACQUIRE(a, b) : a_(a), b_(b) { std::lock(a_.native(), b_.native()); }
  ~PairLock() RELEASE() {
    a_.native().unlock();
    b_.native().unlock();
  }
  PairLock(const PairLock&) = delete;
  PairLock& operator=(const PairLock&) = delete;

 private:
  Mutex& a_;
  Mutex& b_;
};

class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ExclusiveLock() RELEASE() { mutex_.unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SharedMutex& mutex_;
};

class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedLock() RELEASE_GENERIC() { mutex_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace ivy
