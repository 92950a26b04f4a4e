// The mouse totals under two threads: one adds motion while the other runs the camera lock's
// and the free camera's steps; every unit arrives, and nothing races (run under ThreadSanitizer).
#include "core/host/base/env_switches.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

void no_call(CPUState *, uint32_t) {}

TEST(FreecamMouseThread, TotalsSumExactlyWhileTheStepsRun)
{
    CPUState *cpu = gf_reset();
    freecam_reset_for_tests();
    camlock_reset_for_tests();
    freecam_set_guest_call_for_tests(no_call);
    gf_write32(0x80075864u, 0x80100000u);
    test_capture_stderr([] {
        freecam_toggle();
        camlock_toggle();
    });
    camlock_set_pose(0, 0, 0, 0, 0);
    constexpr int ADDS = 20000;
    std::atomic<bool> done{false};
    std::thread mouse([&] {
        for (int i = 0; i < ADDS; i++)
            freecam_add_mouse(i % 2 ? 3 : -1, 2);
        done.store(true);
    });
    test_capture_stderr([&] {
        while (!done.load()) {
            camlock_update(1);
            freecam_update(cpu, 0x80037BD4u);
        }
    });
    mouse.join();
    int64_t x = 0, y = 0;
    freecam_mouse_totals(&x, &y);
    EXPECT_EQ(x, (int64_t)ADDS / 2 * 3 - ADDS / 2);
    EXPECT_EQ(y, 2 * (int64_t)ADDS);
    freecam_reset_for_tests();
    camlock_reset_for_tests();
}

} // namespace
