// The frame scheme on a headless device: what a device without a swapchain answers, the
// display owner and its SEAM guard, and the GPU timer zones with their results two frames
// later.
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <thread>

TEST(RhiHeadlessFrame, NoPresentStep)
{
    with_device(16, 16, [](rhi_device *dev) {
        EXPECT_EQ(rhi_stage_count(), 3u);
        EXPECT_EQ(rhi_begin_frame_staged(dev), 0);
        EXPECT_EQ(rhi_present_stage_acquire(dev), 0);
        EXPECT_EQ(rhi_present_stage_submit(dev, 0), 0);
        EXPECT_EQ(rhi_present_stage_acquire_submit(dev, 0), 0);
        EXPECT_EQ(rhi_present_stage_release(dev), 1);
        EXPECT_EQ(rhi_present_wait(dev, 1000000, nullptr, nullptr), -1);
        EXPECT_EQ(rhi_present_id_enabled(dev), 0);
        EXPECT_EQ(rhi_present_ids_outstanding(dev), 0u);
        EXPECT_EQ(rhi_recreate_pending(dev), 0);
        rhi_request_recreate(dev);
        EXPECT_EQ(rhi_recreate_pending(dev), 1);
        rhi_set_vsync(dev, 1);
        EXPECT_EQ(rhi_get_vsync(dev), 1);
        // A headless device never rebuilds: frames go on.
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        EXPECT_EQ(rhi_begin_frame(dev), 0); // already recording
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        rhi_end_pass(dev);
        // Ending into a stage on a headless device ends the frame as usual.
        rhi_end_frame_to_stage(dev, 0);
        EXPECT_EQ(rhi_frame_active(dev), 0);
        EXPECT_EQ(dev->frame, 1u);
        rhi_wait_idle(dev);
        EXPECT_EQ(rhi_present_wait(nullptr, 1, nullptr, nullptr), -1);
        rhi_request_recreate(nullptr);
        rhi_notify_resize(nullptr);
        rhi_set_vsync(nullptr, 0);
    });
}

// Only the display owner begins, ends and presents: calls from another thread are counted,
// the first 8 printed, and they still run.
TEST(RhiSeam, ViolationsFromAnotherThread)
{
    with_device(16, 16, [](rhi_device *dev) {
        const uint32_t before = rhi_seam_violations();
        std::string out = rhi_capture([&] {
            std::thread t([&] {
                for (int i = 0; i < 5; i++) {
                    EXPECT_EQ(rhi_begin_frame(dev), 1);
                    rhi_end_frame(dev);
                }
            });
            t.join();
        });
        EXPECT_EQ(rhi_seam_violations() - before, 10u);
        const int printed = count_lines(out, "[rhi/vk] SEAM: ");
        EXPECT_EQ(printed, before >= 8 ? 0 : (int)std::min<uint32_t>(10, 8 - before));
        EXPECT_EQ(count_lines(out, " but the display is owned by "), printed);
        EXPECT_EQ(count_lines(out, "SEAM: begin_frame on thread "), (printed + 1) / 2) << out;
        // The ninth and later print nothing.
        out = rhi_capture([&] {
            std::thread t([&] { rhi_end_frame(dev); });
            t.join();
        });
        EXPECT_EQ(out, "");
        // The owner's own calls are not violations; claiming moves the ownership.
        const uint32_t now = rhi_seam_violations();
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_end_frame(dev);
        EXPECT_EQ(rhi_seam_violations(), now);
        std::thread t([&] {
            rhi_claim_display();
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            rhi_end_frame(dev);
        });
        t.join();
        EXPECT_EQ(rhi_seam_violations(), now);
        rhi_claim_display();
        rhi_wait_idle(dev);
    });
}

TEST(RhiSeamDeathTest, FatalModeAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            set_switch("TINDREL_SEAM_GUARD_FATAL", "1");
            rhi_device *dev = rhi_create_headless("seam", 16, 16);
            std::thread t([&] { rhi_begin_frame(dev); });
            t.join();
        },
        "SEAM: begin_frame on thread");
}

// Timer zones: 130 begins keep 128 and leave the last zone name alone, nesting gives levels,
// and the results of a frame come back two frames later with its tag.
TEST(RhiGpuTimers, ZonesAndResults)
{
    set_switch("TINDREL_GPU_TIMERS", "1");
    const std::string out = with_device(16, 16, [](rhi_device *dev) {
        ASSERT_EQ(rhi_gpu_timers_enabled(dev), 1);
        rhi_gpu_zone_results(dev, nullptr, 4);
        static const char *names[130];
        static char text[130][16];
        for (int i = 0; i < 130; i++) {
            snprintf(text[i], sizeof text[i], "zone%d", i);
            names[i] = text[i];
        }
        rhi_gpu_zone_result res[130];
        for (uint64_t f = 1; f <= 4; f++) {
            SCOPED_TRACE(f);
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            if (f >= 3) {
                const int n = rhi_gpu_zone_results(dev, res, 130);
                EXPECT_EQ(rhi_gpu_results_tag(dev), 100 + f - 2);
                if (f == 3) {
                    // Frame 1: the outer zone with one nested inside.
                    ASSERT_EQ(n, 2);
                    EXPECT_STREQ(res[0].name, "sc.world");
                    EXPECT_EQ(res[0].level, 0);
                    EXPECT_EQ(res[0].start_us, 0.0);
                    EXPECT_STREQ(res[1].name, "sc.alpha");
                    EXPECT_EQ(res[1].level, 1);
                    EXPECT_GE(res[1].start_us, 0.0);
                    EXPECT_GE(res[0].duration_us, res[1].duration_us);
                } else {
                    // Frame 2: 130 begins kept 128.
                    EXPECT_EQ(n, 128);
                    EXPECT_STREQ(res[127].name, "zone127");
                }
            } else {
                EXPECT_EQ(rhi_gpu_zone_results(dev, res, 130), 0);
            }
            rhi_gpu_set_frame_tag(dev, 100 + f);
            if (f == 1) {
                rhi_gpu_zone_end(dev); // nothing open: ignored
                rhi_gpu_zone_begin(dev, "sc.world");
                rhi_begin_main_pass(dev, 0, 0, 0, 1);
                rhi_gpu_zone_begin(dev, "sc.alpha");
                rhi_gpu_zone_end(dev);
                rhi_end_pass(dev);
                rhi_gpu_zone_end(dev);
            } else if (f == 2) {
                for (int i = 0; i < 130; i++) {
                    rhi_gpu_zone_begin(dev, names[i]);
                    rhi_gpu_zone_end(dev);
                }
                EXPECT_STREQ(rhi_vk_last_zone(), "zone127");
            }
            rhi_end_frame(dev);
        }
        rhi_wait_idle(dev);
    });
    set_switch("TINDREL_GPU_TIMERS", nullptr);
    EXPECT_EQ(count_lines(out, "[rhi/vk] GPU pass timers on (1.000 ns/tick)"), 1) << out;
}

TEST(RhiGpuTimers, OffWithoutTheSwitch)
{
    with_device(16, 16, [](rhi_device *dev) {
        EXPECT_EQ(rhi_gpu_timers_enabled(dev), 0);
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        const char *before = rhi_vk_last_zone();
        rhi_gpu_zone_begin(dev, "ignored");
        rhi_gpu_zone_end(dev);
        EXPECT_EQ(rhi_vk_last_zone(), before);
        rhi_end_frame(dev);
        rhi_wait_idle(dev);
    });
    EXPECT_EQ(rhi_gpu_timers_enabled(nullptr), 0);
    EXPECT_EQ(rhi_gpu_results_tag(nullptr), 0u);
}

TEST(RhiSwapchainChoice, PresentMode)
{
    const VkPresentModeKHR FIFO = VK_PRESENT_MODE_FIFO_KHR, IMM = VK_PRESENT_MODE_IMMEDIATE_KHR,
                           MAIL = VK_PRESENT_MODE_MAILBOX_KHR;
    const struct {
        int vsync;
        const char *env;
        int immediate, mailbox;
        VkPresentModeKHR want;
        const char *line;
    } cases[] = {
        {1, "immediate", 1, 1, FIFO, ""},
        {0, nullptr, 1, 1, IMM, "[rhi/vk] present mode: immediate (--vsync 0)\n"},
        {0, nullptr, 0, 1, MAIL,
         "[rhi/vk] present mode: mailbox (--vsync 0; immediate unsupported)\n"},
        {0, nullptr, 0, 0, FIFO,
         "[rhi/vk] --vsync 0 but no vsync-OFF present mode supported; using FIFO (vsync)\n"},
        {-1, nullptr, 1, 1, FIFO, ""},
        {-1, "immediate", 1, 0, IMM, "[rhi/vk] present mode: immediate (vsync OFF)\n"},
        {-1, "mailbox", 1, 1, MAIL, "[rhi/vk] present mode: mailbox (vsync OFF)\n"},
        {-1, "mailbox", 1, 0, FIFO,
         "[rhi/vk] present mode 'mailbox' unsupported by surface; using FIFO (vsync)\n"},
        {-1, "Immediate", 1, 1, FIFO, ""}, // the wrong case: FIFO, silently
        {2, "fifo", 1, 1, FIFO, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.vsync << " " << (c.env ? c.env : "-"));
        VkPresentModeKHR got = VK_PRESENT_MODE_MAX_ENUM_KHR;
        const std::string out = test_capture_stderr(
            [&] { got = rhi_vk_choose_present_mode(c.vsync, c.env, c.immediate, c.mailbox); });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(out, c.line);
    }
}

TEST(RhiSwapchainChoice, ImageCountAndBudget)
{
    const struct {
        uint32_t min, max, want;
    } counts[] = {{2, 2, 2}, {3, 0, 4}, {1, 3, 2}, {8, 0, 8}, {9, 16, 8}, {2, 0, 3}};
    for (const auto &c : counts)
        EXPECT_EQ(rhi_vk_image_count(c.min, c.max), c.want) << c.min << "/" << c.max;
    const struct {
        float hz;
        uint64_t want_ns;
    } budgets[] = {
        {144.0f, 10416666},                    // 1.5 refresh periods
        {60.0f, 25000000},  {30.0f, 40000000}, // 50 ms cut to 40
        {0.0f, 25000000},                      // not reported
        {1.0f, 25000000},                      // 1 Hz and below count as not reported
        {400.0f, 4000000},                     // raised to 4 ms
        {375.0f, 4000000},
    };
    for (const auto &b : budgets) {
        SCOPED_TRACE(b.hz);
        EXPECT_NEAR((double)rhi_vk_acquire_budget_ns(b.hz), (double)b.want_ns, 2.0);
    }
}

// Dragging a window edge: every new size restarts the 150 ms wait; a size steady for 150 ms
// lets the rebuild go; a size that cannot be read skips the wait.
TEST(RhiSwapchainChoice, ResizeDebounce)
{
    rhi_vk_debounce_state st = {640, 480, 0};
    const uint64_t ms = 1000000;
    const struct {
        uint32_t w, h;
        uint64_t t_ns;
        int go;
    } steps[] = {
        {700, 480, 1000 * ms, 0}, // new size: wait
        {710, 480, 1016 * ms, 0}, // changes every frame: never
        {720, 480, 1032 * ms, 0},
        {720, 480, 1032 * ms + 149999999, 0}, // 149,999,999 ns still waits
        {720, 480, 1182 * ms, 1},             // 150 ms steady
        {720, 480, 1300 * ms, 1},
        {0, 0, 1301 * ms, 1},     // unreadable: no debounce
        {720, 480, 1302 * ms, 1}, // the remembered size is unchanged
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " at " << s.t_ns);
        EXPECT_EQ(rhi_vk_debounce(&st, s.w, s.h, s.t_ns), s.go);
    }
}
