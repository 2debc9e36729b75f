// The locking rules as annotations that clang checks at compile time (-Wthread-safety, the `tsa` stage of
// scripts/test.sh): which mutex guards a member, which mutex a function needs held or must not be called
// with, which calls take and let go of one. Other compilers read every annotation as nothing.
//
//   int32 waiting_ GUARDED_BY(mutex_) = 0;               // read and written only with mutex_ held
//   std::map<Key, Entry>* table_ PT_GUARDED_BY(mutex_);  // the pointer is free, what it points to is not
//   void Expire(bigtime_t now) REQUIRES(mutex_);         // the caller holds mutex_
//   void Reap_Ended() EXCLUDES(mutex_);                  // the caller does not: the function takes it
//
// ACQUIRE, RELEASE, TRY_ACQUIRE, ASSERT_CAPABILITY, CAPABILITY and SCOPED_CAPABILITY describe a mutex type
// and its scoped lock (platform/mutex.h). A lambda is a function of its own to the analysis: one that reads
// guarded members under its caller's lock (a condition variable's predicate) says REQUIRES itself,
// `[this]() REQUIRES(mutex_) { return closed_; }`. NO_THREAD_SAFETY_ANALYSIS turns the check off for one
// function whose locking the analysis cannot follow; it says why beside it.
//
// What the analysis cannot say: a member of a record that another object's mutex guards (an entry of a
// guarded list, reached through an iterator or a pointer). GUARDED_BY there would name a mutex of the record
// itself, so such a member keeps a "guarded by" comment, and the list that holds the records is GUARDED_BY.
#pragma once

#if defined(__clang__)
#define COGNIFLUX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define COGNIFLUX_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(name) COGNIFLUX_THREAD_ANNOTATION(capability(name))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY COGNIFLUX_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(mutex) COGNIFLUX_THREAD_ANNOTATION(guarded_by(mutex))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(mutex) COGNIFLUX_THREAD_ANNOTATION(pt_guarded_by(mutex))
#endif
#ifndef REQUIRES
#define REQUIRES(...) COGNIFLUX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) COGNIFLUX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) COGNIFLUX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) COGNIFLUX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) COGNIFLUX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(mutex) COGNIFLUX_THREAD_ANNOTATION(assert_capability(mutex))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS COGNIFLUX_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
