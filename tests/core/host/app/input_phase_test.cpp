// tests/core/host/app/input_phase_test.cpp: the frame loop's input phase with the test game
// polling its pads through RefCore's pad buffers: neutral input under an open settings menu,
// pause and frame step, the fast-forward key, the staging checks and the input log.
#include "core/host/app/display.h"
#include "core/host/app/frame_loop.h"
#include "core/host/app/game_host.h"
#include "core/host/app/input.h"
#include "core/host/app/input_internal.h"
#include "core/host/app/input_phase.h"
#include "core/host/app/inputlog.h"
#include "core/host/app/overlay.h"
#include "core/host/app/padstate.h"
#include "core/host/app/session.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/pace.h"
#include "core/host/settings/keymap.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_pad.h"
#include "tests/core/host/app/frame_loop_guest.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

enum { SC_2 = 31, SC_3 = 32, SC_TAB = 43, SC_F7 = 64, SC_F8 = 65 };

// What the game's pad buffer and the staging held for one VBL.
struct Seen {
    uint32_t frame;
    uint16_t buffer_buttons;
    PsxPadRecord staged0;
};
// Passes are counted by the display's input step; pass p's keys and menu state are what the
// pass reads at its start (the key map's update, the neutral input).
struct Rig {
    int pass;
    int quit_pass;
    int menu_first, menu_end;          // the menu is open for passes [first, end)
    std::vector<std::pair<int, int>> keys; // {pass, scancode} held in that pass
    std::vector<std::pair<int, int>> taps; // {pass, scancode} pressed and let go before it
    std::vector<Seen> seen;
    std::vector<PsxPadRecord> latch_before; // the pad-0 latch as each pass's latch finds it
    uint8_t buf0[8], buf1[8];
    std::vector<std::pair<int, int>> at_pass;  // {pass, action} run at the start of that pass
    std::vector<std::pair<int, int>> spu_mute; // {pass, on} per mute call
    std::vector<std::pair<int, float>> xa_gain; // {pass, gain} per override call
    std::vector<std::string> posts;             // "source|key|text" per notification
};
Rig s_rig;

uint16_t live_buttons(uint32_t frame) { return (uint16_t)~(1u << (frame % 12)); }

int key_down(int sc)
{
    for (const auto &k : s_rig.keys)
        if (k.first == s_rig.pass && k.second == sc) return 1;
    return 0;
}
int key_presses(int sc)
{
    int n = 0;
    for (auto &t : s_rig.taps)
        if (t.first == s_rig.pass && t.second == sc) {
            n++;
            t.second = 0;   // taken
        }
    return n;
}
const KeymapReaders READERS = {key_down, nullptr, nullptr, nullptr, nullptr,
                               nullptr,  nullptr, nullptr, nullptr, key_presses};

int menu_open(void) { return s_rig.pass >= s_rig.menu_first && s_rig.pass < s_rig.menu_end; }
OverlayOps s_overlay;

// The pump's part without a window: a sample of the live pattern, the latch into RefCore's
// override, RefCore's pad update.
int rig_start(const HostOptions *) { return 0; }
enum { ACT_FAST_FORWARD_ON = 1, ACT_FAST_FORWARD_OFF = 2 };
void rig_input(uint32_t frame)
{
    for (const auto &a : s_rig.at_pass) {
        if (a.first != s_rig.pass) continue;
        if (a.second == ACT_FAST_FORWARD_ON) {
            kelto_skip_set_allowed(true);
            kelto_skip_to_level(10);
        } else {
            kelto_skip_reset();
        }
    }
    PsxPadRecord r;
    input_pad0_latch(&r);
    s_rig.latch_before.push_back(r);
    InputSample smp = {};
    smp.port[0] = PsxPadRecord{live_buttons(frame), {0x80, 0x80, 0x11, 0x22}, 1, 0};
    smp.time_ns = 1;
    input_sample_publish(&smp);
    input_sample_latch(0, frame);
    RefX_Pad_Update();
    if (++s_rig.pass >= s_rig.quit_pass) host_request_quit();
}
void rig_event(const SDL_Event *) {}
void rig_present(const DisplayFrame *) {}
void rig_shutdown(void) {}
int rig_refresh(void) { return 0; }
void rig_unshown(const DisplayFrame *) {}
void rig_fullscreen(void) {}
void rig_window_requests(void) {}
const DisplayOps RIG = {"rig",       rig_start,   rig_input,    rig_event, rig_present,
                        rig_shutdown, rig_refresh, rig_unshown, rig_fullscreen, rig_window_requests};

void after_vsync(void)
{
    Seen s = {tindrel_frame, (uint16_t)(s_rig.buf0[2] | s_rig.buf0[3] << 8), {}};
    padstate_get(0, &s.staged0);
    s_rig.seen.push_back(s);
}

class InputPhase : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(RefX_Pad_InitSystem(), 1);
        keymap_load_defaults();
        keymap_set_readers(&READERS);
        s_overlay = *overlay_idle_ops();
        s_overlay.menu_is_open = menu_open;
        overlay_set_ops(&s_overlay);
    }
    void TearDown() override
    {
        display_set_ops(nullptr);
        overlay_set_ops(nullptr);
        keymap_set_readers(nullptr);
        g_RefX_PadOverride = 0;
        PadStopCom();
    }
    // A headless loop of the test game (one VBL per frame) with the rig as its display.
    void prepare(HostOptions *o, int quit_pass)
    {
        GuestPlan plan = {};
        plan.after_vsync = after_vsync;
        guest_prepare(o, GUEST_GAME, plan);
        s_rig = Rig{};
        s_rig.quit_pass = quit_pass;
        s_rig.menu_first = s_rig.menu_end = -1;
        PadInitDirect(s_rig.buf0, s_rig.buf1);
        PadStartCom();
        display_set_ops(&RIG);
    }
};

TEST_F(InputPhase, AnOpenMenuGivesTheGameAReleasedPadAndClosingLeavesPortZeroUnlatched)
{
    HostOptions o;
    prepare(&o, 30);
    s_rig.menu_first = 10;
    s_rig.menu_end = 20;
    const LoopRun r = guest_run_loop(&o);
    ASSERT_EQ(r.result, 0) << r.err;
    // The game reads pass f's pads as its VSync returns at frame f (the 30th VBL's return
    // would come in a 31st pass).
    ASSERT_EQ(s_rig.seen.size(), 29u);
    for (const Seen &s : s_rig.seen) {
        SCOPED_TRACE(s.frame);
        const bool open = s.frame >= 10 && s.frame < 20;
        EXPECT_EQ(s.buffer_buttons, open ? 0xFFFF : live_buttons(s.frame));
        EXPECT_EQ(s.staged0.buttons, open ? 0xFFFF : live_buttons(s.frame));
        EXPECT_EQ(s.staged0.valid, 1) << "the neutral pad is a staged, valid pad";
    }
    ASSERT_EQ(s_rig.latch_before.size(), 30u);
    EXPECT_EQ(s_rig.latch_before[15].valid, 1);
    EXPECT_EQ(s_rig.latch_before[15].buttons, 0xFFFF);
    EXPECT_EQ(s_rig.latch_before[20].valid, 0)
        << "the first pass after the menu closed leaves port 0 released until the latch";
    EXPECT_EQ(s_rig.latch_before[20].buttons, 0xFFFF);
    EXPECT_EQ(s_rig.latch_before[21].valid, 1);
    EXPECT_EQ(s_rig.latch_before[21].buttons, live_buttons(20));

    // Every VBL appended what port 0's buffer held; the staging matched the readback.
    ASSERT_EQ(inputlog_count(), 30);
    EXPECT_EQ(inputlog_entry(5)->port[0].buttons, live_buttons(5));
    EXPECT_EQ(inputlog_entry(12)->port[0].buttons, 0xFFFF);
    EXPECT_NE(r.err.find("slot-0 staging: 30 check(s), 0 mismatch(es)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("pad slots present (VBLs): p1=30 p2=0 p3=0 p4=0"), std::string::npos)
        << r.err;
}

TEST_F(InputPhase, PauseRunsNoVblAndAHeldFrameStepRunsOnePerPass)
{
    HostOptions o;
    prepare(&o, 26);
    // Pause pressed in pass 5, frame step held in passes 8..10, resumed in pass 15.
    s_rig.keys = {{5, SC_F7}, {8, SC_F8}, {9, SC_F8}, {10, SC_F8}, {15, SC_F7}};
    const LoopRun r = guest_run_loop(&o);
    ASSERT_EQ(r.result, 0) << r.err;
    // Passes 0..4 ran, 5..14 were paused except the three steps, 15..25 ran.
    EXPECT_EQ(tindrel_frame, 5u + 3u + 11u);
    EXPECT_NE(r.err.find("paused at tindrel_frame=5"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("resumed at tindrel_frame=8"), std::string::npos) << r.err;
    EXPECT_EQ(input_phase_paused(), 0);
    EXPECT_EQ(inputlog_count(), 19) << "one entry per VBL that ran";
}

// The mute follows the pause and the skip-to-level fast-forward, also when the fast-forward
// begins and ends while paused: the voices stay silent until the resume, the XA stream only
// while fast-forwarding.
int rec_spu_mute(int on)
{
    s_rig.spu_mute.push_back({s_rig.pass, on});
    return 0;
}
void rec_xa_gain(float gain) { s_rig.xa_gain.push_back({s_rig.pass, gain}); }

TEST_F(InputPhase, TheMuteFollowsPauseAndAFastForwardThatChangesWhilePaused)
{
    SpuOps spu = {};
    spu.RefX_SPU_SetMute = rec_spu_mute;
    spu.RefX_XA_SetGainOverride = rec_xa_gain;
    sdk_spu_set_ops(&spu);
    HostOptions o;
    prepare(&o, 20);
    // Pause in pass 4, fast-forward from pass 7 to pass 10, resume in pass 13.
    s_rig.keys = {{4, SC_F7}, {13, SC_F7}};
    s_rig.at_pass = {{7, ACT_FAST_FORWARD_ON}, {10, ACT_FAST_FORWARD_OFF}};
    const LoopRun r = guest_run_loop(&o);
    sdk_spu_set_ops(nullptr);
    kelto_skip_reset();
    ASSERT_EQ(r.result, 0) << r.err;
    // The key map's update in pass p sees pass p's keys; the rig's actions run in the input
    // step after it, so the following pass applies them.
    const std::vector<std::pair<int, int>> want_spu = {{4, 1}, {8, 1}, {11, 1}, {13, 0}};
    const std::vector<std::pair<int, float>> want_xa = {
        {4, -1.0f}, {8, 0.0f}, {11, -1.0f}, {13, -1.0f}};
    EXPECT_EQ(s_rig.spu_mute, want_spu);
    EXPECT_EQ(s_rig.xa_gain, want_xa);
}

// Taps that no level shows still pause, step and resume: two taps before one pass fire on that
// pass and the next.
TEST_F(InputPhase, TappedPauseAndFrameStepKeysActOncePerTap)
{
    HostOptions o;
    prepare(&o, 26);
    s_rig.taps = {{5, SC_F7}, {8, SC_F8}, {10, SC_F8}, {15, SC_F7}, {15, SC_F7}, {20, SC_F7}};
    const LoopRun r = guest_run_loop(&o);
    ASSERT_EQ(r.result, 0) << r.err;
    // Passes 0..4 ran, 5..14 only the two steps, 15 ran, 16..19 were paused, 20..25 ran.
    EXPECT_EQ(tindrel_frame, 5u + 2u + 1u + 6u);
    EXPECT_NE(r.err.find("paused at tindrel_frame=5"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("resumed at tindrel_frame=7"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("paused at tindrel_frame=8"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("resumed at tindrel_frame=8"), std::string::npos) << r.err;
    EXPECT_EQ(input_phase_paused(), 0);
}

// Under forced pacing a headless run is paced; holding the fast-forward key runs it unpaced.
TEST_F(InputPhase, TheFastForwardKeyRunsUnpaced)
{
    setenv("TINDREL_FORCE_PACING", "1", 1);
    for (int turbo : {0, 1}) {
        SCOPED_TRACE(turbo);
        HostOptions o;
        prepare(&o, 12);
        env_switches_reread();
        if (turbo)
            for (int p = 0; p < 12; p++) s_rig.keys.push_back({p, SC_TAB});
        const int64_t vbls = pace_stat(PACE_STAT_VBLS), paced = pace_stat(PACE_STAT_PACED);
        const LoopRun r = guest_run_loop(&o);
        ASSERT_EQ(r.result, 0) << r.err;
        const int64_t ran = pace_stat(PACE_STAT_VBLS) - vbls;
        EXPECT_EQ(ran, 12);
        // The first pass reads the key map before any update: it is paced either way.
        EXPECT_EQ(pace_stat(PACE_STAT_PACED) - paced, turbo ? 1 : ran);
    }
    unsetenv("TINDREL_FORCE_PACING");
    env_switches_reread();
}

// A paced run paused for a hundred passes (16 ms each) resumes without a slip for the pause:
// a slip line may come from a loaded machine, never one dropping the pause's length.
TEST_F(InputPhase, AResumeAfterALongPauseIsNoSimSlip)
{
    setenv("TINDREL_FORCE_PACING", "1", 1);
    env_switches_reread();
    HostOptions o;
    prepare(&o, 110);
    s_rig.keys = {{3, SC_F7}, {103, SC_F7}};
    const LoopRun r = guest_run_loop(&o);
    unsetenv("TINDREL_FORCE_PACING");
    env_switches_reread();
    ASSERT_EQ(r.result, 0) << r.err;
    ASSERT_NE(r.err.find("resumed at tindrel_frame=3"), std::string::npos) << r.err;
    const std::string key = "dropped ";
    for (size_t at = r.err.find(key); at != std::string::npos; at = r.err.find(key, at + 1))
        EXPECT_LT(atoi(r.err.c_str() + at + key.size()), 60) << r.err.substr(at - 60, 120);
}

// TINDREL_SYNTH_PADS=1 stages the pattern on ports 2 to 4 and checks it after each VBL; "v"
// only checks, so the ports left unstaged fail every check.
// The hotkeys tell the player what they did: pause, a frame step and resume, the fast-forward's
// start and end, the next savestate slot, a load from an empty slot.
void rec_post(const char *source, const char *key, const char *text, int)
{
    s_rig.posts.push_back(std::string(source) + "|" + key + "|" + text);
}

TEST_F(InputPhase, HotkeysPostTheirNotifications)
{
    HostOptions o;
    prepare(&o, 24);
    s_overlay.toast_post = rec_post;
    s_rig.keys = {{3, SC_F7}, {4, SC_F8}, {6, SC_F7}, {8, SC_TAB}, {9, SC_TAB}, {10, SC_TAB},
                  {14, SC_3},  {18, SC_2}};
    const LoopRun r = guest_run_loop(&o);
    ASSERT_EQ(r.result, 0) << r.err;
    const std::vector<std::string> want = {
        "host|hotkey.pause|PAUSED",       "host|hotkey.step|FRAME STEP",
        "host|hotkey.pause|RESUMED",
        "host|hotkey.turbo|TURBO: ON",    "host|hotkey.turbo|TURBO: OFF",
        "host|hotkey.state|SLOT 1: EMPTY", "host|hotkey.state|SLOT 1 IS EMPTY",
    };
    EXPECT_EQ(s_rig.posts, want) << r.err;
}

TEST_F(InputPhase, SyntheticPadsAreStagedAndChecked)
{
    const struct {
        const char *value;
        const char *line;
        uint64_t p2;
    } cases[] = {
        {"1", "synthetic slots 1-3: 60 stage check(s)/0 mismatch(es), 0 rewind check(s)", 20},
        {"v", "synthetic slots 1-3: 60 stage check(s)/60 mismatch(es), 0 rewind check(s)", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        setenv("TINDREL_SYNTH_PADS", c.value, 1);
        HostOptions o;
        prepare(&o, 20);
        const LoopRun r = guest_run_loop(&o);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("p1=20 p2=" + std::to_string(c.p2) + " "), std::string::npos) << r.err;
        ASSERT_EQ(inputlog_count(), 20);
        EXPECT_EQ(inputlog_entry(0)->port[1].valid, c.p2 ? 1 : 0);
    }
    unsetenv("TINDREL_SYNTH_PADS");
    env_switches_reread();
}

} // namespace
