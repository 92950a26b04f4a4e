// The input phase's free-camera step fed keys, a pad axis, wheel notches and mouse motion: the
// clamped flight values, nothing while the settings menu is open, one speed step per press edge
// and per notch, the motion into the free camera's totals; and the override hook's claims and
// order with the free camera engaged; F's notification, the camera's state or, in a game
// without a camera routine, the refusal.
#include "core/host/app/game_host.h"
#include "core/host/app/input_phase.h"
#include "core/host/app/overlay.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/keymap.h"
#include "core/mods/mod_override.h"
#include "core/runtime/memory.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

enum { SC_F = 9, SC_W = 26, SC_S = 22, SC_LEFTBRACKET = 47, SC_RIGHTBRACKET = 48, SC_UP = 82 };

struct Rig {
    std::set<int> keys;
    int lefty; // the pad's left stick y
    int64_t motion[2], wheel;
    int menu_open;
};
Rig s_rig;

int key_down(int sc)
{
    return s_rig.keys.count(sc) ? 1 : 0;
}
int pad_axis(int, int axis)
{
    return axis == 1 ? s_rig.lefty : 0;
}
int p1_axis(int axis)
{
    return pad_axis(0, axis);
}
int64_t motion(int axis)
{
    return s_rig.motion[axis];
}
int64_t wheel(void)
{
    return s_rig.wheel;
}
const KeymapReaders READERS = {key_down, nullptr, p1_axis, nullptr, pad_axis,
                               nullptr,  motion,  wheel,   nullptr, nullptr};
int menu_open(void)
{
    return s_rig.menu_open;
}
OverlayOps s_overlay;

class FreecamInputTest : public ::testing::Test {
  protected:
    HostOptions o;
    void SetUp() override
    {
        s_rig = Rig{};
        keymap_load_defaults();
        keymap_set_readers(&READERS);
        s_overlay = *overlay_idle_ops();
        s_overlay.menu_is_open = menu_open;
        overlay_set_ops(&s_overlay);
        freecam_reset_for_tests();
        camlock_reset_for_tests();
        input_phase_reset();
        o.headless = 1;
        input_phase_setup(&o);
    }
    void TearDown() override
    {
        overlay_set_ops(nullptr);
        keymap_set_readers(nullptr);
        freecam_reset_for_tests();
        camlock_reset_for_tests();
        mod_override_reset();
    }
    std::string pass(void)
    {
        return test_capture_stderr([&] {
            input_phase_begin(&o, true);
            input_phase_hotkeys(true);
        });
    }
};

TEST_F(FreecamInputTest, FlightValuesAreClampedAndZeroUnderTheMenu)
{
    test_capture_stderr([] { freecam_toggle(); });
    struct Case {
        std::set<int> keys;
        int lefty;
        int menu;
        float forward, look_pitch;
    } cases[] = {
        {{SC_W}, 0, 0, 1, 0},      {{SC_W}, -32767, 0, 1, 0}, // W plus the forward axis
        {{SC_S}, -32767, 0, 0, 0}, {{SC_S}, 0, 0, -1, 0},
        {{SC_UP}, 0, 0, 0, 1},     {{SC_W, SC_UP}, -32767, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.keys.size() << " keys, lefty " << c.lefty << ", menu " << c.menu);
        s_rig.keys = c.keys;
        s_rig.lefty = c.lefty;
        s_rig.menu_open = c.menu;
        pass();
        const FreecamInput in = freecam_get_input();
        EXPECT_EQ(in.forward, c.forward);
        EXPECT_EQ(in.look_pitch, c.look_pitch);
        EXPECT_EQ(in.strafe, 0);
        EXPECT_EQ(in.up, 0);
        EXPECT_EQ(in.look_yaw, 0);
    }
}

TEST_F(FreecamInputTest, OneSpeedStepPerPressEdgeAndPerNotch)
{
    const char *up[] = {"]", "mouse:wheel_up"}, *down[] = {"[", "mouse:wheel_down"};
    ASSERT_EQ(keymap_apply_config("host", "speed_up", up, 2, 1, "test", "test"), 0);
    ASSERT_EQ(keymap_apply_config("host", "speed_down", down, 2, 1, "test", "test"), 0);
    test_capture_stderr([] { freecam_toggle(); });
    s_rig.keys = {SC_RIGHTBRACKET};
    std::string log = pass();
    EXPECT_NE(log.find("speed step 3/4"), std::string::npos) << log;
    pass(); // still held: no edge
    EXPECT_EQ(freecam_speed_step(), 3);
    s_rig.keys.clear();
    pass();
    s_rig.wheel = -512; // two notches down
    pass();
    EXPECT_EQ(freecam_speed_step(), 1);
    s_rig.keys = {SC_LEFTBRACKET};
    pass();
    EXPECT_EQ(freecam_speed_step(), 0);
    // Under the menu the keys step nothing.
    s_rig.keys.clear();
    pass();
    s_rig.menu_open = 1;
    s_rig.keys = {SC_RIGHTBRACKET};
    pass();
    EXPECT_EQ(freecam_speed_step(), 0);
}

TEST_F(FreecamInputTest, MouseMotionReachesTheTotals)
{
    pass(); // not engaged: motion is not the cameras'
    s_rig.motion[0] = 40;
    s_rig.motion[1] = -20;
    pass();
    int64_t x = 0, y = 0;
    freecam_mouse_totals(&x, &y);
    EXPECT_EQ(x, 0);
    test_capture_stderr([] { camlock_toggle(); });
    s_rig.motion[0] = 100;
    s_rig.motion[1] = -50;
    pass();
    freecam_mouse_totals(&x, &y);
    EXPECT_EQ(x, 60);
    EXPECT_EQ(y, 30); // the pitch axis is bound to -y
}

std::vector<std::string> s_toasts;
TEST_F(FreecamInputTest, TheFreecamKeySaysWhatHappened)
{
    s_toasts.clear();
    s_overlay.toast_post = [](const char *, const char *key, const char *text, int) {
        s_toasts.push_back(std::string(key) + " " + text);
    };
    const auto press_f = [&] {
        s_rig.keys = {SC_F};
        const std::string log = pass();
        s_rig.keys = {};
        pass();
        return log;
    };
    press_f();
    press_f();
    ASSERT_EQ(s_toasts.size(), 2u);
    EXPECT_EQ(s_toasts[0], "menu.freecam FREECAM: ON");
    EXPECT_EQ(s_toasts[1], "menu.freecam FREECAM: OFF");

    // Ten seconds of ticks and the game never entered its camera routine.
    for (int i = 0; i < 600; i++)
        freecam_tick(nullptr);
    const std::string log = press_f();
    EXPECT_EQ(freecam_active(), 0);
    ASSERT_EQ(s_toasts.size(), 3u);
    EXPECT_EQ(s_toasts[2], "menu.freecam free camera: this game has no camera routine");
    EXPECT_NE(log.find("engage refused: this game has no camera routine"), std::string::npos)
        << log;
}

std::set<uint32_t> s_claims;
int s_chain_runs;
TEST_F(FreecamInputTest, OverrideClaimsAndOrder)
{
    kelto_override_claims([](uint32_t a) { s_claims.insert(a); });
    EXPECT_TRUE(s_claims.count(0x80037BD4u));
    EXPECT_TRUE(s_claims.count(0x8004A200u));

    ASSERT_EQ(mod_override_chain_add(
                  0x8004A200u, [](CPUState *) { s_chain_runs++; }, "m"),
              0);
    CPUState *cpu = psx_cpu_context();
    s_chain_runs = 0;
    kelto_override_hook(cpu, 0x8004A200u);
    EXPECT_EQ(s_chain_runs, 1);
    test_capture_stderr([] { freecam_toggle(); });
    EXPECT_EQ(kelto_override_hook(cpu, 0x8004A200u), 1);
    EXPECT_EQ(s_chain_runs, 1) << "the free camera answers before the mods' chains";
}

} // namespace
