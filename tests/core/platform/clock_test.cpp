// tests/core/platform/clock_test.cpp: the tick counter's rate against the monotonic clock.
#include "core/platform/clock.h"
#include <gtest/gtest.h>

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
