// core/native/canon_hook.cpp: the per-present production: snapshots, alpha, cuts, the camera,
// hero, flame and shadow written into the view, the captures, the legs, the restores and the
// census lines.
#include "core/native/canon_hook.h"
#include "core/host/base/game_addresses.h"
#include "core/native/record_fields.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/canon_path_ops.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_cuts.h"
#include "core/native/native_census.h"
#include "core/native/native_overlay_interp.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_scene.h"
#include "core/native/object_interp.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Draws one in-between present from the last two or three snapshots of guest state. The frame hook
// turns the age of the latest snapshot into an alpha, checks for a camera cut, and writes blended
// camera, hero, flame and shadow bytes into ranges it has opened. The render operations then run
// over those ranges, recorded hero calls being replayed with their own state, and the saved bytes
// go back in reverse order. Two static states outlast a present: the last drawn camera and hero,
// and the latched lock view. An early return between opening and closing would leave blended bytes
// in guest RAM.
enum : uint32_t {
    CAMERA_ADDR = kelto_camera_proj_address,
    CAMERA_BYTES = 272,
    CAMERA_POSITION = 40,
    // Matrix A is nine s16 at bytes 0 to 17 and matrix B nine s16 at 20 to 37, so both end before
    // the position at 40 to 51. A blend of one never touches the others.
    CAMERA_MATRIX_B = 20,
    HERO_ADDR = kelto_hero_address,
    HERO_MAX_BYTES = 1024,
    FLAME_ADDR = kelto_hero_flame_address,
    FLAME_BYTES = 208,
    SHADOW_ADDR = kelto_hero_shadow_address,
    SHADOW_MAX_BYTES = 64,
    SHADOW_POSITION = 16,
    BRACKET_COUNT = 5,
    // The square of 5000 units, compared with the sum from squared_move so that no root is needed.
    // A move of (3000, 4000, 0) gives exactly 25000000 and is still blended; one unit more on the
    // third axis is treated as a jump.
    MOVE_SQUARED_LIMIT = 25000000u,
    REEXTRACT_EVERY = 120,
};

struct BracketRegion {
    const char *name;
    uint32_t address, length;
};
// Hashed in guest RAM before and after a present when the bracket check is on. The hero and shadow
// rows cover just the first 40 bytes, so a change further into those records is not reported.
static const BracketRegion BRACKETS[BRACKET_COUNT] = {
    {"g_Camera", CAMERA_ADDR, CAMERA_BYTES},   {"g_Kelto", HERO_ADDR, 40},
    {"g_KeltoFlame", FLAME_ADDR, FLAME_BYTES}, {"g_KeltoShadow", SHADOW_ADDR, 40},
    {"effect", kelto_star_effect_address, 44},
};

// The heading: bits 16-23 of the hero's first packed angle word (+12).
enum : uint32_t { HERO_HEADING = 0x0E };
// Hero bytes interpolated only while their two gates hold: (gate B, gate A, value).
static const uint8_t HERO_BYTE_TRIPLES[3][3] = {{0x1E, 0x1F, 0x24}, {0x20, 0x21, 0x25}, {0x22, 0x23, 0x26}};

// A guest range the hook writes: the view's copy, else guest RAM with its bytes saved.
struct Writable {
    // Null when the range could not be opened and again after the close, so each user tests it
    // before writing.
    uint8_t *p;
    bool staged;
    uint32_t length;
    // Filled only when p points at guest RAM; a staged range leaves it untouched and the close
    // does not read it.
    uint8_t save[HERO_MAX_BYTES];
};

// Simulation thread only.
struct Hook {
    bool regions_found;
    int32_t camera, game_state, hero, flame, shadow;
    // The camera as last drawn. Under a rebase it replaces the previous snapshot as the start of
    // the blend, so motion goes on from what was on screen.
    uint8_t last_camera[CAMERA_BYTES];
    bool last_camera_valid;
    int32_t last_hero[3];
    bool last_hero_valid;
    uint32_t presents;
    // The range of alpha since the last reextract line. It starts at 2.0 and -1.0, both outside
    // the -0.35 to 1.0 that alpha can take, so the first interpolated present replaces both.
    double alpha_low, alpha_high;
    uint32_t reextract_frame, census_frame;
    bool reextract_frame_set, census_frame_set;
    int64_t camcut_window_us;
    uint32_t camcut_lines;
    CanonPresentInfo last;
    uint32_t hero_epochs; // presents that redrew hero records
    double lag_alpha;     // the hero records' alpha of the present
};
static Hook s_h = {false, -1, -1, -1, -1, -1, {}, false, {}, false, 0, 2.0, -1.0, 0, 0, false, false, 0, 0, {}};

// Checks that the range is one contiguous run on the host by mapping its first and last byte and
// comparing their distance. A range that wraps past 32 bits gives null: address 0xFFFFFFFF with
// length 2 ends at 0x100000000. Lengths 0 and 1 need no second lookup.
static const uint8_t *guest_range(uint32_t addr, uint32_t length)
{
    const uint8_t *first = (const uint8_t *)psx_guest_ptr(addr);
    if (!first || length <= 1) return first;
    const uint64_t last_addr = (uint64_t)addr + length - 1;
    if (last_addr > 0xFFFFFFFFull) return nullptr;
    const uint8_t *last = (const uint8_t *)psx_guest_ptr((uint32_t)last_addr);
    return last == first + (length - 1) ? first : nullptr;
}

// Prefers the view's staged copy, which needs no undo, and falls back to guest RAM with its bytes
// saved first. A length of 0 or above HERO_MAX_BYTES would not fit the save buffer and leaves p
// null. Each open needs a matching writable_close, or the fallback's changes stay in RAM.
static void writable_open(Writable *w, uint32_t addr, uint32_t length)
{
    w->length = length <= HERO_MAX_BYTES ? length : 0;
    w->staged = false;
    w->p = w->length ? (uint8_t *)subtick_view_stage(addr, length) : nullptr;
    if (w->p) {
        w->staged = true;
        return;
    }
    w->p = w->length ? (uint8_t *)guest_range(addr, length) : nullptr;
    if (w->p) memcpy(w->save, w->p, length);
}

// Copies back only what was saved from guest RAM. Clearing p makes a second close do nothing.
// Close ranges in the reverse order of opening, so that where two overlap the bytes saved first
// are the ones that remain.
static void writable_close(Writable *w)
{
    if (w->p && !w->staged) memcpy(w->p, w->save, w->length);
    w->p = nullptr;
}

static uint64_t fnv1a(const uint8_t *p, uint32_t n)
{
    // An unmapped range hashes to 0 both before and after a present, so it compares equal and
    // prints no mismatch.
    if (!p) return 0;
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint32_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The cast needs a result that fits an
// int32, so callers with an unbounded value clamp it first, as the camera lock does with its pose.
static int32_t round_away(double v)
{
    return (int32_t)(v < 0 ? v - 0.5 : v + 0.5);
}

static void find_regions(void)
{
    if (s_h.regions_found) return;
    // Looked up again until the registry has its camera (the registration may come later).
    s_h.camera = interp_region_find("g_Camera");
    s_h.game_state = interp_region_find("g_GameState");
    s_h.hero = interp_region_find("g_Kelto");
    s_h.flame = interp_region_find("g_KeltoFlame");
    s_h.shadow = interp_region_find("g_KeltoShadow");
    // The camera alone ends the search. The other regions must be registered by the time it is
    // found, since an index still at -1 then stays so and region() answers null for it.
    s_h.regions_found = s_h.camera >= 0;
}

// A region's bytes in a snapshot, when the region has at least length bytes.
static const uint8_t *region(const InterpSnapshot *s, int32_t index, uint32_t length)
{
    uint32_t count = 0;
    const InterpRegion *rows = interp_regions(&count);
    if (!s || index < 0 || (uint32_t)index >= count || rows[index].length < length) return nullptr;
    return s->bytes + s->region_offsets[index];
}

// Works in doubles because the difference of two s32 can need 33 bits, and its square would not
// fit a 64-bit sum.
static double squared_move(const uint8_t *a, const uint8_t *b, uint32_t offset)
{
    double d2 = 0.0;
    for (uint32_t i = 0; i < 3; i++) {
        const double d = (double)s32_at(b, offset + 4 * i) - (double)s32_at(a, offset + 4 * i);
        d2 += d * d;
    }
    return d2;
}

// The smallest row cosine between two matrices A, clamped to [-1, 1].
static double camera_turn(const uint8_t *a, const uint8_t *b)
{
    double turn = 1.0;
    for (uint32_t r = 0; r < 3; r++) {
        double dot = 0, la = 0, lb = 0;
        for (uint32_t c = 0; c < 3; c++) {
            const double x = s16_at(a, 6 * r + 2 * c), y = s16_at(b, 6 * r + 2 * c);
            dot += x * y;
            la += x * x;
            lb += y * y;
        }
        const double len = std::sqrt(la) * std::sqrt(lb);
        // A row of zeros has no direction, so it counts as unturned instead of dividing by zero.
        // Dividing by both lengths also cancels the scale of matrix A's second row.
        const double cosine = len > 0 ? dot / len : 1.0;
        if (cosine < turn) turn = cosine;
    }
    return turn < -1.0 ? -1.0 : turn > 1.0 ? 1.0 : turn;
}

// Offset and count are in bytes and elements: the same byte offset applies to out, a and b. A t
// outside 0 to 1 extrapolates, which the hook uses for a slightly negative alpha: 100 to 200 at
// -0.35 gives 65.
static void lerp_s16(uint8_t *out, const uint8_t *a, const uint8_t *b, uint32_t offset, uint32_t n, double t)
{
    for (uint32_t i = 0; i < n; i++) {
        const double x = s16_at(a, offset + 2 * i), y = s16_at(b, offset + 2 * i);
        const int16_t v = (int16_t)round_away(x + (y - x) * t);
        memcpy(out + offset + 2 * i, &v, 2);
    }
}

static void lerp_s32(uint8_t *out, const uint8_t *a, const uint8_t *b, uint32_t offset, uint32_t n, double t)
{
    for (uint32_t i = 0; i < n; i++) {
        const double x = s32_at(a, offset + 4 * i), y = s32_at(b, offset + 4 * i);
        const int32_t v = round_away(x + (y - x) * t);
        memcpy(out + offset + 4 * i, &v, 4);
    }
}

// Decides whether a blend starts from the last drawn camera and hero position instead of the
// previous snapshot's. All three conditions must hold, and a pending commit from the capture side
// turns it off.
static bool rebase_wanted(void)
{
    return host_ra_rebase_present() && env_switch_on(ENV_RA_REBASE) && !interp_ra_commit_wanted();
}

// Row k holds the three blended bytes of packed angle word k, lowest byte first, in 256 units per
// turn and neither rounded nor wrapped. A flag of 0 means the row was not blended; the fourth row
// is never filled here. The computed mark tells the hook to pass the flags instead of null.
struct HeroAnchors {
    uint8_t flags[4];
    double values[4][3];
    bool computed;
};

// Hero bytes and angle anchors between previous and latest hero records.
static void hero_bytes_and_angles(uint8_t *hero, const uint8_t *previous, const uint8_t *latest,
                                  double alpha, HeroAnchors *anchors)
{
    for (const auto &t : HERO_BYTE_TRIPLES) {
        // A changed gate means the value bytes belong to different states, so blending them would
        // give a value that neither tick had. The byte already in the hero copy then stays.
        if (previous[t[0]] != latest[t[0]] || previous[t[1]] != latest[t[1]]) continue;
        double v = std::trunc((double)previous[t[2]] + ((double)latest[t[2]] - previous[t[2]]) * alpha + 0.5);
        // The clamp matters when alpha is negative. From 2 to 20 at -0.35 the sum is 2 - 6.3 + 0.5
        // = -3.8, truncated to -3, which would wrap to 253 as a byte but is stored as 0.
        hero[t[2]] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    for (uint32_t k = 0; k < 3; k++) {
        const uint32_t pw = (uint32_t)s32_at(previous, 12 + 4 * k), lw = (uint32_t)s32_at(latest, 12 + 4 * k);
        // Word 0 is blended whatever its value. Words 1 and 2 are skipped when either tick has 0
        // there, which leaves their flag at 0.
        if (k > 0 && (pw == 0 || lw == 0)) continue;
        for (uint32_t b = 0; b < 3; b++) {
            const int pb = (int)((pw >> (8 * b)) & 0xFF), lb = (int)((lw >> (8 * b)) & 0xFF);
            int d = lb - pb;
            // Takes the short way round the 256-unit turn. From 250 to 5 the difference -245
            // becomes 11, so half way is 255.5 and not 127.5. A difference of exactly 128 either
            // way is left as it is.
            if (d > 128) d -= 256;
            if (d < -128) d += 256;
            anchors->values[k][b] = pb + d * alpha;
        }
        anchors->flags[k] = 1;
    }
    anchors->computed = true;
}

// At most 4 camera-cut lines in a window of one second.
static bool camcut_line_allowed(void)
{
    const int64_t now = native_now_us();
    // A count of 0 marks that no window has been opened yet, as the stored time means nothing
    // then. Later windows start at the line that opens them, not at fixed seconds.
    if (s_h.camcut_lines == 0 || now - s_h.camcut_window_us >= 1000000) {
        s_h.camcut_window_us = now;
        s_h.camcut_lines = 1;
        return true;
    }
    if (s_h.camcut_lines >= 4) return false;
    s_h.camcut_lines++;
    return true;
}

// The camera lock's side of the present: the frame it engages at, the latched game camera and
// the last pose printed. Simulation thread only.
struct CamlockView {
    bool frame_read;
    int64_t frame; // -1: none
    // The whole camera record as it stood at the latch. It is written back unchanged until the
    // pose moves, which keeps any roll that a yaw and a pitch cannot express.
    uint8_t base[CAMERA_BYTES];
    bool base_latched;
    int64_t last_update_ns; // 0: no update yet
    int32_t printed[5];
    bool printed_valid;
};
static CamlockView s_lock = {false, -1, {}, false, 0, {}, false};

// The sum of squared differences over the nine elements of matrix B, in 4.12 units. A total of
// 4096 is a typical miss of about 21 units per element, where 4096 units are 1.0.
static double fit_error(const int16_t *matrix_b, double yaw, double pitch)
{
    int16_t plain[9], scaled[9];
    canon_camera_from_yaw_pitch(yaw, pitch, plain, scaled);
    double e = 0;
    for (int i = 0; i < 9; i++) {
        const double d = (double)plain[i] - matrix_b[i];
        e += d * d;
    }
    return e;
}

// The yaw and pitch whose roll-free matrix is nearest matrix B: a coarse grid, then two finer
// passes around the best; the best error.
static double fit_yaw_pitch(const uint8_t *cam, double *yaw, double *pitch)
{
    int16_t b[9];
    memcpy(b, cam + CAMERA_MATRIX_B, sizeof b);
    double best = 1e30, by = 0, bp = 0;
    // The coarse pass tries 129 yaws by 63 pitches, 8127 in all. Pitch stops at 992 of the 1024
    // units in a quarter turn, short of straight up or down. On an equal error the first candidate
    // stays.
    for (double y = 0; y < 4096.5; y += 32)
        for (double p = -992; p < 992.5; p += 32) {
            const double e = fit_error(b, y, p);
            if (e < best) best = e, by = y, bp = p;
        }
    for (double step : {4.0, 1.0}) {
        // The bounds are fixed before the loops because by and bp move while the loops run. Each
        // pass covers 32 units either side of the best so far, first by 4, then by 1. Pitch is
        // held within 992, but yaw may leave 0 to 4096: a view just left of zero can come out as
        // -5, which the later mask turns into 4091.
        const double y0 = by - 32, y1 = by + 32;
        const double p0 = bp - 32 < -992 ? -992 : bp - 32, p1 = bp + 32 > 992 ? 992 : bp + 32;
        for (double y = y0; y <= y1 + 0.5 * step; y += step)
            for (double p = p0; p <= p1 + 0.5 * step; p += step) {
                const double e = fit_error(b, y, p);
                if (e < best) best = e, by = y, bp = p;
            }
    }
    *yaw = by;
    *pitch = bp;
    return best;
}

// The camera lock: latches a pose from the game camera, flies it and writes the held view into
// cam (saved and restored with the rest of the present's writes).
static void camlock_present(uint8_t *cam, int *interp)
{
    const NativeUiServices *ui = native_ui_services();
    if (!s_lock.frame_read) {
        s_lock.frame_read = true;
        s_lock.frame = env_switch_int(ENV_CAMLOCK_FRAME, -1);
    }
    // Comparing with >= still engages when presents skip the exact frame. Setting the frame to -1
    // afterwards makes this happen once, so a user who switches the lock off is not overruled on
    // the next present.
    if (s_lock.frame >= 0 && (int64_t)tindrel_frame >= s_lock.frame) {
        if (!ui->camlock_active()) ui->camlock_toggle();
        s_lock.frame = -1;
    }
    if (!cam || !ui->camlock_active()) {
        // Forgetting the last update while the lock is off makes the first update after it return
        // pass 0 elapsed ticks, instead of flying the camera by all the time in between.
        s_lock.last_update_ns = 0;
        return;
    }
    // Latches from cam as the present has it now, after any interpolation, so the view does not
    // jump when the lock takes hold. This must come before the update below, which works on the
    // pose.
    if (!ui->camlock_has_pose()) {
        double yaw = 0, pitch = 0;
        const double err = fit_yaw_pitch(cam, &yaw, &pitch);
        const int32_t x = s32_at(cam, CAMERA_POSITION), y = s32_at(cam, CAMERA_POSITION + 4),
                      z = s32_at(cam, CAMERA_POSITION + 8);
        ui->camlock_set_pose(x, y, z, yaw, pitch);
        memcpy(s_lock.base, cam, CAMERA_BYTES);
        s_lock.base_latched = true;
        fprintf(
            stderr, "[camlock] latched pos=(%d, %d, %d) yaw=%d pitch=%d fit_err=%.0f%s\n", x, y, z,
            round_away(yaw), round_away(pitch), err,
            err > 4096
                ? " (non-euler camera matrix; fly input will snap to the nearest roll-free view)"
                : "");
    }
    const int64_t now = pacer_now_ns();
    const int64_t period = canon_tick_period_ns();
    // Elapsed time is in ticks, not seconds: a 16.7 ms gap over the default 33.43 ms period is
    // about 0.5. The speed of flight so does not depend on how many presents are drawn per tick.
    const double elapsed =
        s_lock.last_update_ns && period > 0 ? (double)(now - s_lock.last_update_ns) / period : 0.0;
    // Zero is kept for "no update yet", so a clock reading of exactly 0 is stored as 1.
    s_lock.last_update_ns = now ? now : 1;
    ui->camlock_update(elapsed);

    double pose[5];
    ui->camlock_get_pose(&pose[0], &pose[1], &pose[2], &pose[3], &pose[4]);
    int32_t r[5];
    for (int i = 0; i < 5; i++) {
        // Converting a double outside the int32 range is undefined in C++, so the pose is clamped
        // before round_away casts it.
        const double v = pose[i] < -2147483648.0  ? -2147483648.0
                         : pose[i] > 2147483647.0 ? 2147483647.0
                                                  : pose[i];
        r[i] = round_away(v);
    }
    if (!ui->camlock_pose_moved() && s_lock.base_latched) {
        memcpy(cam, s_lock.base, CAMERA_BYTES);
    } else {
        memcpy(cam + CAMERA_POSITION, r, 12);
        const uint32_t angles = game_profile().camera_angles - CAMERA_ADDR;
        // The words are written only when all six bytes fit inside the camera record. Pose entry 3
        // is yaw and entry 4 pitch, stored as zero, pitch, yaw. The mask folds them into one turn
        // of 0 to 4095.
        if (angles + 6 <= CAMERA_BYTES) {
            const int16_t words[3] = {0, (int16_t)(r[4] & 0xFFF), (int16_t)(r[3] & 0xFFF)};
            memcpy(cam + angles, words, sizeof words);
        }
        int16_t plain[9], scaled[9];
        canon_camera_from_yaw_pitch(r[3] & 0xFFF, r[4] & 0xFFF, plain, scaled);
        memcpy(cam, scaled, sizeof scaled);
        memcpy(cam + CAMERA_MATRIX_B, plain, sizeof plain);
    }
    // Replaces the interpolated camera entry stored earlier in the present, so position lookups
    // agree with the held view. It takes the unrounded pose, while cam holds the rounded one.
    canon_set_position(CAMERA_ADDR, pose);
    if (!s_lock.printed_valid || memcmp(s_lock.printed, r, sizeof r) != 0) {
        s_lock.printed_valid = true;
        memcpy(s_lock.printed, r, sizeof r);
        fprintf(stderr, "[camlock] pos=(%d, %d, %d) yaw=%d pitch=%d\n", r[0], r[1], r[2], r[3],
                r[4]);
    }
    // Keeps the held view as the last drawn camera, so a rebased blend after the lock is released
    // starts from it.
    memcpy(s_h.last_camera, cam, CAMERA_BYTES);
    s_h.last_camera_valid = true;
    native_occl_hold(2);
    *interp = 1;
}

// What the hero records' redraw takes from the present's earlier steps.
struct HeroRedraw {
    // These point at the hook's own ranges. Whatever hero_records has to open through them is
    // therefore closed by the hook at its end, not here.
    Writable *hero, *shadow;
    const uint8_t *latest_hero; // the latest snapshot's hero (40 bytes), null without one
    double alpha;
    int ok, snap, interp, hermite, rebase;
    uint32_t hero_size;
};

static void open_copy_range(Writable *w, uint32_t addr, uint32_t length)
{
    *w = {};
    // An address or length of 0 leaves the range empty, so that write_copy and writable_close skip
    // it.
    if (addr && length) writable_open(w, addr, length);
}

// Reads as many bytes as the range is long, so the source must be at least that size. The caps
// given to open_copy_range in hero_records set that limit.
static void write_copy(Writable *w, const uint8_t *bytes)
{
    if (w->p) memcpy(w->p, bytes, w->length);
}

// Interpolates the hero between a record's counterpart one tick back and the record itself
// (both led copies), as the present's hero is between the last two snapshots.
static void hero_record_lerp(const HeroRedraw &h, const PlayerModelRecord *r, const PlayerModelRecord *pair,
                             const PlayerModelRecord *pair2, double lag, HeroAnchors *anchors)
{
    uint8_t *hero = h.hero->p;
    uint8_t previous[40];
    // Works on a copy because a rebase overwrites the position, and the recorded pair must stay as
    // it was for other presents.
    memcpy(previous, pair->led, sizeof previous);
    // Matches on the three position words alone. Only a pair standing where the latest snapshot's
    // hero stands may start from the last drawn position and leave its result for the next
    // present; other records blend purely between their own copies.
    const bool pair_is_latest = h.latest_hero && memcmp(pair->led, h.latest_hero, 12) == 0;
    if (pair_is_latest && h.rebase && s_h.last_hero_valid) memcpy(previous, s_h.last_hero, 12);
    if (h.hermite && pair2 && squared_move(pair2->led, previous, 0) <= (double)MOVE_SQUARED_LIMIT)
        canon_hermite_s32((int32_t *)hero, (const int32_t *)pair2->led, (const int32_t *)previous,
                          (const int32_t *)r->led, 0, lag);
    else
        lerp_s32(hero, previous, r->led, 0, 3, lag);
    hero_bytes_and_angles(hero, previous, r->led, lag, anchors);
    if (pair_is_latest) {
        memcpy(s_h.last_hero, hero, 12);
        s_h.last_hero_valid = true;
    }
}

// The hero bytes the shadow reads, between the pair's and the record's as the lag has them: the
// heading it turns with (the hero's parts turn with the angle anchors, so the hero copy keeps
// the record's heading) and, across a keyframe change, the keyframes and blend its radii come
// from: the earlier tick's below half a tick, the later tick's from there on. Lag 0 then draws
// the earlier tick's shadow and lag 1 the later tick's.
static void shadow_hero_bytes(uint8_t *hero, const uint8_t *previous, const uint8_t *latest, double lag)
{
    int d = latest[HERO_HEADING] - previous[HERO_HEADING];
    if (d > 128) d -= 256;
    if (d < -128) d += 256;
    // Takes the short way and wraps back to a byte. From 250 to 5 at lag 0.5 it is 250 + 5.5 =
    // 255.5, rounded to 256 and masked to 0.
    hero[HERO_HEADING] = (uint8_t)(std::lround(previous[HERO_HEADING] + d * lag) & 0xFF);
    // From half a tick on, the hero copy already holds the record's own bytes for every changed
    // gate, so there is nothing to replace.
    if (lag >= 0.5) return;
    for (const auto &t : HERO_BYTE_TRIPLES)
        if (previous[t[0]] != latest[t[0]] || previous[t[1]] != latest[t[1]])
            for (int k = 0; k < 3; k++) hero[t[k]] = previous[t[k]];
}

// The shadow record between the pair's and the record's, but for its position (the caller
// interpolates that): its eight height offsets interpolated, its other words the earlier tick's
// below half a tick and the later tick's from there on.
static void shadow_record_between(uint8_t *shadow, const uint8_t *previous, const uint8_t *latest, double lag)
{
    // The caller has already copied the later tick's record in, so only the earlier half needs a
    // copy. It replaces all 40 bytes, position included.
    if (lag < 0.5) memcpy(shadow, previous, 40);
    for (int k = 0; k < 8; k++) {
        const double a = (int8_t)previous[k], b = (int8_t)latest[k];
        // The offsets are signed bytes. A lag outside 0 to 1 could push one past its range: 120 to
        // -20 at -0.35 gives 169, which is held at 127 instead of wrapping to a negative height.
        shadow[k] = (uint8_t)(int8_t)std::clamp(std::lround(a + (b - a) * lag), -128L, 127L);
    }
}

// The hero's shadow calls of model record j, each written into the shadow record and drawn.
static void hero_record_shadows(CPUState *cpu, const CanonPathOps &ops, const HeroRedraw &h, int32_t j, double lag)
{
    if (!h.shadow->p || !ops.player_native_shadow_record) return;
    const int32_t n = ops.player_native_shadow_count ? ops.player_native_shadow_count() : 0;
    const int lerps = ops.player_native_model_lerps ? ops.player_native_model_lerps(j) : 0;
    for (int32_t s = 0; s < n; s++) {
        const PlayerPartRecord *sr = ops.player_native_shadow_record(s);
        if (!sr || sr->owner != j || !sr->drawn) continue;
        uint8_t *shadow = h.shadow->p;
        // The recorded state goes in whole first, so a shadow without a pair, or one that moved
        // more than 5000 units, is drawn exactly as it was recorded.
        memcpy(shadow, sr->state, 40);
        const PlayerPartRecord *sp = ops.player_native_shadow_pair ? ops.player_native_shadow_pair(s) : nullptr;
        if (lerps && sp && squared_move(sp->state, sr->state, SHADOW_POSITION) <= (double)MOVE_SQUARED_LIMIT) {
            // Must run before the position blend on the next line: below half a tick it copies the
            // earlier record whole and would overwrite the blended position.
            shadow_record_between(shadow, sp->state, sr->state, lag);
            lerp_s32(shadow, sp->state, sr->state, SHADOW_POSITION, 3, lag);
        }
        if (ops.shadow_kelto_native_inter) ops.shadow_kelto_native_inter(cpu, j);
        int32_t at[3];
        memcpy(at, shadow + SHADOW_POSITION, sizeof at);
        if (ops.player_recdbg_shadow) ops.player_recdbg_shadow(s, at);
    }
}

// Lets a hero record that was not drawn itself still be replayed when it owns a shadow that was.
// Without this test the shadow would vanish from the in-between presents.
static bool has_drawn_shadow(const CanonPathOps &ops, int32_t j)
{
    const int32_t n = ops.player_native_shadow_count ? ops.player_native_shadow_count() : 0;
    for (int32_t s = 0; s < n && ops.player_native_shadow_record; s++) {
        const PlayerPartRecord *sr = ops.player_native_shadow_record(s);
        if (sr && sr->owner == j && sr->drawn) return true;
    }
    return false;
}

// Every recorded hero draw call of the tick redrawn with its own hero state, tables and
// camera, then the hero, its position entry and its shadow put back.
static void hero_records(CPUState *cpu, const CanonPathOps &ops, const HeroRedraw &h)
{
    if (!ops.player_native_records_begin || !ops.player_native_model_record) return;
    // Starts as the present's alpha and may be changed by the call below. From here on the records
    // blend by this value, which can differ from the alpha used for the camera.
    double lag = h.alpha;
    const int32_t n = ops.player_native_records_begin(h.ok, h.snap, h.alpha, &lag);
    if (n > 0) {
        s_h.hero_epochs++;
        // The first redraw passes 3, the next 5: an odd number that changes from one redraw to the
        // next.
        if (ops.player_native_set_epoch) ops.player_native_set_epoch(2 * s_h.hero_epochs + 1);
        s_h.lag_alpha = lag;
        // On a present without interpolation the hook has not opened the hero, so it is opened
        // here; the hook's own close undoes it.
        if (!h.hero->p) writable_open(h.hero, HERO_ADDR, h.hero_size);
    }
    if (n > 0 && h.hero->p) {
        const GameProfile &gp = game_profile();
        uint8_t saved_hero[HERO_MAX_BYTES];
        // Saves the hero as the present has it, blended or not, rather than the guest's original
        // bytes. The particle, flame and tracer steps that follow the records need this one back;
        // the guest's bytes return when the hook closes the range.
        memcpy(saved_hero, h.hero->p, h.hero_size);
        double hero_position[3];
        const int had_position = canon_lookup_position(HERO_ADDR, hero_position);
        const int32_t shadows = ops.player_native_shadow_count ? ops.player_native_shadow_count() : 0;
        uint8_t saved_shadow[40];
        if (shadows > 0 && !h.shadow->p) writable_open(h.shadow, SHADOW_ADDR, 40);
        if (h.shadow->p) memcpy(saved_shadow, h.shadow->p, sizeof saved_shadow);
        const uint32_t table = ops.player_native_model_table_addr ? ops.player_native_model_table_addr(cpu) : 0;
        Writable table_w, colours_w, scratch_w;
        // The caps of 256, 768 and 1024 bytes keep each range within the Writable save buffer, as
        // writable_open refuses anything longer.
        open_copy_range(&table_w, table, std::min<uint32_t>(gp.hero_buffer_size, 256));
        open_copy_range(&colours_w, gp.hero_model_base ? gp.hero_model_base + gp.fk_offset : 0,
                        std::min<uint32_t>(gp.fk_size, 768));
        open_copy_range(&scratch_w, gp.sxy_address, std::min<uint32_t>(gp.sxy_size, 1024));
        const double zeros[4][3] = {};
        for (int32_t j = 0;; j++) {
            const PlayerModelRecord *r = ops.player_native_model_record(j);
            if (!r) break;
            int32_t at[3];
            // Nothing of this record appears on screen, so its position is only reported for
            // debugging and the guest copies are left alone.
            if (!r->drawn && !has_drawn_shadow(ops, j)) {
                memcpy(at, r->hero, sizeof at);
                if (ops.player_recdbg_present) ops.player_recdbg_present(j, at);
                continue;
            }
            const PlayerModelRecord *pair = ops.player_native_model_pair ? ops.player_native_model_pair(j) : nullptr;
            const PlayerModelRecord *pair2 = ops.player_native_model_pair2 ? ops.player_native_model_pair2(j) : nullptr;
            memcpy(h.hero->p, r->hero, std::min<uint32_t>(h.hero_size, PLAYER_HERO_COPY));
            // The entry belongs to the present's hero, not to this record. Left in place, a lookup
            // of the hero's key during the replay would give the wrong position.
            canon_drop_hero_position();
            const uint8_t *lerp_previous = nullptr;
            const bool lerp_pair = pair && ops.player_native_model_lerps && ops.player_native_model_lerps(j);
            if (!lerp_pair) {
                if (r->drawn) {
                    if (ops.player_native_set_anchors) ops.player_native_set_anchors(nullptr, zeros);
                    if (ops.player_native_set_alpha) ops.player_native_set_alpha((float)lag, 0);
                }
            } else {
                HeroAnchors anchors = {};
                hero_record_lerp(h, r, pair, pair2, lag, &anchors);
                if (r->drawn) {
                    if (ops.player_native_set_anchors) ops.player_native_set_anchors(anchors.flags, anchors.values);
                    if (ops.player_native_set_alpha) ops.player_native_set_alpha((float)lag, h.interp);
                    // The part table is blended only when the earlier record was drawn too;
                    // otherwise the null passed on below leaves this record's own table alone.
                    if (pair->drawn) lerp_previous = pair->table;
                }
            }
            if (ops.player_native_set_lerp_pair) ops.player_native_set_lerp_pair(lerp_previous, r->table);
            if (ops.player_native_set_record_index) ops.player_native_set_record_index(j);
            write_copy(&table_w, r->table);
            write_copy(&colours_w, r->colours);
            write_copy(&scratch_w, r->scratch);
            // Swaps the saved camera in unless one already is, and remembers whether it did. The
            // restore below then undoes only this swap and leaves a caller's swap in place.
            const bool swapped = !canon_camera_swapped() && canon_swap_in_camera(1);
            if (ops.player_native_inter) ops.player_native_inter(cpu);
            if (swapped) canon_restore_camera();
            memcpy(at, h.hero->p, sizeof at);
            if (ops.player_recdbg_present) ops.player_recdbg_present(j, at);
            // Runs after the model has been drawn, since the model turns through its anchors and
            // needs the record's own heading in the hero copy. Only the shadows below should see
            // the blended one.
            if (lerp_pair) shadow_hero_bytes(h.hero->p, pair->led, r->led, lag);
            hero_record_shadows(cpu, ops, h, j, lag);
        }
        memcpy(h.hero->p, saved_hero, h.hero_size);
        // Clears any entry the replay may have left for the hero, then sets the saved one again
        // only if there was one, so later steps find the table as it was before the records.
        canon_drop_hero_position();
        if (had_position) canon_set_position(HERO_ADDR, hero_position);
        if (h.shadow->p) memcpy(h.shadow->p, saved_shadow, sizeof saved_shadow);
        writable_close(&scratch_w);
        writable_close(&colours_w);
        writable_close(&table_w);
    }
    // Pairs with the begin call even when there were no records or the hero could not be opened.
    if (ops.player_native_records_end) ops.player_native_records_end();
}

// The values are stored at the very end of the hook, so a call made during a present still gets
// those of the one before. All fields are zero until the first present is done.
CanonPresentInfo canon_last_present(void)
{
    return s_h.last;
}

void canon_frame_hook(CPUState *cpu)
{
    const CanonPathOps &ops = canon_path_ops();
    const GameProfile &gp = game_profile();
    find_regions();
    const bool bracket = env_switch_on(ENV_BRACKET_CHECK) != 0;
    uint64_t pre[BRACKET_COUNT] = {};
    if (bracket)
        for (uint32_t i = 0; i < BRACKET_COUNT; i++)
            pre[i] = fnv1a(guest_range(BRACKETS[i].address, BRACKETS[i].length), BRACKETS[i].length);

    // Pair and age.
    const int64_t period_global = canon_tick_period_ns();
    const InterpSnapshot *oldest = nullptr, *previous = nullptr, *latest = nullptr;
    const bool ok = interp_triple_alpha(interp_now_ns(), period_global, nullptr, &oldest, &previous, &latest);
    if (!ok) pace_set_interp_alpha(0.0, false);
    // Clears the last present's entries before anything is stored, and the flag after it lets
    // lookups answer. Both must come before the camera, hero and object steps that fill the table.
    canon_positions_clear();
    canon_set_interp_on(1);
    Writable cam_w;
    // Opened even when nothing will be interpolated, because the camera lock may still write a
    // held view into it.
    writable_open(&cam_w, CAMERA_ADDR, CAMERA_BYTES);
    uint8_t *cam = cam_w.p;
    canon_set_present_camera(cam);
    const double age = latest && period_global > 0
                           ? (double)(interp_now_ns() - latest->time_ns) / (double)period_global
                           : 0.0;
    // The age counts tick periods, so 4.0 is about 134 ms at the default period. Beyond that a cut
    // snaps at once instead of asking whether to hold the earlier view.
    const bool stale = age > 4.0;

    // Cut decision.
    int interp = 0, cut = 0, hold = 0;
    bool snap = false;
    double alpha = 0.0;
    const uint8_t *pc = region(previous, s_h.camera, CAMERA_BYTES);
    const uint8_t *lc = region(latest, s_h.camera, CAMERA_BYTES);
    const uint8_t *oc = region(oldest, s_h.camera, CAMERA_BYTES);
    if (ok && cam && pc && lc) {
        const uint8_t *pg = region(previous, s_h.game_state, 4), *lg = region(latest, s_h.game_state, 4);
        uint32_t pgw = 0, lgw = 0;
        if (pg) memcpy(&pgw, pg, 4);
        if (lg) memcpy(&lgw, lg, 4);
        InterpCutResult r;
        // The state words are passed only when both snapshots have them. With one missing, the
        // zero left in its place would look like a change of state.
        const char *why = interp_camera_cut(pc, lc, CAMERA_POSITION, 0, pg && lg ? &pgw : nullptr,
                                            pg && lg ? &lgw : nullptr, &r);
        if (env_switch_on(ENV_CAMCUT_DBG) && camcut_line_allowed())
            fprintf(stderr,
                    "[camcut f=%u] cut=%d gs_edge=%d age=%.1f |d|=%.0f lim=%.0f frob=%.2f ptick=%u ctick=%u\n",
                    tindrel_frame, why ? 1 : 0, (int)r.state_changed, age, std::sqrt(r.move_squared), 5000.0,
                    r.matrix_dot / (double)(1u << 24), previous->tick, latest->tick);
        // The turn is measured from the previous snapshot to cam, which still holds the bytes it
        // was opened with. Moving this below the camera blend would measure the blended view
        // instead. An angle of 0.1 radians is passed as 40.
        if (!why) {
            if (ops.moby_native_set_cam_turn)
                ops.moby_native_set_cam_turn((float)(std::acos(camera_turn(pc, cam)) * 400.0));
        } else if (stale) {
            if (ops.moby_native_set_cam_turn) ops.moby_native_set_cam_turn(0.0f);
            cut = 1;
            snap = true;
        } else {
            hold = cut_verdict(canon_period_ns(previous->time_ns, latest->time_ns), latest->time_ns,
                               (int32_t)r.state_changed)
                       ? 1
                       : 0;
            cut = 1;
            snap = !hold;
        }
        // Without a cut the pair is blended. A held cut also counts as interpolated, but its alpha
        // is forced to 0 below so the earlier view stays up. Any other cut writes no blend and the
        // live state is drawn.
        interp = !cut || hold;
    }

    int hermite = 0, rebased = 0;
    bool rebase = false;
    const uint32_t hero_size = gp.hero_size && gp.hero_size <= HERO_MAX_BYTES ? gp.hero_size : 676;
    HeroAnchors anchors = {};
    Writable hero_w = {}, flame_w = {}, shadow_w = {};
    if (interp) {
        // Alpha.
        const double period = canon_period_ns(previous->time_ns, latest->time_ns);
        // Time is counted from the latest snapshot, so the picture runs one tick behind: 0 shows
        // the previous snapshot as the latest arrives, 1 shows the latest a period later. With a
        // 33.43 ms period, 10 ms gives about 0.30.
        const double raw = period > 0 ? (double)(interp_now_ns() - latest->time_ns) / period : 1.0;
        if (env_switch_on(ENV_ALPHA_MAP_DBG))
            fprintf(stderr,
                    "[alpha-map f=%u leg=%s] now=%.3fms raw=%.3fms curr_ns=%.3fms period=%.3fms alpha_raw=%.3f tick=%u\n",
                    tindrel_frame, host_canon_present() ? "CANON" : "inter", interp_now_ns() / 1e6,
                    pacer_now_ns() / 1e6, latest->time_ns / 1e6, period / 1e6, raw, latest->tick);
        if (interp_capture_stalled())
            alpha = 1.0;
        else
            alpha = raw < -0.35 ? -0.35 : raw > 1.0 ? 1.0 : raw;
        // Comes after the stall and clamp choices so that a held cut wins over both and shows the
        // earlier side of the cut.
        if (hold) alpha = 0.0;
        pace_set_interp_alpha(alpha, true);

        // Camera.
        hermite = !env_switch_on(ENV_INTERP_LINEAR) && oc && alpha >= 0 &&
                  squared_move(oc, pc, CAMERA_POSITION) <= (double)MOVE_SQUARED_LIMIT;
        if (hermite) {
            double dot = 0;
            // A product of two 4.12 numbers has 24 fraction bits, so the limit 1 << 24 is 1.0. Two
            // equal matrices A sum to about 2.39, the second row counting 0.625 squared. A smaller
            // sum means the camera turned too far for the oldest snapshot to give a useful
            // tangent, and the blend is linear.
            for (uint32_t i = 0; i < 9; i++) dot += (double)s16_at(oc, 2 * i) * (double)s16_at(pc, 2 * i);
            hermite = dot >= (double)(1u << 24);
        }
        rebase = rebase_wanted();
        if (rebase && s_h.last_camera_valid) {
            // From here pc may point into s_h.last_camera. The curve is switched off because its
            // tangent at the start comes from the snapshots and would not fit a start taken from
            // the screen.
            pc = s_h.last_camera;
            hermite = 0;
            rebased = 1;
        }
        // Copied out before last_camera is overwritten below, since pc may be that very buffer and
        // the trace line still prints the old start.
        int32_t ppos[3], lpos[3], opos[3];
        memcpy(ppos, pc + CAMERA_POSITION, 12);
        memcpy(lpos, lc + CAMERA_POSITION, 12);
        if (hermite) {
            memcpy(opos, oc + CAMERA_POSITION, 12);
            canon_hermite_s16((int16_t *)cam, (const int16_t *)oc, (const int16_t *)pc, (const int16_t *)lc, 0, alpha);
            canon_hermite_s16((int16_t *)cam, (const int16_t *)oc, (const int16_t *)pc, (const int16_t *)lc,
                              CAMERA_MATRIX_B, alpha);
            canon_hermite_s32((int32_t *)cam, (const int32_t *)oc, (const int32_t *)pc, (const int32_t *)lc,
                              CAMERA_POSITION, alpha);
            canon_store_hermite_position(CAMERA_ADDR, opos, ppos, lpos, alpha);
        } else {
            lerp_s16(cam, pc, lc, 0, 9, alpha);
            lerp_s16(cam, pc, lc, CAMERA_MATRIX_B, 9, alpha);
            lerp_s32(cam, pc, lc, CAMERA_POSITION, 3, alpha);
            canon_store_lerp_position(CAMERA_ADDR, ppos, lpos, alpha);
        }
        // Has to follow all the blends above: under a rebase they read their start from this
        // buffer.
        memcpy(s_h.last_camera, cam, CAMERA_BYTES);
        s_h.last_camera_valid = true;
        if (env_switch_on(ENV_LAG_TRACE))
            fprintf(stderr, "[lag-trace f=%u] a=%.3f camX=%d camZ=%d prevX=%d currX=%d\n", tindrel_frame,
                    alpha, s32_at(cam, CAMERA_POSITION), s32_at(cam, CAMERA_POSITION + 8), ppos[0], lpos[0]);

        // Hero.
        const uint8_t *ph = region(previous, s_h.hero, 40), *lh = region(latest, s_h.hero, 40);
        const uint8_t *oh = region(oldest, s_h.hero, 40);
        writable_open(&hero_w, HERO_ADDR, hero_size);
        if (hero_w.p && ph && lh) {
            uint8_t rebased_hero[40];
            if (rebase && s_h.last_hero_valid) {
                memcpy(rebased_hero, ph, 40);
                // Replaces only the position. The angles and gated bytes still start from the
                // previous snapshot.
                memcpy(rebased_hero, s_h.last_hero, 12);
                ph = rebased_hero;
            }
            int32_t hp[3], hl[3], ho[3];
            memcpy(hp, ph, 12);
            memcpy(hl, lh, 12);
            // The hero follows a curve only when the camera does. With one on a curve and the
            // other on a line, the hero would swim against the view between ticks.
            if (hermite && oh && squared_move(oh, ph, 0) <= (double)MOVE_SQUARED_LIMIT) {
                memcpy(ho, oh, 12);
                canon_hermite_s32((int32_t *)hero_w.p, (const int32_t *)oh, (const int32_t *)ph,
                                  (const int32_t *)lh, 0, alpha);
                canon_store_hermite_position(HERO_ADDR, ho, hp, hl, alpha);
            } else {
                lerp_s32(hero_w.p, ph, lh, 0, 3, alpha);
                canon_store_lerp_position(HERO_ADDR, hp, hl, alpha);
            }
            hero_bytes_and_angles(hero_w.p, ph, lh, alpha, &anchors);
            memcpy(s_h.last_hero, hero_w.p, 12);
            s_h.last_hero_valid = true;
            if (env_switch_on(ENV_LAG_TRACE))
                fprintf(stderr, "[lag-trace f=%u hero] a=%.3f heroX=%d heroZ=%d prevX=%d currX=%d\n",
                        tindrel_frame, alpha, s32_at(hero_w.p, 0), s32_at(hero_w.p, 8), hp[0], hl[0]);
        }

        // Flame.
        const uint8_t *pf = region(previous, s_h.flame, FLAME_BYTES), *lf = region(latest, s_h.flame, FLAME_BYTES);
        writable_open(&flame_w, FLAME_ADDR, FLAME_BYTES);
        if (flame_w.p && pf && lf && ops.flame_record_lerp)
            ops.flame_record_lerp(flame_w.p, pf, lf, (float)alpha);

        // Shadow.
        const uint32_t shadow_size = gp.hero_shadow_size && gp.hero_shadow_size <= SHADOW_MAX_BYTES
                                         ? gp.hero_shadow_size
                                         : 40;
        const uint8_t *ps = region(previous, s_h.shadow, SHADOW_POSITION + 12);
        const uint8_t *ls = region(latest, s_h.shadow, SHADOW_POSITION + 12);
        writable_open(&shadow_w, SHADOW_ADDR, shadow_size);
        // After a jump of more than 5000 units the shadow stays at its live position instead of
        // sliding across the level.
        if (shadow_w.p && ps && ls && squared_move(ps, ls, SHADOW_POSITION) <= (double)MOVE_SQUARED_LIMIT)
            lerp_s32(shadow_w.p, ps, ls, SHADOW_POSITION, 3, alpha);
    } else {
        alpha = 0.0;
    }

    // Objects.
    object_interp_pass();
    // Camera lock.
    camlock_present(cam, &interp);

    // Load census, once per guest frame.
    const bool census = env_switch_on(ENV_LOAD_CENSUS) != 0;
    if (census && (!s_h.census_frame_set || s_h.census_frame != tindrel_frame)) {
        s_h.census_frame_set = true;
        s_h.census_frame = tindrel_frame;
        fprintf(stderr, "[census f=%u BRACKET] epoch_ok=%u fresh reg=%d kel=%d shd=%d\n", tindrel_frame,
                canon_capture_epoch(), canon_slot_current(0) ? 1 : 0,
                canon_slot_current(1) ? 1 : 0, canon_slot_current(2) ? 1 : 0);
    }

    // Captures, phase 0.
    canon_install_captures();
    canon_install_phase(0);

    // Setters.
    if (ops.player_native_set_alpha) ops.player_native_set_alpha((float)alpha, interp);
    // Null flags tell the player's renderer that there are no anchors in this present, as when no
    // hero pair was found.
    if (ops.player_native_set_anchors)
        ops.player_native_set_anchors(anchors.computed ? anchors.flags : nullptr, anchors.values);
    if (ops.moby_native_set_alpha) ops.moby_native_set_alpha(1.0f);
    native_scene_reset_keep_ids();
    // Falls back to black when the profile has no colour address or there is no CPU to read
    // through. The next line forces the top byte on, making the colour opaque.
    const uint32_t back = gp.sky_back_colour && cpu && cpu->read32 ? cpu->read32(cpu, gp.sky_back_colour) : 0;
    native_scene_set_back_color(0xFF000000u | back);
    const bool timers = native_timers_enabled() != 0;

    // Legs.
    const float fa = (float)alpha;
    if (ops.transition_native_replay) ops.transition_native_replay(cpu);
    if (ops.cyclorama_native_inter) ops.cyclorama_native_inter(cpu, fa, interp);
    if (ops.portal_native_replay) ops.portal_native_replay(cpu, fa, interp);
    int64_t t0 = timers ? native_now_us() : 0;
    if (ops.terrain_native_inter) ops.terrain_native_inter(cpu, fa, interp);
    if (timers) {
        const int64_t t = native_now_us();
        native_phase_add_us(1, (uint32_t)(t - t0));
        // The end of one phase is the start of the next, so no time falls between the timed legs.
        // The steps before terrain and after the hero records are not in these figures.
        t0 = t;
    }
    if (ops.moby_native_inter) ops.moby_native_inter(cpu);
    if (timers) {
        const int64_t t = native_now_us();
        native_phase_add_us(2, (uint32_t)(t - t0));
        t0 = t;
    }
    if (ops.shadow_native_inter) ops.shadow_native_inter(cpu);
    if (timers) native_phase_add_us(3, (uint32_t)(native_now_us() - t0));
    canon_install_phase(1);
    // The default for a present without hero records; hero_records replaces it with its own lag
    // when it has some.
    s_h.lag_alpha = alpha;
    const HeroRedraw redraw = {&hero_w, &shadow_w, region(latest, s_h.hero, 40), alpha, ok ? 1 : 0, snap ? 1 : 0,
                               interp, hermite, rebase ? 1 : 0, hero_size};
    t0 = timers ? native_now_us() : 0;
    hero_records(cpu, ops, redraw);
    if (timers) native_phase_add_us(4, (uint32_t)(native_now_us() - t0));
    if (ops.particle_native_inter) ops.particle_native_inter(cpu);
    if (ops.flame_native_inter) ops.flame_native_inter(cpu, ok ? 1 : 0, snap ? 1 : 0, fa, flame_w.p);
    if (ops.tracer_native_inter) ops.tracer_native_inter(cpu);

    // After the legs.
    if (ops.moby_native_set_alpha) ops.moby_native_set_alpha(0.0f);
    if (ops.player_native_set_anchors) ops.player_native_set_anchors(nullptr, anchors.values);
    if (ops.player_native_set_lerp_pair) ops.player_native_set_lerp_pair(nullptr, nullptr);
    if (ops.player_native_set_record_index) ops.player_native_set_record_index(0);
    native_overlay_interpolate(alpha);
    // Must read the camera before the restore, because closing the range puts the guest's own
    // bytes back when they were not staged.
    if (cam) {
        int32_t pos[3];
        int16_t row0[3];
        memcpy(pos, cam + CAMERA_POSITION, 12);
        memcpy(row0, cam, 6);
        cut_census_camera_line(pos, row0, alpha, cut);
    }

    // Restore.
    canon_restore_camera();
    canon_clear_captures();
    object_interp_restore();
    writable_close(&shadow_w);
    writable_close(&flame_w);
    writable_close(&hero_w);
    writable_close(&cam_w);

    if (census) {
        uint32_t mask = 0;
        for (uint32_t i = 0; i < 12; i++)
            if (render_path_drawn_canon(i)) mask |= 1u << i;
        fprintf(stderr,
                "[census f=%u RE] canon_mask=%02x (cyc|kel|moby|ter|shdw|flm|part|trc) paired=%d cam_cut=%d "
                "alpha=%.2f mobys=%d\n",
                tindrel_frame, mask, ok ? 1 : 0, cut, alpha, (int)object_interp_saved_count());
    }
    if (bracket)
        for (uint32_t i = 0; i < BRACKET_COUNT; i++)
            if (fnv1a(guest_range(BRACKETS[i].address, BRACKETS[i].length), BRACKETS[i].length) != pre[i])
                fprintf(stderr,
                        "[bracket-check f=%u] RESTORE MISMATCH region=%s: sub-tick present perturbed gameplay RAM\n",
                        tindrel_frame, BRACKETS[i].name);
    if (bracket) object_interp_bracket_check();

    canon_set_interp_on(0);
    canon_set_present_camera(nullptr);

    if (env_switch_on(ENV_REEXTRACT_DBG)) {
        // A present that was not interpolated has alpha 0 by default and would pull the low end of
        // the range down, so it is left out.
        if (interp) {
            if (alpha < s_h.alpha_low) s_h.alpha_low = alpha;
            if (alpha > s_h.alpha_high) s_h.alpha_high = alpha;
        }
        s_h.presents++;
        // Presents fall on every other guest frame: a line once the counter has reached the next
        // multiple of 120, not only on it.
        if (!s_h.reextract_frame_set ? tindrel_frame >= REEXTRACT_EVERY
                                     : tindrel_frame / REEXTRACT_EVERY != s_h.reextract_frame / REEXTRACT_EVERY) {
            s_h.reextract_frame_set = true;
            s_h.reextract_frame = tindrel_frame;
            fprintf(stderr,
                    "[reextract f=%u] intermediates=%u paired=%d bracketed=%d mobys=%d alpha=[%.2f..%.2f] "
                    "captures=%llu dedupe=%llu\n",
                    tindrel_frame, s_h.presents, ok ? 1 : 0, interp, (int)object_interp_saved_count(),
                    s_h.alpha_low > 1.0 ? -1.0 : s_h.alpha_low, s_h.alpha_high,
                    (unsigned long long)interp_capture_count(), (unsigned long long)interp_held_count());
            s_h.alpha_low = 2.0;
            s_h.alpha_high = -1.0;
        }
    }
    s_h.last = CanonPresentInfo{alpha, ok ? 1 : 0, interp, cut, hermite, rebased, s_h.lag_alpha};
}

void canon_register_frame_hook(void)
{
    interp_set_frame_hook(canon_frame_hook);
}

// Also makes the next present look the regions up and read the lock's frame switch again. The
// registered hook stays in place.
void canon_hook_reset_for_tests(void)
{
    s_h = Hook{false, -1, -1, -1, -1, -1, {}, false, {}, false, 0, 2.0, -1.0, 0, 0, false, false, 0, 0, {}};
    s_lock = CamlockView{false, -1, {}, false, 0, {}, false};
}
