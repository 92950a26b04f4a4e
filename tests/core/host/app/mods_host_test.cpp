// tests/core/host/app/mods_host_test.cpp: the mods' mouse and rumble services over the program's
// own input layer: the published mouse part and totals, capture requests, the host owning the
// mouse, a mod's rumble slot and its release when the mod stops (and none while frames run off
// the committed timeline), its notifications, the present's snapshot-pair alpha; the mods'
// queued texts in the game's glyph font.
#include "core/host/app/input.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_rumble.h"
#include "core/host/app/mods_host.h"
#include "core/host/app/overlay.h"
#include "core/host/base/host_flags.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_present.h"
#include "core/mods/mods.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_capture.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/paths/text/glyph_font.h"
#include "core/native/paths/text/text_mesh.h"
#include "core/ui/toast.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_font.h"
#include <vector>
#include "sdk/tindrel_mod_api.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

int s_menu_open;
int menu_open(void) { return s_menu_open; }
OverlayOps s_overlay;

class ModsHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
        input_mouse_reset();
        input_reset();
        input_rumble_reset();
        mod_api_reset();
        s_menu_open = 0;
        s_overlay = *overlay_idle_ops();
        s_overlay.menu_is_open = menu_open;
        overlay_set_ops(&s_overlay);
        host_mods_install_tables();
        snprintf(rec_.id, sizeof rec_.id, "cam");
        snprintf(rec_.log_tag, sizeof rec_.log_tag, "mod:cam");
        rec_.index = 1;
        rec_.sim_mutative = -1;
    }
    void TearDown() override
    {
        mods_set_host_ops(nullptr);
        overlay_set_ops(nullptr);
        if (window_) SDL_DestroyWindow(window_);
        input_mouse_reset();
        input_reset();
        input_rumble_reset();
        SDL_Quit();
    }
    const ModApi *api() { return mod_api_table(); }
    // A motion event at (x, y) moving by (dx, dy), then the snapshot published.
    void move(int x, int y, int dx, int dy)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(window_);
        e.motion.x = x;
        e.motion.y = y;
        e.motion.xrel = dx;
        e.motion.yrel = dy;
        input_mouse_event(&e);
        input_gamepads_update();
    }
    ModRecord rec_ = {};
    SDL_Window *window_ = nullptr;
};

// A mod's notification goes up under its id as the source and "id/key" as the key: a repost
// of the key updates the line in place, and the mod's budget is its own, not the host's.
TEST_F(ModsHost, NotificationsPostUnderTheModsIdAndKey)
{
    toast_set_enabled(1);
    toast_clear_all();
    api()->toast(&rec_, "pose", 0, "pose %d", 1);
    api()->toast(&rec_, "pose", 0, "pose %d", 2);
    ToastText t[TOAST_SLOTS];
    ASSERT_EQ(toast_snapshot(t, TOAST_SLOTS), 1);
    EXPECT_STREQ(t[0].text, "pose 2");
    for (int i = 0; i < 4; i++) api()->toast(&rec_, nullptr, 0, "line %d", i);
    EXPECT_EQ(toast_snapshot(t, TOAST_SLOTS), 4) << "the mod's four tokens";
    toast_post("host", nullptr, 0, "host line");
    EXPECT_EQ(toast_snapshot(t, TOAST_SLOTS), 5);
    // The same key posted by the host is "pose", not "cam/pose": a line of its own.
    toast_post("host", "pose", 0, "host pose");
    EXPECT_EQ(toast_snapshot(t, TOAST_SLOTS), 6);
    toast_post("host", "cam/pose", 0, "joined");
    ASSERT_EQ(toast_snapshot(t, TOAST_SLOTS), 6);
    EXPECT_STREQ(t[0].text, "joined");
    toast_clear_all();
}

TEST_F(ModsHost, MouseReadTakesTheLayersPartAndTotals)
{
    MouseReadRecord m = {};
    m.struct_size = 40;
    EXPECT_EQ(api()->mouse_read(&rec_, &m), -1) << "no mouse layer before it is set up";

    window_ = SDL_CreateWindow("mods host test", 0, 0, 64, 48, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    input_mouse_init(window_);
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_ENTER;
    input_mouse_event(&e);
    move(24, 12, 3, -2);
    ASSERT_EQ(api()->mouse_read(&rec_, &m), 0);
    EXPECT_EQ(m.dx, 0.0f) << "the first read seeds";
    EXPECT_EQ(m.window_x, 24.0f);
    EXPECT_EQ(m.window_y, 12.0f);
    EXPECT_FLOAT_EQ(m.x, 0.5f) << "pointer over the window height";
    EXPECT_FLOAT_EQ(m.y, 0.25f);

    move(30, 20, 6, 8);
    SDL_zero(e);
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = -1.5f;
    input_mouse_event(&e);
    SDL_zero(e);
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_RIGHT;
    input_mouse_event(&e);
    input_gamepads_update();
    ASSERT_EQ(api()->mouse_read(&rec_, &m), 0);
    EXPECT_EQ(m.dx, 6.0f);
    EXPECT_EQ(m.dy, 8.0f);
    EXPECT_EQ(m.wheel, -1.5f);
    EXPECT_EQ(m.buttons, 4u);
    EXPECT_EQ(m.inside, 1u);
    EXPECT_EQ(m.host_owns, 0u);
    EXPECT_EQ(m.relative, 0u);

    s_menu_open = 1;
    move(31, 20, 1, 0);
    ASSERT_EQ(api()->mouse_read(&rec_, &m), 0);
    EXPECT_EQ(m.host_owns, 1u) << "the settings menu owns the mouse";
    EXPECT_EQ(m.dx, 0.0f);
    EXPECT_EQ(m.buttons, 0u);
    s_menu_open = 0;
    move(33, 20, 2, 0);
    ASSERT_EQ(api()->mouse_read(&rec_, &m), 0);
    EXPECT_EQ(m.dx, 2.0f) << "the motion while the menu owned the mouse is gone";
}

TEST_F(ModsHost, CaptureRequestsCarryTheModsBit)
{
    window_ = SDL_CreateWindow("mods host test", 0, 0, 64, 48, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    input_mouse_init(window_);
    EXPECT_EQ(api()->mouse_capture(&rec_, 1), 0);
    EXPECT_EQ(input_mouse_capture_requested(), 1);
    test_capture_stderr([] { input_mouse_apply_capture(); });
    MouseReadRecord m = {};
    m.struct_size = 40;
    input_gamepads_update();
    ASSERT_EQ(api()->mouse_read(&rec_, &m), 0);
    EXPECT_EQ(m.relative, 1u);
    input_mouse_request_capture(0, 1); // the frame loop asks too
    mod_services_release(&rec_);
    input_mouse_request_capture(0, 0);
    EXPECT_EQ(input_mouse_capture_requested(), 0) << "the stopped mod's request is dropped";
    EXPECT_EQ(api()->mouse_capture(&rec_, 1), 0);
    EXPECT_EQ(api()->mouse_capture(&rec_, 0), 0);
    EXPECT_EQ(input_mouse_capture_requested(), 0);
    test_capture_stderr([] { input_mouse_apply_capture(); });
}

TEST_F(ModsHost, RumbleDrivesTheModSlot)
{
    input_rumble_set_level(10);
    EXPECT_EQ(api()->pad_rumble(&rec_, 2, 1, 200), 0);
    RumbleCensus c = {};
    input_rumble_census(&c);
    EXPECT_EQ(c.mod_set[1], 1);
    EXPECT_EQ(c.mod_low[1], rumble_strength(200, 0, 10)) << "the large byte on the low motor";
    EXPECT_EQ(c.mod_high[1], rumble_strength(1, 1, 10));
    EXPECT_EQ(c.mod_set[0] + c.mod_set[2], 0);

    mod_render_pure_set(1);
    test_capture_stderr([&] { EXPECT_EQ(api()->pad_rumble(&rec_, 3, 1, 255), -1); });
    mod_render_pure_set(0);
    input_rumble_census(&c);
    EXPECT_EQ(c.mod_set[2], 0) << "refused inside a present hook";

    mod_services_release(&rec_);
    input_rumble_census(&c);
    EXPECT_EQ(c.mod_low[1], 0u) << "a stopped mod's slot goes quiet";
    EXPECT_EQ(c.mod_high[1], 0u);
}

// Frames off the committed timeline (run-ahead's led frames, a rewind's replay) leave a mod's
// rumble slot alone: the committed frame drives it again.
TEST_F(ModsHost, SpeculativeFramesDriveNoRumble)
{
    input_rumble_set_level(10);
    host_set_speculating(1);
    EXPECT_EQ(api()->pad_rumble(&rec_, 2, 1, 200), 0);
    host_set_speculating(0);
    RumbleCensus c = {};
    input_rumble_census(&c);
    EXPECT_EQ(c.mod_set[1], 0) << "set while speculating";
    EXPECT_EQ(api()->pad_rumble(&rec_, 2, 1, 200), 0);
    input_rumble_census(&c);
    EXPECT_EQ(c.mod_set[1], 1);
    mod_services_release(&rec_);
}

// A mod's present sees the alpha of the capture's snapshot pair at now over the renderer's tick
// period: none before a pair exists or without a period.
TEST_F(ModsHost, ThePresentAlphaIsTheSnapshotPairsOverTheTickPeriod)
{
    gf_reset();
    interp_capture_reset_for_tests();
    const ModHostOps *h = mods_host_ops();
    canon_set_tick_period_ns(200);
    float alpha = -1.0f;
    EXPECT_EQ(h->interp_pair_alpha(1000, &alpha), 0) << "no pair";
    static const InterpRegion rows[] = {{"a", 0x80100000u, 4, 0}};
    interp_set_regions(rows, 1);
    ASSERT_EQ(interp_capture_init(), 0);
    interp_capture_enable(true);
    gf_write32(0x80100000u, 1);
    interp_capture_tick(2, 1000);
    gf_write32(0x80100000u, 2);
    interp_capture_tick(4, 1200);
    const struct {
        int64_t now_ns;
        float alpha;
    } cases[] = {{1000, 0.0f}, {1050, 0.25f}, {1200, 1.0f}, {9000, 1.0f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.now_ns);
        ASSERT_EQ(h->interp_pair_alpha(c.now_ns, &alpha), 1);
        EXPECT_FLOAT_EQ(alpha, c.alpha);
    }
    canon_set_tick_period_ns(0);
    EXPECT_EQ(h->interp_pair_alpha(1050, &alpha), 0) << "no tick period";
    interp_capture_reset_for_tests();
}

// A queued text becomes the host text's glyph mesh of the game's font, at the text's place and
// height in window heights.
TEST_F(ModsHost, QueuedTextsDrawTheGlyphFont)
{
    gf_reset();
    glyph_font_reset_for_test();
    gf_font1_demo(0x80100000u);
    glyph_harvest(gf_cpu());
    ASSERT_TRUE(glyph_font_loaded());
    g_native.active = 1;
    g_native.owns_display = 1;
    draw_text(0.1f, 0.2f, 0.03f, 0x96962Au, "OK 42");
    mods_present_step(gf_cpu(), 1);
    std::vector<TextVertex> want(4096);
    const int n = text_build_mesh("OK 42", 0.1f, 0.2f, 0.03f, 0x96962Au, want.data(), 4096);
    ASSERT_GT(n, 0);
    int count = 0;
    const Native2dVertex *got = native_mod_overlay_tris(&count);
    ASSERT_EQ(count, n);
    for (int i = 0; i < n; i++) {
        EXPECT_FLOAT_EQ(got[i].x, want[i].x);
        EXPECT_FLOAT_EQ(got[i].y, want[i].y);
        EXPECT_EQ(got[i].rgba, want[i].rgba);
    }
    mods_reset();
    g_native.active = 0;
    g_native.owns_display = 0;
    glyph_font_reset_for_test();
}

} // namespace
