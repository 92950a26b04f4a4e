// core/platform/clock.h: the monotonic and wall clocks, and sleeps to absolute deadlines.
#pragma once
#include <cstdint>

// Nanoseconds of CLOCK_MONOTONIC. Any thread.
int64_t plat_now_ns(void);

// Wall-clock time: nanoseconds since 1970 (CLOCK_REALTIME); it may jump. Any thread.
int64_t plat_wall_ns(void);

// Sleeps until the monotonic clock reaches deadline_ns (absolute); returns at once when the
// deadline has passed. Interrupted sleeps are resumed. Any thread.
void plat_sleep_until_ns(int64_t deadline_ns);

// Sleeps for duration_ns (relative, from now). Any thread.
void plat_sleep_ns(int64_t duration_ns);
