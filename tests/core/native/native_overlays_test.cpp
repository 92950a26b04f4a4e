// The 2D overlays in a window under Xvfb on lavapipe with the validation layer on (a validation
// line fails the test), with a double of the overlays' services: the stats overlay composited
// through its supersampled target and drawn directly without the resolve pipeline, the settings
// menu darkening its panel under its text, a sliding and fading notification, eight live
// notifications, the developer overlay drawn last, and the fullscreen toggle's notification;
// and the overlay numbers as pure functions (the OSD grid, the snapped stats box, the version
// line's fade). Frames are read back from the offscreen picture; pictures land in
// <build>/test-pictures/native-overlays/.
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_overlays.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_ui_services.h"
#include "core/native/vram_mirror.h"
#include "refcore/refgpu.h"
#include "refcore/refx_gpu.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>


namespace {

constexpr int WIN_W = 640, WIN_H = 480;
constexpr float ASPECT = (float)WIN_W / WIN_H;

// The overlays' double: what the menu and notifications show, and what the renderer posted.
struct UiDouble {
    int menu_open = 0;
    NativeMenuLayout menu = {};
    int toasts_on = 0;
    int anchor = 1;
    ToastPlacement placed[8] = {};
    int placed_n = 0;
    std::vector<std::string> posts;
    uint32_t menu_draws_at = 0, devui_draws_at = 0; // draw counts when they were asked
    int devui_calls = 0;
};
UiDouble *s_ui = nullptr;

void post(const char *source, const char *key, int, const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    s_ui->posts.push_back(std::string(source) + "|" + key + "|" + text);
}

NativeUiServices ui_table(void)
{
    NativeUiServices t = {};
    t.menu_is_open = [] { return s_ui->menu_open; };
    t.menu_layout = [](NativeMenuLayout *out) {
        *out = s_ui->menu;
        if (g_native.dev) s_ui->menu_draws_at = rhi_draw_count(g_native.dev);
    };
    t.toast_enabled = [] { return s_ui->toasts_on; };
    t.toast_any_live = [] { return s_ui->placed_n > 0 ? 1 : 0; };
    t.toast_anchor = [] { return (int32_t)s_ui->anchor; };
    t.toast_animate = [](int64_t, const NativeToastHeight *, int, ToastPlacement *out, int cap) {
        const int n = s_ui->placed_n < cap ? s_ui->placed_n : cap;
        memcpy(out, s_ui->placed, (size_t)n * sizeof *out);
        return n;
    };
    t.toast_post = post;
    t.devui_draw = [](rhi_device *dev) {
        s_ui->devui_calls++;
        s_ui->devui_draws_at = rhi_draw_count(dev);
    };
    return t;
}

struct Frame {
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    const uint8_t *at(int x, int y) const
    {
        return &rgba[((size_t)y * w + x) * 4];
    }
    // A point in window heights from the top-left corner.
    const uint8_t *at_h(float x, float y) const
    {
        return at((int)(x * WIN_H), (int)(y * WIN_H));
    }
};

Frame render(const char *name)
{
    Frame f;
    const std::string out = test_capture_stderr([&] {
        native_render_frame(0, 0);
        f.rgba.resize((size_t)WIN_W * WIN_H * 4 * 4);
        if (!rhi_read_screen(g_native.dev, f.rgba.data(), f.rgba.size(), &f.w, &f.h)) f.rgba.clear();
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    EXPECT_FALSE(f.rgba.empty()) << out;
    if (f.rgba.empty()) return f;
    const std::string dir = test_binary_dir() + "/test-pictures/native-overlays";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/" + name + ".png").c_str(), f.rgba.data(), (int)f.w, (int)f.h);
    return f;
}

int grey_of(const uint8_t *p)
{
    return p[1];
}

// A rectangle of two triangles in a list's units.
void rect2d(std::vector<Native2dVertex> &v, float x0, float y0, float x1, float y1, uint32_t rgba)
{
    const float xy[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (auto &p : xy) v.push_back({p[0], p[1], 0.5f, rgba});
}

class NativeOverlays : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!getenv("DISPLAY")) return;
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite()
    {
        if (getenv("DISPLAY")) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    void SetUp() override
    {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (the test runs under Xvfb)";
        s_ui = &ui_;
        const NativeUiServices t = ui_table();
        native_ui_services_set_ops(&t);
    }
    void TearDown() override
    {
        if (g_native.active) down();
        native_ui_services_set_ops(nullptr);
        native_set_stats_overlay_tris(nullptr, 0);
        native_set_menu_tris(nullptr, 0);
        native_set_toast_tris(nullptr, 0, nullptr, 0);
        s_ui = nullptr;
    }
    void up(void)
    {
        const std::string out = test_capture_stderr([] {
            NativeOptions o = {};
            o.renderer = 1;
            o.vsync = 0;
            o.raster_quantize = -1;
            native_bring_up(&o, WIN_W, WIN_H);
        });
        ASSERT_TRUE(g_native.active) << out;
        // A grey console framebuffer under the overlays.
        static const int32_t LAYOUT[8] = {0, 0, 512, 240, 0, 8, 512, 224};
        native_note_display_env(LAYOUT[0], LAYOUT[1], LAYOUT[2], LAYOUT[3]);
        native_note_draw_env(LAYOUT[4], LAYOUT[5], LAYOUT[6], LAYOUT[7]);
        GR_ClearVRAM(0, 0, 1024, 512, 200, 200, 200);
        native_on_vram_changed(0, 0, 1024, 512);
        native_vram_lock();
        native_vram_sync();
        native_vram_unlock();
        // The window size settles over the first frames.
        for (int i = 0; i < 3; i++) test_capture_stderr([] { native_render_frame(0, 0); });
    }
    void down(void)
    {
        const std::string out = test_capture_stderr([] { native_shutdown(); });
        EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    }
    UiDouble ui_;
};

// 200 white vertices over the stats box (in box units).
void stats_list(void)
{
    float bw = 0, bh = 0;
    native_get_stats_box(&bw, &bh);
    std::vector<Native2dVertex> v;
    while (v.size() < 198) rect2d(v, 0, 0, bw, bh, 0xFFFFFFFFu);
    v.push_back({0, 0, 0.5f, 0xFFFFFFFFu});
    v.push_back({0, 0, 0.5f, 0xFFFFFFFFu});
    native_set_stats_overlay_tris(v.data(), (int)v.size());
}

TEST_F(NativeOverlays, StatsCompositeThroughTheirTargetAndDirectlyWithoutTheResolve)
{
    for (int broken = 0; broken < 2; broken++) {
        if (broken) rhi_withhold_shader_for_tests("overlay_resolve.frag.spv");
        up();
        if (broken) rhi_withhold_shader_for_tests(nullptr);
        ASSERT_EQ(g_native.pipe_overlay_resolve == nullptr, broken != 0);
        stats_list();
        ASSERT_TRUE(native_stats_overlay_visible());
        const Frame f = render(broken ? "stats-direct" : "stats-ovl-ss");
        if (f.rgba.empty()) return;
        rhi_texture *stats = nullptr, *menu = nullptr, *grid = nullptr;
        native_overlay_targets(&stats, &menu, &grid);
        EXPECT_EQ(stats != nullptr, broken == 0);
        // The box at the top-left corner, 0.012 from the edges; the picture grey around it.
        float x = 0, y = 0, w = 0, h = 0;
        native_stats_box_place(&x, &y, &w, &h);
        EXPECT_FLOAT_EQ(x, std::round(0.012f * WIN_H) / WIN_H);
        EXPECT_GE(grey_of(f.at_h(x + w / 2, y + h / 2)), 250) << "broken " << broken;
        EXPECT_LT(grey_of(f.at_h(x + w + 0.05f, y + h / 2)), 230);
        down();
    }
}

TEST_F(NativeOverlays, AnOpenMenuHidesThePictureUnderItsPanel)
{
    ui_.menu_open = 1;
    ui_.menu = {0.1f, 0.1f, 0.6f, 0.5f, 0.12f, 0.05f, 4};
    up();
    std::vector<Native2dVertex> text;
    rect2d(text, 0.15f, 0.15f, 0.3f, 0.2f, 0xFFFFFFFFu);
    native_set_menu_tris(text.data(), (int)text.size());
    const Frame f = render("menu");
    if (f.rgba.empty()) return;
    const int outside = grey_of(f.at_h(0.05f, 0.8f)), panel = grey_of(f.at_h(0.5f, 0.4f));
    EXPECT_NEAR(panel, 0x14, 3) << "the opaque backdrop";
    EXPECT_GT(outside, panel + 0x20) << "the picture beside the panel";
    EXPECT_GE(grey_of(f.at_h(0.2f, 0.17f)), 250) << "the text over it";
    EXPECT_GT(ui_.devui_calls, 0);
    EXPECT_GE(ui_.devui_draws_at, ui_.menu_draws_at + 1) << "the developer overlay above the menu";
}

// The stack offset that keeps the boxes inside the picture (the window's top rows are a
// letterbox bar).
constexpr float STACK = 0.1f;

// One live toast in slot 0 at the top centre: its text is white over the left half of its box.
void toast_text(void)
{
    float sw = 0, sh = 0;
    native_osd_slot_size(&sw, &sh);
    std::vector<Native2dVertex> v;
    rect2d(v, 0, 0, 0.15f, 0.05f, 0xFFFFFFFFu);
    struct {
        uint32_t id;
        int32_t cell;
        float w, h;
    } rec = {42, 0, 0.3f, 0.05f};
    uint64_t words[1][2];
    memcpy(words, &rec, sizeof rec);
    native_set_toast_tris(v.data(), (int)v.size(), words, 1);
}

TEST_F(NativeOverlays, ATopCentreToastSlidesDownAsItFadesIn)
{
    ui_.toasts_on = 1;
    ui_.anchor = 1;
    ui_.placed_n = 1;
    ui_.placed[0] = {42, 1.0f, 1.0f, STACK};
    native_set_perf_stats(0);
    up();
    toast_text();
    render("toast-settle"); // the grid is made once a toast is live
    const float x0 = std::round((ASPECT - 0.3f) / 2 * WIN_H) / WIN_H;
    const int bg = grey_of(render("toast-bg-probe").at_h(0.05f, 0.8f));
    const uint32_t before = native_toasts_composited();
    const float slides[3] = {0.0f, 0.5f, 1.0f};
    const float alphas[3] = {0.2f, 0.6f, 1.0f};
    const char *names[3] = {"toast-slide-0", "toast-slide-0.5", "toast-slide-1"};
    for (int i = 0; i < 3; i++) {
        ui_.placed[0] = {42, alphas[i], slides[i], STACK};
        const Frame f = render(names[i]);
        if (f.rgba.empty()) return;
        const int a = (int)(255 * alphas[i] + 0.5f);
        const int g = a * 224 / 255;
        const float top = 0.012f + STACK - (1 - slides[i]) * 0.05f;
        // The panel's right half (no text there): the picture less the grey, down to black.
        EXPECT_NEAR(grey_of(f.at_h(x0 + 0.25f, top + 0.025f)), std::max(bg - g, 0), 3) << names[i];
        EXPECT_NEAR(grey_of(f.at_h(x0 + 0.25f, top - 0.01f)), bg, 3)
            << names[i] << ": nothing above the box";
        EXPECT_NEAR(grey_of(f.at_h(x0 + 0.25f, top + 0.05f + 0.01f)), bg, 3)
            << names[i] << ": nothing below the box";
    }
    EXPECT_EQ(native_toasts_composited() - before, 3u);
    (void)x0;
}

TEST_F(NativeOverlays, EightLiveToastsDrawEightPanels)
{
    ui_.toasts_on = 1;
    ui_.anchor = 0;
    ui_.placed_n = 8;
    for (int i = 0; i < 8; i++) ui_.placed[i] = {42, 1.0f, 1.0f, STACK + 0.06f * (float)i};
    native_set_perf_stats(0);
    up();
    toast_text();
    render("toasts-settle");
    const uint32_t before = native_toasts_composited();
    const Frame f = render("toasts-eight");
    if (f.rgba.empty()) return;
    EXPECT_EQ(native_toasts_composited() - before, 8u);
    const int bg = grey_of(f.at_h(0.9f, 0.9f));
    for (int i = 0; i < 8; i++)
        EXPECT_NEAR(grey_of(f.at_h(0.012f + 0.25f, 0.012f + STACK + 0.06f * (float)i + 0.025f)),
                    std::max(bg - 224, 0), 3)
            << "panel " << i;
}

TEST_F(NativeOverlays, TheVersionLineShowsAtTheBottomLeftThroughItsTarget)
{
    native_set_perf_stats(0);
    up();
    // A white bar of 0.3 x 0.04 window heights.
    std::vector<Native2dVertex> v;
    rect2d(v, 0, 0, 0.3f, 0.04f, 0xFFFFFFFFu);
    native_set_version_tris(v.data(), (int)v.size(), 0.3f, 0.04f);
    const uint32_t before = native_version_lines_drawn();
    const Frame f = render("version-line");
    native_set_version_tris(nullptr, 0, 0, 0);
    if (f.rgba.empty()) return;
    EXPECT_NE(native_version_target(), nullptr);
    EXPECT_EQ(native_version_lines_drawn() - before, 1u);
    int alpha = 0;
    float x = 0, y = 0;
    native_version_line_place(&alpha, &x, &y);
    EXPECT_EQ(alpha, 255) << "its first visible frame";
    EXPECT_FLOAT_EQ(x, std::round(0.012f * WIN_H) / WIN_H);
    EXPECT_FLOAT_EQ(y, std::round((1 - 0.012f - 0.04f) * WIN_H) / WIN_H);
    // White over the picture's last rows; the grey picture beside it.
    EXPECT_GE(grey_of(f.at_h(x + 0.15f, y + 0.02f)), 250);
    EXPECT_LT(grey_of(f.at_h(x + 0.35f, y + 0.02f)), 210);
}

TEST_F(NativeOverlays, TheFullscreenTogglePostsItsNotification)
{
    up();
    test_capture_stderr([] { native_toggle_fullscreen(); });
    ASSERT_EQ(ui_.posts.size(), 1u);
    EXPECT_EQ(ui_.posts[0], "host|menu.display|DISPLAY: FULLSCREEN");
}

TEST(NativeOverlayNumbers, OsdGridStatsBoxAndVersionFade)
{
    struct {
        int32_t h;
        uint32_t max;
        NativeOsdGrid want;
    } grids[] = {
        {720, 16384, {446, 54, 892, 864}},
        {720, 800, {400, 50, 800, 800}}, // both sides capped
        {1, 16384, {1, 1, 2, 16}},
        {720, 10, {5, 1, 10, 10}},
    };
    for (const auto &g : grids) {
        NativeOsdGrid out;
        native_osd_grid_size(g.h, g.max, &out);
        EXPECT_EQ(out.slot_w, g.want.slot_w) << g.h << " " << g.max;
        EXPECT_EQ(out.slot_h, g.want.slot_h) << g.h << " " << g.max;
        EXPECT_EQ(out.grid_w, g.want.grid_w) << g.h << " " << g.max;
        EXPECT_EQ(out.grid_h, g.want.grid_h) << g.h << " " << g.max;
    }
    EXPECT_FLOAT_EQ(native_snap_to_pixels(0.3f, 720), 216.0f / 720);
    EXPECT_FLOAT_EQ(native_snap_to_pixels(0.05f, 490), 25.0f / 490) << "24.5 rounds up";
    EXPECT_FLOAT_EQ(native_snap_to_pixels(0.05f, 0), 0.05f);

    const int64_t S = 1000000000;
    EXPECT_EQ(native_version_alpha_at(1, 1, 0), 255);
    EXPECT_EQ(native_version_alpha_at(1, 1, 2 * S), 255);
    EXPECT_EQ(native_version_alpha_at(1, 1, 2 * S + S * 15 / 100), 128) << "half way";
    EXPECT_EQ(native_version_alpha_at(1, 1, 2 * S + S * 3 / 10 - 1), 0);
    EXPECT_EQ(native_version_alpha_at(1, 1, 5 * S), 0);
    EXPECT_EQ(native_version_alpha_at(1, 0, 5 * S), 255) << "an untagged shared build";
    EXPECT_EQ(native_version_alpha_at(0, 0, 0), 0) << "not a shared build";
    int last = 255;
    for (int64_t t = 2 * S; t <= 2 * S + 3 * S / 10; t += S / 100) {
        const int a = native_version_alpha_at(1, 1, t);
        EXPECT_LE(a, last) << t;
        last = a;
    }
}

} // namespace
