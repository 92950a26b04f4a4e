// The native renderer's settings and accessors, and the two display policies (extended detail
// and the fog scale): clamps on both sides of each bound, the lines the setters log, and the
// environment notes that need the renderer up (a headless lavapipe device).
#include "core/host/base/env_switches.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_toggles.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The settings and the no-LOD policy live outside the fixture, so both are reset before each test;
// a test that needs the defaults again midway calls the resets itself.
class NativeSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        native_settings_reset_for_tests();
        nolod_reset_for_tests();
    }
};

TEST_F(NativeSettings, SsaaClamps)
{
    // The range is 1 to 4. The first three inputs all end at 1 and the last three at 4, so the
    // setter has to log its line even when the stored value does not change, and with the clamped
    // number: 7 logs 4x.
    const struct { int in, out; } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {4, 4}, {5, 4}, {7, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const std::string out = test_capture_stderr([&] { native_set_ssaa(c.in); });
        EXPECT_EQ(native_get_ssaa(), c.out);
        EXPECT_NE(out.find("ssaa -> " + std::to_string(c.out) + "x (effective factor capped"),
                  std::string::npos) << out;
    }
}

TEST_F(NativeSettings, FieldOfViewClampsAndHoldsTheOcclusionGridOnce)
{
    // Zero means no override, and negative input becomes zero. A positive value below 1 rises to 1
    // instead, so 0.5 does not switch the override off. The top bound of 179 keeps the half angle
    // under 90 degrees, where the tangent has no finite value.
    const struct { float in, out; } cases[] = {
        {-5, 0}, {0, 0}, {0.5f, 1}, {1, 1}, {90, 90}, {179, 179}, {200, 179}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        native_set_fov(c.in);
        EXPECT_EQ(native_get_fov(), c.out);
        // Multiplying by pi / 360 halves the angle and converts it to radians: 90 degrees gives
        // tan(45 degrees) = 1. With no override the result is 0.
        EXPECT_FLOAT_EQ(native_fov_override_tan(), c.out > 0 ? (float)tan(c.out * M_PI / 360) : 0);
    }
    // The loop ended on 179 and its changes may have left a hold running, so both modules are
    // reset before the frames are counted.
    native_settings_reset_for_tests();
    native_occl_reset_for_tests();
    native_set_fov(75);
    EXPECT_EQ(native_occl_hold_frames(), 2);
    // Each tick takes one frame off the hold. Two bring it to 0, so a hold wrongly started again
    // by the repeated 75 would show up as 2.
    native_occl_tick();
    native_occl_tick();
    native_set_fov(75); // the same value: nothing happens
    EXPECT_EQ(native_occl_hold_frames(), 0);
    native_set_fov(76);
    EXPECT_EQ(native_occl_hold_frames(), 2);
}

TEST_F(NativeSettings, PerfStatsLevelAndToggle)
{
    EXPECT_EQ(native_get_perf_stats(), 1) << "the default level";
    // Clamped to 2, and that clamped level is the one the toggle later brings back.
    native_set_perf_stats(5);
    EXPECT_EQ(native_get_perf_stats(), 2);
    native_toggle_perf_stats(0);
    EXPECT_EQ(native_get_perf_stats(), 0);
    EXPECT_FALSE(native_perf_stats_on());
    native_toggle_perf_stats(1);
    EXPECT_EQ(native_get_perf_stats(), 2) << "the last non-zero level";
    // Clamped to 0, which switches the display off without replacing the remembered level 2.
    native_set_perf_stats(-1);
    EXPECT_EQ(native_get_perf_stats(), 0);
    native_toggle_perf_stats(1);
    EXPECT_EQ(native_get_perf_stats(), 2) << "0 is never the last non-zero level";
    native_set_perf_position(3);
    // Bad positions are dropped, not clamped: clamping would have left 5 after this call and 0
    // after the next, but 3 stays.
    native_set_perf_position(6);
    native_set_perf_position(-1);
    EXPECT_EQ(native_get_perf_position(), 3) << "positions outside 0..5 are ignored";
}

TEST_F(NativeSettings, StatsBoxAndVertexListsClamp)
{
    float w = 0, h = 0;
    native_get_stats_box(&w, &h);
    EXPECT_FLOAT_EQ(w, 0.3f);
    EXPECT_FLOAT_EQ(h, 0.05f);
    // One bad dimension rejects the pair, so the valid width 0.5 is not taken either.
    native_set_stats_box(0.5f, 0);
    native_get_stats_box(&w, &h);
    EXPECT_FLOAT_EQ(w, 0.3f) << "both must be positive";
    native_set_stats_box(0.5f, 0.1f);
    native_get_stats_box(&w, &h);
    EXPECT_FLOAT_EQ(w, 0.5f);
    EXPECT_FLOAT_EQ(h, 0.1f);

    std::vector<Native2dVertex> v(20000);
    // Each x holds its own index, so reading 16383 from the last kept vertex shows that the list
    // was cut at its end and kept its order.
    for (size_t i = 0; i < v.size(); i++) v[i] = {(float)i, 0, 0, 0xFFu};
    native_set_stats_overlay_tris(v.data(), (int)v.size());
    int n = 0;
    const Native2dVertex *kept = native_stats_overlay_tris(&n);
    EXPECT_EQ(n, 16384);
    EXPECT_EQ(kept[16383].x, 16383.0f);
    // A negative count empties the list, replacing the 16,384 vertices kept before.
    native_set_stats_overlay_tris(v.data(), -4);
    native_stats_overlay_tris(&n);
    EXPECT_EQ(n, 0);
    native_set_menu_tris(v.data(), 20000);
    native_menu_tris(&n);
    EXPECT_EQ(n, 20000) << "the menu holds 65,536";
    // The zero height discards the width 0.4 as well, while the three vertices are still stored.
    // The outputs start at -1 so that a 0 must have been written by the getter.
    native_set_version_tris(v.data(), 3, 0.4f, 0);
    float vw = -1, vh = -1;
    native_version_tris(&n, &vw, &vh);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(vw, 0.0f) << "the size is stored only when both are positive";
    // Ten glyph entries go in, but the list keeps eight. The array that receives them has room for
    // exactly eight, so the copy must not write more.
    uint64_t glyphs[10][2] = {};
    v.resize(30000);
    native_set_toast_tris(v.data(), 30000, glyphs, 10);
    std::vector<Native2dVertex> out(30000);
    int glyph_count = 0;
    uint64_t got[8][2];
    // The output has room for all 30,000 vertices, so the 24,576 returned is the limit of the
    // stored list, not of the caller's buffer.
    EXPECT_EQ(native_copy_toast_tris(out.data(), 30000, got, &glyph_count), 24576);
    EXPECT_EQ(glyph_count, 8);
}

TEST_F(NativeSettings, SetterLines)
{
    // The lambdas capture nothing, so they convert to plain function pointers. The rows run in
    // order on shared settings, and the getters after the loop see what the last row for each
    // setting left: automatic aspect as 0 and raster 2.
    const struct {
        const char *what;
        void (*set)(void);
        const char *line;
    } cases[] = {
        {"aspect fixed", [] { native_set_aspect(16.0f / 9); }, "aspect -> 1.7778 (Hor+ widen (fixed))"},
        {"aspect auto", [] { native_set_aspect(-1); }, "aspect -> 0.0000 (AUTO (follow window))"},
        {"raster off", [] { native_set_raster_quantize(0); }, "raster-quantize -> off"},
        {"raster 2", [] { native_set_raster_quantize(2); },
         "raster-quantize -> 2x (1024x480 grid, 448 visible lines)"},
        {"vsync", [] { native_set_vsync(0); }, "vsync -> OFF (immediate/mailbox)"},
        {"precision", [] { native_set_vertex_precision(1); }, "vertex-precision -> integer (PSX wobble)"},
        {"dither", [] { native_set_dither(1); }, "dither -> on (PS1 15-bit colour + 4x4 dither)"},
        {"visibility", [] { native_set_terrain_visibility(0); },
         "terrain-visibility -> game (the game's visibility verdict)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = test_capture_stderr(c.set);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_EQ(native_get_aspect(), 0.0f);
    EXPECT_EQ(native_get_raster_quantize(), 2);
    // Without a device this reads -1 even though a row above set vsync to 0. The names, window
    // aspect and clip rows below have fallbacks too.
    EXPECT_EQ(native_get_vsync(), -1) << "no device";
    EXPECT_STREQ(native_gpu_name(), "unknown");
    EXPECT_STREQ(native_present_mode_name(), "none");
    EXPECT_FLOAT_EQ(native_window_aspect(), 4.0f / 3.0f);
    EXPECT_EQ(native_clip_rows(), 224);
}

TEST_F(NativeSettings, WidenRangeHeadless)
{
    native_settings_init_aspect(5.0f / 3.0f); // 1.25 x 4:3, no window
    float x0 = 0, x1 = 0;
    // A width of 512 times 1.25 is 640. The extra 128 is split evenly, 64 on each side, giving -64
    // to 576.
    EXPECT_NEAR(native_widen_x_range(&x0, &x1), 1.25f, 1e-5);
    EXPECT_NEAR(x0, -64, 1e-3);
    EXPECT_NEAR(x1, 576, 1e-3);
    EXPECT_EQ(native_projection_scale(341, 0.625), 1.0) << "no FOV override";
}

// The environment notes need the renderer up: a headless bring-up for screenshots.
std::string with_renderer(void (*fn)(void))
{
    NativeOptions o = {};
    o.renderer = 1;
    o.headless = 1;
    o.wants_captures = 1;
    o.raster_quantize = -1;
    // Bring-up, the notes and shutdown share one capture, so the validation check below covers all
    // three and the caller can search the whole log.
    const std::string out = test_capture_stderr([&] {
        if (native_bring_up(&o, 640, 480) != 0 || !native_is_active()) {
            // The return leaves only the lambda: fn is skipped, the test is marked failed, and the
            // caller still gets the log.
            ADD_FAILURE() << "no renderer";
            return;
        }
        fn();
        native_shutdown();
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return out;
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

TEST_F(NativeSettings, DisplayEnvironmentNotes)
{
    // The game's layout, 512 x 240 with 224 clip rows: no warning.
    std::string out = with_renderer([] {
        native_note_display_env(0, 0, 512, 240);
        native_note_draw_env(0, 8, 512, 224);
        // The same values again: the count of 1 below requires that a repeated note logs nothing.
        // The band of 8 is (240 - 224) / 2.
        native_note_draw_env(0, 8, 512, 224);
    });
    EXPECT_NE(out.find("disp 512x240 @ (0,0) [VRAM px]"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "draw clip 512x224 @ (0,8) [VRAM px] (overscan band=8/side)"), 1u) << out;
    EXPECT_EQ(out.find("disagrees with the game layout"), std::string::npos) << out;
    EXPECT_EQ(native_clip_rows(), 224);

    native_settings_reset_for_tests();
    out = with_renderer([] {
        // A double-buffered 320 x 240 layout, with the display and draw areas swapping between
        // rows 0 and 240. Several of these notes disagree with the expected layout, yet the
        // warning may appear only once.
        native_note_display_env(0, 0, 320, 240);
        native_note_draw_env(0, 0, 320, 240);
        native_note_draw_env(0, 240, 320, 240);
        native_note_display_env(0, 240, 320, 240);
        native_note_draw_env(0, 0, 320, 240);
    });
    EXPECT_EQ(count_of(out, "display env 320x240 disp / 240 clip rows disagrees with the game "
                            "layout 512x240 disp / 224 clip rows"),
              1u) << out;
    int32_t lay[8];
    // The first four values are the display area and the last four the draw area, each as x, y,
    // width, height. They hold the latest notes: display at (0, 240), draw at (0, 0).
    native_live_layout(lay);
    const int32_t want[8] = {0, 240, 320, 240, 0, 0, 320, 240};
    for (int i = 0; i < 8; i++) EXPECT_EQ(lay[i], want[i]) << i;
}

TEST_F(NativeSettings, FogScaleAndExtendedDetail)
{
    // The range is 0.25 to 100, and the upper bound itself counts as no fog, so 100 and 500 both
    // report fog off.
    const struct { float in, out; int fog_on; } cases[] = {
        {0.1f, 0.25f, 1}, {0.25f, 0.25f, 1}, {3, 3, 1}, {100, 100, 0}, {500, 100, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        nolod_set_fog_scale(c.in);
        EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), c.out);
        EXPECT_EQ(nolod_fog_on(), c.fog_on);
    }
    // An explicit scale survives the live toggle.
    nolod_set_fog_scale(4);
    // The second argument 0 means that no scale is given, so the 4 set above stays.
    const std::string out = test_capture_stderr([] { nolod_toggle(1, 0); });
    EXPECT_EQ(g_nolod_extended.load(), 1u);
    EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), 4);
    EXPECT_NE(out.find("live toggle -> EXTENDED (fog x4.00)"), std::string::npos) << out;

    // A configured scale of 150 is no fog to switch on: the switch uses the game's fog.
    nolod_reset_for_tests();
    const NolodRequest configured = {0, 1, 150};
    nolod_configure(&configured);
    // Configuring stores 150 as given, unlike nolod_set_fog_scale, which would cut it to 100.
    EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), 150);
    nolod_set_fog(1);
    EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), 1);
    nolod_set_fog(0);
    EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), 100);

    // Without an explicit scale the toggle takes the configured one, else 100 / 1.
    nolod_reset_for_tests();
    nolod_toggle(1, 0);
    EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), 100);
    nolod_toggle(0, 0);
    EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), 1);
    // A scale passed with the toggle is used whichever way the toggle goes, here with extended
    // detail off.
    nolod_toggle(0, 2.5f);
    EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), 2.5f);
}

TEST_F(NativeSettings, NoLodNeedsTheNativeDisplay)
{
    // A request holds the no-LOD flag, whether the native renderer is used, and a fog scale, 0 for
    // none given. Without the native renderer the flag leaves extended detail off but still sets
    // the default fog to 100: {1, 0, 0} ends as 0 and 100.
    const struct {
        const char *what;
        NolodRequest req;
        uint32_t extended;
        float fog;
        const char *line;
    } cases[] = {
        {"refcore", {1, 0, 0}, 0, 100, "--no-lod is native-renderer-only"},
        {"refcore, fog given", {1, 0, 3}, 0, 3, "--no-lod is native-renderer-only"},
        {"native", {1, 1, 0}, 1, 100, "--no-lod: native display policy"},
        {"no --no-lod", {0, 1, 0}, 0, 1, nullptr},
        {"no --no-lod, fog given", {0, 1, 2}, 0, 2, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nolod_reset_for_tests();
        // Starts at 1 so that the rows expecting 0 prove that nolod_configure clears it.
        g_nolod_extended.store(1);
        const std::string out = test_capture_stderr([&] { EXPECT_EQ(nolod_configure(&c.req), 0); });
        EXPECT_EQ(g_nolod_extended.load(), c.extended);
        EXPECT_FLOAT_EQ(g_nolod_fog_scale.load(), c.fog);
        // A null line means the log is not checked, not that it must be empty.
        if (c.line) { EXPECT_NE(out.find(c.line), std::string::npos) << out; }
    }
    nolod_reset_for_tests();
    g_nolod_extended.store(1);
    // A null request is accepted and also clears extended detail.
    nolod_configure(nullptr);
    EXPECT_EQ(g_nolod_extended.load(), 0u);
}

} // namespace
