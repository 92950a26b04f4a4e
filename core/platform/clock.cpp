// core/platform/clock.cpp: CLOCK_MONOTONIC in nanoseconds and clock_nanosleep to deadlines.
#include "core/platform/clock.h"
#include <cerrno>
#include <time.h>

int64_t plat_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t plat_wall_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void plat_sleep_until_ns(int64_t deadline_ns)
{
    if (deadline_ns <= 0) return;
    struct timespec ts;
    ts.tv_sec = (time_t)(deadline_ns / 1000000000);
    ts.tv_nsec = (long)(deadline_ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void plat_sleep_ns(int64_t duration_ns)
{
    if (duration_ns <= 0) return;
    plat_sleep_until_ns(plat_now_ns() + duration_ns);
}
