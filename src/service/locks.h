// SPDX-License-Identifier: MIT
// Locks the compiler checks.
//
// Under clang, -Wthread-safety checks that every member marked GUARDED_BY is
// touched only with its mutex held, and that every function marked REQUIRES
// is called so; -Wthread-safety-beta adds that mutexes marked
// ACQUIRED_BEFORE are taken in that order. Elsewhere the macros expand to
// nothing. libstdc++'s mutexes carry no annotations, so the checked ones
// wrap them:
//
//   Mutex mu_;
//   int count_ STDSFTP_GUARDED_BY(mu_);
//   void Bump() STDSFTP_REQUIRES(mu_) { ++count_; }
//   ...
//   MutexLock lock(mu_);  // held to the end of the scope, or lock.Unlock()
//   Bump();
//   cv_.wait(lock.native(), [&]() STDSFTP_REQUIRES(mu_) { return count_ > 0; });
//
// A condition variable waits on native(): the analysis cannot see that the
// wait gives the mutex up and takes it back, which is harmless, as it holds
// it on both sides.
//
// Thread contract: as std::mutex and std::shared_mutex.
#ifndef STDSFTP_SERVICE_LOCKS_H_
#define STDSFTP_SERVICE_LOCKS_H_

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define STDSFTP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define STDSFTP_THREAD_ANNOTATION(x)
#endif

#define STDSFTP_CAPABILITY(x) STDSFTP_THREAD_ANNOTATION(capability(x))
#define STDSFTP_SCOPED_CAPABILITY STDSFTP_THREAD_ANNOTATION(scoped_lockable)
#define STDSFTP_GUARDED_BY(x) STDSFTP_THREAD_ANNOTATION(guarded_by(x))
#define STDSFTP_PT_GUARDED_BY(x) STDSFTP_THREAD_ANNOTATION(pt_guarded_by(x))
#define STDSFTP_ACQUIRED_BEFORE(...) STDSFTP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define STDSFTP_ACQUIRED_AFTER(...) STDSFTP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define STDSFTP_REQUIRES(...) STDSFTP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define STDSFTP_REQUIRES_SHARED(...) \
  STDSFTP_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define STDSFTP_ACQUIRE(...) STDSFTP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define STDSFTP_ACQUIRE_SHARED(...) \
  STDSFTP_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define STDSFTP_RELEASE(...) STDSFTP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define STDSFTP_RELEASE_SHARED(...) \
  STDSFTP_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define STDSFTP_RELEASE_GENERIC(...) \
  STDSFTP_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define STDSFTP_TRY_ACQUIRE(...) STDSFTP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define STDSFTP_EXCLUDES(...) STDSFTP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define STDSFTP_RETURN_CAPABILITY(x) STDSFTP_THREAD_ANNOTATION(lock_returned(x))
#define STDSFTP_NO_THREAD_SAFETY_ANALYSIS STDSFTP_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace stdsftp {

class STDSFTP_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() STDSFTP_ACQUIRE() { mu_.lock(); }
  void unlock() STDSFTP_RELEASE() { mu_.unlock(); }
  // The mutex itself, for what takes a std::mutex (a condition variable's
  // lock): what is done through it is not checked.
  std::mutex& native() STDSFTP_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock and Lock let go of it and take it back
// within the scope.
class STDSFTP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) STDSFTP_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() STDSFTP_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() STDSFTP_RELEASE() { lock_.unlock(); }
  void Lock() STDSFTP_ACQUIRE() { lock_.lock(); }
  // For a condition variable's wait, which hands the mutex back held.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class STDSFTP_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() STDSFTP_ACQUIRE() { mu_.lock(); }
  void unlock() STDSFTP_RELEASE() { mu_.unlock(); }
  void lock_shared() STDSFTP_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() STDSFTP_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex alone for its scope.
class STDSFTP_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) STDSFTP_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() STDSFTP_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class STDSFTP_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) STDSFTP_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() STDSFTP_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_LOCKS_H_
