// "tindrel-present" itself against the virtual display on the real clock: scenes published at
// the display's cadence are all accounted for, a pause during a render waits for it and hands
// the display back, stop joins, and the report says what happened.
#include "core/host/app/native_display.h"
#include "core/host/app/present_thread.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/pacer.h"
#include "tests/support/test_env.h"
#include "tests/support/virtual_display.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

PresentThreadStats thread_stats(void)
{
    PresentThreadStats s;
    present_thread_stats(&s);
    return s;
}

std::atomic<uint32_t> s_callbacks;

class PresentThreadReal : public testing::Test {
  protected:
    void SetUp() override
    {
        present_thread_reset();
        env_switches_reread();
        VirtualDisplayConfig c;
        c.refresh_hz = 240;
        c.origin_ns = pacer_now_ns();
        c.render_min_ns = 200000;
        c.render_max_ns = 600000;
        c.submit_min_ns = 50000;
        c.submit_max_ns = 150000;
        vd_install(c);
        s_callbacks = 0;
        ASSERT_EQ(present_thread_start(), 1);
        present_thread_set_callback([](void *, uint32_t, double, uint32_t) { s_callbacks++; },
                                    nullptr);
    }
    void TearDown() override
    {
        present_thread_stop();
        vd_uninstall();
    }
};

} // namespace

TEST_F(PresentThreadReal, EveryPublishedSceneIsAccountedFor)
{
    present_thread_set_enabled(1);
    const int64_t period = 1000000000 / 240;
    const int64_t start = pacer_now_ns();
    int64_t target = start + 4 * period;
    // Two seconds of scenes, published a few periods ahead, two at a time now and then so that
    // some are superseded.
    while (pacer_now_ns() < start + 2000000000) {
        native_display()->ring_publish(target, 0, 0.5, 1);
        if ((target / period) % 7 == 0) native_display()->ring_publish(target + period / 2, 0, 0.5, 1);
        present_thread_wake();
        target += period;
        pacer_sleep_until(target - 3 * period);
    }
    present_thread_set_enabled(0);
    const VirtualDisplayCounts n = vd_counts();
    const PresentThreadStats t = thread_stats();
    EXPECT_GT(t.presented, 50u);
    EXPECT_EQ(n.published, n.presented + n.superseded);
    EXPECT_EQ(n.presented, t.presented + t.swapchain_refused + t.staged_discarded + t.dropped);
    EXPECT_EQ(s_callbacks.load(), t.presented);
    EXPECT_EQ(t.drains, 1u);
    EXPECT_FALSE(vd_counts().claimed_by_thread);
    const std::string err = test_capture_stderr([] { present_thread_report(); });
    EXPECT_NE(err.find("present-thread: " + std::to_string(t.presented) + " scene(s) presented, "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" dropped to drain the queue; render "), std::string::npos) << err;
}

TEST_F(PresentThreadReal, PauseDuringARenderWaitsForIt)
{
    present_thread_set_enabled(1);
    vd_hold_renders(1);
    native_display()->ring_publish(pacer_now_ns() + 1000000, 0, 0.5, 1);
    present_thread_wake();
    while (!vd_render_waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<int> paused{0};
    std::thread pauser([&] {
        present_thread_set_enabled(0);
        paused = 1;
    });
    // The pause has begun once the thread reads as disabled; it must still be waiting.
    while (present_thread_enabled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(paused.load(), 0) << "the pause returned while the render ran";
    vd_hold_renders(0);
    pauser.join();
    EXPECT_EQ(paused.load(), 1);
    const PresentThreadStats t = thread_stats();
    EXPECT_EQ(t.drains, 1u);
    EXPECT_GE(t.drain_max_ns, 40000000);
    EXPECT_EQ(t.presented, 0u);
    EXPECT_EQ(t.staged_discarded, 1u);
    EXPECT_FALSE(vd_counts().claimed_by_thread);
    EXPECT_EQ(vd_counts().releases, 1u);
}

TEST_F(PresentThreadReal, StartStopAndReport)
{
    EXPECT_EQ(present_thread_start(), 1); // already running
    present_thread_set_enabled(1);
    for (int i = 0; i < 20; i++) {
        native_display()->ring_publish(pacer_now_ns() + 2000000, 0, 0.5, 1);
        present_thread_wake();
        pacer_sleep_until(pacer_now_ns() + 5000000);
    }
    present_thread_stop();
    EXPECT_FALSE(present_thread_enabled());
    // Scenes the thread took late may be superseded or dropped; every one is accounted for.
    const VirtualDisplayCounts n = vd_counts();
    const PresentThreadStats t = thread_stats();
    EXPECT_GT(t.presented, 0u);
    EXPECT_EQ(n.published, 20u);
    EXPECT_EQ(n.published, n.presented + n.superseded);
    EXPECT_EQ(n.presented, t.presented + t.swapchain_refused + t.staged_discarded + t.dropped);
}
