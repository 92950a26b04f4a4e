// The windowed device under Xvfb: an SDL_WINDOW_VULKAN window, its swapchain on lavapipe,
// frames presented, the present mode from vsync and TINDREL_PRESENT_MODE, rebuilds after a
// resize, and the present stages handed from one thread to another.
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A window and the device presenting to it. Either may be null after a failed open, and
// close_window puts both back to null.
struct Window {
    SDL_Window *window = nullptr;
    rhi_device *dev = nullptr;
};

// Failures here are non-fatal and the struct is returned anyway, so callers must check dev before
// using it. No device is created when the window itself failed.
Window open_window(int vsync, int w = 640, int h = 480)
{
    Window win;
    win.window = SDL_CreateWindow("rhi-window-test", 0, 0, w, h, SDL_WINDOW_VULKAN);
    EXPECT_NE(win.window, nullptr) << SDL_GetError();
    if (win.window) win.dev = rhi_create(win.window, "rhi-window-test", vsync);
    EXPECT_NE(win.dev, nullptr);
    return win;
}

void close_window(Window &win)
{
    // The device goes first because its surface and swapchain depend on the window.
    rhi_destroy(win.dev);
    if (win.window) SDL_DestroyWindow(win.window);
    win = Window();
}

class RhiWindow : public testing::Test {
  protected:
    // SDL video is started once for the whole suite, so the tests open and close their windows
    // within one SDL session.
    static void SetUpTestSuite() { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }
};

// One frame: cleared main pass, optionally a triangle, the blit, the end. 1 when presented.
int present_frame(rhi_device *dev, rhi_pipeline *p, rhi_buffer *vb)
{
    SDL_PumpEvents();
    // 0 means no frame was begun, so there is nothing to end and the caller may simply try again.
    if (!rhi_begin_frame(dev)) return 0;
    rhi_begin_main_pass(dev, 0.2f, 0.3f, 0.4f, 1.0f);
    // A null pipeline gives a frame that is only cleared; vb is not used then.
    if (p) {
        rhi_bind_pipeline(dev, p);
        rhi_bind_vertex_buffer(dev, vb);
        rhi_draw(dev, 3, 0);
    }
    rhi_end_pass(dev);
    // Comes after the pass has ended, since Vulkan allows no image copy or blit inside a render
    // pass.
    rhi_blit_offscreen_to_swapchain(dev);
    rhi_end_frame(dev);
    return 1;
}

} // namespace

TEST_F(RhiWindow, PresentsFrames)
{
    Window win;
    const std::string out = rhi_capture([&] {
        win = open_window(-1);
        ASSERT_NE(win.dev, nullptr);
        rhi_device *dev = win.dev;
        EXPECT_EQ(rhi_is_headless(dev), 0);
        EXPECT_STREQ(rhi_present_mode_name(dev), "fifo");
        EXPECT_EQ(rhi_is_vsync(dev), 1);
        EXPECT_EQ(rhi_swapchain_image_count(dev), 4u);
        uint32_t w = 0, h = 0;
        rhi_swapchain_size(dev, &w, &h);
        // Packs both sizes into one comparison: 640 * 1000 + 480 = 640480. It is unambiguous while
        // the height stays below 1000.
        EXPECT_EQ(w * 1000 + h, 640480u);
        rhi_imgui_info info;
        ASSERT_TRUE(rhi_imgui_init_info(dev, &info));
        EXPECT_EQ(info.image_count, 4u);
        EXPECT_EQ(info.render_pass, dev->rp_main_clear);
        EXPECT_EQ(info.api_version, (uint32_t)VK_API_VERSION_1_2);

        rhi_pipeline_desc d = {};
        d.vertex_shader = "quad.vert.spv";
        d.fragment_shader = "quad.frag.spv";
        rhi_pipeline *p = rhi_create_pipeline(dev, &d);
        const rhi_vertex tri[3] = {vertex(-0.7f, -0.7f, 0.5f, rgba8(255, 64, 0, 255)),
                                   vertex(0.7f, -0.7f, 0.5f, rgba8(0, 255, 64, 255)),
                                   vertex(0.0f, 0.7f, 0.5f, rgba8(64, 0, 255, 255))};
        rhi_buffer *vb = rhi_create_vertex_buffer(dev, sizeof tri);
        rhi_buffer_write(vb, tri, sizeof tri);
        ASSERT_TRUE(p && vb);
        int presented = 0;
        // A begin may skip its frame, so presented frames are counted and not tries; the limit of
        // 2000 tries keeps a stuck swapchain from hanging the test.
        for (int tries = 0; presented < 120 && tries < 2000; tries++)
            presented += present_frame(dev, p, vb);
        EXPECT_EQ(presented, 120);
        std::vector<uint8_t> px(640 * 480 * 4);
        ASSERT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
        save_picture("window-triangle", px, 640, 480);
        // Pixel (320, 240) at four bytes each: (240 * 640 + 320) * 4 = 615680. It lies inside the
        // triangle.
        const uint8_t *centre = &px[(240 * 640 + 320) * 4];
        EXPECT_GT(centre[0] + centre[1] + centre[2], 200);
        // The clear value 0.2 * 255 = 51, with one step allowed for rounding.
        EXPECT_NEAR(px[0], 51, 1); // the clear colour in the corner
        // The last frames may still be using the buffer and pipeline on the GPU, so they can be
        // destroyed only after it goes idle.
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, vb);
        rhi_destroy_pipeline(dev, p);
        close_window(win);
    });
    EXPECT_EQ(count_lines(
                  out, "[rhi/vk] swapchain: 4 image(s), acquire budget 25.0 ms (refresh 0.000 Hz)"),
              1)
        << out;
    // The renderer's name, version and vector width are matched literally, so running on another
    // driver build means changing this text.
    EXPECT_EQ(
        count_lines(
            out, "[rhi/vk] device='llvmpipe (LLVM 15.0.6, 256 bits)' format=44 640x480 images=4"),
        1)
        << out;
    EXPECT_EQ(count_lines(out, "SEAM"), 0) << out;
}

// The offscreen image and the swapchain's are of one size and format: the picture goes over as
// a copy, not a blit (which lavapipe draws as a pass of its own), and arrives unchanged.
TEST_F(RhiWindow, PresentsTheOffscreenImageAsACopy)
{
    const std::string out = rhi_capture([&] {
        Window win = open_window(-1, 320, 240);
        ASSERT_NE(win.dev, nullptr);
        rhi_device *dev = win.dev;
        std::vector<uint8_t> px(320 * 240 * 4);
        uint32_t w = 0, h = 0;
        int presented = 0;
        // Ends after the first frame that gets through; skipped begins only use up tries.
        for (int tries = 0; !presented && tries < 2000; tries++) {
            SDL_PumpEvents();
            if (!rhi_begin_frame(dev)) continue;
            rhi_begin_main_pass(dev, 0.2f, 0.4f, 0.6f, 1.0f);
            rhi_end_pass(dev);
            rhi_audit_set_thread();
            // The flag is up only around the blit, so the names read below come from that call and
            // not from the main pass or the end of the frame.
            rhi_audit_flag = 1;
            rhi_blit_offscreen_to_swapchain(dev);
            rhi_audit_flag = 0;
            rhi_end_frame(dev);
            presented = 1;
        }
        ASSERT_EQ(presented, 1);
        const char *names[32];
        const int n = rhi_audit_call_names(names, 32);
        int copies = 0, blits = 0;
        for (int i = 0; i < n; i++) {
            // Each comparison adds 0 or 1. At most 32 names are fetched, so calls beyond that
            // would not be counted.
            copies += strcmp(names[i], "vkCmdCopyImage") == 0;
            blits += strcmp(names[i], "vkCmdBlitImage") == 0;
        }
        EXPECT_EQ(copies, 1);
        EXPECT_EQ(blits, 0);
        ASSERT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
        EXPECT_EQ(w * 1000 + h, 320240u);
        // Byte offsets of the first pixel, the centre (120 * 320 + 160) * 4 = 154240 and the last
        // pixel. The clear colour 0.2, 0.4, 0.6 becomes 51, 102, 153; as the three differ, swapped
        // channels would show.
        for (const size_t at : {(size_t)0, (size_t)(120 * 320 + 160) * 4, px.size() - 4}) {
            EXPECT_NEAR(px[at + 0], 51, 1);
            EXPECT_NEAR(px[at + 1], 102, 1);
            EXPECT_NEAR(px[at + 2], 153, 1);
        }
        rhi_wait_idle(dev);
        close_window(win);
    });
    EXPECT_EQ(count_lines(out, "[rhi/vk] validation:"), 0) << out;
}

TEST_F(RhiWindow, PresentModes)
{
    Window win;
    std::string out = rhi_capture([&] {
        win = open_window(0);
        // A plain if and not a fatal assertion, which would leave the lambda before close_window.
        if (win.dev) {
            EXPECT_STREQ(rhi_present_mode_name(win.dev), "immediate");
        }
        if (win.dev) {
            EXPECT_EQ(rhi_is_vsync(win.dev), 0);
        }
        close_window(win);
    });
    EXPECT_EQ(count_lines(out, "[rhi/vk] present mode: immediate (--vsync 0)"), 1) << out;
    // Spelt with a capital, the value has no effect: the mode stays fifo, and the check at the end
    // expects no present mode line at all.
    set_switch("TINDREL_PRESENT_MODE", "Immediate");
    out = rhi_capture([&] {
        win = open_window(-1);
        if (win.dev) {
            EXPECT_STREQ(rhi_present_mode_name(win.dev), "fifo");
        }
        close_window(win);
    });
    // Unset before the check and after the window is closed, so the tests that follow do not
    // inherit the switch.
    set_switch("TINDREL_PRESENT_MODE", nullptr);
    EXPECT_EQ(count_lines(out, "present mode"), 0) << out;
}

// A size that settles rebuilds once; rhi_notify_resize rebuilds at the next frame.
TEST_F(RhiWindow, RebuildsAfterAResize)
{
    rhi_capture([&] {
        Window win = open_window(-1);
        ASSERT_NE(win.dev, nullptr);
        rhi_device *dev = win.dev;
        for (int i = 0; i < 3; i++)
            present_frame(dev, nullptr, nullptr);
        // The generation is the test's count of rebuilds: each expected one raises it by exactly
        // 1.
        const uint32_t gen = rhi_swapchain_generation(dev);
        SDL_SetWindowSize(win.window, 500, 400);
        rhi_request_recreate(dev);
        const uint64_t start = SDL_GetTicks64();
        // The rebuild is carried out from within the frames, so they must keep coming until the
        // request is no longer pending, for 5 seconds at most.
        while (rhi_recreate_pending(dev) && SDL_GetTicks64() - start < 5000)
            present_frame(dev, nullptr, nullptr);
        EXPECT_EQ(rhi_recreate_pending(dev), 0);
        EXPECT_EQ(rhi_swapchain_generation(dev), gen + 1);
        uint32_t w = 0, h = 0;
        rhi_swapchain_size(dev, &w, &h);
        EXPECT_EQ(w * 1000 + h, 500400u);
        // Further frames at the settled size, to show that the same resize does not set off a
        // second rebuild.
        for (int i = 0; i < 5; i++)
            present_frame(dev, nullptr, nullptr);
        EXPECT_EQ(rhi_swapchain_generation(dev), gen + 1) << "one rebuild only";

        rhi_notify_resize(dev);
        // The frame is presented in the condition itself, until one gets through. The clock still
        // runs from the first resize, so the 10 seconds cover both rebuilds.
        while (!present_frame(dev, nullptr, nullptr) && SDL_GetTicks64() - start < 10000) {
        }
        EXPECT_EQ(rhi_swapchain_generation(dev), gen + 2);
        EXPECT_EQ(rhi_recreate_pending(dev), 0);
        close_window(win);
    });
}

// A stage filled on one thread is presented by another after it claims the display; a stage
// never filled returns 0 and keeps the image; release presents it unchanged.
TEST_F(RhiWindow, PresentStages)
{
    const std::string out = rhi_capture([&] {
        Window win = open_window(-1);
        ASSERT_NE(win.dev, nullptr);
        rhi_device *dev = win.dev;
        ASSERT_EQ(rhi_present_stage_acquire(dev), 1);
        EXPECT_EQ(rhi_present_stage_acquire(dev), 1); // already held
        // Stage 1 has not been filled yet: the submit returns 0 and the acquired image stays held,
        // as the next line checks.
        EXPECT_EQ(rhi_present_stage_submit(dev, 1), 0);
        EXPECT_EQ(dev->image_acquired, 1);
        // The loop below uses stages 0 to 2; an index beyond them gets the same 0.
        EXPECT_EQ(rhi_present_stage_submit(dev, 3), 0);
        EXPECT_EQ(rhi_present_stage_release(dev), 1);
        EXPECT_EQ(dev->image_acquired, 0);

        // Taken before the handovers and compared after them, so only violations caused by the
        // loop count.
        const uint32_t seams = rhi_seam_violations();
        for (int n = 0; n < 6; n++) {
            SCOPED_TRACE(n);
            // n from 0 to 5 gives stages 0, 1, 2, 0, 1, 2, so each is filled again after it has
            // been presented.
            const uint32_t stage = (uint32_t)n % 3;
            ASSERT_EQ(rhi_begin_frame_staged(dev), 1);
            rhi_begin_main_pass(dev, 0.1f * (float)n, 0.5f, 0.0f, 1.0f);
            rhi_end_pass(dev);
            rhi_end_frame_to_stage(dev, stage);
            // Starts at -1, a value that neither a presented nor an empty stage gives.
            int presented = -1;
            std::thread present([&] {
                // The new thread must claim the display before it submits, or the submit would
                // count as a seam violation.
                rhi_claim_display();
                presented = rhi_present_stage_submit(dev, stage);
            });
            // The join comes before presented is read and before this thread touches the device
            // again, so the two never use it at once.
            present.join();
            EXPECT_EQ(presented, 1);
            // Takes the display back, since the next begin and the calls after the loop run on
            // this thread.
            rhi_claim_display();
        }
        EXPECT_EQ(rhi_seam_violations(), seams);

        // A submit after a rebuild that followed the acquire finds nothing staged in the
        // new stages: 0.
        ASSERT_EQ(rhi_present_stage_acquire(dev), 1);
        // The image acquired just above belongs to the swapchain this rebuild replaces.
        rhi_notify_resize(dev);
        const uint32_t gen = rhi_swapchain_generation(dev);
        while (!rhi_begin_frame_staged(dev)) {
        }
        EXPECT_EQ(rhi_swapchain_generation(dev), gen + 1);
        rhi_begin_main_pass(dev, 1, 1, 1, 1);
        rhi_end_pass(dev);
        // Only stage 0 is filled after the rebuild. Stage 1, last used before it, must therefore
        // give 0, and stage 0 is still there to be presented.
        rhi_end_frame_to_stage(dev, 0);
        EXPECT_EQ(rhi_present_stage_submit(dev, 1), 0);
        EXPECT_EQ(rhi_present_stage_submit(dev, 0), 1);

        // A staged frame with no stage to go to is submitted and shows nothing.
        ASSERT_EQ(rhi_begin_frame_staged(dev), 1);
        // No stage has index 7, yet the frame must still be closed, or the next begin could not
        // start.
        rhi_end_frame_to_stage(dev, 7);
        EXPECT_EQ(rhi_frame_active(dev), 0);
        // The second round shows that the first left no frame open. The message is expected once
        // in the output although two frames take this path.
        ASSERT_EQ(rhi_begin_frame_staged(dev), 1);
        rhi_end_frame_to_stage(dev, 7);
        rhi_wait_idle(dev);
        close_window(win);
    });
    EXPECT_EQ(count_lines(out, "[rhi/vk] end_frame_to_stage: no stage 7 for a frame without an "
                               "image; submitted, nothing shown"),
              1)
        << out;
}

TEST_F(RhiWindow, ProbeWindow)
{
    // Runs the probe as a process of its own, so its output and exit code are checked from
    // outside.
    const RunResult r =
        test_run({TD_RHI_PROBE, "--window", "--frames", "120"}, test_make_dir("probe"));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(
        count_lines(r.output,
                    "[rhi/vk] swapchain: 4 image(s), acquire budget 25.0 ms (refresh 0.000 Hz)"),
        1)
        << r.output;
    EXPECT_EQ(count_lines(r.output, "rhi-probe: presented 120 frame(s), fence skips "), 1)
        << r.output;
    EXPECT_EQ(count_lines(r.output, ", swapchain 640x480, 4 image(s)"), 1) << r.output;
    EXPECT_EQ(count_lines(r.output, "[rhi/vk] validation:"), 0) << r.output;
    EXPECT_EQ(count_lines(r.output, "SEAM"), 0) << r.output;
    // Exit code 2 goes with arguments the probe refuses, such as a missing or non-numeric frame
    // count, and 0 with a plain request for help. The usage line is expected once in both cases.
    const struct {
        std::vector<std::string> args;
        int code;
    } bad[] = {{{"--frames", "0"}, 2},
               {{"--window", "--frames"}, 2},
               {{"--window", "--frames", "x"}, 2},
               {{"--bogus"}, 2},
               {{"--help"}, 0}};
    for (const auto &b : bad) {
        std::vector<std::string> argv = {TD_RHI_PROBE};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        const RunResult rb = test_run(argv, test_make_dir("probe"));
        EXPECT_EQ(rb.exit_code, b.code) << rb.output;
        EXPECT_EQ(count_lines(rb.output, "usage: rhi-probe [--window [--frames N]]"), 1)
            << rb.output;
    }
}

// On the simulation thread begins never block: a frame fence not yet signalled skips the
// frame at once (a fence skip); inside the back-off after an acquire time-out every begin is
// refused (an acquire skip) unless blocking waits are on.
TEST_F(RhiWindow, BeginsThatDoNotBlock)
{
    rhi_capture([&] {
        Window win = open_window(-1);
        ASSERT_NE(win.dev, nullptr);
        rhi_device *dev = win.dev;
        ASSERT_EQ(present_frame(dev, nullptr, nullptr), 1);
        // The fence may be reset only when no queue is still using it, so the GPU has to be idle
        // first.
        rhi_wait_idle(dev);
        VkFence fence = dev->in_flight[dev->frame];
        vkResetFences(dev->device, 1, &fence); // as if its frame were still on the GPU
        const uint64_t skips = rhi_fence_skips(dev);
        EXPECT_EQ(rhi_begin_frame(dev), 0);
        EXPECT_EQ(rhi_fence_skips(dev), skips + 1);
        // An empty submit signals the fence again. Without it the fence would stay unsignalled,
        // and later begins would go on skipping or, with blocking waits on, hang.
        vkQueueSubmit(dev->gfx_queue, 0, nullptr, fence);
        vkWaitForFences(dev->device, 1, &fence, VK_TRUE, UINT64_MAX);

        const uint64_t acquires = rhi_acquire_skips(dev);
        // A point in time the clock will not reach, so the back-off cannot run out during the
        // test.
        dev->acquire_backoff_ns = UINT64_MAX - 1;
        EXPECT_EQ(rhi_begin_frame(dev), 0);
        // A second refusal shows that each begin is counted and that being refused does not end
        // the back-off.
        EXPECT_EQ(rhi_begin_frame(dev), 0);
        EXPECT_EQ(rhi_acquire_skips(dev), acquires + 2);
        // With blocking waits on, the frame goes through despite the back-off set above.
        rhi_set_blocking_waits(dev, 1);
        EXPECT_EQ(present_frame(dev, nullptr, nullptr), 1);
        rhi_set_blocking_waits(dev, 0);
        dev->acquire_backoff_ns = 1; // passed: cleared by the next begin
        EXPECT_EQ(present_frame(dev, nullptr, nullptr), 1);
        EXPECT_EQ(dev->acquire_backoff_ns, 0u);
        rhi_wait_idle(dev);
        close_window(win);
    });
}

// After a rebuild the next one waits for the 16 ms hold-off; rhi_notify_resize clears it.
TEST_F(RhiWindow, RebuildHoldOff)
{
    rhi_capture([&] {
        Window win = open_window(-1);
        ASSERT_NE(win.dev, nullptr);
        rhi_device *dev = win.dev;
        ASSERT_EQ(present_frame(dev, nullptr, nullptr), 1);
        const uint32_t gen = rhi_swapchain_generation(dev);
        dev->recreate_holdoff_ns = UINT64_MAX - 1; // a hold-off that has not run out
        rhi_request_recreate(dev);
        dev->resize_forced = 1; // past the debounce, so only the hold-off stands in the way
        // The refused begin must leave the request pending and not drop it, while the swapchain
        // stays as it was.
        EXPECT_EQ(rhi_begin_frame(dev), 0);
        EXPECT_EQ(rhi_swapchain_generation(dev), gen);
        EXPECT_EQ(rhi_recreate_pending(dev), 1);
        rhi_notify_resize(dev);
        EXPECT_EQ(present_frame(dev, nullptr, nullptr), 1);
        // The held request and the notify together lead to one rebuild, not two.
        EXPECT_EQ(rhi_swapchain_generation(dev), gen + 1);
        // The notify cleared the hold-off, so a non-zero value here was set by the rebuild itself.
        EXPECT_GT(dev->recreate_holdoff_ns, 0u);
        rhi_wait_idle(dev);
        close_window(win);
    });
}
