// core/native/interp_cuts.cpp: the camera-cut test, the hold-or-snap verdict, the cut census
// and the region census.
#include "core/native/interp_cuts.h"
#include "core/native/record_fields.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/pace.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_objects.h"
#include "core/native/game_profile.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Decides whether the camera may be blended between two tick snapshots or has jumped, and writes
// the camera to draw. interp_camera_lerp drives this: interp_camera_cut compares the snapshots,
// and a cut goes to cut_verdict, which holds the previous view only when every object checked has
// a usable pair; otherwise the caller's camera is left alone. Verdicts are tallied in s_c even
// with the census switch off. A separate region census compares live guest memory from tick to
// tick and prints its table at exit.
enum : uint32_t {
    CUT_MOVE_SQUARED_LIMIT = 25000000u, // a move of 5000 units
    CUT_DOT_LIMIT = 1u << 24,           // a view turn of about 90 degrees
    CUT_POOL_MAX = 4096,
};

// Indexed by the CUT_KIND values, so the order must follow theirs; cut_census_line prints its
// totals in the same order.
static const char *const KIND_NAMES[CUT_KIND_COUNT] = {"camcut", "class", "teleport"};

// copy is allocated once, with the row's length at that moment, and then reused, so a row's length
// must not change while the census runs. has_copy keeps the first tick, which has nothing to
// compare with, from counting as a change.
struct RegionCensusRow {
    uint8_t *copy;
    uint8_t has_copy;
    uint64_t ticks, changed;
};

// Simulation thread only.
struct Cuts {
    long holds[CUT_KIND_COUNT], snaps[CUT_KIND_COUNT];
    RegionCensusRow rows[INTERP_MAX_REGIONS];
};
static Cuts s_c;

bool cut_census_enabled(void)
{
    return env_switch_on(ENV_CUT_CENSUS) != 0;
}

bool interp_region_census_enabled(void)
{
    return env_switch_on(ENV_INTERP_REGION_CENSUS) != 0;
}

// Null unless the first and last byte both map and lie length - 1 apart on the host, so callers
// can read through one pointer. A range past the 32-bit end is refused: 0xFFFFFFFE with length 4
// would end at 0x100000001.
static const uint8_t *guest_range(uint32_t addr, uint32_t length)
{
    const uint8_t *first = (const uint8_t *)psx_guest_ptr(addr);
    if (!first || length <= 1) return first;
    const uint64_t last_addr = (uint64_t)addr + length - 1;
    if (last_addr > 0xFFFFFFFFull) return nullptr;
    const uint8_t *last = (const uint8_t *)psx_guest_ptr((uint32_t)last_addr);
    return last == first + (length - 1) ? first : nullptr;
}

// Returns why the camera jumped, or null. The reasons rank: position, then rotation, then a
// changed game-state word. out receives the measurements whatever the reason, so state_changed can
// be 1 beside "pos". If either camera is null, only the state words can give a reason.
const char *interp_camera_cut(const uint8_t *previous, const uint8_t *current,
                              uint32_t position_offset, uint32_t matrix_offset,
                              const uint32_t *previous_state, const uint32_t *current_state,
                              InterpCutResult *out)
{
    const char *reason = nullptr;
    double d2 = 0.0, dot = 0.0;
    if (previous && current) {
        for (uint32_t i = 0; i < 3; i++) {
            // Widened before subtracting, because the difference of two 32-bit coordinates can
            // overflow int32_t.
            const double d = (double)s32_at(current, position_offset + 4 * i) -
                             (double)s32_at(previous, position_offset + 4 * i);
            d2 += d * d;
        }
        // For two rotations this sum is 1 + 2 cos(angle), scaled by 4096 squared. An unchanged
        // view gives 3 * 16777216 = 50331648 and a quarter turn gives 16777216, the limit itself;
        // a smaller sum means a wider turn.
        for (uint32_t i = 0; i < 9; i++)
            dot += (double)s16_at(previous, matrix_offset + 2 * i) *
                   (double)s16_at(current, matrix_offset + 2 * i);
        if (d2 > (double)CUT_MOVE_SQUARED_LIMIT)
            reason = "pos";
        else if (dot < (double)CUT_DOT_LIMIT)
            reason = "rot";
    }
    uint32_t ps = 0, cs = 0, changed = 0;
    if (previous_state && current_state) {
        ps = *previous_state;
        cs = *current_state;
        if (ps != cs) {
            changed = 1;
            if (!reason) reason = "gs-edge";
        }
    }
    if (out) {
        out->move_squared = d2;
        out->matrix_dot = dot;
        out->previous_state = ps;
        out->current_state = cs;
        out->state_changed = changed;
    }
    return reason;
}

// Fresh means in order and at most one and a half ticks apart: with a 16 ms period a gap of 24 ms
// passes and 25 ms fails. A previous time of 0 counts as no capture.
static bool times_fresh(int64_t previous_ns, int64_t current_ns)
{
    return previous_ns != 0 && previous_ns < current_ns &&
           (double)(current_ns - previous_ns) <= 1.5 * (double)canon_tick_period_ns();
}

bool interp_pair_fresh(const InterpRecord *record)
{
    return record && times_fresh(record->previous_time_ns, record->current_time_ns);
}

// No valid pair fails. A class that differs between the two copies passes whatever their times;
// otherwise the times decide. record is used only for the log line and may be null.
bool cut_census_pair_ok(uint32_t address, const uint8_t *record)
{
    const GameProfile &p = game_profile();
    const uint32_t key = kelto_object_key(address);
    const InterpRecord *r = interp_obj_find(key);
    if (!r || !r->pair_valid) {
        if (cut_census_enabled()) {
            uint16_t cls = 0;
            if (record && p.object_class) memcpy(&cls, record + p.object_class, 2);
            fprintf(stderr, "[cut-census vbl=%u] scene=noprev rec=%08x key=%08x cls=%03x obj=%d\n",
                    tindrel_frame, address, key, (unsigned)cls, r ? 1 : 0);
        }
        return false;
    }
    if (p.object_class && (uint32_t)p.object_class + 2 <= r->length) {
        uint16_t a, b;
        memcpy(&a, r->previous + p.object_class, 2);
        memcpy(&b, r->current + p.object_class, 2);
        if (a != b) return true;
    }
    if (times_fresh(r->previous_time_ns, r->current_time_ns)) return true;
    if (cut_census_enabled())
        fprintf(stderr, "[cut-census vbl=%u] scene=stalepair rec=%08x key=%08x prev_ns=%lld curr_ns=%lld\n",
                tindrel_frame, address, key, (long long)r->previous_time_ns,
                (long long)r->current_time_ns);
    return false;
}

// The first object that fails ends the search. With nothing to check the answer is true.
bool cut_all_objects_pair(void)
{
    const GameProfile &p = game_profile();
    if (p.object_size) {
        uint32_t first = p.object_pool;
        bool have = true;
        // With object_pool_option set, object_pool is the array's own address; otherwise it is the
        // address of a guest word that holds it. If that word is unmapped the pool is skipped, but
        // the drawn list is still checked.
        if (!p.object_pool_option) {
            const uint8_t *w = guest_range(p.object_pool, 4);
            have = w != nullptr;
            if (w) memcpy(&first, w, 4);
        }
        // Widened to cover the farthest field read from a record; the stride between records stays
        // object_size.
        uint32_t span = p.object_size;
        if (p.object_state >= span) span = p.object_state + 1;
        if (p.object_byte_b >= span) span = p.object_byte_b + 1;
        if (p.object_class + 2 > span) span = p.object_class + 2;
        for (uint32_t i = 0; have && i < CUT_POOL_MAX; i++) {
            const uint64_t at = (uint64_t)first + (uint64_t)i * p.object_size;
            if (at > 0xFFFFFFFFull) break;
            const uint8_t *rec = guest_range((uint32_t)at, span);
            if (!rec) break;
            const uint8_t state = rec[p.object_state];
            // Tested before the 0x80 bit, since a marker with that bit set would otherwise be
            // skipped and the walk would run on.
            if (state == p.object_end_marker) break;
            if (state & 0x80) continue;
            if (p.object_byte_b && rec[p.object_byte_b] == 0) continue;
            if (!cut_census_pair_ok((uint32_t)at, rec)) return false;
        }
    }
    const uint32_t *list = nullptr;
    const int32_t n = canon_drawn_list(&list);
    const uint32_t span = p.object_state + 1 > (uint32_t)p.object_class + 2 ? p.object_state + 1
                                                                            : p.object_class + 2;
    for (int32_t i = 0; i < n; i++) {
        const uint8_t *rec = guest_range(list[i], span);
        if (!rec || (rec[p.object_state] & 0x80)) continue;
        if (!cut_census_pair_ok(list[i], rec)) return false;
    }
    return true;
}

// A hold needs a capture that is not stalled, less than one span since the cut, and good pairs.
// With a 16 ms span, 10 ms after the cut is 0.625 and the objects are checked; at 16 ms the ratio
// is 1.0 and the verdict is "stale". Every call adds to the tally, so call it once per decision.
bool cut_verdict(double span_ns, int64_t cut_time_ns, int32_t state_changed)
{
    bool held = false;
    const char *reason = "stale";
    if (span_ns > 0.0 && !interp_capture_stalled() &&
        (double)(interp_now_ns() - cut_time_ns) / span_ns < 1.0) {
        held = cut_all_objects_pair();
        reason = held ? "hold" : "scene";
    }
    cut_census_count(CUT_KIND_CAMCUT, state_changed ? 1u : 0u, held ? 1 : 0, reason, nullptr, nullptr);
    return held;
}

// Counts before printing, so the totals on the line include this verdict.
void cut_census_count(uint32_t kind, uint32_t object, int32_t held, const char *reason,
                      const int32_t *previous_position, const int32_t *shown_position)
{
    if (kind >= CUT_KIND_COUNT) return;
    if (held)
        s_c.holds[kind]++;
    else
        s_c.snaps[kind]++;
    if (cut_census_enabled())
        cut_census_line(kind, object, held, reason, previous_position, shown_position);
}

// Does not test the census switch itself. A null position counts as the origin, so null to (3,4,0)
// prints D=5.000.
void cut_census_line(uint32_t kind, uint32_t object, int32_t held, const char *reason,
                     const int32_t *previous_position, const int32_t *shown_position)
{
    static const int32_t ZERO[3] = {0, 0, 0};
    const int32_t *a = previous_position ? previous_position : ZERO;
    const int32_t *b = shown_position ? shown_position : ZERO;
    double d2 = 0.0;
    for (int i = 0; i < 3; i++) {
        const double d = (double)b[i] - (double)a[i];
        d2 += d * d;
    }
    fprintf(stderr,
            "[cut-census vbl=%u] kind=%s obj=%08x verdict=%s why=%s prev=(%d,%d,%d) shown=(%d,%d,%d) "
            "D=%.3f holds=%ld/%ld/%ld snaps=%ld/%ld/%ld\n",
            tindrel_frame, kind < CUT_KIND_COUNT ? KIND_NAMES[kind] : "?", object,
            held ? "hold" : "snap", reason ? reason : "", a[0], a[1], a[2], b[0], b[1], b[2],
            std::sqrt(d2), s_c.holds[0], s_c.holds[1], s_c.holds[2], s_c.snaps[0], s_c.snaps[1],
            s_c.snaps[2]);
}

void cut_census_camera_line(const int32_t *position, const int16_t *row0, double alpha, int32_t cut)
{
    if (!cut_census_enabled() || !position || !row0) return;
    fprintf(stderr, "[cut-census vbl=%u] shown=camera a=%.3f cut=%d pos=(%d,%d,%d) row0=(%d,%d,%d)\n",
            tindrel_frame, alpha, cut, position[0], position[1], position[2], row0[0], row0[1],
            row0[2]);
}

uint32_t cut_census_holds(uint32_t kind)
{
    return kind < CUT_KIND_COUNT ? (uint32_t)s_c.holds[kind] : 0;
}

uint32_t cut_census_snaps(uint32_t kind)
{
    return kind < CUT_KIND_COUNT ? (uint32_t)s_c.snaps[kind] : 0;
}

// The camera region of a snapshot and the game-state word; false when the binding does not
// fit the snapshot.
static bool camera_bytes(const InterpSnapshot *s, const InterpCameraBinding *b,
                         const uint8_t **camera, const uint32_t **state)
{
    uint32_t count = 0;
    const InterpRegion *rows = interp_regions(&count);
    if (b->camera_index < 0 || (uint32_t)b->camera_index >= count) return false;
    const InterpRegion &cam = rows[b->camera_index];
    // Three 32-bit coordinates take 12 bytes and nine 16-bit matrix entries 18. The sums are
    // 64-bit so that a huge offset cannot wrap and pass.
    if ((uint64_t)b->position_offset + 12 > cam.length || (uint64_t)b->matrix_offset + 18 > cam.length)
        return false;
    *camera = s->bytes + s->region_offsets[b->camera_index];
    *state = nullptr;
    // The state word is optional: without a usable row it stays null and the camera is still
    // accepted.
    if (b->game_state_index >= 0 && (uint32_t)b->game_state_index < count &&
        rows[b->game_state_index].length >= 4)
        *state = (const uint32_t *)(s->bytes + s->region_offsets[b->game_state_index]);
    return true;
}

// Runs the cut test on the latest two snapshots without touching the tally. frob is 3.00 for an
// unchanged view and below 1.00 for a cut by rotation.
void cut_census_locate_camera(const InterpCameraBinding *binding)
{
    if (!binding) return;
    const InterpSnapshot *previous = nullptr, *latest = nullptr;
    if (!interp_triple_alpha(interp_now_ns(), canon_tick_period_ns(), nullptr, nullptr, &previous,
                             &latest) ||
        !previous || !latest)
        return;
    const uint8_t *pc, *lc;
    const uint32_t *ps, *ls;
    if (!camera_bytes(previous, binding, &pc, &ps) || !camera_bytes(latest, binding, &lc, &ls)) return;
    // Copied out because a region's place in the byte array need not be aligned for uint32_t, and
    // interp_camera_cut dereferences its state pointers.
    uint32_t psw = 0, lsw = 0;
    if (ps) memcpy(&psw, ps, 4);
    if (ls) memcpy(&lsw, ls, 4);
    InterpCutResult r;
    const char *why = interp_camera_cut(pc, lc, binding->position_offset, binding->matrix_offset,
                                        ps ? &psw : nullptr, ls ? &lsw : nullptr, &r);
    if (!why) return;
    const uint32_t po = binding->position_offset;
    fprintf(stderr,
            "[cut-census vbl=%u] locate=camcut why=%s |d|=%.0f frob=%.2f gs=%u->%u ptick=%u ctick=%u "
            "prev=(%d,%d,%d) curr=(%d,%d,%d)\n",
            tindrel_frame, why, std::sqrt(r.move_squared), r.matrix_dot / (double)(1u << 24),
            r.previous_state, r.current_state, previous->tick, latest->tick, s32_at(pc, po),
            s32_at(pc, po + 4), s32_at(pc, po + 8), s32_at(lc, po), s32_at(lc, po + 4),
            s32_at(lc, po + 8));
}

// Reads live memory, not the snapshots. A tick on which a region is unmapped is not counted for
// it, so changed relates only to ticks that were compared or stored.
void interp_region_census_tick(void)
{
    uint32_t count = 0;
    const InterpRegion *rows = interp_regions(&count);
    for (uint32_t i = 0; i < count && i < INTERP_MAX_REGIONS; i++) {
        const uint8_t *live = guest_range(rows[i].address, rows[i].length);
        if (!live) continue;
        RegionCensusRow &c = s_c.rows[i];
        if (!c.copy) {
            c.copy = (uint8_t *)malloc(rows[i].length);
            if (!c.copy) continue;
        }
        c.ticks++;
        if (c.has_copy && memcmp(c.copy, live, rows[i].length) != 0) c.changed++;
        memcpy(c.copy, live, rows[i].length);
        c.has_copy = 1;
    }
    // This function replaces the per-tick callback, so it must run the object capture itself or
    // the tracker would get no new copies.
    interp_obj_tick_default();
}

// The report is registered once, since a second atexit registration would print the table twice.
InterpTickFn interp_region_census_arm(InterpTickFn per_tick)
{
    static bool registered = false;
    if (!interp_region_census_enabled()) return per_tick;
    if (!registered) {
        registered = true;
        atexit(interp_region_census_report);
    }
    return interp_region_census_tick;
}

void interp_region_census_counts(uint32_t index, uint64_t *ticks, uint64_t *changed)
{
    const bool in = index < INTERP_MAX_REGIONS;
    if (ticks) *ticks = in ? s_c.rows[index].ticks : 0;
    if (changed) *changed = in ? s_c.rows[index].changed : 0;
}

// Returns the text length without the terminator. If the header does not fit, the text is empty
// and the result 0.
uint32_t interp_region_census_format(char *out, uint32_t size)
{
    if (!out || size == 0) return 0;
    int used = snprintf(out, size, "[interp-region-census] %-14s %-10s %6s %3s %10s %10s\n", "region",
                        "addr", "len", "rac", "ticks", "changed");
    if (used < 0 || (uint32_t)used >= size) {
        out[0] = 0;
        return 0;
    }
    uint32_t count = 0;
    const InterpRegion *rows = interp_regions(&count);
    for (uint32_t i = 0; i < count && i < INTERP_MAX_REGIONS; i++) {
        char line[160];
        const int n = snprintf(line, sizeof line, "[interp-region-census] %-14s 0x%08X %6u %3d %10lu %10lu\n",
                               rows[i].name ? rows[i].name : "?", rows[i].address, rows[i].length,
                               (int)rows[i].flags, (unsigned long)s_c.rows[i].ticks,
                               (unsigned long)s_c.rows[i].changed);
        if (n < 0 || (uint32_t)used + (uint32_t)n >= size) break;
        memcpy(out + used, line, (size_t)n + 1);
        used += n;
    }
    return (uint32_t)used;
}

void interp_region_census_report(void)
{
    char buf[INTERP_REGION_CENSUS_REPORT_BYTES];
    const uint32_t n = interp_region_census_format(buf, sizeof buf);
    fflush(stderr);
    if (n) fwrite(buf, 1, n, stderr);
    fflush(stderr);
}

// Halves go away from zero, 2.5 to 3 and -2.5 to -3, so a value and its negative round to the same
// size.
static int32_t round_away(double v)
{
    return (int32_t)(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

// Writes only the position and the two matrices, at their region offsets, so out_camera must span
// the camera region and already hold the rest. Unusable input writes nothing there and gives an
// all-zero result; a snap also leaves out_camera as it was.
void interp_camera_lerp(uint8_t *out_camera, const InterpSnapshot *previous,
                        const InterpSnapshot *latest, const InterpCameraBinding *binding,
                        uint32_t second_matrix_offset, InterpCameraLerpResult *result)
{
    InterpCameraLerpResult r = {};
    const uint8_t *pc = nullptr, *lc = nullptr;
    const uint32_t *ps = nullptr, *ls = nullptr;
    uint32_t count = 0;
    const InterpRegion *rows = interp_regions(&count);
    if (!out_camera || !previous || !latest || !binding || !camera_bytes(previous, binding, &pc, &ps) ||
        !camera_bytes(latest, binding, &lc, &ls) ||
        (uint64_t)second_matrix_offset + 18 > rows[binding->camera_index].length) {
        if (result) *result = r;
        return;
    }
    const double period = (double)canon_tick_period_ns();
    // The measured gap is used up to 4 periods, else the nominal period: at 16 ms per tick a 32 ms
    // gap stays, a 100 ms gap becomes 16 ms.
    double span = period;
    if (previous->time_ns < latest->time_ns && (double)(latest->time_ns - previous->time_ns) <= 4 * period)
        span = (double)(latest->time_ns - previous->time_ns);
    uint32_t psw = 0, lsw = 0;
    if (ps) memcpy(&psw, ps, 4);
    if (ls) memcpy(&lsw, ls, 4);
    InterpCutResult cut;
    r.reason = interp_camera_cut(pc, lc, binding->position_offset, binding->matrix_offset,
                                 ps ? &psw : nullptr, ls ? &lsw : nullptr, &cut);
    const int64_t now = interp_now_ns();
    double alpha;
    if (r.reason) {
        r.cut = 1;
        // A latest snapshot more than 4 periods old snaps without asking cut_verdict, so it does
        // not enter the tally. A hold uses alpha 0, which reproduces the previous camera exactly.
        if (period > 0 && (double)(now - latest->time_ns) / period <= 4 &&
            cut_verdict(span, latest->time_ns, (int32_t)cut.state_changed)) {
            r.held = 1;
            alpha = 0.0;
        } else {
            r.snapped = 1;
            if (result) *result = r;
            return;
        }
    } else if (interp_capture_stalled()) {
        alpha = 1.0;
    } else {
        // Time counts from the latest capture, so the view runs one step behind: the previous
        // camera at the capture, the latest one span later. With a 16 ms span, 4 ms gives 0.25 and
        // a coordinate going from 100 to 200 shows 125. Before the capture alpha is negative and
        // extends the motion backwards, at most to 65.
        alpha = span > 0 ? (double)(now - latest->time_ns) / span : 1.0;
        if (alpha < -0.35) alpha = -0.35;
        if (alpha > 1.0) alpha = 1.0;
    }
    r.alpha = alpha;
    const uint32_t matrices[2] = {binding->matrix_offset, second_matrix_offset};
    for (uint32_t m = 0; m < 2; m++)
        for (uint32_t i = 0; i < 9; i++) {
            const uint32_t at = matrices[m] + 2 * i;
            const double a = s16_at(pc, at), b = s16_at(lc, at);
            const int16_t v = (int16_t)round_away(a + (b - a) * alpha);
            memcpy(out_camera + at, &v, 2);
        }
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t at = binding->position_offset + 4 * i;
        const double a = s32_at(pc, at), b = s32_at(lc, at);
        r.position[i] = a + (b - a) * alpha;
        const int32_t v = round_away(r.position[i]);
        memcpy(out_camera + at, &v, 4);
    }
    pace_set_interp_alpha(alpha, true);
    if (result) *result = r;
}

// The copies are freed first because clearing s_c drops the pointers to them.
void interp_cuts_reset_for_tests(void)
{
    for (auto &row : s_c.rows) free(row.copy);
    s_c = Cuts{};
}
