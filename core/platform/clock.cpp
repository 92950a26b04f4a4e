// core/platform/clock.cpp: CLOCK_MONOTONIC in nanoseconds, the tick counter's rate and
// clock_nanosleep to deadlines.
#include "core/platform/clock.h"
#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <time.h>

int64_t plat_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static std::atomic<double> s_ns_per_tick;

#if defined(__x86_64__)
// A clock reading and the tick count at that moment: the narrowest of a few brackets, so a
// thread switched out between two reads spoils nothing.
static void sample_pair(int64_t *ns, int64_t *ticks)
{
    int64_t narrowest = INT64_MAX;
    for (int i = 0; i < 8; i++) {
        const int64_t a = plat_ticks(), n = plat_now_ns(), b = plat_ticks();
        if (b - a < narrowest) {
            narrowest = b - a;
            *ns = n;
            *ticks = a + (b - a) / 2;
        }
    }
}
#endif

double plat_ns_per_tick(void)
{
#if defined(__x86_64__)
    const double known = s_ns_per_tick.load(std::memory_order_relaxed);
    if (known > 0) return known;
    // Two threads measuring at once both find a usable rate.
    int64_t n0 = 0, t0 = 0, n1 = 0, t1 = 0;
    sample_pair(&n0, &t0);
    while (plat_now_ns() - n0 < 1000000) {
    }
    sample_pair(&n1, &t1);
    const double rate = t1 > t0 && n1 > n0 ? (double)(n1 - n0) / (double)(t1 - t0) : 1.0;
    s_ns_per_tick.store(rate, std::memory_order_relaxed);
    return rate;
#else
    return 1.0;
#endif
}

int64_t plat_thread_cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int plat_thread_cpu_clock(void)
{
    clockid_t id;
    const int rc = pthread_getcpuclockid(pthread_self(), &id);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return (int)id;
}

int64_t plat_thread_cpu_ns_of(int clock)
{
    struct timespec ts;
    if (clock == -1 || clock_gettime((clockid_t)clock, &ts) != 0) return -1;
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
