// Thread-safety annotations for lock-protected state, in the form Clang's
// -Wthread-safety analysis checks:
//
//   std::mutex mutex_;
//   std::map<std::string, double> pending_ ZORVAN_GUARDED_BY(mutex_);
//   void drop_locked() ZORVAN_REQUIRES(mutex_);
//
// Under Clang the macros expand to the attributes; under other compilers
// (GCC) to nothing, so they document which lock guards what and cost
// nothing. The analysis sees a lock only when its type is a capability (as
// libc++'s std::mutex is with _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS).
// Header only; any thread.
#pragma once

#if defined(__clang__)
#define ZORVAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORVAN_THREAD_ANNOTATION(x)
#endif

// The member is read and written only while `x` is held.
#define ZORVAN_GUARDED_BY(x) ZORVAN_THREAD_ANNOTATION(guarded_by(x))
// The data the member points to is read and written only while `x` is held.
#define ZORVAN_PT_GUARDED_BY(x) ZORVAN_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called with the locks held.
#define ZORVAN_REQUIRES(...) ZORVAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called without the locks held (it takes them itself).
#define ZORVAN_EXCLUDES(...) ZORVAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A lock that must be taken after the named ones.
#define ZORVAN_ACQUIRED_AFTER(...) ZORVAN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
