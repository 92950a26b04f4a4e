// core/native/native_overlay_interp.cpp: the canonical and previous carry lists, the canonical
// roll with its sequence sort and swap, and the per-present pairing and appending of the carried
// 2D with the scene's interpolated words.
#include "core/native/native_overlay_interp.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/pacer.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/native/native_helpers.h"
#include "core/native/native_pass_helpers.h"
#include "core/native/native_scene.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// BUCKETS has to stay a power of two, because keys are cut to a bucket with BUCKETS - 1, and the
// cell hash must return values below it, since its result indexes cell_head unmasked. List
// positions are kept as int16_t, so CARRY_N may not pass 32767.
enum : int { CARRY_N = OVERLAY_CARRY_MAX, BUCKETS = 2048, NONE = -1 };
// Runs must lie strictly nearer than this. A single triangle matched by its key may sit at exactly
// this distance.
static const float NEAR_PX = 64.0f; // pairing looks no further
static const float SNAP_PX = 0.5f;  // rigid, static and ambiguity tolerance

// The roll copies triangles and count into the previous list but not the epochs, which are
// compared with the scene's right after the take and not needed later.
struct CarryList {
    SceneTri tris[CARRY_N];
    uint32_t epochs[CARRY_N]; // capture epoch of each entry (the canonical list's)
    int count;
};

// Changed only by the canonical roll, except the census's present counter and the pairing's
// memo.
struct CarryState {
    CarryList canon, prev;
    int64_t prev_ns, latest_ns; // object-capture clock at the previous and the latest roll
    // Wraps from its maximum to 1, not 0, so that 0 in paired_roll keeps its meaning.
    uint32_t rolls;             // canonical rolls so far
    uint32_t paired_roll;       // the roll PairWork's partners belong to (0: none yet)
    int paired;
    int warned;                 // the carry-cap warning, once per run
    int32_t census_frame;
    int census_presents;
};

struct CarrySwitches { // read once
    int read;
    int seq_sort, epoch_probe, alpha_dbg, freeze_probe, census;
    int apply_on;
    int apply_frame;
};

// CUR_RUN_PAIRED also marks static twins, which keeps the census from calling them ambiguous.
// CUR_HAS_TWIN is set even when the twin already belongs to another triangle, and it bars the
// later pairing by key.
enum : uint8_t { CUR_RUN_PAIRED = 1, CUR_HAS_TWIN = 2, CUR_AMBIGUOUS = 4 };
enum : uint8_t { RUN_TAKEN = 1 };

// Rebuilt by the first native_overlay_interpolate after a canonical roll: the two lists change
// only at a roll, so every present until the next pairs them alike.
struct PairWork {
    // Both key arrays and the multiplicities are indexed like their lists, so they go out of date
    // as soon as a list is rolled or sorted.
    uint32_t prev_keys[CARRY_N], cur_keys[CARRY_N];
    uint16_t prev_mult[CARRY_N], cur_mult[CARRY_N];
    int16_t key_head[BUCKETS], key_next[CARRY_N];   // previous triangles by key & 0x7FF
    int16_t cell_head[BUCKETS], cell_next[CARRY_N]; // previous triangles by first-vertex cell
    int16_t partner[CARRY_N];                       // per canonical triangle
    uint8_t prev_taken[CARRY_N], cur_flags[CARRY_N];
    NativeOverlayGroups prev_runs, cur_runs; // runs; prev_runs.flags holds RUN_TAKEN
    // Unlike the rest of this struct, the output is written anew at each present, since it depends
    // on the alpha.
    SceneTri out[CARRY_N];
};

// lerped counts runs paired whole, segmented those paired in part or in stretches, and snapped
// those whose key match gave no stretch that moves together. Runs left without a match are in none
// of them.
struct RunCounts {
    int lerped, snapped, segmented, segments;
};
// Kept beside the memo so that later presents of the same roll can still print the counts.
static RunCounts s_runs; // of the pairing in PairWork

// Scratch of the stable sequence sort over a whole scene.
enum : uint32_t { SORT_DONE = 0xFFFFFFFFu };
struct SortWork {
    uint64_t order[MAX_SCENE_TRIS]; // seq << 32 | position: sorting it is stable
    uint32_t perm[MAX_SCENE_TRIS];  // destination k takes source perm[k]
};

// Simulation thread only.
static CarryState s_c;
static CarrySwitches s_sw;
static PairWork s_w;
static SortWork s_sort;

// Both the roll and the present call this first, so either may come first. Changing the
// environment later has no effect until the test reset clears the read mark.
static void read_switches(void)
{
    if (s_sw.read) return;
    s_sw.read = 1;
    s_sw.seq_sort = env_switch_on(ENV_SEQ_SORT);
    s_sw.epoch_probe = env_switch_on(ENV_CARRY_EPOCH_PROBE);
    s_sw.alpha_dbg = env_switch_on(ENV_ALPHA_MAP_DBG);
    s_sw.freeze_probe = env_switch_on(ENV_FREEZE_LEG_PROBE);
    s_sw.census = env_switch_on(ENV_CARRY_CENSUS);
    const char *ap = env_switch_text(ENV_APPLY_PROBE);
    // Enabled by a non-empty text, separately from the number parsed from it, so frame 0 can be
    // asked for too.
    s_sw.apply_on = ap && *ap;
    s_sw.apply_frame = (int)env_switch_int(ENV_APPLY_PROBE, 0);
}

// ---- the sequence sort ----

static void sort_stretch(SceneTri *t, uint32_t *epochs, int a, int b)
{
    // Equal neighbours count as sorted, so a list already in order costs one pass and no triangle
    // copies.
    int sorted = 1;
    for (int i = a + 1; i < b && sorted; i++) sorted = t[i - 1].seq <= t[i].seq;
    if (sorted) return;
    const int n = b - a;
    // The position in the low half breaks ties. Sequences 7, 5, 7 become (7,0), (5,1), (7,2),
    // which sort to (5,1), (7,0), (7,2) and give perm 1, 0, 2: the two 7s keep their order.
    for (int i = 0; i < n; i++) s_sort.order[i] = (uint64_t)t[a + i].seq << 32 | (uint32_t)i;
    std::sort(s_sort.order, s_sort.order + n);
    for (int i = 0; i < n; i++) s_sort.perm[i] = (uint32_t)s_sort.order[i];
    // Follow each cycle of the permutation with one triangle held aside.
    for (int i = 0; i < n; i++) {
        // Positions already filled by an earlier cycle and those that stay where they are need no
        // copy. SORT_DONE cannot be mistaken for a position, as those stay below MAX_SCENE_TRIS.
        if (s_sort.perm[i] == SORT_DONE || s_sort.perm[i] == (uint32_t)i) continue;
        const SceneTri held = t[a + i];
        const uint32_t held_epoch = epochs ? epochs[a + i] : 0;
        int j = i;
        for (;;) {
            const uint32_t k = s_sort.perm[j];
            s_sort.perm[j] = SORT_DONE;
            // The cycle is back at its start, whose triangle was overwritten by the first copy, so
            // the one held aside goes here. With perm 1, 0, 2, place 0 takes triangle 1, then
            // place 1 takes the held triangle 0.
            if (k == (uint32_t)i) {
                t[a + j] = held;
                if (epochs) epochs[a + j] = held_epoch;
                break;
            }
            t[a + j] = t[a + k];
            if (epochs) epochs[a + j] = epochs[a + k];
            j = (int)k;
        }
    }
}

// Each maximal stretch of non-zero sequence numbers sorted ascending, stably; zeros stay put.
static void seq_sort(SceneTri *t, uint32_t *epochs, int n)
{
    int i = 0;
    while (i < n) {
        // A zero also acts as a barrier that nothing is sorted across: 4, 2, 0, 3, 1 becomes 2, 4,
        // 0, 1, 3.
        if (t[i].seq == 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < n && t[j].seq != 0) j++;
        sort_stretch(t, epochs, i, j);
        i = j;
    }
}

// ---- the canonical roll ----

void native_canon_carry_apply(void)
{
    read_switches();
    if (void (*hook)(void) = native_scene_canon_hook()) hook();

    // Has to come before the take below, which overwrites the canonical list. The copied list is
    // already sorted if the sort is on, so both lists reach the pairing in the same kind of order.
    memcpy(s_c.prev.tris, s_c.canon.tris, (size_t)s_c.canon.count * sizeof(SceneTri));
    s_c.prev.count = s_c.canon.count;
    if (++s_c.rolls == 0) s_c.rolls = 1;
    s_c.prev_ns = s_c.latest_ns;
    s_c.latest_ns = interp_obj_clock_ns();
    int refused = 0;
    // Asks for the refused count alone, for the warning at the end; the count is reset once this
    // roll is done with it.
    native_scene_carry_building(nullptr, nullptr, &refused);
    s_c.canon.count = native_scene_carry_take(s_c.canon.tris, s_c.canon.epochs, CARRY_N);
    // The epochs are permuted along with the triangles, so entry i of one still belongs to entry i
    // of the other.
    if (s_sw.seq_sort) seq_sort(s_c.canon.tris, s_c.canon.epochs, s_c.canon.count);

    SceneWords w;
    native_scene_words(&w);
    int mismatch = 0;
    // A single entry captured under another epoch than the scene's makes the whole list stale,
    // because the swap replaces the 2D as a whole.
    for (int i = 0; i < s_c.canon.count; i++) mismatch += s_c.canon.epochs[i] != w.epoch;
    const int stale = mismatch > 0;
    const SceneTri *scene = native_scene_tris();
    int reapplied = 0, eligible = 0;
    for (int i = 0; i < w.count; i++) {
        // One triangle of this kind anywhere in the scene is enough to rule out the swap. The
        // eligible count serves just the probe line.
        reapplied |= scene[i].kind == SCENE_KIND_NO_CARRY;
        eligible += native_tri_carry_eligible(&scene[i]);
    }
    const int swap = reapplied ? 0 : stale;
    if (s_sw.epoch_probe)
        fprintf(stderr,
                "[carry f=%u] epoch=%u carry_n=%d mismatch=%d stale=%d reapplied=%d scene_n=%d "
                "eligible=%d swap=%d\n",
                (uint32_t)w.frame, w.epoch, s_c.canon.count, mismatch, stale, reapplied, w.count,
                eligible, swap);
    // Removal goes first; appending first would have the carried triangles removed again if they
    // are eligible, or leave the old ones beside them.
    if (swap) {
        native_scene_remove_carry_eligible();
        native_scene_append_carried(s_c.canon.tris, s_c.canon.count);
    }
    // Read again because the swap changes the scene's count, and the sort and the log lines below
    // must cover the triangles now in it.
    native_scene_words(&w);
    if (swap && s_sw.alpha_dbg)
        fprintf(stderr, "[canon-2d f=%u] composed=%d scene_n=%d\n", (uint32_t)w.frame,
                s_c.canon.count, w.count);
    // The swap appends at the end of the scene, so this comes after it to bring the carried
    // triangles back to their places by sequence number. The scene has no epoch array to move
    // along.
    if (s_sw.seq_sort) seq_sort(native_scene_tris_reorder(), nullptr, w.count);
    if (s_sw.freeze_probe)
        fprintf(stderr, "[canonscene f=%u] epoch=%u scene_n=%d twod=%d\n", (uint32_t)w.frame,
                w.epoch, w.count, native_scene_count_2d(native_scene_tris(), w.count));
    if (refused > 0 && !s_c.warned) {
        s_c.warned = 1;
        fprintf(stderr,
                "native: WARNING OVERLAY_CARRY_MAX %d exceeded (frame=%u, %d 2D-UI carry tris "
                "dropped) — sprites will vanish sub-tick; raise OVERLAY_CARRY_MAX\n",
                OVERLAY_CARRY_MAX, (uint32_t)w.frame, refused);
    }
    // Done at every roll, warned or not, so the next refused count covers that roll alone.
    native_scene_carry_overflow_reset();
}

// ---- the overlay alpha ----

static double overlay_alpha(double camera_alpha, const SceneWords &w)
{
    // The fraction of the way from the previous to the canonical list, from the first usable
    // clock: the fixed step's capture time, then the two latest rolls, then the camera's own
    // alpha.
    const int64_t now = interp_now_ns();
    const int64_t t = interp_latest_capture_time(), s = interp_fixed_step_ns();
    double y;
    if (interp_fixed_step_enabled() && t > 0 && s > 0) {
        // Time since the latest capture in units of one step: 5 ms after it with a step of 20 ms
        // gives 0.25.
        y = (double)(now - t) / (double)s;
    } else if (s_c.latest_ns > s_c.prev_ns && s_c.prev_ns > 0) {
        const int64_t gap = s_c.latest_ns - s_c.prev_ns, tick = canon_tick_period_ns();
        // The gap is capped at one tick, so a late roll does not stretch the motion. With a gap of
        // 40 ms and a tick of 20 ms, a present 10 ms after the latest roll gets 0.5, not 0.25.
        y = (double)(now - s_c.latest_ns) / (double)(gap < tick ? gap : tick);
    } else {
        // Reached for instance before two rolls have left clock values behind.
        y = camera_alpha;
    }
    y = y > 0 ? (y < 1 ? y : 1) : 0; // also takes a NaN to 0
    if (s_sw.alpha_dbg && s_c.canon.count > 0)
        fprintf(stderr,
                "[overlay-alpha f=%u leg=%s] present_now=%.3fms now=%.3fms curr_ns=%.3fms "
                "prev_ns=%.3fms cam_alpha=%.3f oalpha=%.3f n=%d\n",
                (uint32_t)w.frame, host_in_between_present() ? "inter" : "CANON", now / 1e6,
                pacer_now_ns() / 1e6, s_c.latest_ns / 1e6, s_c.prev_ns / 1e6, camera_alpha, y,
                s_c.canon.count);
    return y;
}

// ---- pairing ----

static float centroid_dist(const NativeOverlayGroups &a, int i, const NativeOverlayGroups &b, int j)
{
    const float dx = a.mean_x[i] - b.mean_x[j], dy = a.mean_y[i] - b.mean_y[j];
    return sqrtf(dx * dx + dy * dy);
}

// The integer pixel of a coordinate, as the cell hash takes it; past the 32-bit range (and for
// NaN) an end of the range.
static int32_t cell_of(float f)
{
    // Converting a float outside the integer's range is undefined in C++, so such values are
    // caught first. The negated comparison also catches NaN, which then ends at INT32_MIN.
    if (!(fabsf(f) < 2147483648.0f)) return f > 0 ? INT32_MAX : INT32_MIN;
    // Floor rather than a plain cast, which would put -0.3 and 0.3 into one cell: they belong to
    // cells -1 and 0.
    return (int32_t)floorf(f);
}

// Texturing is compared as yes or no, since the cell hash takes it that way too. Twins of
// different non-zero values would otherwise share a cell and still fail here.
static int same_class(const SceneTri &a, const SceneTri &b)
{
    return a.category == b.category && (a.textured != 0) == (b.textured != 0);
}

// Checks nothing: the caller makes sure that both triangles are still free, otherwise two current
// triangles would move from one previous triangle.
static void pair(int cur, int prev, uint8_t flags)
{
    s_w.partner[cur] = (int16_t)prev;
    s_w.prev_taken[prev] = 1;
    s_w.cur_flags[cur] |= flags;
}

// Triangles are matched by their place in the run, so both runs must have the same length;
// pair_run compares the lengths before it gets here.
static void take_run(int r, int p, RunCounts *rc)
{
    const int cf = s_w.cur_runs.first[r], pf = s_w.prev_runs.first[p];
    for (int k = 0; k < s_w.cur_runs.tris[r]; k++) pair(cf + k, pf + k, CUR_RUN_PAIRED);
    s_w.prev_runs.flags[p] |= RUN_TAKEN;
    rc->lerped++;
}

// Whether cur moved from prev by (mx, my) at every vertex within half a pixel.
static int moved_by(const SceneTri &prev, const SceneTri &cur, float mx, float my)
{
    for (int v = 0; v < 3; v++) {
        const float ex = cur.v[v].x - (prev.v[v].x + mx), ey = cur.v[v].y - (prev.v[v].y + my);
        if (ex * ex + ey * ey > SNAP_PX * SNAP_PX) return 0;
    }
    return 1;
}

// The run against its key match when the whole run is not rigid: stretches that move together.
static void pair_segments(int r, int k, RunCounts *rc)
{
    // Walks both runs in step. If four triangles of six move by (3, 0) and the last two stay put,
    // the result is two segments, each with its own shift.
    const SceneTri *prev = s_c.prev.tris, *cur = s_c.canon.tris;
    const int cf = s_w.cur_runs.first[r], pf = s_w.prev_runs.first[k], n = s_w.cur_runs.tris[r];
    int paired = 0, segments = 0, i = 0;
    while (i < n) {
        const SceneTri &p = prev[pf + i], &c = cur[cf + i];
        float mx = 0, my = 0;
        for (int v = 0; v < 3; v++) {
            mx += c.v[v].x - p.v[v].x;
            my += c.v[v].y - p.v[v].y;
        }
        mx /= 3;
        my /= 3;
        // The vertices disagree with their own mean shift, so the triangle changed its shape. It
        // is left unpaired here and drawn at its current place unless the static twin pass finds
        // it a partner.
        if (!moved_by(p, c, mx, my)) {
            i++;
            continue;
        }
        // The shift stays that of the stretch's first triangle, so small differences cannot add up
        // along a long stretch.
        int j = i + 1;
        while (j < n && moved_by(prev[pf + j], cur[cf + j], mx, my)) j++;
        for (int q = i; q < j; q++) pair(cf + q, pf + q, CUR_RUN_PAIRED);
        paired += j - i;
        segments++;
        i = j;
    }
    if (paired > 0) {
        // The previous run is closed to other runs even when some of its triangles stayed free.
        // Those can still be taken one by one in the twin and key passes.
        s_w.prev_runs.flags[k] |= RUN_TAKEN;
        rc->segmented++;
        rc->segments += segments;
    } else {
        rc->snapped++;
    }
}

// Two candidates are weighed: key, the nearest run with the same length and hash, and best, the
// nearest free run of the same class that fits after a plain shift. Returning without a pair is a
// valid outcome: the run then snaps to its current place unless static twins are found.
static void pair_run(int r, RunCounts *rc)
{
    const NativeOverlayGroups &P = s_w.prev_runs, &C = s_w.cur_runs;
    const SceneTri *prev = s_c.prev.tris, *cur = s_c.canon.tris;
    const int len = C.tris[r], cf = C.first[r];

    int key = NONE;
    float dk = NEAR_PX;
    for (int p = 0; p < P.count; p++) {
        if (P.tris[p] != len || P.hash[p] != C.hash[r]) continue;
        const float d = centroid_dist(C, r, P, p);
        if (d < dk) {
            dk = d;
            key = p;
        }
    }
    // Tested after the search on purpose: when the nearest key match is gone, the next nearest is
    // not used in its place, as it may be another element with the same look.
    if (key != NONE && (P.flags[key] & RUN_TAKEN)) key = NONE;

    int best = NONE;
    // w_next is the runner-up's distance. Starting it at the limit means that a lone candidate at
    // 63.8 px fails the margin below, as 64 - 63.8 is under half a pixel.
    float v_best = NEAR_PX, w_next = NEAR_PX;
    for (int p = 0; p < P.count; p++) {
        if ((P.flags[p] & RUN_TAKEN) || P.tris[p] != len || !same_class(prev[P.first[p]], cur[cf]))
            continue;
        const float d = centroid_dist(C, r, P, p);
        // Written as a negation so that a NaN distance is skipped as well.
        if (!(d < NEAR_PX)) continue;
        if (!native_overlay_run_close(prev, P.first[p], cur, cf, len, C.mean_x[r] - P.mean_x[p],
                                      C.mean_y[r] - P.mean_y[p]))
            continue;
        // A new best hands its predecessor down as runner-up. Distances 9, 4, 6 leave v_best 4 and
        // w_next 6.
        if (d < v_best) {
            w_next = v_best;
            v_best = d;
            best = p;
        } else if (d < w_next) {
            w_next = d;
        }
    }

    // The best must beat the runner-up by more than half a pixel: 10 against 12 is clear, 10
    // against 10.3 could be either of two like elements.
    if (best != NONE && w_next - v_best > SNAP_PX) {
        float x0 = cur[cf].v[0].x, x1 = x0, y0 = cur[cf].v[0].y, y1 = y0;
        for (int i = cf; i < cf + len; i++)
            for (const SceneVertex &v : cur[i].v) {
                x0 = fminf(x0, v.x);
                x1 = fmaxf(x1, v.x);
                y0 = fminf(y0, v.y);
                y1 = fmaxf(y1, v.y);
            }
        // Without the key's support, a run may move no further than its shorter side. A 16 x 8 box
        // at 10 px is refused here, since a row of equal boxes could explain the same match.
        if (best == key || v_best <= fminf(x1 - x0, y1 - y0)) {
            take_run(r, best, rc);
            return;
        }
        // The key match gets its turn if it is clearly nearer than the refused candidate: with
        // best at 10 px, a key match at 4 px goes on and one at 9.8 px leaves the run unpaired.
        if (key == NONE || v_best <= dk + SNAP_PX) return;
    } else {
        if (key == NONE) return;
        // The same margin where best was ambiguous: the key match has to be more than half a pixel
        // nearer than the nearest fitting run.
        if (best != NONE && dk + SNAP_PX >= v_best) return;
    }
    // The class was not compared for the key match, and its fit has not been required yet. A whole
    // fit is paired in one go, otherwise stretch by stretch.
    if (native_overlay_run_close(prev, P.first[key], cur, cf, len, C.mean_x[r] - P.mean_x[key],
                                 C.mean_y[r] - P.mean_y[key]))
        take_run(r, key, rc);
    else
        pair_segments(r, key, rc);
}

// Pairs what stayed in place. A shift of up to half a pixel can carry the first vertex over a
// pixel edge but no further than the next cell, so the 3 x 3 cells around it are enough.
static void pair_static_twins(void)
{
    const SceneTri *prev = s_c.prev.tris, *cur = s_c.canon.tris;
    for (int i = 0; i < s_c.canon.count; i++) {
        if (s_w.partner[i] != NONE) continue;
        const SceneTri &c = cur[i];
        const int tex = c.textured != 0;
        const int32_t cx = cell_of(c.v[0].x), cy = cell_of(c.v[0].y);
        int found = 0;
        for (int dy = -1; dy <= 1 && !found; dy++)
            for (int dx = -1; dx <= 1 && !found; dx++) {
                const uint32_t b =
                    native_overlay_cell_hash(c.v[0].x, c.v[0].y, tex, c.category, dx, dy);
                for (int j = s_w.cell_head[b]; j != NONE && !found; j = s_w.cell_next[j]) {
                    const SceneTri &p = prev[j];
                    // The bucket also holds other cells: only the cell searched counts here.
                    if (cell_of(p.v[0].x) != (int64_t)cx + dx ||
                        cell_of(p.v[0].y) != (int64_t)cy + dy)
                        continue;
                    if (!same_class(p, c) || native_tri_max_shift(&p, &c) > SNAP_PX) continue;
                    // Set before the taken test: a triangle whose twin is already used should stay
                    // put rather than be paired by key with something farther away.
                    s_w.cur_flags[i] |= CUR_HAS_TWIN;
                    if (s_w.prev_taken[j]) continue;
                    pair(i, j, CUR_RUN_PAIRED);
                    found = 1;
                }
            }
    }
}

// The last resort for single triangles: the key must occur once in each list, so there is no
// choice to get wrong, and the shift stays within NEAR_PX.
static void pair_unique_keys(void)
{
    const SceneTri *prev = s_c.prev.tris, *cur = s_c.canon.tris;
    for (int i = 0; i < s_c.canon.count; i++) {
        if (s_w.partner[i] != NONE || (s_w.cur_flags[i] & CUR_HAS_TWIN)) continue;
        if (s_w.cur_runs.tris[s_w.cur_runs.group_of[i]] != 1 || s_w.cur_mult[i] != 1) continue;
        const uint32_t key = s_w.cur_keys[i];
        for (int j = s_w.key_head[key & (BUCKETS - 1)]; j != NONE; j = s_w.key_next[j]) {
            // A bucket mixes keys that agree in their low 11 bits, so the full key is compared.
            if (s_w.prev_keys[j] != key) continue;
            if (s_w.prev_mult[j] == 1 && !s_w.prev_taken[j] &&
                native_tri_max_shift(&prev[j], &cur[i]) <= NEAR_PX)
                pair(i, j, 0);
            // The first entry with this key settles it. If the key occurs once there is no other
            // entry, and if it occurs more often none would be accepted.
            break;
        }
    }
}

// Partners for the canonical list; the number of paired triangles.
static int pair_lists(RunCounts *rc)
{
    // The passes run from the strongest evidence to the weakest: whole runs, triangles that stayed
    // put, then unique keys. Each skips what the earlier ones took, so changing their order
    // changes the pairs.
    const SceneTri *prev = s_c.prev.tris, *cur = s_c.canon.tris;
    const int np = s_c.prev.count, nc = s_c.canon.count;
    native_overlay_tri_keys(prev, np, s_w.prev_keys);
    native_overlay_tri_keys(cur, nc, s_w.cur_keys);
    native_overlay_groups(prev, s_w.prev_keys, np, &s_w.prev_runs);
    native_overlay_groups(cur, s_w.cur_keys, nc, &s_w.cur_runs);
    native_seq_multiplicity(s_w.prev_keys, np, s_w.prev_mult);
    native_seq_multiplicity(s_w.cur_keys, nc, s_w.cur_mult);
    for (int b = 0; b < BUCKETS; b++) s_w.key_head[b] = s_w.cell_head[b] = NONE;
    // Inserted from the back: every chain lists its triangles in list order.
    for (int j = np - 1; j >= 0; j--) {
        const SceneTri &p = prev[j];
        const uint32_t kb = s_w.prev_keys[j] & (BUCKETS - 1);
        s_w.key_next[j] = s_w.key_head[kb];
        s_w.key_head[kb] = (int16_t)j;
        const uint32_t cb =
            native_overlay_cell_hash(p.v[0].x, p.v[0].y, p.textured != 0, p.category, 0, 0);
        s_w.cell_next[j] = s_w.cell_head[cb];
        s_w.cell_head[cb] = (int16_t)j;
    }
    // Just the used part of each array is cleared, so entries past the two counts hold leftovers
    // and must not be read.
    memset(s_w.prev_taken, 0, (size_t)np);
    memset(s_w.cur_flags, 0, (size_t)nc);
    for (int i = 0; i < nc; i++) s_w.partner[i] = NONE;
    for (int p = 0; p < s_w.prev_runs.count; p++) s_w.prev_runs.flags[p] = 0;

    for (int r = 0; r < s_w.cur_runs.count; r++)
        if (s_w.cur_runs.tris[r] >= 2) pair_run(r, rc);
    // Has to precede the key pass, which relies on CUR_HAS_TWIN being set for the triangles still
    // unpaired.
    pair_static_twins();
    pair_unique_keys();

    int paired = 0;
    for (int i = 0; i < nc; i++) {
        const int j = s_w.partner[i];
        paired += j != NONE;
        // Set after pairing because it also depends on the partner's key. It changes no pair; the
        // census reads it.
        if (s_w.cur_mult[i] > 1 || (j != NONE && s_w.prev_mult[j] > 1))
            s_w.cur_flags[i] |= CUR_AMBIGUOUS;
    }
    return paired;
}

// ---- census and probe ----

static int same_shape(const SceneTri &a, const SceneTri &b)
{
    // Edges are taken from vertex 0, so a plain shift cancels out and what remains is the change
    // of form.
    for (int v = 1; v < 3; v++) {
        const float ex = (a.v[v].x - a.v[0].x) - (b.v[v].x - b.v[0].x),
                    ey = (a.v[v].y - a.v[0].y) - (b.v[v].y - b.v[0].y);
        if (ex * ex + ey * ey > SNAP_PX * SNAP_PX) return 0;
    }
    return 1;
}

// Needs a partner: the caller skips unpaired triangles before it gets here.
static void census_note(OverlayPairStats *st, int i, const float applied[6])
{
    const SceneTri *prev = s_c.prev.tris;
    const SceneTri &c = s_c.canon.tris[i];
    const int j = s_w.partner[i];
    const float shift = native_tri_max_shift(&prev[j], &c);
    int crossed = 0, static_moved = 0, ambiguous = 0, nearer = 0;
    // An unmoved triangle cannot be a wrong pair in this sense. The others are compared with the
    // whole previous list, which is why this runs with the census switch alone.
    if (shift > 0) {
        for (int q = 0; q < s_c.prev.count; q++) {
            if (q == j) continue;
            const float d = native_tri_max_shift(&prev[q], &c);
            // Hints of a wrong pair: a triangle with the same key was already at this place, one
            // of the same class was, or one of the same form lay closer than the chosen partner by
            // more than half a pixel.
            if (d <= SNAP_PX && s_w.prev_keys[q] == s_w.cur_keys[i]) static_moved = 1;
            if (!same_class(prev[q], c)) continue;
            if (d <= SNAP_PX) crossed = 1;
            if (same_shape(prev[q], c) && d < shift - SNAP_PX) nearer = 1;
        }
        ambiguous = !(s_w.cur_flags[i] & CUR_RUN_PAIRED) && (s_w.cur_flags[i] & CUR_AMBIGUOUS);
    }
    st->nearer_twin += nearer;
    native_overlay_pair_note(st, &prev[j], &c, applied, crossed, static_moved, ambiguous);
}

static void census_line(const OverlayPairStats &st, const RunCounts &rc, int32_t frame, double y,
                        int paired)
{
    // Numbers the presents within one frame; the line prints them from 0.
    if (frame != s_c.census_frame) {
        s_c.census_frame = frame;
        s_c.census_presents = 1;
    } else {
        s_c.census_presents++;
    }
    char line[640];
    int n = snprintf(line, sizeof line,
                     "[carrycensus vbl=%u present=%d alpha=%.3f] carried=%d paired=%d lerped=%d "
                     "far_both=%d uv_mismatch=%d crossed=%d static_moved=%d runs=%d "
                     "runs_lerped=%d runs_snapped_disagree=%d runs_segmented=%d "
                     "segments_lerped=%d ambiguous_lerp=%d nearer_twin=%d",
                     (uint32_t)frame, s_c.census_presents - 1, y, s_c.canon.count, paired,
                     st.noted, st.far_both, st.uv_mismatch, st.crossed, st.static_moved,
                     s_w.cur_runs.count, rc.lerped, rc.snapped, rc.segmented, rc.segments,
                     st.ambiguous, st.nearer_twin);
    // snprintf returns the length it wanted, which may exceed the buffer. Clamped to 639, the
    // offset still leaves one byte for the terminator of the tail.
    if (n < 0 || n >= (int)sizeof line) n = (int)sizeof line - 1;
    if (st.noted > 0)
        snprintf(line + n, sizeof line - (size_t)n,
                 " worst=%.2f cat=%d seq=%u %s%s%sprev=(%.1f,%.1f) curr=(%.1f,%.1f) "
                 "applied=(%.1f,%.1f)\n",
                 st.worst, st.worst_category, st.worst_seq, st.worst_far_both ? "FAR-BOTH " : "",
                 st.worst_uv_mismatch ? "UV-MISMATCH " : "", st.worst_crossed ? "CROSSED " : "",
                 st.worst_prev[0], st.worst_prev[1], st.worst_cur[0], st.worst_cur[1],
                 st.worst_applied[0], st.worst_applied[1]);
    else
        snprintf(line + n, sizeof line - (size_t)n, " NO-ENGAGEMENT\n");
    fputs(line, stderr);
}

static void apply_probe(int32_t frame, int paired)
{
    const int d = frame - s_sw.apply_frame;
    // The summary covers the nine frames around the chosen one; the list of triangles further down
    // is for that frame alone.
    if (d < -4 || d > 4) return;
    const SceneTri *t = s_c.canon.tris;
    const int n = s_c.canon.count;
    uint32_t lo = 0, hi = 0;
    int zero = 0, cats[16] = {0};
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (int i = 0; i < n; i++) {
        const uint32_t s = t[i].seq;
        // Zeros are counted apart so that they do not pull the lower end of the printed range to
        // 0, which here means that no number was seen yet.
        if (s == 0) zero++;
        else {
            lo = lo == 0 || s < lo ? s : lo;
            hi = s > hi ? s : hi;
        }
        if (t[i].category >= 0 && t[i].category < 16) cats[t[i].category]++;
        for (const SceneVertex &v : t[i].v) {
            // The first vertex sets the box, as starting from 0 would stretch it to the origin.
            const int first = i == 0 && &v == &t[i].v[0];
            x0 = first || v.x < x0 ? v.x : x0;
            x1 = first || v.x > x1 ? v.x : x1;
            y0 = first || v.y < y0 ? v.y : y0;
            y1 = first || v.y > y1 ? v.y : y1;
        }
    }
    char line[512];
    int len = snprintf(line, sizeof line,
                       "[apply f=%u sort=%d] n=%d paired=%d seq=%u..%u zero=%d "
                       "bbox=[%.0f,%.0f]x[%.0f,%.0f] cats:",
                       (uint32_t)frame, s_sw.seq_sort, n, paired, lo, hi, zero, x0, x1, y0, y1);
    // When the text no longer fits, len passes the buffer size and the loop ends before the
    // remaining size could go negative.
    for (int c = 0; c < 16 && len < (int)sizeof line; c++)
        if (cats[c]) len += snprintf(line + len, sizeof line - (size_t)len, " %d=%d", c, cats[c]);
    fprintf(stderr, "%s\n", line);
    if (d != 0) return;
    for (int i = 0; i < n; i++) {
        const SceneTri &q = t[i];
        fprintf(stderr,
                "[applytri %d] seq=%u prim=%08X cat=%d bl=%d tex=%d tp=(%d,%d) cl=(%d,%d) "
                "v=(%.1f,%.1f)(%.1f,%.1f)(%.1f,%.1f) rgba=%08X\n",
                i, q.seq, q.prim, q.category, q.blend, q.textured, q.tpage_x, q.tpage_y,
                q.clut_x, q.clut_y, q.v[0].x, q.v[0].y, q.v[1].x, q.v[1].y, q.v[2].x, q.v[2].y,
                q.v[0].rgba);
    }
}

// ---- scene words ----

static uint32_t lerp_channel(uint32_t prev, uint32_t cur, int shift, double y)
{
    const double a = (double)((prev >> shift) & 0xFF), b = (double)((cur >> shift) & 0xFF);
    // Adding 0.5 before the floor rounds to nearest: from 16 to 32 at 0.25 gives floor(20.5) = 20.
    // With y between 0 and 1 the result stays within 8 bits and cannot spill into the next
    // channel.
    return (uint32_t)floor((b - a) * y + a + 0.5) << shift;
}

static uint32_t interp_words(double y)
{
    SceneFrameWords f;
    native_scene_frame_words(&f);
    // A word without its top bit counts as absent and is passed on as 0.
    uint32_t freeze = f.held_freeze & 0x80000000u ? f.held_freeze : 0;
    const uint32_t pf = f.prev_held_freeze;
    // Bits 24 to 30 are blended when both words are present and agree in their low 24 bits;
    // otherwise the current word is used unchanged. From 0x20 to 0x40 at 0.5 gives 0x30.
    if ((freeze & 0x80000000u) && (pf & 0x80000000u) && (freeze & 0xFFFFFF) == (pf & 0xFFFFFF)) {
        const double a = (double)((pf >> 24) & 0x7F), b = (double)((freeze >> 24) & 0x7F);
        const uint32_t alpha = (uint32_t)floor((b - a) * y + a + 0.5) & 0x7F;
        freeze = (freeze & 0x80FFFFFFu) | alpha << 24;
    }
    uint32_t color = f.color_word & 0x80000000u ? f.color_word : 0;
    const uint32_t pc = f.prev_color_word;
    // Blending also needs equal bits 24 and 25 in both words. The top byte is kept from the
    // current one and the three lower channels are blended.
    if ((color & 0x80000000u) && (pc & 0x80000000u) && (color & 0x03000000u) == (pc & 0x03000000u))
        color = (color & 0xFF000000u) | lerp_channel(pc, color, 16, y) |
                lerp_channel(pc, color, 8, y) | lerp_channel(pc, color, 0, y);
    native_scene_set_interp_words(color, freeze);
    return color;
}

// ---- the present ----

uint32_t native_overlay_interpolate(double camera_alpha)
{
    read_switches();
    SceneWords w;
    native_scene_words(&w);
    const double y = overlay_alpha(camera_alpha, w);
    // Before the first roll both counters are 0 and would look like a valid memo, so that case
    // pairs again each time, over empty lists.
    if (s_c.paired_roll != s_c.rolls || !s_c.rolls) {
        s_runs = {0, 0, 0, 0};
        s_c.paired = pair_lists(&s_runs);
        s_c.paired_roll = s_c.rolls;
    }
    const RunCounts &rc = s_runs;
    const int paired = s_c.paired;
    if (s_sw.apply_on) apply_probe(w.frame, paired);

    OverlayPairStats st;
    memset(&st, 0, sizeof st);
    st.worst = -1;
    const SceneTri *prev = s_c.prev.tris, *cur = s_c.canon.tris;
    const int room = MAX_SCENE_TRIS - w.count;
    // What does not fit the scene is cut from the end of the list: with room for 10, the first 10
    // of 12 are kept. A full scene gives 0.
    const int n = s_c.canon.count < room ? s_c.canon.count : (room > 0 ? room : 0);
    for (int i = 0; i < n; i++) {
        SceneTri &o = s_w.out[i];
        // Colours, texture words and sequence come from the current triangle; the positions alone
        // are blended, so an unpaired one appears in its current place at once.
        o = cur[i];
        const int j = s_w.partner[i];
        if (j == NONE) continue;
        float applied[6];
        for (int v = 0; v < 3; v++) {
            const double px = prev[j].v[v].x, py = prev[j].v[v].y;
            // From 100 to 108 at 0.25 gives 102. The canonical list itself is left untouched, as
            // the following presents start from it again.
            o.v[v].x = (float)(px + ((double)cur[i].v[v].x - px) * y);
            o.v[v].y = (float)(py + ((double)cur[i].v[v].y - py) * y);
            applied[2 * v] = o.v[v].x;
            applied[2 * v + 1] = o.v[v].y;
        }
        if (s_sw.census) census_note(&st, i, applied);
    }
    native_scene_append_carried(s_w.out, n);
    if (s_sw.census) census_line(st, rc, w.frame, y, paired);
    return interp_words(y);
}

// PairWork needs no clearing: with rolls back at 0 the next present rebuilds it, over lists whose
// counts are 0. Clearing the switches makes the next call read the environment again.
void native_overlay_interp_reset_for_tests(void)
{
    memset(&s_c, 0, sizeof s_c);
    s_runs = {0, 0, 0, 0};
    memset(&s_sw, 0, sizeof s_sw);
}
