// core/platform/clock.h: the monotonic and wall clocks, a cheap tick counter for short
// stretches of code, and sleeps to absolute deadlines.
#pragma once
#include <cstdint>

// Nanoseconds of CLOCK_MONOTONIC. Any thread.
int64_t plat_now_ns(void);

// A counter for timing short stretches of code: the processor's time-stamp counter (constant
// rate on x86-64), else CLOCK_MONOTONIC nanoseconds. Differences of two reads on the same
// thread only; plat_ns_per_tick converts them. Any thread.
static inline int64_t plat_ticks(void)
{
#if defined(__x86_64__)
    return (int64_t)__builtin_ia32_rdtsc();
#else
    return plat_now_ns();
#endif
}

// Nanoseconds per tick, measured once against CLOCK_MONOTONIC over a millisecond on the first
// call (1.0 without a time-stamp counter). Any thread.
double plat_ns_per_tick(void);

// Processor time the calling thread has used, in nanoseconds (CLOCK_THREAD_CPUTIME_ID): it does
// not advance while the thread waits or is not scheduled. The calling thread only.
int64_t plat_thread_cpu_ns(void);

// The calling thread's processor-time clock, which plat_thread_cpu_ns_of reads from any
// thread while this one runs; -1 (errno set) when there is none.
int plat_thread_cpu_clock(void);
// Processor time used by the thread of clock (from plat_thread_cpu_clock), in nanoseconds; -1
// when it cannot be read (clock -1, or the thread has ended). Any thread.
int64_t plat_thread_cpu_ns_of(int clock);

// Wall-clock time: nanoseconds since 1970 (CLOCK_REALTIME); it may jump. Any thread.
int64_t plat_wall_ns(void);

// Sleeps until the monotonic clock reaches deadline_ns (absolute); returns at once when the
// deadline has passed. Interrupted sleeps are resumed. Any thread.
void plat_sleep_until_ns(int64_t deadline_ns);

// Sleeps for duration_ns (relative, from now). Any thread.
void plat_sleep_ns(int64_t duration_ns);
