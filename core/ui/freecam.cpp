// core/ui/freecam.cpp: the free camera: its state, this game's operation record, the host-side
// toggles and input, the environment steps and the per-call update the override hook runs.
#include "core/ui/freecam.h"
#include "core/disc/recomp_module.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_pose.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam_internal.h"
#include "core/ui/toast.h"
#include "recomp/src/psx_cpu.h"
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Replaces the game's camera with one steered by keys and mouse, set to a pose or flown along a
// looping path. Host calls leave requests behind: a toggle raises the generation, input sits under
// a lock, mouse counts add up in atomics. On the game side freecam_update picks them up when the
// camera routine is entered, moves the private copy in cam, writes it to guest memory and releases
// the game's own camera. What differs between games goes through the s_ops table. freecam_tick
// gives the camera back when no camera routine turns up in time.
static const char TAG[] = "freecam";
constexpr int SPEED_STEPS = 4, MAX_WAYPOINTS = 16;
constexpr size_t NAME_CHARS = 31, SEGMENT_CHARS = 127;
// Ticks a game gets to enter its camera routine (from the start, or from an engage) before the
// free camera says the game has none.
constexpr uint32_t ROUTINE_WAIT_TICKS = 600;
static const char NO_ROUTINE[] = "this game has no camera routine";

// ---- Mouse base (shared with the camera lock) ----

static std::atomic<FreecamProbeFn> s_probe{nullptr};

void freecam_set_mouse_probe(FreecamProbeFn probe)
{
    s_probe.store(probe);
}

// The pointer is loaded once, so clearing the probe from another thread cannot turn the call below
// into a null call. Text beyond 255 characters is cut.
void freecam_mouse_probe(const char *name, const char *format, ...)
{
    const FreecamProbeFn probe = s_probe.load();
    if (!probe) return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Handed over through "%s", so a percent sign in the finished text is not read as a
    // conversion.
    probe(name, "%s", text);
}

// Halves go away from zero: 0.5 gives 1 and -0.5 gives -1.
static int64_t nearest(double v)
{
    return (int64_t)std::llround(v);
}

// Scales and rounds the whole distance since the base and hands out only the part not yet applied,
// so rounding errors do not pile up. At sensitivity 1, four counts arriving one at a time give 1,
// 0, 1, 0: together 2, which is 4 * 0.5.
void freecam_mouse_step(FreecamMouse *m, uint32_t generation, int64_t *dx, int64_t *dy)
{
    int64_t tx = 0, ty = 0;
    freecam_mouse_totals(&tx, &ty);
    const float s = freecam_mouse_sensitivity();
    *dx = *dy = 0;
    // The first call, a new engage or a changed sensitivity takes a new base and moves nothing.
    // Without this, counts gathered while the camera was off, or the old distance at a new scale,
    // would arrive as one jump.
    if (!m->taken || m->generation != generation || m->sensitivity != s) {
        *m = FreecamMouse{true, tx, ty, 0, 0, generation, s};
        return;
    }
    const int64_t wx = nearest((double)(tx - m->base_x) * s * 0.5);
    const int64_t wy = nearest((double)(ty - m->base_y) * s * 0.5);
    *dx = wx - m->applied_x;
    *dy = wy - m->applied_y;
    m->applied_x = wx;
    m->applied_y = wy;
}

void freecam_mouse_rebase_y(FreecamMouse *m)
{
    int64_t tx = 0, ty = 0;
    freecam_mouse_totals(&tx, &ty);
    m->base_y = ty;
    m->applied_y = 0;
}

// ---- This game's operations ----

static FreecamGuestCall s_guest_call = nullptr;

void freecam_set_guest_call_for_tests(FreecamGuestCall call)
{
    s_guest_call = call;
}

// A test call receives every address. Without one, only the two addresses below lead to a routine
// and any other does nothing.
static void call_guest(CPUState *cpu, uint32_t addr)
{
    if (s_guest_call) {
        s_guest_call(cpu, addr);
        return;
    }
    if (addr == kelto_hero_reset_address)
        recomp_call_func_8003DFA4(cpu);
    else if (addr == kelto_camera_setup_address)
        recomp_call_func_80034358(cpu);
}

static uint32_t rd(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}
static void wr(CPUState *cpu, uint32_t addr, uint32_t v)
{
    cpu->write32(cpu, addr, v);
}

// Readiness is the sign bit of the camera state word: zero or a positive value means not ready.
int freecam_game_ready(CPUState *cpu)
{
    return (int32_t)rd(cpu, kelto_camera_state_address) < 0;
}

int freecam_game_in_level(CPUState *cpu)
{
    return freecam_game_ready(cpu) && rd(cpu, kelto_game_state_address) == 0 &&
           rd(cpu, kelto_demo_timer_address) == 0 && rd(cpu, kelto_camera_mode_address) == 0;
}

void freecam_game_release_camera(CPUState *cpu)
{
    if (!freecam_game_ready(cpu)) return;
    wr(cpu, kelto_camera_release_a_address, 0xFFFFFFFFu);
    wr(cpu, kelto_camera_release_b_address, 0);
}

void freecam_game_reset_player(CPUState *cpu)
{
    call_guest(cpu, kelto_hero_reset_address);
}

// Fills the follow block with six default words, points the camera at the hero and at that block,
// and takes over the hero's facing. The guest's setup routine is called last because it must find
// these fields written.
void freecam_game_place_camera(CPUState *cpu)
{
    for (uint32_t i = 0; i < 6; i++)
        wr(cpu, kelto_camera_follow_block_address + 4 * i,
           rd(cpu, kelto_camera_defaults_address + 4 * i));
    wr(cpu, kelto_camera_target_address, kelto_hero_address);
    wr(cpu, kelto_camera_mode_address, 0);
    wr(cpu, kelto_camera_blend_address, 0);
    wr(cpu, kelto_camera_follow_distance_address, 1536);
    wr(cpu, kelto_camera_follow_address, kelto_camera_follow_block_address);
    wr(cpu, kelto_camera_facing_address, rd(cpu, kelto_hero_facing_address));
    call_guest(cpu, kelto_camera_setup_address);
}

static FreecamTerrainPoses s_terrain = {};

void freecam_set_terrain_poses(const FreecamTerrainPoses *poses)
{
    // The table is copied, so the caller's need not outlive the call. With an empty slot the
    // matching named pose returns 0.
    s_terrain = poses ? *poses : FreecamTerrainPoses{};
}

// Also protects the digit loop of freecam_game_named_pose, which subtracts '0' from each character
// without a check. "sweep" passes with no digits, "sweep2x" does not.
int freecam_game_pose_name(const char *name)
{
    if (strcmp(name, "topdown") == 0) return 1;
    if (strncmp(name, "sweep", 5) != 0) return 0;
    return strspn(name + 5, "0123456789") == strlen(name + 5);
}

int freecam_game_named_pose(CPUState *cpu, const char *name, FreecamPose *out)
{
    if (!freecam_game_pose_name(name)) return 0;
    if (strcmp(name, "topdown") == 0) return s_terrain.topdown && s_terrain.topdown(cpu, out);
    // The corner is the decimal number after the five letters ("sweep" alone: 0), taken round
    // the terrain's four corners: "sweep4" is "sweep0". Kept modulo 4 as it is read, so no
    // length of digits overflows.
    int32_t corner = 0;
    // "sweep13" reads 1 first, then (10 + 3) & 3 = 1, the same as 13 modulo 4. Dropping multiples
    // of 4 early is harmless because ten times such a multiple is again one.
    for (const char *d = name + 5; *d; d++) corner = (corner * 10 + (*d - '0')) & 3;
    return s_terrain.sweep && s_terrain.sweep(cpu, corner, out);
}

// flight_step counts 4096 units to a turn, so the pitch limit of 992 is about 87 degrees, just
// short of straight up or down. A null operation means that the game lacks it, and the callers
// test for that.
static const FreecamOps GAME_OPS = {
    .angle_bits = 16,
    .yaw_offset = 0,
    .yaw_sign = 1,
    .pitch_sign = 1,
    .pitch_limit = 992,
    .wait_ready = 0,
    .camera_routine = kelto_camera_routine_address,
    .suppressed_routine = kelto_camera_suppressed_address,
    .suppressed_list = nullptr,
    .hero_position = {kelto_hero_address, kelto_hero_address + 4, kelto_hero_address + 8},
    .hero_position_copy = kelto_hero_position_copy_address,
    .hero_facing = kelto_hero_facing_address,
    .hero_heading = kelto_hero_heading_address,
    .level_word = kelto_level_address,
    .game_ready = freecam_game_ready,
    .release_camera = freecam_game_release_camera,
    .reset_player = freecam_game_reset_player,
    .in_level = freecam_game_in_level,
    .place_camera = freecam_game_place_camera,
    .named_pose = freecam_game_named_pose,
    .pose_name = freecam_game_pose_name,
};
static const FreecamOps *s_ops = &GAME_OPS;

const FreecamOps *freecam_game_ops(void)
{
    return &GAME_OPS;
}
void freecam_set_ops(const FreecamOps *ops)
{
    s_ops = ops ? ops : &GAME_OPS;
}

// ---- State ----

struct Waypoint {
    int32_t v[5]; // x, y, z, yaw, pitch
    char name[NAME_CHARS + 1];
    bool named;
};

// The camera flies from wp[segment] to the next waypoint while tick runs from 0 to ticks - 1.
// armed is set only for a parsed path of at least two waypoints, started once its names are
// resolved. A toggle touches none of this, so after a release the next engage flies on from where
// the path stopped.
struct Path {
    Waypoint wp[MAX_WAYPOINTS];
    int count;
    int32_t ticks;
    int segment;
    int32_t tick;
    bool armed, started;
};

// Host side: atomic or under the input lock. Guest side: the game fiber only.
struct Freecam {
    std::atomic<int> active{0};
    // Raised by each toggle; the camera capture and the mouse base compare it with their own copy
    // to notice a new engage.
    std::atomic<uint32_t> generation{0};
    std::atomic<int> movie_lock{0};
    std::mutex input_lock;
    FreecamInput input{};
    // Running totals that a toggle does not clear. A reader keeps its own base and works with
    // differences.
    std::atomic<int64_t> mouse_x{0}, mouse_y{0};
    std::atomic<float> sensitivity{1.0f};
    std::atomic<int> teleport{0};
    std::atomic<int> step{2};

    int32_t cam[5]{}; // x, y, z, yaw, pitch
    bool captured = false;
    uint32_t captured_generation = 0;
    bool pose_pending = false;
    char pose_text[SEGMENT_CHARS + 1]{};
    bool logged = false;
    int32_t logged_pose[5]{};
    FreecamMouse mouse{};
    Path path{};
    bool motion_read = false;
    int32_t drift[3]{};
    int32_t spin = 0;
    bool init_done = false, player_pose_done = false;
    // The camera routine's watch: ticks counted, entries seen, the engage being watched.
    std::atomic<uint32_t> ticks{0};
    std::atomic<uint32_t> routine_entries{0};
    std::atomic<int> missing{0};
    std::atomic<uint32_t> engaged_at{0};
    std::atomic<bool> engage_from_user{false}, watching{false};
    bool env_said = false;
};
static Freecam s_fc;

// ---- Host side ----

int freecam_active(void)
{
    return s_fc.active.load();
}
uint32_t freecam_generation(void)
{
    return s_fc.generation.load();
}

static bool env_flag(EnvSwitch s);

// A game that has run ROUTINE_WAIT_TICKS without entering its camera routine has none.
static bool routine_missing(void)
{
    // One entry settles the question. Before 600 ticks it is still open and counts as not missing,
    // so an early engage goes through and freecam_tick watches it instead.
    return s_fc.routine_entries.load() == 0 && s_fc.ticks.load() >= ROUTINE_WAIT_TICKS;
}

static void say_no_routine(const char *what, bool from_user)
{
    s_fc.missing.store(1);
    tindrel_logf(TD_LOG_WARN, TAG, "%s: %s", what, NO_ROUTINE);
    if (from_user) toast_post("host", "menu.freecam", 0, "%s", freecam_no_routine_text());
}

// Returns the new state, or 0 for a refused engage. The movie lock and the missing routine are
// checked only on the way in, so switching off is not refused.
static int toggle(bool from_user)
{
    const int on = !s_fc.active.load();
    s_fc.missing.store(0);
    if (on && s_fc.movie_lock.load()) {
        tindrel_logf(TD_LOG_WARN, TAG, "engage refused: a bk2 movie is replaying or recording");
        return 0;
    }
    if (on && routine_missing()) {
        // No toast here, even for a user's toggle; freecam_routine_missing returns 1 afterwards.
        say_no_routine("engage refused", false);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(s_fc.input_lock);
        // Keys held in the last flight and a teleport still pending are dropped, so neither acts
        // in the next one.
        s_fc.input = {};
    }
    s_fc.teleport.store(0);
    s_fc.active.store(on);
    s_fc.generation.fetch_add(1);
    if (on) {
        s_fc.engaged_at.store(s_fc.ticks.load());
        s_fc.engage_from_user.store(from_user);
        s_fc.watching.store(true);
        tindrel_logf(
            TD_LOG_INFO, TAG,
            "ON — WASD move, arrows look, Space/LShift up/down, [ ] speed (step %d/%d), T teleport "
            "Kelto here",
            s_fc.step.load(), SPEED_STEPS);
    } else {
        s_fc.watching.store(false);
        tindrel_logf(TD_LOG_INFO, TAG, "OFF — camera returned to the game");
    }
    return on;
}

int freecam_toggle(void)
{
    return toggle(true);
}

int freecam_routine_missing(void)
{
    return s_fc.missing.load();
}

const char *freecam_no_routine_text(void)
{
    return "free camera: this game has no camera routine";
}

void freecam_tick(CPUState *)
{
    const uint32_t now = s_fc.ticks.fetch_add(1) + 1;
    const bool env_request = env_switch_text(ENV_FREECAM_POSE) ||
                             env_switch_text(ENV_FREECAM_PATH) || env_flag(ENV_FREECAM);
    if (!s_fc.init_done && env_request && !s_fc.env_said && routine_missing()) {
        s_fc.env_said = true;
        tindrel_logf(TD_LOG_WARN, TAG, "waiting for the game's camera routine: %s yet",
                     NO_ROUTINE);
    }
    if (!s_fc.watching.load() || !freecam_active()) return;
    // An entry from before the engage counts as well: it already proves that the game has the
    // routine.
    if (s_fc.routine_entries.load() != 0) {
        s_fc.watching.store(false);
        return;
    }
    // The unsigned difference stays right when the counter wraps. An engage at tick 100 is
    // released at tick 700.
    if (now - s_fc.engaged_at.load() < ROUTINE_WAIT_TICKS) return;
    // Engaged early, and the game has not entered a camera routine since.
    const bool from_user = s_fc.engage_from_user.load();
    // The toggle must come first: it clears the missing flag, which say_no_routine then sets.
    toggle(false);
    say_no_routine("released", from_user);
}

// Blocks a later engage only; a camera that is already on keeps flying.
void freecam_set_movie_lock(int on)
{
    s_fc.movie_lock.store(on ? 1 : 0);
}
int freecam_movie_lock(void)
{
    return s_fc.movie_lock.load();
}

void freecam_set_input(const FreecamInput *input)
{
    std::lock_guard<std::mutex> lock(s_fc.input_lock);
    s_fc.input = input ? *input : FreecamInput{};
}

FreecamInput freecam_get_input(void)
{
    std::lock_guard<std::mutex> lock(s_fc.input_lock);
    return s_fc.input;
}

void freecam_add_mouse(int64_t dx, int64_t dy)
{
    if (dx) s_fc.mouse_x.fetch_add(dx);
    if (dy) s_fc.mouse_y.fetch_add(dy);
}

void freecam_mouse_totals(int64_t *x, int64_t *y)
{
    if (x) *x = s_fc.mouse_x.load();
    if (y) *y = s_fc.mouse_y.load();
}

void freecam_set_mouse_sensitivity(float scale)
{
    // A negative scale and NaN both fail this test and leave the old value. 0 is accepted and
    // stops the mouse look.
    if (scale >= 0) s_fc.sensitivity.store(scale);
}
float freecam_mouse_sensitivity(void)
{
    return s_fc.sensitivity.load();
}

void freecam_request_teleport(void)
{
    if (s_fc.active.load()) s_fc.teleport.store(1);
}
int freecam_take_teleport(void)
{
    // Reads and clears in one step, so a request is handed out once.
    return s_fc.teleport.exchange(0);
}

int freecam_speed_step(void)
{
    return s_fc.step.load();
}

// Only the sign of dir counts. At either end, 0 or 4, nothing is stored or logged.
void freecam_step_speed(int dir)
{
    const int old = s_fc.step.load();
    int next = old + (dir > 0 ? 1 : dir < 0 ? -1 : 0);
    next = next < 0 ? 0 : next > SPEED_STEPS ? SPEED_STEPS : next;
    if (next == old) return;
    s_fc.step.store(next);
    tindrel_logf(TD_LOG_INFO, TAG, "speed step %d/%d", next, SPEED_STEPS);
}

// ---- Text ----

int parse_int_list(const char *text, int32_t values[5])
{
    int n = 0;
    const char *p = text ? text : "";
    while (*p && n < 5) {
        // A sign counts only directly before a digit, and anything else separates numbers: "12-5"
        // gives 12 and -5, while "1 - 5" gives 1 and 5.
        const bool sign = (*p == '+' || *p == '-') && isdigit((unsigned char)p[1]);
        if (!sign && !isdigit((unsigned char)*p)) {
            p++;
            continue;
        }
        const bool negative = *p == '-';
        if (sign) p++;
        int64_t v = 0;
        // Digits stop adding up once v is past 2147483648, so no length of digits overflows 64
        // bits, and the clamp below still sees a value out of range. -2147483648 itself comes out
        // exact.
        for (; isdigit((unsigned char)*p); p++)
            if (v <= (int64_t)INT32_MAX + 1) v = v * 10 + (*p - '0');
        if (negative) v = -v;
        values[n++] = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
    }
    return n;
}

// Copies text without its leading and trailing blanks, cut to size - 1 characters.
static void trimmed(const char *text, char *out, size_t size)
{
    while (*text && isspace((unsigned char)*text))
        text++;
    size_t n = strlen(text);
    while (n && isspace((unsigned char)text[n - 1]))
        n--;
    if (n > size - 1) n = size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

// Whether the ops take name as a named pose (no name test: every name is tried).
static bool known_pose_name(const char *name)
{
    return !s_ops->pose_name || s_ops->pose_name(name);
}

// The path of text into *path: 0, or -1 with the first segment that does not parse in bad
// (neither ticks=N with N > 0, nor 3 to 5 whole numbers, nor a named pose the game knows).
static int parse_path(const char *text, Path *path, char bad[SEGMENT_CHARS + 1])
{
    *path = Path{};
    // The default for the whole path. A ticks= segment replaces it wherever it stands, and the
    // last one wins.
    path->ticks = 120;
    const char *p = text;
    while (*p) {
        while (*p == ';' || isspace((unsigned char)*p))
            p++;
        if (!*p) break;
        const char *end = strchr(p, ';');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        char seg[SEGMENT_CHARS + 1];
        const size_t n = len > SEGMENT_CHARS ? SEGMENT_CHARS : len;
        memcpy(seg, p, n);
        seg[n] = '\0';
        // Steps over the full segment, even where seg holds only its first 127 characters.
        p += len;
        char whole[SEGMENT_CHARS + 1];
        trimmed(seg, whole, sizeof whole);
        if (!whole[0]) continue;
        int32_t v[5] = {};
        if (strncmp(whole, "ticks=", 6) == 0) {
            // A whole number above 0: "ticks=0" would fly at the default unseen.
            if (env_text_int_tuple(whole + 6, v, 1) != 1 || v[0] <= 0) {
                memcpy(bad, whole, sizeof whole);
                return -1;
            }
            path->ticks = v[0];
            continue;
        }
        const int numbers = env_text_int_tuple(whole, v, 5);
        char name[NAME_CHARS + 1];
        trimmed(whole, name, sizeof name);
        // One or two numbers are refused at once. A negative count means that the text is no list
        // of numbers, and only then is it tried as a pose name.
        if (numbers >= 0 ? numbers < 3 : !known_pose_name(name)) {
            memcpy(bad, whole, sizeof whole);
            return -1;
        }
        // Waypoints after the sixteenth are dropped, but only after the checks above, so a
        // malformed late segment still rejects the path.
        if (path->count >= MAX_WAYPOINTS) continue;
        Waypoint &w = path->wp[path->count++];
        w = Waypoint{{v[0], v[1], v[2], v[3], v[4]}, {}, false};
        if (numbers < 0) {
            memcpy(w.name, name, sizeof name);
            w.named = true;
        }
    }
    return 0;
}

// ---- Camera copy ----

static int32_t wrap_angle(int32_t v)
{
    // Brings a 12-bit angle into -2048..2047: 3000 becomes 5048 & 4095 = 952, minus 2048 = -1096,
    // the same direction. Otherwise the low 16 bits are read as a signed number.
    if (s_ops->angle_bits == 12) return (int32_t)(((uint32_t)v + 2048u) & 0xFFFu) - 2048;
    return (int16_t)(uint16_t)(uint32_t)v;
}

void freecam_capture_camera(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    for (uint32_t i = 0; i < 3; i++)
        s_fc.cam[i] = (int32_t)cpu->read32(cpu, gp.camera_position + 4 * i);
    // Yaw is the halfword at +4 and pitch the one at +2; freecam_write_camera must use the same
    // places.
    s_fc.cam[3] = wrap_angle((int32_t)(int16_t)(uint16_t)cpu->read16(cpu, gp.camera_angles + 4));
    s_fc.cam[4] = wrap_angle((int32_t)(int16_t)(uint16_t)cpu->read16(cpu, gp.camera_angles + 2));
    s_fc.captured = true;
    s_fc.captured_generation = freecam_generation();
}

void freecam_write_camera(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    for (uint32_t i = 0; i < 3; i++)
        cpu->write32(cpu, gp.camera_position + 4 * i, (uint32_t)s_fc.cam[i]);
    // A 12-bit game gets its angles back as 0..4095, so -1 is written as 0xFFF.
    const uint32_t mask = s_ops->angle_bits == 12 ? 0xFFFu : 0xFFFFu;
    cpu->write16(cpu, gp.camera_angles + 4, (uint32_t)wrap_angle(s_fc.cam[3]) & mask);
    cpu->write16(cpu, gp.camera_angles + 2, (uint32_t)wrap_angle(s_fc.cam[4]) & mask);
}

int freecam_path_for_tests(size_t *longest_name)
{
    size_t longest = 0;
    for (int i = 0; i < s_fc.path.count; i++) {
        const size_t n = strlen(s_fc.path.wp[i].name);
        if (n > longest) longest = n;
    }
    if (longest_name) *longest_name = longest;
    return s_fc.path.armed ? s_fc.path.count : 0;
}

void freecam_camera_copy(int32_t out[5])
{
    memcpy(out, s_fc.cam, sizeof s_fc.cam);
}

// ---- The hero ----

void freecam_place_player(CPUState *cpu, int32_t x, int32_t y, int32_t z, int32_t yaw,
                          int with_facing, int with_camera)
{
    const FreecamOps &o = *s_ops;
    const int32_t pos[3] = {x, y, z};
    for (int i = 0; i < 3; i++) {
        wr(cpu, o.hero_position[i], (uint32_t)pos[i]);
        if (o.hero_position_copy) wr(cpu, o.hero_position_copy + 4 * (uint32_t)i, (uint32_t)pos[i]);
    }
    if (with_facing) {
        if (o.hero_facing) {
            wr(cpu, o.hero_facing, (uint32_t)yaw & 0xFFFu);
            // The heading byte is the upper eight of the twelve facing bits: a yaw of 1024 gives
            // 64.
            if (o.hero_heading) cpu->write8(cpu, o.hero_heading, ((uint32_t)yaw & 0xFFFu) >> 4);
        } else {
            tindrel_logf(TD_LOG_INFO, TAG, "facing ignored: this game has no facing field located");
        }
    }
    // The reset, and after it the camera placement, come after the position and facing writes, so
    // both start from the new place.
    if (o.reset_player)
        o.reset_player(cpu);
    else
        tindrel_logf(TD_LOG_INFO, TAG, "teleport keeps momentum: this game has no reset routine");
    if (!with_camera) return;
    if (o.place_camera)
        o.place_camera(cpu);
    else
        tindrel_logf(TD_LOG_INFO, TAG,
                     "camera left to converge: this game has no placement camera routine");
}

int player_pose_read(CPUState *cpu, int32_t *x, int32_t *y, int32_t *z, int32_t *facing,
                     uint32_t *level)
{
    const FreecamOps &o = *s_ops;
    // Returns -1 before the game is ready and -2 outside a level, in both cases with the outputs
    // untouched. On success a game without a facing field reports -1 and one without a level word
    // reports 0.
    if (o.game_ready && !o.game_ready(cpu)) return -1;
    if (o.in_level && !o.in_level(cpu)) return -2;
    if (x) *x = (int32_t)rd(cpu, o.hero_position[0]);
    if (y) *y = (int32_t)rd(cpu, o.hero_position[1]);
    if (z) *z = (int32_t)rd(cpu, o.hero_position[2]);
    if (facing) *facing = o.hero_facing ? (int32_t)(rd(cpu, o.hero_facing) & 0xFFFu) : -1;
    if (level) *level = o.level_word ? rd(cpu, o.level_word) : 0;
    return 0;
}

// ---- Environment ----

static bool env_flag(EnvSwitch s)
{
    const char *t = env_switch_text(s);
    return t && *t && *t != '0';
}

// Outside a level this returns with the switch still pending, so it can be called again. Once in a
// level the switch is spent, whether its text was usable or not.
void player_pose_from_env(CPUState *cpu)
{
    if (s_fc.player_pose_done) return;
    const char *text = env_switch_text(ENV_PLAYER_POSE);
    if (!text) {
        s_fc.player_pose_done = true;
        return;
    }
    if (s_ops->in_level && !s_ops->in_level(cpu)) return;
    s_fc.player_pose_done = true;
    int32_t v[5] = {};
    const int n = env_text_int_tuple(text, v, 5);
    if (n < 0) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "TINDREL_PLAYER_POSE \"%s\" is not x,y,z or x,y,z,yaw in whole numbers; "
                     "not applied",
                     text);
        return;
    }
    if (n != 3 && n != 4) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "TINDREL_PLAYER_POSE needs x,y,z or x,y,z,yaw (got %d numbers); not applied",
                     n);
        return;
    }
    // With three numbers the facing argument is 0, so the hero keeps the direction it had.
    freecam_place_player(cpu, v[0], v[1], v[2], v[3], n == 4, 1);
    if (n == 4)
        tindrel_logf(TD_LOG_INFO, TAG, "player placed at (%d, %d, %d) yaw=%d", v[0], v[1], v[2],
                     v[3] & 0xFFF);
    else
        tindrel_logf(TD_LOG_INFO, TAG, "player placed at (%d, %d, %d)", v[0], v[1], v[2]);
}

void freecam_init_from_env(CPUState *cpu)
{
    if (s_fc.init_done) return;
    // The player placement goes first: while its switch is pending the free camera stays off, so
    // its first capture comes after the placement.
    if (!s_fc.player_pose_done && env_switch_text(ENV_PLAYER_POSE)) return;
    const char *pose = env_switch_text(ENV_FREECAM_POSE);
    const char *path = env_switch_text(ENV_FREECAM_PATH);
    if ((!pose && !path && !env_flag(ENV_FREECAM)) || freecam_active()) {
        s_fc.init_done = true;
        return;
    }
    if (s_ops->game_ready && !s_ops->game_ready(cpu)) return;
    // Spent from here on, so an engage refused below is not tried again.
    s_fc.init_done = true;
    if (!toggle(false)) return;
    char bad[SEGMENT_CHARS + 1];
    // The parser writes straight into s_fc.path, so a rejected text can leave waypoints behind and
    // the path is cleared. The camera is on by now and stays in free flight.
    if (path && parse_path(path, &s_fc.path, bad) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "--freecam-path: \"%s\" is neither x,y,z[,yaw[,pitch]], a named pose nor "
                     "ticks=N (N > 0); no path",
                     bad);
        s_fc.path = Path{};
    } else if (path) {
        if (s_fc.path.count < 2) {
            tindrel_logf(TD_LOG_WARN, TAG, "--freecam-path needs at least 2 waypoints (got %d)",
                         s_fc.path.count);
            s_fc.path = Path{};
        } else {
            s_fc.path.armed = true;
            tindrel_logf(TD_LOG_INFO, TAG,
                         "flight path armed: %d waypoint(s), %d tick(s) per segment",
                         s_fc.path.count, s_fc.path.ticks);
        }
    } else if (pose) {
        // Reached only without a path switch; even a rejected path wins over the pose. The text
        // waits for the first update, because the game's camera must be captured before the pose
        // is laid over it.
        snprintf(s_fc.pose_text, sizeof s_fc.pose_text, "%s", pose);
        s_fc.pose_pending = true;
    }
}

// Drift "dx,dy,dz" (each number one character after the previous) and spin, read once.
static void read_motion(void)
{
    if (s_fc.motion_read) return;
    s_fc.motion_read = true;
    if (const char *t = env_switch_text(ENV_FREECAM_DRIFT)) {
        const char *p = t;
        for (int i = 0; i < 3 && *p; i++) {
            char *end = nullptr;
            const long long v = strtoll(p, &end, 10);
            // A part without a number ends the reading and leaves the rest at 0: "4,x" gives 4, 0,
            // 0.
            if (end == p) break;
            s_fc.drift[i] = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
            if (!*end) break;
            p = end + 1;
        }
    }
    s_fc.spin = (int32_t)env_switch_int(ENV_FREECAM_SPIN, 0);
}

// ---- Per call ----

static int32_t sat32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

static void take_pose_text(CPUState *cpu)
{
    // Cleared before anything can fail, so the pose is tried once.
    s_fc.pose_pending = false;
    int32_t v[5] = {};
    const int n = env_text_int_tuple(s_fc.pose_text, v, 5);
    if (n >= 3) {
        for (int i = 0; i < 3; i++)
            s_fc.cam[i] = v[i];
        // With three numbers the captured yaw and pitch stay; a fourth replaces the yaw and a
        // fifth the pitch.
        if (n >= 4) s_fc.cam[3] = wrap_angle(v[3]);
        if (n >= 5) s_fc.cam[4] = wrap_angle(v[4]);
        tindrel_logf(TD_LOG_INFO, TAG, "pose set to (%d, %d, %d) yaw=%d pitch=%d", s_fc.cam[0],
                     s_fc.cam[1], s_fc.cam[2], s_fc.cam[3], s_fc.cam[4]);
        return;
    }
    char name[NAME_CHARS + 1];
    trimmed(s_fc.pose_text, name, sizeof name);
    if (n < 0 && !known_pose_name(name)) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "TINDREL_FREECAM_POSE \"%s\" is neither x,y,z[,yaw[,pitch]] in whole numbers "
                     "nor a named pose",
                     s_fc.pose_text);
        return;
    }
    if (name[0] && !s_ops->named_pose) {
        tindrel_logf(TD_LOG_WARN, TAG, "named pose '%s': this game has no named poses", name);
        return;
    }
    FreecamPose p = {};
    if (name[0] && s_ops->named_pose(cpu, name, &p)) {
        s_fc.cam[0] = p.x, s_fc.cam[1] = p.y, s_fc.cam[2] = p.z;
        s_fc.cam[3] = wrap_angle(p.yaw), s_fc.cam[4] = wrap_angle(p.pitch);
        tindrel_logf(TD_LOG_INFO, TAG, "%s pose set to (%d, %d, %d) yaw=%d pitch=%d", name,
                     s_fc.cam[0], s_fc.cam[1], s_fc.cam[2], s_fc.cam[3], s_fc.cam[4]);
        return;
    }
    tindrel_logf(TD_LOG_WARN, TAG,
                 "TINDREL_FREECAM_POSE needs at least x,y,z or a named pose (got %d numbers)",
                 n < 0 ? 0 : n);
}

// Resolves the named waypoints and logs them all: false while one fails.
static bool start_path(CPUState *cpu)
{
    Path &path = s_fc.path;
    for (int i = 0; i < path.count; i++) {
        Waypoint &w = path.wp[i];
        if (!w.named) continue;
        FreecamPose p = {};
        // Waypoints resolved before a failure keep their numbers and are no longer named, so the
        // next call asks only for the rest.
        if (!s_ops->named_pose || !s_ops->named_pose(cpu, w.name, &p)) return false;
        w = Waypoint{{p.x, p.y, p.z, p.yaw, p.pitch}, {}, false};
    }
    for (int i = 0; i < path.count; i++)
        tindrel_logf(TD_LOG_INFO, TAG, "path wp%d = (%d, %d, %d) yaw=%d pitch=%d", i,
                     path.wp[i].v[0], path.wp[i].v[1], path.wp[i].v[2], path.wp[i].v[3],
                     path.wp[i].v[4]);
    path.started = true;
    return true;
}

static void path_step(CPUState *cpu, bool live)
{
    Path &path = s_fc.path;
    // Until every name is resolved the camera copy stays where it is and no tick is used up.
    if (!path.started && !start_path(cpu)) return;
    // The modulo closes the loop: after the last waypoint the flight heads back to the first.
    const Waypoint &a = path.wp[path.segment], &b = path.wp[(path.segment + 1) % path.count];
    // 64 bits hold the product below, with k under 2^31 and a difference under 2^32. From 0 to
    // 1000 in 120 ticks, tick 30 gives 30 * 1000 / 120 = 250.
    const int64_t k = path.tick, t = path.ticks;
    for (int i = 0; i < 3; i++)
        s_fc.cam[i] = sat32(a.v[i] + k * ((int64_t)b.v[i] - a.v[i]) / t);
    for (int i = 3; i < 5; i++) {
        // The difference is taken modulo 65536, so a path across the wrap does not run backwards
        // through the whole range. From 32000 to -32000 it is 1536, not -64000; halfway the angle
        // is 32768, which is stored as -32768.
        const int64_t d = (int16_t)(uint16_t)(uint32_t)((int64_t)b.v[i] - a.v[i]);
        s_fc.cam[i] = (int16_t)(uint16_t)(uint32_t)(a.v[i] + k * d / t);
    }
    // A speculating call computes the same position but leaves the tick alone, so it does not make
    // the flight run faster.
    if (!live) return;
    if (++path.tick >= path.ticks) {
        path.tick = 0;
        path.segment = (path.segment + 1) % path.count;
    }
}

// Undoes the game's offset and sign first and applies them again at the end, so the steering in
// between is the same for each table. That round trip needs signs of 1 or -1. A call that is not
// live takes no input and does not move; it only limits and wraps the angles.
static void flight_step(bool live)
{
    const FreecamOps &o = *s_ops;
    const int k = freecam_speed_step();
    const FreecamInput in = freecam_get_input();
    int64_t yaw = ((int64_t)s_fc.cam[3] - o.yaw_offset) * o.yaw_sign;
    int64_t pitch = (int64_t)s_fc.cam[4] * o.pitch_sign;
    int64_t dx = 0, dy = 0;
    if (live) {
        yaw -= nearest(in.look_yaw * CAMERA_LOOK_SPEEDS[k]);
        pitch -= nearest(in.look_pitch * CAMERA_LOOK_SPEEDS[k]);
        freecam_mouse_step(&s_fc.mouse, freecam_generation(), &dx, &dy);
        yaw -= dx;
        pitch -= dy;
        yaw += s_fc.spin;
    }
    if (pitch < -o.pitch_limit || pitch > o.pitch_limit) {
        pitch = pitch < 0 ? -o.pitch_limit : o.pitch_limit;
        // Without a new base, mouse travel beyond the limit would stay in the account. With it,
        // moving back acts at once.
        if (live) freecam_mouse_rebase_y(&s_fc.mouse);
    }
    // The remainder keeps the value small enough for the cast to 32 bits. 65536 is sixteen whole
    // turns, so the direction is unchanged.
    s_fc.cam[3] = wrap_angle((int32_t)(o.yaw_offset + o.yaw_sign * (yaw % 65536)));
    s_fc.cam[4] = wrap_angle((int32_t)(o.pitch_sign * pitch));
    if (dx || dy)
        freecam_mouse_probe(TAG, "mouse apply dx=%lld dy=%lld -> yaw=%d pitch=%d", (long long)dx,
                            (long long)dy, s_fc.cam[3], s_fc.cam[4]);
    if (!live) return;
    const double a = (double)(yaw % 65536) * 2 * M_PI / 4096, b = (double)pitch * 2 * M_PI / 4096;
    const double speed = CAMERA_MOVE_SPEEDS[k];
    // At yaw 1024, a quarter turn, and pitch 0, forward moves along +y only. At yaw 0, positive
    // strafe moves along -y.
    const int64_t mx = nearest(
        (std::cos(a) * std::cos(b) * in.forward + std::cos(a - M_PI / 2) * in.strafe) * speed);
    const int64_t my = nearest(
        (std::sin(a - M_PI / 2) * in.strafe + std::cos(b) * std::sin(a) * in.forward) * speed);
    // Positive pitch looks down: at 512, an eighth of a turn, forward lowers z by about 0.71 of
    // the speed. The up input ignores the view direction.
    const int64_t mz = nearest(in.up * speed - std::sin(b) * in.forward * speed);
    // The drift is added on each live call, with or without input, and the sum stops at the 32-bit
    // limits instead of wrapping.
    s_fc.cam[0] = sat32((int64_t)s_fc.cam[0] + mx + s_fc.drift[0]);
    s_fc.cam[1] = sat32((int64_t)s_fc.cam[1] + my + s_fc.drift[1]);
    s_fc.cam[2] = sat32((int64_t)s_fc.cam[2] + mz + s_fc.drift[2]);
}

static bool suppressed(uint32_t addr)
{
    if (addr == s_ops->suppressed_routine) return true;
    // The list ends at a zero word; a null list adds nothing.
    for (const uint32_t *p = s_ops->suppressed_list; p && *p; p++)
        if (*p == addr) return true;
    return false;
}

// Returns 1 for calls the free camera takes over, which are the suppressed routines and the camera
// routine itself, and 0 for calls left to the game.
int freecam_update(CPUState *cpu, uint32_t addr)
{
    // Counted before the active check, so entries made while the camera is off also prove that the
    // routine exists.
    if (addr == s_ops->camera_routine) s_fc.routine_entries.fetch_add(1);
    if (!freecam_active()) return 0;
    const FreecamOps &o = *s_ops;
    if (o.wait_ready && o.game_ready && !o.game_ready(cpu)) return 0;
    if (suppressed(addr)) return 1;
    if (addr != o.camera_routine) return 0;
    read_motion();
    if (freecam_take_teleport()) {
        if (!s_fc.captured) freecam_capture_camera(cpu);
        // Only the position moves: the facing is not written and the camera not placed. The free
        // camera then switches off and this call goes back to the game.
        freecam_place_player(cpu, s_fc.cam[0], s_fc.cam[1], s_fc.cam[2], 0, 0, 0);
        tindrel_logf(TD_LOG_INFO, TAG, "teleported player to (%d, %d, %d)", s_fc.cam[0],
                     s_fc.cam[1], s_fc.cam[2]);
        if (freecam_active()) toggle(false);
        return 0;
    }
    const bool live = !host_speculating();
    // Each toggle raises the generation, so a new engage starts from the game's current camera and
    // not from where the last flight ended.
    if (!s_fc.captured || s_fc.captured_generation != freecam_generation())
        freecam_capture_camera(cpu);
    if (s_fc.pose_pending) take_pose_text(cpu);
    // An armed path replaces steering altogether; keys, mouse, drift and spin have no effect on
    // it.
    if (s_fc.path.armed) {
        path_step(cpu, live);
    } else {
        flight_step(live);
        // Logged only when the pose changed since the last line, so a resting camera does not fill
        // the log.
        if (!s_fc.logged || memcmp(s_fc.logged_pose, s_fc.cam, sizeof s_fc.cam) != 0) {
            s_fc.logged = true;
            memcpy(s_fc.logged_pose, s_fc.cam, sizeof s_fc.cam);
            tindrel_logf(TD_LOG_INFO, TAG, "pos=(%d, %d, %d) yaw=%d pitch=%d", s_fc.cam[0],
                         s_fc.cam[1], s_fc.cam[2], s_fc.cam[3], s_fc.cam[4]);
        }
    }
    freecam_write_camera(cpu);
    // Runs after the camera is written, on each call that is taken over, not just on the engage.
    if (o.release_camera) o.release_camera(cpu);
    return 1;
}

// Also restores the built-in operations and the real guest calls. The mouse probe and the terrain
// poses are kept and need their own setters.
void freecam_reset_for_tests(void)
{
    s_fc.active.store(0);
    s_fc.generation.store(0);
    s_fc.movie_lock.store(0);
    s_fc.input = {};
    s_fc.mouse_x.store(0);
    s_fc.mouse_y.store(0);
    s_fc.sensitivity.store(1.0f);
    s_fc.teleport.store(0);
    s_fc.step.store(2);
    memset(s_fc.cam, 0, sizeof s_fc.cam);
    s_fc.captured = false;
    s_fc.captured_generation = 0;
    s_fc.pose_pending = false;
    s_fc.pose_text[0] = '\0';
    s_fc.logged = false;
    s_fc.mouse = {};
    s_fc.path = Path{};
    s_fc.motion_read = false;
    memset(s_fc.drift, 0, sizeof s_fc.drift);
    s_fc.spin = 0;
    s_fc.init_done = s_fc.player_pose_done = false;
    s_fc.ticks.store(0);
    s_fc.routine_entries.store(0);
    s_fc.missing.store(0);
    s_fc.engaged_at.store(0);
    s_fc.engage_from_user.store(false);
    s_fc.watching.store(false);
    s_fc.env_said = false;
    s_ops = &GAME_OPS;
    s_guest_call = nullptr;
}

void freecam_terrain_poses_idle_entries(OpsIdleList *out)
{
    // Each slot is noted against the empty table, the state that
    // freecam_set_terrain_poses(nullptr) restores.
    OPS_IDLE_NOTE(out, s_terrain, (FreecamTerrainPoses{}), topdown);
    OPS_IDLE_NOTE(out, s_terrain, (FreecamTerrainPoses{}), sweep);
}
