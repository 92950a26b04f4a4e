// The frame function and the screenshot writer on a headless lavapipe device with the
// validation layer on: the output size, the resize debounce (fed times), the load census and
// present trace lines of a frame, a declined begin, what compose shows for an empty scene, and
// plain and widescreen captures. Pictures land in <build>/test-pictures/native/.
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {


TEST(NativeFrame, OutputSize)
{
    const struct {
        int32_t display_h, rows, w, h;
    } rows[] = {
        {240, 224, 640, 448}, // the ordinary layout
        {0, 0, 640, 448},     // none known
        {240, 240, 640, 480},
        {0, 224, 640, 448},   // display height taken as 240
        {240, 0, 640, 448},   // rows taken as 224
        {480, 480, 1280, 960},
        {256, 224, 683, 448},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.display_h << " x " << r.rows);
        int32_t w = 0, h = 0;
        ASSERT_EQ(native_output_size(r.display_h, r.rows, &w, &h), 1);
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(h, r.h);
    }
}

TEST(NativeFrame, ResizeDebounce)
{
    const int64_t MS = 1000000;
    NativeResizeTrack t = {640, 480, 640, 480, 0, 0};
    // A size that keeps changing is never adopted.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(native_resize_step(&t, 800 + i, 600, i * 16 * MS), NATIVE_RESIZE_NONE);
    EXPECT_EQ(t.w, 640);
    // Settled: adopted once more than 150 ms after it was first seen, then nothing.
    NativeResizeTrack s = {640, 480, 640, 480, 0, 0};
    EXPECT_EQ(native_resize_step(&s, 800, 600, 1000 * MS), NATIVE_RESIZE_NONE);
    EXPECT_EQ(native_resize_step(&s, 800, 600, 1150 * MS - 1), NATIVE_RESIZE_NONE);
    EXPECT_EQ(native_resize_step(&s, 800, 600, 1150 * MS), NATIVE_RESIZE_SETTLED);
    EXPECT_EQ(s.w, 800);
    EXPECT_EQ(s.h, 600);
    EXPECT_EQ(native_resize_step(&s, 800, 600, 2000 * MS), NATIVE_RESIZE_NONE);
    // Within a second of a fullscreen toggle: at once; a second later: debounced again.
    NativeResizeTrack f = {640, 480, 640, 480, 0, 5000 * MS};
    EXPECT_EQ(native_resize_step(&f, 1920, 1080, 5999 * MS), NATIVE_RESIZE_TOGGLE);
    EXPECT_EQ(f.w, 1920);
    EXPECT_EQ(f.toggle_ns, 0);
    NativeResizeTrack late = {640, 480, 640, 480, 0, 5000 * MS};
    EXPECT_EQ(native_resize_step(&late, 1920, 1080, 6000 * MS), NATIVE_RESIZE_NONE);
    EXPECT_EQ(native_resize_step(&late, 0, 1080, 7000 * MS), NATIVE_RESIZE_NONE);
}

class NativeFrameGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test_setenv("TINDREL_LOAD_CENSUS", "1");
        test_setenv("TINDREL_PRESENT_TRACE", "1");
        env_switches_reread();
        native_rig_bring_up();
    }
    static void TearDownTestSuite()
    {
        native_rig_shut_down();
        test_setenv("TINDREL_LOAD_CENSUS", nullptr);
        test_setenv("TINDREL_PRESENT_TRACE", nullptr);
        env_switches_reread();
    }
    void SetUp() override
    {
        native_scene_reset_for_tests();
        native_draw_reset_for_tests();
        native_frame_reset_for_tests();
        native_rig_note_layout();
        native_scene_begin_frame(++frame_);
    }
    // One frame with stderr captured (no validation line).
    std::string frame()
    {
        const std::string out = test_capture_stderr([] { native_render_frame(0, 0); });
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
        return out;
    }
    int32_t frame_ = 0;
};

void add_world_tri(uint32_t rgba)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{0, 8}, {512, 8}, {0, 232}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 0.5f;
        t.v[k].rgba = rgba;
    }
    native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
}

TEST_F(NativeFrameGpu, LoadCensusAndPresentTrace)
{
    add_world_tri(0xFF0000FFu);
    const std::string out = frame();
    const size_t b = out.find("[ptrace f=");
    ASSERT_NE(b, std::string::npos) << out;
    const size_t B = out.find("B", b + 10), C = out.find("C", B), S = out.find("S", C),
                 E = out.find("E\n", S);
    EXPECT_NE(B, std::string::npos) << out;
    EXPECT_NE(C, std::string::npos) << out;
    EXPECT_NE(S, std::string::npos) << out;
    EXPECT_NE(E, std::string::npos) << out;
    EXPECT_NE(out.find("[census f="), std::string::npos) << "the scene draw's census line: " << out;
    EXPECT_NE(out.find("SCENE] n=1 wor=1 act=0"), std::string::npos) << out;
    EXPECT_NE(out.find("[present] #1 kind=inline shows=scene frame="), std::string::npos) << out;
    EXPECT_NE(out.find(" 640x448 fe=0\n"), std::string::npos) << out;
    NativeFrameCounters c;
    native_frame_counters(&c);
    EXPECT_EQ(c.composed, 1u);
    EXPECT_EQ(c.frame_ended, 1);
}

TEST_F(NativeFrameGpu, EmptySceneShowsTheConsoleFramebuffer)
{
    const std::string out = frame();
    EXPECT_NE(out.find("[present] #1 kind=inline shows=vram-fb"), std::string::npos) << out;
    add_world_tri(0xFF00FF00u);
    const std::string second = frame();
    EXPECT_NE(second.find("[present] #2 kind=inline shows=scene"), std::string::npos) << second;
    NativeFrameCounters c;
    native_frame_counters(&c);
    EXPECT_EQ(c.kind_changes, 1u);
}

TEST_F(NativeFrameGpu, DeclinedBeginIsCounted)
{
    add_world_tri(0xFF0000FFu);
    ASSERT_EQ(rhi_begin_frame(g_native.dev), 1);
    const uint32_t draws = rhi_draw_count(g_native.dev);
    native_render_frame(0, 0); // a frame is already being recorded: declined
    NativeFrameCounters c;
    native_frame_counters(&c);
    EXPECT_EQ(c.never_began, 1u);
    EXPECT_EQ(c.composed, 0u);
    EXPECT_EQ(c.frame_ended, 0);
    EXPECT_EQ(rhi_draw_count(g_native.dev), draws);
    rhi_end_frame(g_native.dev);
}

// A PNG's size, or 0 x 0.
void png_size(const std::string &path, int *w, int *h)
{
    int n = 0;
    *w = *h = 0;
    stbi_info(path.c_str(), w, h, &n);
}

TEST_F(NativeFrameGpu, ScreenshotsPlainAndWidescreen)
{
    add_world_tri(0xFFFF8000u);
    const std::string dir = test_binary_dir() + "/test-pictures/native";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const struct {
        const char *name;
        float aspect;
        int w, h;
        const char *line;
    } rows[] = {
        {"shot-4x3", 0.0f, 640, 448, "vk screenshot 640x448 -> "},
        {"shot-16x9", 16.0f / 9.0f, 853, 448, "vk screenshot 853x448 (widescreen wf=1.333) -> "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        test_capture_stderr([&] { native_set_aspect(r.aspect > 0 ? r.aspect : -1.0f); });
        const std::string path = dir + "/frame-" + r.name + ".png";
        std::filesystem::remove(dir + "/frame-" + r.name + "-vk.png", ec);
        int rc = -1;
        const std::string out = test_capture_stderr([&] { rc = native_screenshot(path.c_str()); });
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
        EXPECT_NE(out.find(r.line), std::string::npos) << out;
        int w = 0, h = 0;
        png_size(dir + "/frame-" + r.name + "-vk.png", &w, &h);
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(h, r.h);
        uint8_t *px = nullptr;
        int32_t cw = 0, ch = 0;
        test_capture_stderr([&] { EXPECT_EQ(native_capture_rgba(&px, &cw, &ch), 0); });
        EXPECT_NE(px, nullptr);
        EXPECT_EQ(cw, r.w);
        EXPECT_EQ(ch, r.h);
        free(px);
    }
    test_capture_stderr([] { native_set_aspect(-1.0f); });
    EXPECT_EQ(native_capture_rgba(nullptr, nullptr, nullptr), 1);
    int32_t w = 5, h = 5;
    EXPECT_EQ(native_write_frame_png_ex(nullptr, nullptr, &w, &h), 1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

} // namespace
