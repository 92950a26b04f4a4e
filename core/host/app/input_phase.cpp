// core/host/app/input_phase.cpp: the frame loop's input phase: neutral input, the key map's
// update, menu and overlay keys, hotkeys, pad staging, and the per-VBL readback check, slot
// counts and input log.
#include "core/host/app/input_phase.h"
#include "core/host/app/frame_movie.h"
#include "core/host/app/game_host.h"
#include "core/host/app/input.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_rumble.h"
#include "core/host/app/input_vpad.h"
#include "core/host/app/display.h"
#include "core/host/app/overlay.h"
#include "core/host/app/padstate.h"
#include "core/host/app/session.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/keymap.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include <cstdio>
#include <cstring>

// Does the input work of one frame loop pass around a single static state, s_ip. input_phase_begin
// settles neutral input and updates the key map, so the key queries after it see this pass's
// values. input_phase_hotkeys turns those into pause, step, camera and window actions;
// input_phase_stage fills the pad records for the game; input_phase_after_vbl checks, counts and
// logs them. A pause or step set by a hotkey decides in input_phase_fiber_runs whether the game
// advances. For a rewind, input_phase_replay stages a logged entry in place of live input.
static const char TAG_LOG[] = "input-log";
enum {
    SCANCODE_RETURN = 40,        // SDL's scancode of the Return key
};

// Key actions by name, looked up at set-up (-1 when absent).
enum Key {
    K_DEVUI, K_MENU, K_MENU_UP, K_MENU_DOWN, K_MENU_LEFT, K_MENU_RIGHT, K_MENU_CLOSE,
    K_MENU_SELECT, K_PAUSE, K_FRAME_STEP, K_TURBO, K_SCREENSHOT, K_INTERP, K_LOD, K_FILLPICK,
    K_FILLPICK_PREVIEW, K_FILLPICK_FILL, K_FILLPICK_NOFILL, K_FILLPICK_NONE, K_FILLPICK_UNDO,
    K_GLITCH, K_FREECAM, K_CAMLOCK, K_TELEPORT, K_FULLSCREEN, K_FLY_FORWARD, K_FLY_BACK,
    K_FLY_LEFT, K_FLY_RIGHT, K_FLY_UP, K_FLY_DOWN, K_LOOK_UP, K_LOOK_DOWN, K_LOOK_LEFT,
    K_LOOK_RIGHT, K_SPEED_UP, K_SPEED_DOWN, K_FLY_AXIS_X, K_FLY_AXIS_Y, K_LOOK_AXIS_X,
    K_LOOK_AXIS_Y, K_COUNT
};
// Indexed by Key, so the order must follow the enum. A name left out would put a null at the end,
// which action_index would hand to strcmp.
static const char *const KEY_NAMES[K_COUNT] = {
    "devui", "menu", "menu_up", "menu_down", "menu_left", "menu_right", "menu_close",
    "menu_select", "pause", "frame_step", "turbo", "screenshot", "interp_toggle", "lod_toggle",
    "fillpick", "fillpick_preview", "fillpick_fill", "fillpick_nofill", "fillpick_none",
    "fillpick_undo", "glitch_mark", "freecam", "camlock", "teleport", "fullscreen",
    "fly_forward", "fly_back", "fly_left", "fly_right", "fly_up", "fly_down", "look_up",
    "look_down", "look_left", "look_right", "speed_up", "speed_down", "fly_axis_x", "fly_axis_y",
    "look_axis_x", "look_axis_y",
};

// Totals are in VBLs, not passes, because count_slots adds the frame count of the pass.
struct SlotCounts {
    uint64_t present[INPUT_PORTS];
    uint64_t differ[INPUT_PORTS][INPUT_PORTS];   // [a][b] with a < b
};
// The first_ fields are written at the first mismatch and then left alone, so the report shows
// where the staged and read values first parted.
struct StageChecks {
    uint64_t checks, mismatches;
    int first_kept;
    uint32_t first_frame;
    PsxPadRecord first_staged, first_read;
};

// Loop thread.
struct InputPhase {
    int key[K_COUNT];
    // Zero until set-up has filled key. The helpers answer "not held" until then, because a zeroed
    // key array would make each Key refer to action 0.
    int keys_known;
    int synth_level;              // TINDREL_SYNTH_PADS: 0 off, 1 staged here, 2 checked only
    int headless;
    // interface state across passes
    int menu_was_open, devui_kb_was;
    int menu_close_held;
    int paused, step;
    int shot;                     // 1 asked by a mouse script, 2 by the screenshot key
    int turbo_was;
    // alt_enter_counted marks a hold whose press was already handled through the press counter, so
    // its held level does not toggle a second time.
    int alt_enter_was, alt_enter_counted;
    int owner_was;
    uint32_t freecam_engages;
    // staging
    int port0_from_latch;
    StageChecks stage;
    uint64_t synth_stage_checks, synth_stage_mismatches;
    uint64_t synth_rewind_checks, synth_rewind_mismatches;
    SlotCounts slots;
};
static InputPhase s_ip;

static int held(Key k) { return s_ip.keys_known && keymap_action_held(s_ip.key[k]); }
static int pressed(Key k) { return s_ip.keys_known && keymap_action_triggered(s_ip.key[k]); }

static int action_index(const char *name)
{
    const KeymapAction *a = keymap_actions();
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++)
        if (a[i].name && strcmp(a[i].name, name) == 0) return i;
    return -1;
}

// Unset, empty or exactly "0" gives 0, a text starting with v or V gives 2, and anything else
// gives 1.
static int synth_level(void)
{
    const char *t = env_switch_text(ENV_SYNTH_PADS);
    if (!t || !*t || strcmp(t, "0") == 0) return 0;
    return t[0] == 'v' || t[0] == 'V' ? 2 : 1;
}

// The synthetic pattern of port k (1..3) at a frame.
static PsxPadRecord synth_pad(int k, uint32_t frame)
{
    // The pattern depends on port and frame alone, so a check can compute it again later. Port 1
    // at frame 0 gives c = 1361: 1361 % 16 is 1, so bit 1 is cleared and buttons is 0xFFFD, and
    // the sticks are 106, 202, 194 and 123.
    const uint32_t c = 1361u * (uint32_t)k + 7u * frame;
    PsxPadRecord r = {};
    r.buttons = (uint16_t)~(1u << (c % 16));
    r.sticks[0] = (uint8_t)(c % 251);
    r.sticks[1] = (uint8_t)((c / 3) % 251);
    r.sticks[2] = (uint8_t)((c / 7) % 251);
    r.sticks[3] = (uint8_t)((c / 11) % 251);
    r.valid = 1;
    return r;
}

// Compares the buttons and the four stick bytes only; the valid flag is left to the caller.
static bool same_pad(const PsxPadRecord &a, const PsxPadRecord &b)
{
    return a.buttons == b.buttons && memcmp(a.sticks, b.sticks, 4) == 0;
}

// The synthetic ports 1..3 of records against the frame's pattern: checks, mismatches added.
static void synth_check(const PsxPadRecord *ports, uint32_t frame, uint64_t *checks,
                        uint64_t *mismatches)
{
    if (!s_ip.synth_level) return;
    // A record that is not valid counts as a mismatch too. At level 2 nothing synthetic is staged
    // here, so the check then tests what input_latched_port delivered.
    for (int k = 1; k < INPUT_PORTS; k++) {
        (*checks)++;
        if (!ports[k].valid || !same_pad(ports[k], synth_pad(k, frame))) (*mismatches)++;
    }
}

void input_phase_setup(const HostOptions *o)
{
    for (int k = 0; k < K_COUNT; k++) s_ip.key[k] = action_index(KEY_NAMES[k]);
    s_ip.keys_known = 1;
    s_ip.synth_level = synth_level();
    s_ip.headless = o->headless;
    inputlog_reset();
}

// ---- pass step 7 ----

// While the menu is open, or the overlay wants the keyboard, the game sees a released,
// centred pad; the first pass after either lets go leaves port 0 without a latch until the
// next latch of a live sample (unless a movie plays).
static void neutral_input(void)
{
    const OverlayOps *ov = overlay_ops();
    const int menu = ov->menu_is_open() != 0;
    const int devui_kb = ov->devui_wants_keyboard() != 0;
    if (menu || devui_kb) input_pad0_latch_neutral();
    else if ((s_ip.menu_was_open || s_ip.devui_kb_was) && !frame_movie_playing())
        input_pad0_latch_invalidate();   // a movie's row stays this pass's latch
    // Stored after the test above, which needs the previous pass's values to notice the release.
    // menu_keys runs later in the pass, so a menu closed there leaves this pass neutral and the
    // latch is invalidated on the next one.
    s_ip.menu_was_open = menu;
    s_ip.devui_kb_was = devui_kb;
    // KEYMAP_DEVUI is named only while the overlay wants the keyboard but no text; during text
    // entry no action is named.
    keymap_set_keyboard_capture(devui_kb,
                                devui_kb && !ov->devui_wants_text() ? (int)KEYMAP_DEVUI
                                                                    : (int)KEYMAP_NO_ACTION);
}

static void menu_keys(void)
{
    const OverlayOps *ov = overlay_ops();
    // The overlay and the menu exclude each other. The state is asked after the toggle, since the
    // toggle may just as well have closed the one it acts on, and then the other is left as it is.
    if (pressed(K_DEVUI)) {
        ov->devui_toggle();
        if (ov->devui_is_open() && ov->menu_is_open()) ov->menu_close();
    }
    if (pressed(K_MENU)) {
        ov->menu_toggle();
        if (ov->menu_is_open()) ov->devui_close();
    }
    if (!ov->menu_is_open()) {
        // Forgets a hold while the menu is closed, so it cannot pass for a release when the menu
        // next opens.
        s_ip.menu_close_held = 0;
        return;
    }
    // The close key acts on its release, so the press that opened nothing else lands here; a
    // press and release between two passes (a counted press no longer held) closes too.
    const int close_held = held(K_MENU_CLOSE);
    // Example: one pass sees the key go down (pressed 1, close_held 1), so released is 0; a later
    // pass sees it up (menu_close_held 1, close_held 0), so released is 1 and the menu closes.
    const int released = (s_ip.menu_close_held || pressed(K_MENU_CLOSE)) && !close_held;
    s_ip.menu_close_held = close_held;
    if (released) {
        ov->menu_close();
        // Leaves before the navigation keys, which would otherwise act on a menu that has just
        // closed.
        return;
    }
    if (pressed(K_MENU_UP)) ov->menu_move(-1);
    if (pressed(K_MENU_DOWN)) ov->menu_move(1);
    if (pressed(K_MENU_LEFT)) ov->menu_adjust(-1);
    // Cross is bound to both: the select acts on the row once, as increase or activation.
    const int select = pressed(K_MENU_SELECT);
    if (pressed(K_MENU_RIGHT) && !select) ov->menu_adjust(1);
    if (select) ov->menu_select();
}

// A menu request of the mouse layer (the script, Escape) toggles the menu when it asks for the
// other state.
static void menu_request(void)
{
    const OverlayOps *ov = overlay_ops();
    int open = 0;
    if (!input_mouse_take_menu_request(&open)) return;
    // A request for the state the menu already has is used up without effect, so asking twice to
    // open does not close it again.
    if (open != (ov->menu_is_open() != 0)) {
        ov->menu_toggle();
        if (ov->menu_is_open()) ov->devui_close();
    }
    input_mouse_probe_logf("menu", "request %s -> open=%d", open ? "open" : "close",
                           ov->menu_is_open() != 0);
}

void input_phase_begin(const HostOptions *o, bool split)
{
    neutral_input();
    // Without the split this thread owns the window, so cursor and relative mode are handled here.
    // Headless runs skip only the cursor.
    if (!split) {
        if (!o->headless) input_mouse_cursor_autohide();
        input_mouse_apply_capture();
    }
    // Has to follow neutral_input, which hands over the keyboard capture, and come before the menu
    // and hotkey code, which queries the action states of this pass.
    keymap_update_frame();
    const int owner = input_mouse_ui_owner();
    if (owner != s_ip.owner_was && input_mouse_probe_on()) {
        int64_t wheel = 0, mx = 0, my = 0;
        keymap_mouse_totals(&wheel, &mx, &my);
        tindrel_logf(TD_LOG_INFO, "keymap",
                     "owner %d -> %d; markers wheel=%lld mx=%lld my=%lld (totals %lld %lld %lld)",
                     s_ip.owner_was, owner, (long long)wheel, (long long)mx, (long long)my,
                     (long long)input_mouse_wheel(), (long long)input_mouse_motion(0),
                     (long long)input_mouse_motion(1));
    }
    s_ip.owner_was = owner;
    menu_keys();
    menu_request();
    // Asked after the keys and the request, so the pointer acts on the menu only if they left it
    // open.
    if (overlay_ops()->menu_is_open()) overlay_ops()->menu_pointer_event();
    host_audio_mute_follow();
}

static void toast(const char *key, const char *format, const char *value)
{
    // Longer text is cut to 63 characters and the terminator. The format is passed in at run time,
    // so it must take exactly one string.
    char text[64];
    snprintf(text, sizeof text, format, value);
    overlay_ops()->toast_post("host", key, text, 0);
}

static void set_paused(int on)
{
    // Set before the calls below, so that code asking input_phase_paused during them gets the new
    // state.
    s_ip.paused = on;
    host_audio_apply_mute();
    input_rumble_set_paused(on);
    tindrel_logf(TD_LOG_INFO, "frame-step", "%s at tindrel_frame=%u", on ? "paused" : "resumed",
                 tindrel_frame);
    toast("hotkey.pause", "%s", on ? "PAUSED" : "RESUMED");
}

// The fast-forward key is held: one line when it starts and one when it ends.
static void turbo_note(void)
{
    const int on = held(K_TURBO);
    if (on != s_ip.turbo_was) toast("hotkey.turbo", "TURBO: %s", on ? "ON" : "OFF");
    s_ip.turbo_was = on;
}

static void camera_keys(void)
{
    if (pressed(K_FREECAM)) {
        // The result is the state after the toggle, so only switching on counts as an engagement.
        // When the routine is missing, the toast gives that reason instead of ON or OFF.
        const int on = freecam_toggle();
        if (on) s_ip.freecam_engages++;
        if (freecam_routine_missing())
            toast("menu.freecam", "%s", freecam_no_routine_text());
        else
            toast("menu.freecam", "FREECAM: %s", on ? "ON" : "OFF");
    }
    if (pressed(K_CAMLOCK)) {
        // Free camera and camlock never stay on together. Asking for camlock drops the free camera
        // first; engaging the free camera while camlock is on leaves both active until the test
        // below switches camlock off, so the latest request wins.
        if (freecam_active() && !camlock_active()) freecam_toggle();
        camlock_toggle();
    }
    if (freecam_active() && camlock_active()) camlock_toggle();
    // Restated on each pass instead of only at a key press, so capture is given up however the
    // camera modes ended.
    input_mouse_request_capture(0, freecam_active() || camlock_active());
    input_set_flight(freecam_active() || camlock_active());
    if (pressed(K_TELEPORT)) freecam_request_teleport();
}

static float level(Key k) { return held(k) ? 1.0f : 0.0f; }
static float axis(Key k) { return s_ip.keys_known ? keymap_action_axis(s_ip.key[k]) : 0.0f; }
static float unit(float v) { return v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v; }

// A press edge and every wheel notch of the action: one step each.
static int steps(Key k)
{
    if (!s_ip.keys_known) return 0;
    // Negative pulses count as none: a press edge with 3 notches gives 4 steps, while no edge with
    // -2 gives 0.
    const int32_t notches = keymap_action_pulses(s_ip.key[k]);
    return (keymap_action_pressed(s_ip.key[k]) ? 1 : 0) + (notches > 0 ? notches : 0);
}

// The flight input of this pass (zero while the settings menu is open), the mouse motion of the
// look axes and the speed steps.
static void camera_input(void)
{
    if (!freecam_active() && !camlock_active()) return;
    FreecamInput in = {};
    if (!overlay_ops()->menu_is_open()) {
        // Opposite keys cancel out, and a key plus a stick stays within one: a held key (1.0) with
        // an axis of 0.5 makes 1.5, which unit cuts to 1.0.
        in.forward = unit(level(K_FLY_FORWARD) - level(K_FLY_BACK) + axis(K_FLY_AXIS_Y));
        in.strafe = unit(level(K_FLY_RIGHT) - level(K_FLY_LEFT) + axis(K_FLY_AXIS_X));
        in.up = unit(level(K_FLY_UP) - level(K_FLY_DOWN));
        in.look_yaw = unit(level(K_LOOK_RIGHT) - level(K_LOOK_LEFT) + axis(K_LOOK_AXIS_X));
        in.look_pitch = unit(level(K_LOOK_UP) - level(K_LOOK_DOWN) + axis(K_LOOK_AXIS_Y));
        // Mouse motion bypasses unit because it is an amount moved, not a level between -1 and 1.
        if (s_ip.keys_known)
            freecam_add_mouse(keymap_action_motion(s_ip.key[K_LOOK_AXIS_X]),
                              keymap_action_motion(s_ip.key[K_LOOK_AXIS_Y]));
        for (int n = steps(K_SPEED_DOWN); n > 0; n--) freecam_step_speed(-1);
        for (int n = steps(K_SPEED_UP); n > 0; n--) freecam_step_speed(1);
    }
    // Also sent while the menu is open, then with all fields zero, so a key held at that moment
    // does not keep the camera moving.
    freecam_set_input(&in);
}

static void fullscreen_key(bool split)
{
    const OverlayOps *ov = overlay_ops();
    const int kb = ov->devui_wants_keyboard();
    // A counted press toggles even when it came and went between two passes; the held level
    // catches keys that come without an event (a script's), once per hold.
    const int presses = input_alt_enter_presses_take();
    const int alt_enter = (input_snapshot_modifiers() & INPUT_ALT_MODIFIERS) &&
                          keymap_key_down(SCANCODE_RETURN);
    // Example: a counted press gives one toggle and sets alt_enter_counted; while the chord stays
    // down the second branch is blocked, and the first pass with it up and no new press clears the
    // mark. Several counted presses within one pass still make one toggle.
    int edge = 0;
    if (presses) {
        // When the overlay wants the keyboard the press is swallowed but still marked as handled,
        // so the same hold cannot toggle once the overlay lets go.
        edge = !kb;
        s_ip.alt_enter_counted = 1;
    } else if (alt_enter && !s_ip.alt_enter_was && !s_ip.alt_enter_counted) {
        edge = !kb;
    } else if (!alt_enter) {
        s_ip.alt_enter_counted = 0;
    }
    s_ip.alt_enter_was = alt_enter;
    // The pending toggle is taken only without the split and only when no key has fired; otherwise
    // it stays for a later pass or for the window's owner.
    if (!edge && !pressed(K_FULLSCREEN) && !(!split && host_fullscreen_toggle_take())) return;
    // Under the split the main thread owns the window and toggles it.
    if (split) host_request_fullscreen_toggle();
    else display_ops()->toggle_fullscreen();
}

// Without the split the loop's thread owns the window and makes the sizes asked of it.
static void window_requests(bool split)
{
    if (!split) display_ops()->apply_window_requests();
}

void input_phase_hotkeys(bool split)
{
    const OverlayOps *ov = overlay_ops();
    // Handled before the step test, so pausing and stepping in the same pass works, and a step key
    // pressed along with the resume does nothing.
    if (pressed(K_PAUSE)) set_paused(!s_ip.paused);
    // Holding the step key steps every pass; a tap between two passes steps once.
    if (s_ip.paused && (held(K_FRAME_STEP) || pressed(K_FRAME_STEP))) {
        s_ip.step = 1;
        toast("hotkey.step", "%s", "FRAME STEP");
    }
    // A script's request does not replace a shot already pending, while the key below overwrites
    // it with 2, because input_phase_shot_done shows a toast only for 2.
    if (input_mouse_take_shot_request() && !s_ip.shot) s_ip.shot = 1;
    if (pressed(K_SCREENSHOT)) s_ip.shot = 2;
    turbo_note();
    if (pressed(K_INTERP)) {
        const int on = ov->interp_toggle();
        tindrel_logf(TD_LOG_INFO, "render", "interpolation -> %s", on ? "ON" : "OFF");
        toast("hotkey.interp", "INTERPOLATION: %s", on ? "ON" : "OFF");
    }
    if (pressed(K_LOD)) toast("menu.lod", "LOD: %s", ov->lod_toggle() ? "EXTENDED" : "ORIGINAL");
    if (pressed(K_FILLPICK)) ov->fillpick_toggle();
    // Asked after the toggle, so a mark key pressed in the pass that switches picking on already
    // counts.
    if (ov->fillpick_active()) {
        if (pressed(K_FILLPICK_PREVIEW)) ov->fillpick_mark(3);
        if (pressed(K_FILLPICK_FILL)) ov->fillpick_mark(1);
        if (pressed(K_FILLPICK_NOFILL)) ov->fillpick_mark(0);
        if (pressed(K_FILLPICK_NONE)) ov->fillpick_mark(-1);
        if (pressed(K_FILLPICK_UNDO)) ov->fillpick_mark(2);
    }
    if (pressed(K_GLITCH)) ov->glitch_mark_request("key");
    camera_keys();
    // Runs after camera_keys, so a camera engaged in this pass gets its flight input at once.
    camera_input();
    fullscreen_key(split);
    window_requests(split);
}

// ---- pass step 8 ----

void input_phase_stage(uint32_t frame)
{
    padstate_reset(frame);
    PsxPadRecord r;
    // The latch counts only when the game polls port 0. The result is remembered because
    // readback_check must not compare a port that was not staged from it.
    s_ip.port0_from_latch = input_port0_polled() && input_pad0_latch(&r);
    if (s_ip.port0_from_latch) padstate_set_port0(r.buttons, r.sticks);
    for (int k = 1; k < INPUT_PORTS; k++)
        if (input_latched_port(k, &r)) padstate_set(k, r.buttons, r.sticks);
    // Comes after the latched ports, so at level 1 the pattern replaces real pads on ports 1 to 3
    // while port 0 stays live.
    if (s_ip.synth_level == 1)
        for (int k = 1; k < INPUT_PORTS; k++) {
            const PsxPadRecord p = synth_pad(k, frame);
            padstate_set(k, p.buttons, p.sticks);
        }
}

bool input_phase_fiber_runs(bool vbl_due, bool rewound)
{
    // A step lifts the pause but neither of the other conditions: paused 1 and step 0 holds the
    // game, while paused 1 and step 1 lets it run if a VBL is due and nothing was rewound.
    return vbl_due && !rewound && !(s_ip.paused && !s_ip.step);
}

// ---- after the VBL ----

static void readback_check(void)
{
    if (!s_ip.port0_from_latch) return;
    PsxPadRecord staged, read;
    padstate_get(0, &staged);
    input_port0_readback(&read);
    s_ip.stage.checks++;
    if (same_pad(staged, read)) return;
    // The count is tested before it is raised, so the block runs for the first mismatch only and
    // later ones are just counted.
    if (!s_ip.stage.mismatches++) {
        s_ip.stage.first_kept = 1;
        s_ip.stage.first_frame = padstate_tick();
        s_ip.stage.first_staged = staged;
        s_ip.stage.first_read = read;
    }
}

// With ports 0 and 1 valid but different and frames 2, present[0], present[1] and differ[0][1]
// each grow by 2. Each pair is visited once with a < b, and a port that is not valid adds nothing.
static void count_slots(uint32_t frames)
{
    const PsxPadRecord *p = padstate_records();
    for (int a = 0; a < INPUT_PORTS; a++) {
        if (!p[a].valid) continue;
        s_ip.slots.present[a] += frames;
        for (int b = a + 1; b < INPUT_PORTS; b++)
            if (p[b].valid && !same_pad(p[a], p[b])) s_ip.slots.differ[a][b] += frames;
    }
}

void input_phase_after_vbl(uint32_t frames)
{
    // Cleared before the early return, so a step request does not outlive the pass even when no
    // VBL came.
    s_ip.step = 0;
    if (!frames) return;
    // Must run before port 0 is overwritten below; afterwards the staged record would equal the
    // readback and no mismatch could show.
    readback_check();
    synth_check(padstate_records(), padstate_tick(), &s_ip.synth_stage_checks,
                &s_ip.synth_stage_mismatches);
    // The log keeps what the game's pad buffer held on port 0.
    if (input_port0_polled()) {
        PsxPadRecord read;
        input_port0_readback(&read);
        padstate_set_port0(read.buttons, read.sticks);
    }
    count_slots(frames);
    // Appends once per VBL, not once per pass: a pass of 3 frames appends three times with the
    // same pad records in place.
    for (uint32_t i = 0; i < frames; i++) inputlog_append();
}

void input_phase_replay(const InputLogEntry *e, uint32_t frame)
{
    padstate_reset(frame);
    // Without an entry no port is staged, and the latch is invalidated and applied so port 0 does
    // not carry over input from another frame.
    if (!e) {
        input_pad0_latch_invalidate();
        input_pad0_latch_apply();
        return;
    }
    for (int k = 0; k < INPUT_PORTS; k++)
        if (e->port[k].valid) padstate_set(k, e->port[k].buttons, e->port[k].sticks);
    // Compares the logged entry itself with the pattern of the replayed frame, so an entry stored
    // under the wrong frame shows up as mismatches.
    synth_check(e->port, frame, &s_ip.synth_rewind_checks, &s_ip.synth_rewind_mismatches);
    if (e->port[0].valid) input_pad0_latch_set(e->port[0].buttons, e->port[0].sticks);
    else input_pad0_latch_invalidate();
    // Comes last because it takes no argument: the latch must already hold this entry's port 0, or
    // be invalid.
    input_pad0_latch_apply();
}

int input_phase_paused(void) { return s_ip.paused; }
int input_phase_step_requested(void) { return s_ip.step; }
int input_phase_turbo_held(void) { return held(K_TURBO); }

int input_phase_shot_take(void)
{
    const int shot = s_ip.shot;
    s_ip.shot = 0;
    return shot;
}

void input_phase_shot_done(int shot, int failed)
{
    if (shot == 2) toast("hotkey.screenshot", "%s", failed ? "SCREENSHOT FAILED" : "SCREENSHOT SAVED");
}

static void rumble_report(void);

void input_phase_report(void)
{
    const SlotCounts &c = s_ip.slots;
    tindrel_logf(TD_LOG_INFO, TAG_LOG, "slot-0 staging: %llu check(s), %llu mismatch(es)",
                 (unsigned long long)s_ip.stage.checks, (unsigned long long)s_ip.stage.mismatches);
    tindrel_logf(TD_LOG_INFO, TAG_LOG, "pad slots present (VBLs): p1=%llu p2=%llu p3=%llu p4=%llu",
                 (unsigned long long)c.present[0], (unsigned long long)c.present[1],
                 (unsigned long long)c.present[2], (unsigned long long)c.present[3]);
    tindrel_logf(TD_LOG_INFO, TAG_LOG,
                 "pad slot independence (VBLs differing): p1/p2=%llu p1/p3=%llu p1/p4=%llu "
                 "p2/p3=%llu p2/p4=%llu p3/p4=%llu",
                 (unsigned long long)c.differ[0][1], (unsigned long long)c.differ[0][2],
                 (unsigned long long)c.differ[0][3], (unsigned long long)c.differ[1][2],
                 (unsigned long long)c.differ[1][3], (unsigned long long)c.differ[2][3]);
    if (s_ip.synth_level)
        tindrel_logf(TD_LOG_INFO, TAG_LOG,
                     "synthetic slots 1-3: %llu stage check(s)/%llu mismatch(es), %llu rewind "
                     "check(s)/%llu mismatch(es)",
                     (unsigned long long)s_ip.synth_stage_checks,
                     (unsigned long long)s_ip.synth_stage_mismatches,
                     (unsigned long long)s_ip.synth_rewind_checks,
                     (unsigned long long)s_ip.synth_rewind_mismatches);
    if (s_ip.stage.first_kept) {
        const PsxPadRecord &s = s_ip.stage.first_staged, &r = s_ip.stage.first_read;
        tindrel_logf(TD_LOG_ERROR, TAG_LOG,
                     "slot-0 staging first mismatch at frame %u: staged bits=0x%04X "
                     "axes=%u,%u,%u,%u; readback bits=0x%04X axes=%u,%u,%u,%u",
                     s_ip.stage.first_frame, s.buttons, s.sticks[0], s.sticks[1], s.sticks[2],
                     s.sticks[3], r.buttons, r.sticks[0], r.sticks[1], r.sticks[2], r.sticks[3]);
    }
    rumble_report();
}

static void rumble_report(void)
{
    RumbleCensus c;
    input_rumble_census(&c);
    tindrel_logf(TD_LOG_INFO, "rumble",
                 "census: PadSetAct %u call(s), %u carrying non-zero bytes; %u motor command(s) "
                 "issued, last pair {low %u, high %u}",
                 c.registrations, c.nonzero_registrations, c.commands, c.last_low, c.last_high);
    for (int k = 0; k < INPUT_VPAD_MAX; k++) {
        // The last pair is packed into one word, low motor in the lower 16 bits and high motor in
        // the upper: 0x00200010 prints as low 16, high 32.
        const uint32_t calls = input_vpad_rumble_calls(k), last = input_vpad_rumble_last(k);
        // A pad that is no longer live is still listed if it had calls.
        if (!calls && !input_vpad_rumble_live(k)) continue;
        tindrel_logf(TD_LOG_INFO, "rumble",
                     "recorder: pad %d live=%d, %d callback(s), %d non-zero, last pair {low %u, "
                     "high %u}",
                     k, input_vpad_rumble_live(k), (int)calls, (int)input_vpad_rumble_nonzero(k),
                     last & 0xFFFF, last >> 16);
    }
    // Slots are printed from 1 although the arrays start at 0, and slots without a command are
    // left out.
    for (int s = 0; s < RUMBLE_MOD_SLOTS; s++)
        if (c.mod_commands[s])
            tindrel_logf(TD_LOG_INFO, "rumble",
                         "mod slot %d: %u motor command(s), pair {low %u, high %u}",
                         s + 1, c.mod_commands[s], c.mod_low[s], c.mod_high[s]);
}

void input_phase_exit_lines(void)
{
    // Ordinary runs print nothing here; the line appears only when input is locked or a mouse
    // script has steps.
    if (!input_locked() && !input_mouse_inject_active()) return;
    const OverlayOps *ov = overlay_ops();
    printf("tindrel-input: lock=%d dropped=%llu menu_open=%d freecam=%d freecam_engages=%u "
           "devui_open=%d mouse_motion=(%lld, %lld)\n",
           input_locked(), (unsigned long long)input_lock_dropped(), ov->menu_is_open() != 0,
           freecam_active() != 0, s_ip.freecam_engages, ov->devui_is_open() != 0,
           (long long)input_mouse_motion(0), (long long)input_mouse_motion(1));
}

void input_phase_reset(void)
{
    // This also clears keys_known, so key queries answer 0 until input_phase_setup has run again.
    s_ip = InputPhase{};
    inputlog_reset();
}
