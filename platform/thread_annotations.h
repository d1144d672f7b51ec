// Lock facts the compiler checks. With clang and -Wthread-safety the
// analysis proves that a field marked GUARDED_BY(mu) is touched only with
// mu held, that a function marked REQUIRES(mu) is called only with mu held,
// and that every lock taken is released on every path. Other compilers see
// empty macros.
//
// The lock types that carry the facts are platform::Mutex, its guard
// platform::MutexLock and platform::CondVar (platform/mutex.h),
// platform::RecursiveMutex (platform/recursive_mutex.h) and the library's
// sys::JMutex. std::mutex and std::lock_guard carry none, so guarded state
// uses these types.
//
//   CAPABILITY(name)       on a lock class
//   SCOPED_CAPABILITY      on a guard class (lock in the constructor,
//                          unlock in the destructor)
//   GUARDED_BY(mu)         on a field read and written only under mu
//   PT_GUARDED_BY(mu)      on a pointer whose target is used only under mu
//   REQUIRES(mu...)        the caller holds mu
//   ACQUIRE(mu...)         the function takes mu and returns holding it
//   TRY_ACQUIRE(ok, mu...) the function takes mu when it returns ok
//   RELEASE(mu...)         the function releases mu, held on entry
//   EXCLUDES(mu...)        the caller must not hold mu (the function takes it)
//   ASSERT_CAPABILITY(mu)  the function checks at run time that mu is held
//   RETURN_CAPABILITY(mu)  the function returns a reference to mu
//   NO_THREAD_SAFETY_ANALYSIS  the function is not checked; every use says
//                          why the analysis cannot follow it.
#pragma once

#if defined(__clang__)
#define TESSEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TESSEL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TESSEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TESSEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TESSEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TESSEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TESSEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESSEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TESSEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TESSEL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TESSEL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TESSEL_THREAD_ANNOTATION(no_thread_safety_analysis)
