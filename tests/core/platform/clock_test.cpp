// tests/core/platform/clock_test.cpp: the tick counter's rate against the monotonic clock; a thread's
// processor time read from another.
#include "core/platform/clock.h"
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(Clock, TicksConvertToTheMonotonicClocksTime)
{
    const double rate = plat_ns_per_tick();
    ASSERT_GT(rate, 0.0);
    EXPECT_EQ(plat_ns_per_tick(), rate) << "measured once";
    const int64_t t0 = plat_ticks(), n0 = plat_now_ns();
    plat_sleep_ns(5000000);
    const int64_t t1 = plat_ticks(), n1 = plat_now_ns();
    const double measured = (double)(t1 - t0) * rate, elapsed = (double)(n1 - n0);
    // Generous bounds: a wrong or inverted rate is off by orders of magnitude.
    EXPECT_GT(measured, elapsed * 0.5);
    EXPECT_LT(measured, elapsed * 2.0);
}

} // namespace

// Another thread reads the loop thread's processor time through its clock: it moves while that
// thread computes and stands while it sleeps; no clock reads as -1.
TEST(Clock, AThreadsProcessorTimeIsReadFromAnother)
{
    const int clock = plat_thread_cpu_clock();
    ASSERT_NE(clock, -1);
    const int64_t before = plat_thread_cpu_ns_of(clock);
    ASSERT_GE(before, 0);
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < 20000000; i++) sink = sink + i;
    int64_t seen = -1;
    std::thread([&] { seen = plat_thread_cpu_ns_of(clock); }).join();
    EXPECT_GT(seen, before);
    EXPECT_EQ(plat_thread_cpu_ns_of(-1), -1);
}
