#pragma once

// Lock rules the compiler checks. Clang's -Wthread-safety reads these attributes: a field
// GUARDED_BY a mutex may be touched only with that mutex held, a function that REQUIRES one
// may be called only with it held. Other compilers see nothing. The product's Clang build
// (preset clang-tsa) turns every finding into an error. The order the locks nest in is written
// once, in ARCHITECTURE.md ("Lock order").

#if defined(__clang__)
#define KP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KP_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) KP_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY KP_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with the lock held (shared for reads where it is shared).
#define GUARDED_BY(lock) KP_THREAD_ANNOTATION(guarded_by(lock))
// A pointer field whose target is read and written only with the lock held.
#define PT_GUARDED_BY(lock) KP_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the lock, exclusively or at least shared.
#define REQUIRES(...) KP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KP_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes or lets go of the lock.
#define ACQUIRE(...) KP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KP_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KP_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KP_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) KP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KP_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) KP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The caller's promise that the lock is held, where the analysis cannot see it taken (a
// callback run under a lock its caller took).
#define ASSERT_CAPABILITY(x) KP_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KP_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) KP_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked (only where the rule holds for a reason the analysis cannot
// follow, said beside it).
#define NO_THREAD_SAFETY_ANALYSIS KP_THREAD_ANNOTATION(no_thread_safety_analysis)
