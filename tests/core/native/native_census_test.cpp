// The present census and the phase timers: the census lines of a run's presents (two window
// sizes, the totals line), an exit with nothing composed, the setters' index bounds, the phase
// line's percentiles from fed values and times, and presents per second from fed counter
// values. The frames render on a headless lavapipe device with the validation layer on.
#include "core/host/base/env_switches.h"
#include "core/native/native_census.h"
#include "core/native/native_frame.h"
#include "core/native/native_freeze.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_ssaa.h"
#include "core/native/native_state.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

bool has(const std::string &out, const std::string &what)
{
    return out.find(what) != std::string::npos;
}

TEST(PresentCensus, NothingComposedPrintsNoCensus)
{
    // The counts are kept for the whole process, so presents of earlier tests must be dropped
    // first. The report needs no device, which is why the rig is not brought up.
    native_census_reset_for_tests();
    native_frame_reset_for_tests();
    const std::string out = test_capture_stderr([] { native_present_census_report(); });
    EXPECT_FALSE(has(out, "present-census")) << out;
}

TEST(PresentCensus, TwoWindowSizesAndTheTotals)
{
    native_census_reset_for_tests();
    native_rig_bring_up();
    // The resets and the layout come after the rig is up and before the scene frame begins, so
    // that the triangles land in an empty scene with a known layout.
    native_frame_reset_for_tests();
    native_scene_reset_for_tests();
    native_rig_note_layout();
    native_scene_begin_frame(3);
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{0, 8}, {512, 8}, {0, 232}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 0.5f;
        t.v[k].rgba = 0xFF2040FFu;
    }
    // Four copies of one triangle give the "tris 4..4 (mean 4)" of the census line. The scene is
    // not begun again between the renders, so the three frames show the same content.
    for (int i = 0; i < 4; i++) native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    std::string out = test_capture_stderr([] {
        native_render_frame(0, 0);
        native_render_frame(0, 0);
        // A later extent: the census takes the window size each present had.
        g_native.window_w = 800;
        // This present is the one "at another extent", while the line names 640x448, the size of
        // the other two. The width is put back right after it so that the rest of the run sees the
        // rig's own size.
        native_render_frame(0, 0);
        g_native.window_w = 640;
    });
    EXPECT_FALSE(has(out, "[rhi/vk] validation:")) << out;
    // A canonical present of another type (ring renders feed these).
    native_census_add(NATIVE_TYPE_CANONICAL, 1, 320, 240, 0, 0, 2);
    out = test_capture_stderr([] { native_present_census_report(); });
    EXPECT_TRUE(has(out, "present-census: inline: 3 frame(s): 3 scene, 0 vram-fb, 0 refcore-ref, "
                         "0 clear; 640x448 (1 at another extent), 0 at full extent; tris 4..4 "
                         "(mean 4), retained sectors 0..0 (mean 0), 3 with none"))
        << out;
    EXPECT_TRUE(has(out, "present-census: canonical: 1 frame(s): 0 scene, 1 vram-fb, 0 "
                         "refcore-ref, 0 clear; 320x240 (0 at another extent), 0 at full extent; "
                         "tris 0..0 (mean 0), retained sectors 2..2 (mean 2), 0 with none"))
        << out;
    // A type without presents gets no line, rather than a line of zeros.
    EXPECT_FALSE(has(out, "intermediate:")) << out;
    // The canonical present fed by hand has its own line but does not raise this total, which
    // stays at the three rendered frames.
    EXPECT_TRUE(has(out, "present-census: 3 composed frame(s) total, 0 showed something other "
                         "than their predecessor, 0 changed scene kind; 0 frame(s) never began"))
        << out;
    native_rig_shut_down();
}

TEST(PhaseTimers, SettersOutsideTheirRangeChangeNothing)
{
    native_census_reset_for_tests();
    // One valid write to each array comes first, so that the comparison below is not merely zeros
    // against zeros.
    native_phase_add_us(0, 5);
    native_stat_set(3, 7);
    uint32_t p0[NATIVE_PHASES], s0[NATIVE_FRAME_STATS], p1[NATIVE_PHASES], s1[NATIVE_FRAME_STATS];
    native_phase_values(p0, s0);
    // The nine phases have indices 0 to 8 and the four stats 0 to 3, so 9 and 4 are the first
    // values past the end, and -1 is the first before the start.
    native_phase_add_us(9, 100);
    native_phase_add_us(-1, 100);
    native_stat_set(4, 100);
    native_stat_set(-1, 100);
    native_phase_values(p1, s1);
    // Comparing whole arrays also catches a stray write that landed in a neighbouring slot.
    EXPECT_EQ(memcmp(p0, p1, sizeof p0), 0);
    EXPECT_EQ(memcmp(s0, s1, sizeof s0), 0);
    EXPECT_EQ(p1[0], 5u);
    EXPECT_EQ(s1[3], 7u);
}

TEST(PhaseTimers, Percentiles)
{
    const std::vector<std::vector<uint32_t>> sets = {
        {}, {42}, {3, 1, 2}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
    };
    for (const auto &set : sets) {
        SCOPED_TRACE(testing::Message() << set.size() << " value(s)");
        // The function gets a writable pointer to v, so the expected values come from a separate
        // sorted copy.
        std::vector<uint32_t> v = set, sorted = set;
        std::sort(sorted.begin(), sorted.end());
        // Nonzero start values show that the empty set really writes zeros.
        uint32_t p50 = 9, p99 = 9, max = 9;
        native_phase_percentiles(v.data(), (int)v.size(), &p50, &p99, &max);
        const int n = (int)sorted.size();
        EXPECT_EQ(p50, n ? sorted[n / 2] : 0u);
        // The index is cut down, not rounded: ten values give (int)(9 * 0.99) = 8, the ninth
        // smallest, while p50 takes sorted[5], the upper of the two middle values.
        EXPECT_EQ(p99, n ? sorted[(int)((n - 1) * 0.99)] : 0u);
        EXPECT_EQ(max, n ? sorted[n - 1] : 0u);
    }
    // 200 values 1..200: p50 101, p99 sorted[197] = 198, max 200.
    std::vector<uint32_t> v(200);
    // Filled from 200 down to 1, so an implementation that skipped the sort would give a p50 of
    // 100 instead of 101.
    for (int i = 0; i < 200; i++) v[i] = 200 - i;
    uint32_t p50, p99, max;
    native_phase_percentiles(v.data(), 200, &p50, &p99, &max);
    EXPECT_EQ(p50, 101u);
    EXPECT_EQ(p99, 198u);
    EXPECT_EQ(max, 200u);
}

TEST(PhaseTimers, LineFromFedSamples)
{
    native_census_reset_for_tests();
    const uint32_t comp[5] = {50, 10, 40, 20, 30};
    std::string out = test_capture_stderr([&] {
        // Each sample call closes one frame: it stores what was added since the last call and
        // clears it. The times 1000 to 5000 us stay within one second, so these five calls only
        // collect.
        for (int i = 0; i < 5; i++) {
            native_phase_add_us(6, comp[i]);
            native_phase_add_us(7, 1000 + (uint32_t)i);
            native_stat_set(1, 100 * (uint32_t)(i + 1));
            EXPECT_EQ(native_phase_sample_at(9, 1000 + i * 1000, 1), 0) << "within a second";
        }
        native_phase_add_us(6, 60);
        native_stat_set(1, 600);
        // The first sample was at 1000 us, so 1,000,000 us have passed and the line is due. It
        // covers six frames, with a tris mean of 2100 / 6 = 350.
        EXPECT_EQ(native_phase_sample_at(9, 1001000, 1), 1) << "past 999,999 us";
    });
    // comp: 10 20 30 40 50 60 -> p50 sorted[3] = 40, p99 sorted[4] = 50, max 60; gpu: 0 (the
    // sixth frame added none) 1000..1004 -> 1002/1003/1004.
    EXPECT_TRUE(has(out, "[phase f=9 n=6] rex 0/0/0 ter 0/0/0 moby 0/0/0 shdw 0/0/0 kel 0/0/0 "
                         "prep 0/0/0 comp 40/50/60 gpu 1002/1003/1004 sim 0/0/0 | mobys avg 0 "
                         "max 0 | tris avg 350 max 600 | draws avg 0 max 0 | culled avg 0 max 0  "
                         "(p50/p99/max us)\n"))
        << out;
    uint32_t p[NATIVE_PHASES], s[NATIVE_FRAME_STATS];
    native_phase_values(p, s);
    EXPECT_EQ(p[6], 0u) << "a sample resets the accumulators";
    // The second restarts at the last line: 1002000 is just 1000 us after it and gives 0, while
    // 2002000 is 1,001,000 us after it and gives 1. The last argument of 0 suppresses the line but
    // not the timing.
    out = test_capture_stderr([] { EXPECT_EQ(native_phase_sample_at(9, 1002000, 0), 0); });
    EXPECT_EQ(out, "");
    out = test_capture_stderr([] { EXPECT_EQ(native_phase_sample_at(9, 2002000, 0), 1); });
    EXPECT_EQ(out, "") << "due, but only the profiler records: no line";
}

TEST(PresentRate, FromFedCounterValues)
{
    const uint64_t F = 1000000; // a 1 MHz counter
    NativeFpsTrack t = {};
    EXPECT_EQ(native_fps_step(&t, 5000000, F), 0) << "the first call stores the value";
    // 29 steps of 16667 ticks make 483,343, still short of the 500,000 that are half a second at
    // this rate.
    for (int i = 1; i < 30; i++) EXPECT_EQ(native_fps_step(&t, 5000000 + i * 16667, F), 0);
    EXPECT_EQ(native_fps_step(&t, 5000000 + 30 * 16667, F), 1) << "half a second";
    // 30 presents in 500,010 ticks are 59.999 per second, so the result has to be rounded, not
    // cut.
    EXPECT_EQ(t.result, 60);
    // The new window starts at 5,500,010, where the last one ended. 15 steps of 33333 make
    // 499,995, five ticks short; the 16th makes 533,328, and 16 presents in that time are 30 per
    // second.
    for (int i = 1; i < 16; i++) EXPECT_EQ(native_fps_step(&t, 5500010 + i * 33333, F), 0);
    EXPECT_EQ(native_fps_step(&t, 5500010 + 16 * 33333, F), 1);
    EXPECT_EQ(t.result, 30);
}

TEST(Supersampling, FactorUnderTheGpuLimit)
{
    // The factor is the largest one, up to the clamped setting, whose multiple of the width still
    // fits max_dim. For the third row 4 * 4097 = 16388 is over 16384 and 3 * 4097 = 12291 fits.
    // The result does not go below 1, even when the window alone is too large.
    const struct {
        int setting;
        int32_t w, h;
        uint32_t max_dim;
        int k;
    } rows[] = {
        {4, 4096, 2304, 16384, 4}, // 4 x 4096 is the limit itself
        {4, 4096, 2304, 8192, 2},  // 3 x 4096 is over: capped to 2
        {4, 4097, 100, 16384, 3},
        {9, 640, 480, 16384, 4},   // the setting clamps to 4
        {0, 640, 480, 16384, 1},
        {2, 9000, 100, 8192, 1},   // even 1 is over: no supersampling
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.setting << " at " << r.w << " with " << r.max_dim);
        EXPECT_EQ(native_ssaa_factor(r.setting, r.w, r.h, r.max_dim), r.k);
    }
}

// Pixels of the picture that are neither the background (black) nor the triangle (white).
int intermediate_pixels(const std::string &path)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 4);
    // -1 fails both callers' checks, the equality with 0 and the count above 100, so an unreadable
    // picture cannot pass as one without edge colours.
    if (!px) return -1;
    int count = 0;
    for (int i = 0; i < w * h; i++) {
        const unsigned char *p = px + 4 * i;
        // The margin of 8 levels at both ends keeps small rounding differences from counting as
        // edge colours.
        const bool black = p[0] < 8 && p[1] < 8 && p[2] < 8;
        const bool white = p[0] > 247 && p[1] > 247 && p[2] > 247;
        count += !black && !white;
    }
    stbi_image_free(px);
    return count;
}

TEST(Supersampling, DiagonalEdgeGetsIntermediateColours)
{
    native_rig_bring_up();
    const std::string dir = test_binary_dir() + "/test-pictures/native-ring";
    std::error_code ec;
    // The error code overload does not throw. If the directory cannot be made, the missing picture
    // shows up as a failed load.
    std::filesystem::create_directories(dir, ec);
    for (int ssaa : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "SSAA " << ssaa);
        native_frame_reset_for_tests();
        native_scene_reset_for_tests();
        native_rig_note_layout();
        native_scene_begin_frame(20 + ssaa);
        SceneTri t;
        memset(&t, 0, sizeof t);
        // No edge is parallel to the pixel grid, so with supersampling many pixels along the edges
        // are partly covered.
        const float xy[3][2] = {{40, 20}, {470, 60}, {60, 220}};
        for (int k = 0; k < 3; k++) {
            t.v[k].x = xy[k][0];
            t.v[k].y = xy[k][1];
            t.v[k].z = 0.5f;
            t.v[k].rgba = 0xFFFFFFFFu;
        }
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
        std::string out = test_capture_stderr([&] {
            // Set before the render, because the factor in effect is checked after it. The run
            // with 1 is the baseline: without averaging, a pixel is either black or white.
            native_set_ssaa(ssaa);
            native_render_frame(0, 0);
        });
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
        EXPECT_EQ(native_ssaa_effective(), ssaa);
        if (ssaa == 2) {
            EXPECT_NE(out.find("SSAA 2x -> scene RT 1280x896 (window 640x448, GPU max dim "),
                      std::string::npos)
                << out;
        }
        const std::string path = dir + "/ssaa-" + std::to_string(ssaa) + ".png";
        test_capture_stderr([&] { native_write_frame_png_ex(path.c_str(), "ssaa", nullptr, nullptr); });
        const int mid = intermediate_pixels(path);
        if (ssaa == 1)
            EXPECT_EQ(mid, 0);
        else
            EXPECT_GT(mid, 100) << "the resolve averages the edge's samples";
    }
    // The factor is set back to 1 so that the tests after this one render without supersampling.
    test_capture_stderr([] { native_set_ssaa(1); });
    native_rig_shut_down();
}

// The centre pixel of the offscreen picture as 0xRRGGBB, the picture saved as name.
uint32_t centre_pixel(const std::string &dir, const char *name)
{
    const std::string path = dir + "/" + name + ".png";
    test_capture_stderr([&] { native_write_frame_png_ex(path.c_str(), name, nullptr, nullptr); });
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 4);
    // The packed colour has 24 bits, so a value with the top byte set cannot be mistaken for a
    // real pixel.
    if (!px) return 0xFFFFFFFFu;
    const unsigned char *p = px + ((size_t)(h / 2) * w + w / 2) * 4;
    // Red goes into the high byte here, while scene colours keep it in the low one: a triangle of
    // 0xFF0000FF reads back as 0xFF0000.
    const uint32_t c = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    stbi_image_free(px);
    return c;
}

void full_display_tri(uint32_t rgba)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    // The corners lie far outside so that one triangle fills the display. Even the point (512,
    // 240) is inside: 612/1300 + 340/700 is about 0.96, below 1.
    const float xy[3][2] = {{-100, -100}, {1200, -100}, {-100, 600}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 0.5f;
        t.v[k].rgba = rgba;
    }
    native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
}

TEST(FreezeSnapshot, AFrozenSceneShowsTheSnapshot)
{
    native_rig_bring_up();
    const std::string dir = test_binary_dir() + "/test-pictures/native-ring";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    native_frame_reset_for_tests();
    native_scene_reset_for_tests();
    native_rig_note_layout();
    EXPECT_EQ(native_freeze_snapshot(), nullptr);
    native_scene_begin_frame(40);
    full_display_tri(0xFF00FF00u); // green, keepable
    // Rendered only as the snapshot: no composed frame of it, so no freeze capture either.
    std::string out = test_capture_stderr([] { native_render_freeze_snapshot(1.0f); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    EXPECT_NE(native_freeze_snapshot(), nullptr);
    // Rendering the snapshot alone must not count as a freeze capture; the two are separate
    // states.
    EXPECT_EQ(native_freeze_valid(), 0);

    // The next scene is red, but frozen: it shows the snapshot.
    native_scene_begin_frame(41);
    full_display_tri(0xFF0000FFu);
    // The hold and the freeze word together make this scene frozen. That makes it unfit as a
    // snapshot and makes the composed frame show the stored one.
    native_scene_set_latch_hold(1);
    native_scene_set_freeze_word(0, 0, 0, 127);
    out = test_capture_stderr([] {
        native_render_freeze_snapshot(1.0f); // not keepable: the snapshot stays
        native_render_frame(0, 0);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    // Green proves two things at once: the frozen frame showed the snapshot, and the second
    // snapshot call did not replace it with the red scene.
    EXPECT_EQ(centre_pixel(dir, "freeze-shown"), 0x00FF00u);

    // Unfrozen, the same scene shows itself.
    native_scene_set_freeze_word(-1, 0, 0, 0);
    native_scene_set_latch_hold(0);
    test_capture_stderr([] { native_render_frame(0, 0); });
    // The scene was not begun again, so the red triangle was there all along and the freeze had
    // just covered it.
    EXPECT_EQ(centre_pixel(dir, "freeze-off"), 0xFF0000u);
    native_rig_shut_down();
}

} // namespace
