// Threads and clocks of the kit.
//
// spawn_thread creates a named thread in the suspended state; resume_thread lets it run its function on its
// data. The thread function's result is the thread's exit value. No exception ever leaves a spawned thread:
// the start routine catches everything, writes one line to stderr, and the exit value becomes B_ERROR.
// The kernel keeps only 15 bytes of a thread name (the name is cut there, at a character boundary); the full
// name stays available through get_thread_name. Thread ids are numbers of our own (counted from 1, never
// reused by this process), not kernel task ids.
//
// Threads are detached: nobody has to wait for them. wait_for_thread, for tests and orderly shutdown, gives
// the exit value of a thread that still runs or that ended recently (the last 1024 ended threads are
// remembered). A thread that is never resumed never runs. All functions here are thread-safe.
//
// Every spawned thread is a new kernel thread that has run nothing before. So that spawn_thread itself is
// quick (a server's loop spawns a worker right after writing an acknowledgement, and the bus daemon woken by
// that write often waits for the same CPU), one such thread is made in advance and waits: spawn_thread hands
// it the new thread's name, function and data, and the thread that takes them makes the next one before it
// waits to be resumed. A process that has spawned a thread therefore keeps one more, idle, thread; a child
// made by fork() has none and makes its own.
#pragma once

#include <string>

#include "platform/support_defs.h"

using thread_func = int32 (*)(void*);

// Creates a suspended thread; returns its id, or B_BAD_VALUE for a null function, B_NO_MEMORY when the
// system has no thread left. The name may be null (the thread is then called "thread"). The priority is kept
// but not applied (every thread runs at the normal priority).
thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data);
// Lets a suspended thread run. B_BAD_THREAD_ID for an unknown thread, B_BAD_VALUE if it was resumed already.
status_t resume_thread(thread_id thread);
// Waits until the thread has ended (resuming it first if it is still suspended) and stores its exit value.
// B_BAD_THREAD_ID for an unknown or forgotten thread.
status_t wait_for_thread(thread_id thread, status_t* exitValue);
// Ours: the full name given to spawn_thread. B_BAD_THREAD_ID as above.
status_t get_thread_name(thread_id thread, std::string* name);

uint32 real_time_clock();          // seconds since the epoch
bigtime_t real_time_clock_usecs();  // microseconds since the epoch
bigtime_t system_time();           // monotonic microseconds since an arbitrary start
// Sleeps at least this long (interrupted sleeps go on). B_BAD_VALUE for a negative time.
status_t snooze(bigtime_t microseconds);
