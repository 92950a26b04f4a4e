// Modes, layout, targets, scene selection and the present dump, on a headless lavapipe device
// with the validation layer on (a validation line fails the test).
#include "core/host/base/env_switches.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/rhi/rhi_vulkan.h"
#include "refcore/refgpu.h"
#include "refcore/refx.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <SDL.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Checks the native layer's layout arithmetic, scene history, mode switches, caches and 2D drawing
// by setting state, calling one entry point and comparing numbers, log text or pixels. The pure
// arithmetic tests need no device and start from a shut-down layout, because the layout's state is
// global and would carry over from the test before. Tests that create GPU objects run inside
// with_device, which owns the device and returns the captured stderr, so that log lines can be
// compared afterwards. Switches go through set_switch, which changes the environment and then has
// the cached switches read again; a test that sets one clears it at its end.
void set_switch(const char *name, const char *value)
{
    test_setenv(name, value);
    env_switches_reread();
}

// Runs fn with a headless device of w x h handed to the layout, stderr captured; returns it.
// The device of the running with_device, idle before a test changes the environment (see
// test_setenv).
rhi_device *s_device;
// Installed as test_setenv's wait hook while with_device runs its callback. The null check covers
// a call made when no device is current.
void wait_for_device(void)
{
    if (s_device) rhi_wait_idle(s_device);
}

// A fatal ASSERT inside fn returns from fn alone, so the teardown after it still runs and the
// device does not outlive the test. The validation check comes after the capture has ended, so it
// also covers messages printed while the layout and the device are torn down.
std::string with_device(uint32_t w, uint32_t h, const std::function<void(rhi_device *)> &fn)
{
    const std::string out = test_capture_stderr([&] {
        rhi_device *dev = rhi_create_headless("native-layout-test", w, h);
        if (!dev) {
            ADD_FAILURE() << "no headless device";
            return;
        }
        // The layout gets the device and the window size before fn runs, so fn can ask for targets
        // straight away.
        native_layout_set_device(dev);
        native_layout_set_window_size((int32_t)w, (int32_t)h);
        s_device = dev;
        test_env_set_wait(wait_for_device);
        fn(dev);
        // Teardown runs in reverse: the hook goes before the pointer it reads, and the layout
        // shuts down while the device it was given still exists.
        test_env_set_wait(nullptr);
        s_device = nullptr;
        native_layout_shutdown();
        rhi_destroy(dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return out;
}

// The last pair, 640 x 448, is what the quads' texture range has to reach in
// WidenFactorAndHalfExtents.
const int32_t DISPLAY_640x448[8] = {0, 0, 640, 480, 0, 16, 640, 448};

// Builds a layout from nothing: the shutdown drops earlier state, the setters store the inputs and
// native_update_layout computes from them. W x H is the window, RW x RH the reference picture; an
// aspect of 0 leaves the shape to the window.
void layout_for(int32_t W, int32_t H, int32_t RW, int32_t RH, float aspect)
{
    native_layout_shutdown();
    native_layout_set_display(DISPLAY_640x448);
    native_layout_set_window_size(W, H);
    native_layout_set_reference_size(RW, RH);
    native_layout_set_aspect(aspect);
    native_update_layout();
}

// wf is how much wider than the reference the picture gets, and half_w and half_h are the
// reference picture's half extents in NDC, where 1 fills the axis.
TEST(NativeLayout, WidenFactorAndHalfExtents)
{
    // Worked rows: 1920 x 1080 gives wf = 448 * 1920 / (640 * 1080) = 1.244, and half_w is its
    // inverse, 0.804. The square window is limited by its width: the scale is 1024 / 640 = 1.6, so
    // 448 rows cover 717 of 1024 pixels, a half_h of 0.7. With --aspect 1.7778, wf is 1.7778 /
    // (4/3) = 1.33335 and the picture is 640 * 1.33335 = 853 units wide, which is where the 853 in
    // the expected heights comes from.
    const struct {
        const char *what;
        int32_t W, H;
        float aspect;
        float wf, half_w, half_h;
    } cases[] = {
        {"16:9 window over 640x448 widens", 1920, 1080, 0, 448.0f * 1920 / (640.0f * 1080),
         1 / (448.0f * 1920 / (640.0f * 1080)), 1},
        {"square window letterboxes", 1024, 1024, 0, 1, 640 * 1.6f / 1024, 0.7f},
        {"exactly the reference aspect", 640, 448, 0, 1, 1, 1},
        {"--aspect 16:9 in a 16:9 window", 1920, 1080, 1.7778f, 1.33335f, 0.75f,
         448.0f * (1920.0f / 853) / 1080},
        {"--aspect 16:9 in a square window", 1024, 1024, 1.7778f, 1.33335f, 0.75f, 448.0f / 853},
        {"--aspect 4:3", 1920, 1080, 1.3333333f, 1, 640 * (1080.0f / 448) / 1920, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        layout_for(c.W, c.H, 640, 448, c.aspect);
        NativeDrawLayout l;
        native_draw_layout(&l);
        EXPECT_NEAR(l.wf, c.wf, 1e-3);
        EXPECT_EQ(l.centre_x, 0.0f);
        EXPECT_NEAR(l.half_h, c.half_h, 1e-3);
        EXPECT_NEAR(l.half_w, c.half_w, 1e-3);
    }
    // --aspect 16:9 keeps wf 1.3333 whatever the window.
    for (int32_t W : {800, 1024, 2560, 3440}) {
        layout_for(W, 1024, 640, 448, 1.7778f);
        NativeDrawLayout l;
        native_draw_layout(&l);
        EXPECT_NEAR(l.wf, 1.3333f, 1e-3) << W;
    }
    // The range is counted in display pixels, not 0 to 1: quad vertex 1 carries the right edge,
    // 640, and vertex 2 the bottom edge, 448.
    layout_for(1920, 1080, 640, 448, 0);
    EXPECT_NEAR(native_layout_quads()[1].uv[0], 640.0f, 1e-6) << "texture range is the display";
    EXPECT_NEAR(native_layout_quads()[2].uv[1], 448.0f, 1e-6);
}

// A zero in either the window or the reference size must give wf 0, which stands for "no layout",
// instead of a division by zero. One case has a zero window width, the other a zero reference
// height.
TEST(NativeLayout, NothingWithoutSizes)
{
    layout_for(0, 1080, 640, 448, 0);
    NativeDrawLayout l;
    native_draw_layout(&l);
    EXPECT_EQ(l.wf, 0.0f) << "no window size: no layout";
    layout_for(1920, 1080, 640, 0, 0);
    native_draw_layout(&l);
    EXPECT_EQ(l.wf, 0.0f);
}

// Round trip: a PSX point goes to NDC, then to a target pixel, and the four factors must bring it
// back. k holds the x scale, x offset, y scale and y offset, in that order.
TEST(NativeLayout, TargetToPsxInvertsPsxToNdc)
{
    const struct {
        int32_t W, H, TW, TH;
        float aspect;
        int capture;
    } layouts[] = {
        {1920, 1080, 1920, 1080, 0, 0}, {1024, 1024, 1024, 1024, 0, 0},
        {1920, 1080, 3840, 2160, 1.7778f, 0}, {1280, 720, 640, 448, 0, 1},
    };
    // The last two points lie outside the 640 x 448 picture, so the mapping has to stay linear
    // there and must not clamp.
    const float points[][2] = {{0, 0}, {320, 224}, {639, 447}, {-80, 10}, {700.5f, 460.25f}};
    for (const auto &l : layouts) {
        SCOPED_TRACE(std::to_string(l.W) + "x" + std::to_string(l.H) +
                     (l.capture ? " capture" : ""));
        layout_for(l.W, l.H, 640, 448, l.aspect);
        native_set_capture_mode(l.capture, 1.25f);
        native_set_current_target_size(l.TW, l.TH);
        float k[4];
        native_target_to_psx(k);
        for (const auto &p : points) {
            float nx, ny;
            native_psx_to_ndc(p[0], p[1], &nx, &ny);
            // NDC runs from -1 to 1 with y up, while target pixels count down from the top, hence
            // 1 - ny for the row. With a target 1080 high, ny = 1 is row 0 and ny = -1 is row
            // 1080.
            const float px = (nx + 1) * 0.5f * l.TW, py = (1 - ny) * 0.5f * l.TH;
            EXPECT_NEAR(px * k[0] + k[1], p[0], 1e-2) << p[0];
            EXPECT_NEAR(py * k[2] + k[3], p[1], 1e-2) << p[1];
        }
        // Capture mode is global, so it is switched off before the next row builds its layout.
        native_set_capture_mode(0, 0);
    }
}

// Without a display set, the clip rows sit in the middle of the 240 lines: (240 - 224) / 2 = 8
// rows lie above them. In capture mode those rows fill the target, so y = 8 maps to +1 and y = 8 +
// 224 = 232 to -1.
TEST(NativeLayout, PsxToNdcDefaultsAndParams)
{
    native_layout_shutdown();
    native_layout_set_window_size(640, 480);
    native_layout_set_reference_size(512, 240);
    native_update_layout();
    NativeLayoutParams p;
    EXPECT_EQ(native_layout_params(&p), 0);
    EXPECT_EQ(p.display_w, 512.0f) << "no game layout: 512 x 240 with 224 rows";
    EXPECT_EQ(p.clip_rows, 224.0f);
    EXPECT_EQ(p.top_rows, 8.0f);
    float x, y;
    native_set_capture_mode(1, 1.0f);
    native_psx_to_ndc(0, 8, &x, &y);
    EXPECT_NEAR(x, -1.0f, 1e-6);
    EXPECT_NEAR(y, 1.0f, 1e-6);
    native_psx_to_ndc(512, 232, &x, &y);
    EXPECT_NEAR(x, 1.0f, 1e-6);
    EXPECT_NEAR(y, -1.0f, 1e-6);
    // The return value follows capture mode: 0 in the earlier call, 1 here, while the mode is on.
    EXPECT_EQ(native_layout_params(&p), 1);
    native_set_capture_mode(0, 0);
}

TEST(NativeLayout, QuadVertices)
{
    rhi_vertex q[6];
    native_quad_vertices(q, 0.5f, -0.25f, 0.25f, 0.5f, 0, 0, 1, 2, 0x11223344u);
    const float want[6][4] = {{0.25f, 0.25f, 0, 0}, {0.75f, 0.25f, 1, 0}, {0.75f, -0.75f, 1, 2},
                              {0.25f, 0.25f, 0, 0}, {0.75f, -0.75f, 1, 2}, {0.25f, -0.75f, 0, 2}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(q[i].pos[0], want[i][0]) << i;
        EXPECT_EQ(q[i].pos[1], want[i][1]) << i;
        EXPECT_EQ(q[i].uv[0], want[i][2]) << i;
        EXPECT_EQ(q[i].uv[1], want[i][3]) << i;
        EXPECT_EQ(q[i].pos[2], 0.0f);
        EXPECT_EQ(q[i].color, 0x11223344u);
    }
}

// The requested delay of 7 is held to the maximum of 3. Frame f gets f triangles, so the count
// returned by the selection tells which frame it came from.
TEST(NativeLayout, SceneDelayDrawsThreeClosesBackOnceThreeClosed)
{
    native_layout_shutdown();
    native_scene_reset_for_tests();
    set_switch("TINDREL_NATIVE_SCENE_DELAY", "7");
    EXPECT_EQ(native_scene_delay(), 3);
    for (int f = 1; f <= 5; f++) {
        native_scene_begin_frame(f);
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int i = 0; i < f; i++) native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        int32_t n = -1;
        uint32_t back = 1;
        const SceneTri *tris = native_scene_select(&n, &back, nullptr, nullptr, nullptr, nullptr);
        // Frame f is still open when the selection is made, so f - 1 scenes are closed. At f = 3
        // only two are, and the live scene is used; at f = 4 three are, and frame 1 with its
        // single triangle comes back.
        const int closed = f - 1;
        if (closed < 3) {
            EXPECT_EQ(tris, native_scene_tris()) << f;
            EXPECT_EQ(n, f) << "the live scene";
            EXPECT_EQ(native_scene_stamp(), f);
        } else {
            EXPECT_NE(tris, native_scene_tris()) << f;
            EXPECT_EQ(n, f - 3) << "three closes back";
            EXPECT_EQ(native_scene_stamp(), f - 3);
        }
    }
    // Unset, empty and negative values all mean no delay. The layout is shut down after each
    // change so that the delay settled for one row does not answer for the next.
    const struct {
        const char *value;
        int delay;
    } cases[] = {{nullptr, 0}, {"", 0}, {"-2", 0}, {"2", 2}, {"3", 3}};
    for (const auto &c : cases) {
        set_switch("TINDREL_NATIVE_SCENE_DELAY", c.value);
        native_layout_shutdown();
        EXPECT_EQ(native_scene_delay(), c.delay) << (c.value ? c.value : "<unset>");
    }
    set_switch("TINDREL_NATIVE_SCENE_DELAY", nullptr);
}

// Each side is 4 times the size in pixels, which is rounded first and at least 1. Both scales are
// in window heights, so the width is multiplied by 480 as well, not by 640: 0.5 gives 240 pixels
// and a target 960 wide. 2.6 rounds up to 3 and gives 12, while 2.4 rounds down to 2 and gives 8.
TEST(NativeLayoutDevice, SupersampledTargetSizes)
{
    const std::string out = with_device(640, 480, [](rhi_device *dev) {
        const struct {
            float sx, sy;
            int32_t w, h;
        } cases[] = {
            {0.2f / 480, 0.2f / 480, 4, 4}, // sy x H = 0.2 rounds to 0: at least one
            {0.5f, 0.25f, 4 * 240, 4 * 120},
            {2.6f / 480, 2.4f / 480, 12, 8},
        };
        for (const auto &c : cases) {
            rhi_texture *t = nullptr;
            int32_t w = 0, h = 0;
            native_ensure_ss_target(&t, &w, &h, c.sx, c.sy, "test");
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            ASSERT_NE(t, nullptr);
            rhi_texture *first = t;
            // The same request again must return the same texture, not a new one, which would also
            // leave the first without an owner here.
            native_ensure_ss_target(&t, &w, &h, c.sx, c.sy, "test");
            EXPECT_EQ(t, first) << "an existing target of that size stays";
            rhi_destroy_texture(dev, t);
        }
    });
    EXPECT_NE(out.find("test SS target 4x4 (4×)"), std::string::npos) << out;
}

// Setting a desired mode only records it; the apply call compares it with the mode in force, and a
// difference logs a line and re-bakes the pipelines.
TEST(NativeLayoutDevice, ModeLinesAndRenderTarget)
{
    const std::string out = with_device(320, 240, [](rhi_device *) {
        native_set_desired_texture_mapping(1);
        native_apply_texture_mapping();
        native_apply_texture_mapping(); // no change: no line
        native_set_desired_notex(1);
        native_apply_notex();
        native_set_desired_notex(0);
        native_apply_notex();
        // Plain test_setenv without a reread is enough here, because this apply reads the variable
        // itself at each call.
        test_setenv("TINDREL_MOBY_TRUESCOPE", "0");
        native_apply_moby_truescope();
        EXPECT_EQ(native_applied_moby_truescope(), 0);
        test_setenv("TINDREL_MOBY_TRUESCOPE", nullptr);
        native_apply_moby_truescope();
        EXPECT_EQ(native_applied_moby_truescope(), 1) << "read again at every call";
        native_set_desired_texture_mapping(0);
        native_apply_texture_mapping();
        native_layout_set_reference_size(320, 240);
        native_ensure_render_target();
        EXPECT_NE(native_render_target(), nullptr);
        EXPECT_NE(native_freeze_target(), nullptr);
        // The freeze target is created together with the render target, but it holds no valid
        // picture until a snapshot has been taken.
        EXPECT_EQ(native_freeze_valid(), 0);
    });
    const char *lines[] = {
        "texture-mapping -> affine (PSX screen-linear) (pipelines re-baked)",
        "notex -> untextured lighting view (pipelines re-baked)",
        "notex -> textured (pipelines re-baked)",
        "moby key contest -> og compound painter (A/B) (pipelines re-baked)",
        "moby key contest -> true-depth scoped (pipelines re-baked)",
        "texture-mapping -> perspective (pipelines re-baked)",
        "native render target 320x240 (+ freeze snapshot)",
    };
    for (const char *l : lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    // Three applies of texture mapping follow each other: to affine, unchanged, and back to
    // perspective. Two lines are therefore expected, and a third would mean the unchanged one
    // re-baked too.
    size_t n = 0;
    for (size_t at = out.find("texture-mapping -> "); at != std::string::npos;
         at = out.find("texture-mapping -> ", at + 1))
        n++;
    EXPECT_EQ(n, 2u) << "an unchanged mode re-bakes nothing";
}

// The dump starts at frame 10 and stops after one picture, so of the four calls only the third may
// write a file.
TEST(NativeLayoutDevice, PresentDumpWritesItsPng)
{
    const std::string dir = test_make_dir("pt-dump");
    set_switch("TINDREL_PT_DUMP", "10");
    set_switch("TINDREL_PT_DUMP_COUNT", "1");
    set_switch("TINDREL_PT_DUMP_PATH", dir.c_str());
    const std::string out = with_device(64, 48, [](rhi_device *dev) {
        // One frame is completed before the dump calls, so that there is a presented picture to
        // read back.
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_begin_main_pass(dev, 1.0f, 0.5f, 0.0f, 1.0f);
        rhi_end_pass(dev);
        rhi_end_frame(dev);
        native_pt_dump(1, 9, 0xABCD, 0, 0, 0, 0, 0, 0);  // before the first frame
        native_pt_dump(0, 12, 0xABCD, 0, 0, 0, 0, 0, 0); // not presented
        // The target time is given in nanoseconds: 2.5e6 is logged as 2.500ms. The line also says
        // seq=0, which shows that the two skipped calls used up no sequence number.
        native_pt_dump(1, 12, 0x1234, 0, 1, 2.5e6, 0.25, 3, 17);
        native_pt_dump(1, 13, 0x1235, 0, 1, 0, 0, 0, 0); // the count is spent
    });
    const std::string png = dir + "/p00000-inter-f12-s00001234.png";
    EXPECT_NE(out.find("[pt-dump] seq=0 kind=inter stamp=00001234 frame=12 freeze=00000000 tri=17 "
                       "target=2.500ms alpha=0.2500 paired=3 -> " + png),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("frame=13"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(stat(png.c_str(), &st), 0) << png;
    // A PNG starts with an 8-byte signature, so a larger file holds more than that. Bytes 1 to 3
    // of the signature are the letters PNG; byte 0 is not a letter and is skipped.
    EXPECT_GT(st.st_size, 8);
    EXPECT_EQ(test_read_file(png).substr(1, 3), "PNG");
    set_switch("TINDREL_PT_DUMP", nullptr);
    set_switch("TINDREL_PT_DUMP_COUNT", nullptr);
    set_switch("TINDREL_PT_DUMP_PATH", nullptr);
}

// The switch needs exactly the six numbers the message names: a box's two corners and a first and
// last count. A rejected value still ends as configured but not armed, which tells it apart from a
// switch not yet looked at.
TEST(NativeLayout, SceneBoxProbe)
{
    const struct {
        const char *value;
        int armed;
        const char *line;
    } cases[] = {
        {"1,2,30.5,40,100,200", 1, "[sbox] armed box=[1.0,2.0]-[30.5,40.0] vbl=100..200"},
        {"1,2,3,4,5", 0, "[sbox] REJECTED spec '1,2,3,4,5' (want x0,y0,x1,y1,fA,fB)"},
    };
    for (const auto &c : cases) {
        native_layout_shutdown();
        set_switch("TINDREL_SCENE_BOXDBG", c.value);
        const std::string out = test_capture_stderr([] { native_sbox_configure(); });
        EXPECT_EQ(native_sbox()->armed, c.armed);
        EXPECT_EQ(native_sbox()->configured, 1);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    set_switch("TINDREL_SCENE_BOXDBG", nullptr);
}

} // namespace

namespace {

int g_material_calls;
// Stands in for a mod's resolver: any answer of 0 or more means a material, -1 means none. It
// knows a single tag, with the low 16 bits clear, and counts its calls so that the test can tell a
// cached answer from a fresh one.
int material_for(uint32_t tag, MaterialDraw *)
{
    g_material_calls++;
    return tag == 0x20050000u ? 3 : -1;
}

// 0x20051234 and 0x2005FFFF both reduce to 0x20050000 before the lookup, so one resolver call
// serves both.
TEST(NativeLayout, MaterialAnswersAreCachedByTag)
{
    native_layout_shutdown();
    NativeModServices ops = {};
    ops.material_resolve_draw = material_for;
    native_mod_services_set_ops(&ops);
    g_material_calls = 0;
    EXPECT_EQ(native_tag_has_material(0x20051234u), 1) << "terrain: without the low 16 bits";
    EXPECT_EQ(native_tag_has_material(0x2005FFFFu), 1);
    EXPECT_EQ(g_material_calls, 1) << "the second answer came from the cache";
    EXPECT_EQ(native_tag_has_material(0x10051234u), 0);
    // Forty new tags are more than the 32 the cache remembers, so they push the first answer out.
    for (uint32_t i = 0; i < 40; i++) native_tag_has_material(0x30000000u + i);
    g_material_calls = 0;
    native_tag_has_material(0x20051234u);
    EXPECT_EQ(g_material_calls, 1) << "32 distinct tags later it is asked again";
    // A null table puts the idle services back; otherwise later tests would go on asking
    // material_for.
    native_mod_services_set_ops(nullptr);
    EXPECT_EQ(native_mod_services()->material_resolve_draw(0x20050000u, nullptr), -1) << "idle: none";
}

TEST(NativeLayout, PendingHdKeys)
{
    native_layout_shutdown();
    // 600 notes carry 520 different keys, enough to fill the list to its limit. From k = 520 on
    // the keys repeat: k = 525 brings key 5 again with 525 as its second value, yet entry 5 must
    // keep the 5 from its first note.
    for (uint64_t k = 0; k < 600; k++) native_texsel_note_key(k % 520, k, 16, 16, 8, 8, 1);
    int n = 0;
    const NativeHdPending *p = native_texsel_pending(&n);
    EXPECT_EQ(n, NATIVE_HD_PENDING_MAX);
    EXPECT_EQ(p[5].pixels, 5u) << "a present key is not noted twice";
    native_texsel_pending_clear();
    native_texsel_pending(&n);
    EXPECT_EQ(n, 0);
}

// With the null GPU flag set there is no picture to upload, so the upload answers 0 and nothing is
// left pending to be taken.
TEST(NativeLayout, NoReferencePictureWithoutAGpu)
{
    native_layout_shutdown();
    g_RefX_NullGPU = 1;
    EXPECT_EQ(native_upload_reference_frame(), 0);
    EXPECT_EQ(native_reference_take_pending(nullptr, nullptr), nullptr);
}

TEST(NativeLayoutDevice, TwoDListDrawsThroughItsPipeline)
{
    const std::string out = with_device(64, 64, [](rhi_device *dev) {
        rhi_pipeline_desc d;
        memset(&d, 0, sizeof d);
        d.vertex_shader = "quad.vert.spv";
        d.fragment_shader = "quad.frag.spv";
        rhi_pipeline *pipe = rhi_create_pipeline(dev, &d);
        ASSERT_NE(pipe, nullptr);
        rhi_buffer *buf = rhi_create_ring_buffer_single(dev, 64 * sizeof(rhi_vertex));
        // Two triangles over the left half (x in window heights: sx = 2 / W with W = H = 64).
        const Native2dVertex v[7] = {{0, 0, 0, 0xFF0000FFu},  {32, 0, 0, 0xFF0000FFu},
                                     {0, 64, 0, 0xFF0000FFu}, {32, 0, 0, 0xFF0000FFu},
                                     {32, 64, 0, 0xFF0000FFu}, {0, 64, 0, 0xFF0000FFu},
                                     {60, 60, 0, 0xFF00FF00u}};
        // Both refusals are tried before rhi_begin_frame: without a pipeline, or with fewer than
        // three vertices, the call has to return 0 before it records anything.
        EXPECT_EQ(native_draw_2d_list(v, 7, buf, 64, 2.0f / 64, 2.0f / 64, 0, 0, nullptr, -1), 0)
            << "no pipeline given and no default yet";
        EXPECT_EQ(native_draw_2d_list(v, 2, buf, 64, 1, 1, 0, 0, pipe, -1), 0);
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        EXPECT_EQ(native_draw_2d_list(v, 7, buf, 64, 2.0f / 64, 2.0f / 64, 0, 0, pipe, -1), 1);
        rhi_end_pass(dev);
        rhi_end_frame(dev);
        std::vector<uint8_t> px(64 * 64 * 4);
        uint32_t w = 0, h = 0;
        ASSERT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
        const std::string dir = test_binary_dir() + "/test-pictures/native";
        mkdir((test_binary_dir() + "/test-pictures").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        // Alpha is forced to opaque for the saved picture; the checks below read only red and
        // green.
        for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
        EXPECT_EQ(png_write_rgba((dir + "/2d-list.png").c_str(), px.data(), (int)w, (int)h), 0);
        // Both samples lie on row 32, at columns 10 and 50, on either side of the triangles' right
        // edge at x = 32.
        const uint8_t *left = &px[(32 * 64 + 10) * 4], *right = &px[(32 * 64 + 50) * 4];
        EXPECT_EQ(left[0], 255) << "red on the left";
        EXPECT_EQ(left[1], 0);
        EXPECT_EQ(right[0], 0) << "the seventh vertex makes no triangle";
        EXPECT_EQ(right[1], 0);
        rhi_destroy_buffer(dev, buf);
        rhi_destroy_pipeline(dev, pipe);
    });
    (void)out;
}

} // namespace

namespace {

// SDL chooses its video driver when the subsystem starts, so the offscreen driver has to be named
// before SDL_InitSubSystem. The window is created hidden, which is why the expected line says
// hidden=1.
TEST(NativeLayout, WindowStateLine)
{
    test_setenv("SDL_VIDEODRIVER", "offscreen");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("native-layout", 0, 0, 80, 60, SDL_WINDOW_HIDDEN);
    ASSERT_NE(win, nullptr) << SDL_GetError();
    set_switch("TINDREL_WINDOW_STATE", nullptr);
    std::string out = test_capture_stderr([&] { native_log_window_state(win, "test"); });
    EXPECT_EQ(out.find("window state"), std::string::npos) << "off by default: " << out;
    set_switch("TINDREL_WINDOW_STATE", "1");
    out = test_capture_stderr([&] {
        native_log_window_state(win, "test");
        // A null window must be passed over without a line, even with the switch on.
        native_log_window_state(nullptr, "none");
    });
    EXPECT_NE(out.find("window state (test): background=0 input_focus=0 focusable=1 hidden=1 "
                       "minimized=0 pixels=80x60 driver=offscreen"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("(none)"), std::string::npos);
    set_switch("TINDREL_WINDOW_STATE", nullptr);
    SDL_DestroyWindow(win);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace
