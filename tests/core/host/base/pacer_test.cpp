// tests/core/host/base/pacer_test.cpp: the slack setting, sleeps that never wake early (their
// lateness printed as a distribution, never asserted), and the virtual clock.
#include "core/host/base/env_switches.h"
#include "core/host/base/pacer.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

// Checks the pacer first on the real clock and then on its virtual one. Tests that depend on the
// slack go through one helper, which rewrites the environment variable and restarts the clock;
// they put the default back at the end because the setting outlives the test. Real sleeps are
// measured against absolute deadlines in nanoseconds. The virtual clock is driven in a child
// process, whose exit status carries the result back.
static void with_slack_env(const char *value)
{
    if (value)
        setenv("TINDREL_PACER_SLACK_US", value, 1);
    else
        unsetenv("TINDREL_PACER_SLACK_US");
    // The variable has to be in place before the switches are read again, and the clock restarts
    // last so that it comes up with the new value.
    env_switches_reread();
    pacer_clock_shutdown();
    pacer_clock_init();
}

TEST(Pacer, SlackFromTheEnvironment)
{
    // Input is in microseconds, the result in nanoseconds: "750" gives 750 * 1000 = 750000. A
    // negative number becomes 0, while unset, empty and non-numeric values give 2500000.
    const struct {
        const char *value;
        int64_t slack_ns;
    } cases[] = {
        {nullptr, 2500000}, {"", 2500000}, {"0", 0}, {"750", 750000},
        {"-40", 0}, {"junk", 2500000}, {"1000000", 1000000000},
    };
    for (const auto &c : cases) {
        with_slack_env(c.value);
        EXPECT_EQ(pacer_slack_ns(), c.slack_ns) << (c.value ? c.value : "(unset)");
    }
    with_slack_env(nullptr);
}

TEST(Pacer, ClockNeverGoesBack)
{
    int64_t last = pacer_now_ns();
    for (int i = 0; i < 100000; i++) {
        const int64_t now = pacer_now_ns();
        ASSERT_GE(now, last);
        last = now;
    }
}

// 100 sleeps of 2 ms each with the default slack and with none; prints the lateness
// distribution against the deadlines.
TEST(Pacer, RealSleepsNeverWakeEarly)
{
    for (const char *slack : {(const char *)nullptr, "0"}) {
        with_slack_env(slack);
        std::vector<int64_t> late;
        int64_t target = pacer_now_ns();
        for (int i = 0; i < 100; i++) {
            // Each deadline follows from the previous deadline, not from the wake-up, so small
            // delays do not add up over the rounds.
            target += 2000000;
            pacer_sleep_until(target);
            const int64_t woke = pacer_now_ns();
            ASSERT_GE(woke, target) << "sleep " << i << " woke early";
            late.push_back(woke - target);
            // Past this point the next deadline would already be over: due at 2 ms but awake at 5
            // ms, it would be 4 ms. Rebasing makes it 7 ms.
            if (woke > target + 2000000) target = woke; // a descheduled round: rebase
        }
        std::sort(late.begin(), late.end());
        printf("[pacer] slack %lld ns: lateness p50 %lld ns, p90 %lld ns, p99 %lld ns, max %lld ns\n",
               (long long)pacer_slack_ns(), (long long)late[50], (long long)late[90],
               (long long)late[99], (long long)late.back());
        // A target already passed returns at once.
        pacer_sleep_until(pacer_now_ns() - 1000000000);
    }
    with_slack_env(nullptr);
}

// Virtual mode cannot be left again, so it is tried in a child process.
static int virtual_checks(void)
{
    int bad = 0;
    auto expect = [&](bool ok, const char *what) {
        if (!ok) {
            fprintf(stderr, "virtual clock: %s\n", what);
            bad++;
        }
    };
    expect(!pacer_is_virtual(), "virtual before asked");
    pacer_set_virtual(0);
    expect(pacer_is_virtual() == 1, "not virtual");
    expect(pacer_now_ns() == 1000000000, "start <= 0 begins at 1 s");
    expect(pacer_now_ns() == 1000000000, "moved between sleeps");
    pacer_sleep_until(1016715111);
    expect(pacer_now_ns() == 1016715111, "a sleep lands exactly on its target");
    pacer_sleep_until(1000000000);
    expect(pacer_now_ns() == 1016715111, "an earlier target moved the clock");
    for (int i = 1; i <= 1000; i++) pacer_sleep_until(1016715111 + (int64_t)i * 16715111);
    expect(pacer_now_ns() == 1016715111 + 1000ll * 16715111, "sum of 1000 VBL sleeps");
    pacer_set_virtual(5000);
    expect(pacer_now_ns() == 5000, "restart at a given time");
    pacer_clock_shutdown();
    expect(pacer_is_virtual() == 1, "shutdown left virtual mode");
    return bad;
}

TEST(PacerDeathTest, VirtualClockMovesOnlyBySleeping)
{
    // The threadsafe style runs the test binary afresh for the child, so the checks start outside
    // virtual mode and the parent's clock stays real.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(virtual_checks()), testing::ExitedWithCode(0), "");
}
