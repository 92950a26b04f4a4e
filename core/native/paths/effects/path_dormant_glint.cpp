// core/native/paths/effects/path_dormant_glint.cpp: the dormant glint path: star quads and cross lines
// captured from the game's routine, paired with the near and far predictions of the profile's
// object table, fed as stars and crosses, counted by the census and moved between ticks.
#include "core/native/game_profile.h"
#include "core/native/interp_objects.h"
#include "core/native/native_scene.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/effects/path_dormant.h"
#include "core/native/paths/effects/path_particle.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// State shared by one hook call and the in-between leg. The hook refills items and restarts count,
// the fed totals and the prediction counts; glint_native_rebase later moves those same items. The
// hook does not clear the histograms or lerped, snapped and rotated, so they last until the test
// reset.
struct Glint {
    DormantItem items[DORMANT_GLINT_MAX_ITEMS];
    int count;
    uint32_t code_hist[256], len_hist[256];
    uint32_t fed_star_tris, fed_cross_tris;
    int pred_near, pred_far;
    uint32_t lerped, snapped, rotated;
    int report_armed;
};
Glint s_g;
SrendState s_state;
const SrendDesc GLINT_DESC = {.path = RP_SPARKLE, .span = "glint.srend", .state = &s_state};
// Only the first entry is ever written; the second stays zero, so the list always ends in an empty
// entry.
FeatureHook s_hooks[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule GLINT_MODULE = {"glint_native", glint_native_init, s_hooks};

bool is_star_quad(const DecodedPrim &p)
{
    return p.code == 0x3A && p.vertex_count == 4;
}
// The match is exact, so other line codes such as 0x42 or 0x50 are neither paired as crosses nor
// fed.
bool is_cross(const DecodedPrim &p)
{
    return p.code == 0x40;
}

// TINDREL_GLINT: a decimal number, unset or empty 2.
int glint_level(void)
{
    const char *t = env_switch_text(ENV_GLINT);
    // Text that is not a number gives 0 from atoi, which switches feeding off. Level 1 feeds stars
    // only; 2 or more adds the crosses.
    return t && *t ? atoi(t) : 2;
}

// The halved camera vector (x - Cx, Cy - y, Cz - z), each half rounded down.
void halved_vector(const NativeCamera &cam, const double pos[3], double v[3])
{
    // floor, not integer division, because the two differ below zero: a difference of -3 gives -2,
    // where truncation would give -1.
    v[0] = std::floor((pos[0] - cam.eff_pos[0]) / 2);
    v[1] = std::floor((cam.eff_pos[1] - pos[1]) / 2);
    v[2] = std::floor((cam.eff_pos[2] - pos[2]) / 2);
}

// The turn angle of an owner's state word, 256 steps a turn.
double state_angle(uint32_t state)
{
    // Byte 2 is the base angle and each step of the low byte takes 4 off it, modulo 256. Byte 2 =
    // 16 with low byte 3 gives 4; byte 2 = 0 with low byte 1 wraps to 252.
    return (double)((((state >> 16) & 0xFFu) - 4u * (state & 0xFFu)) & 0xFFu);
}

// Pairs by order alone, all or nothing: each draw-mode packet stands for one near prediction and
// each two cross lines for one far prediction. With predictions near, far, near the capture must
// hold two draw-mode packets and two cross lines; the stars then take predictions 0 and 2, and
// both lines take 1.
void pair_items(const DormantPrediction *pred, int npred)
{
    int modes = 0, crosses = 0;
    s_g.pred_near = s_g.pred_far = 0;
    for (int i = 0; i < npred; i++)
        (pred[i].near_flag ? s_g.pred_near : s_g.pred_far)++;
    for (int i = 0; i < s_g.count; i++) {
        modes += s_g.items[i].prim.code == 0xE1;
        crosses += is_cross(s_g.items[i].prim);
    }
    // One prediction over the limit means the table may hold more than was read, so the counts can
    // no longer be trusted to match and nothing is paired.
    const bool pair = npred <= DORMANT_GLINT_MAX_PREDICTIONS && s_g.pred_near == modes &&
                      2 * s_g.pred_far == crosses && crosses % 2 == 0;
    // Without a pairing the items keep owner 0 and only get a blend mode. They are still fed, but
    // the in-between leg passes over them.
    if (!pair) {
        for (int i = 0; i < s_g.count; i++)
            s_g.items[i].blend = s_g.items[i].prim.semi ? 1 : 0;
        return;
    }
    int next_near = 0, next_far = 0, line = 0;
    const DormantPrediction *star = nullptr, *cross = nullptr;
    int32_t star_blend = 0;
    for (int i = 0; i < s_g.count; i++) {
        DormantItem &it = s_g.items[i];
        if (it.prim.code == 0xE1) {
            // Near and far predictions share one array in table order, so each kind has its own
            // cursor that steps over the other kind.
            while (next_near < npred && !pred[next_near].near_flag)
                next_near++;
            if (next_near >= npred) return;
            star = &pred[next_near++];
            star_blend = dormant_mode_blend(it.prim);
            continue;
        }
        if (is_cross(it.prim)) {
            if (line++ % 2 == 0) {
                while (next_far < npred && pred[next_far].near_flag)
                    next_far++;
                if (next_far >= npred) return;
                cross = &pred[next_far++];
            }
            it.blend = it.prim.semi ? 1 : 0;
            dormant_take_prediction(&it, *cross);
            continue;
        }
        // A polygon ahead of the first draw-mode packet belongs to no star and stays unpaired.
        if (!star) continue;
        it.blend = star_blend;
        dormant_take_prediction(&it, *star);
    }
}

// Runs after feeding because it prints the fed triangle totals. It only reads the items, comparing
// captured centres with predicted screen points to show how well the pairing fits.
void census(uint32_t begin, uint32_t end)
{
    if (!dormant_census_due(ENV_GLINT_CENSUS, tindrel_frame)) return;
    int stars = 0, centre_ok = 0, rim_max = 0, crosses = 0, unpaired = 0, pivots = 0;
    double pivot_sum = 0, pivot_worst = 0;
    // The error is |dx| + |dy| in screen units. Unpaired items are left out, since they have no
    // predicted point to compare with.
    auto pivot = [&](const DormantItem &it, double cx, double cy) {
        if (!it.paired) return;
        const double d = std::fabs(cx - it.screen[0]) + std::fabs(cy - it.screen[1]);
        pivots++;
        pivot_sum += d;
        pivot_worst = std::fmax(pivot_worst, d);
    };
    for (int i = 0; i < s_g.count; i++) {
        const DormantItem &it = s_g.items[i];
        if (it.prim.code != 0xE1) unpaired += !it.paired;
        if (is_cross(it.prim)) {
            if (crosses++ % 2 == 0)
                pivot(it, (it.prim.x[0] + it.prim.x[1]) / 2, (it.prim.y[0] + it.prim.y[1]) / 2);
            continue;
        }
        if (it.prim.code != 0xE1) continue;
        stars++;
        // A star is the unbroken run of star quads right after its draw-mode packet; any other
        // packet ends it.
        int first = i + 1, last = first;
        while (last < s_g.count && is_star_quad(s_g.items[last].prim))
            last++;
        if (first == last) continue;
        const DecodedPrim &q0 = s_g.items[first].prim;
        // The error is measured at vertex 2 of the first quad. The search below looks for the
        // centre independently, so centre_ok does not depend on this choice.
        pivot(s_g.items[first], q0.x[2], q0.y[2]);
        // The centre is a vertex of the first quad that every quad of the star holds.
        for (int c = 0; c < 4; c++) {
            // Corners are compared exactly. A star of a single quad passes at corner 0, as one
            // quad trivially shares all its corners.
            bool shared = true;
            for (int j = first; j < last && shared; j++) {
                const DecodedPrim &q = s_g.items[j].prim;
                bool has = false;
                for (int k = 0; k < 4; k++)
                    has = has || (q.x[k] == q0.x[c] && q.y[k] == q0.y[c]);
                shared = has;
            }
            if (!shared) continue;
            centre_ok++;
            // Each quad holds the centre, so it adds at most three other corners, which bounds the
            // array. Four quads whose neighbours share one corner give 4 * 3 - 4 = 8 distinct rim
            // points.
            float rim[3 * DORMANT_GLINT_MAX_ITEMS][2];
            int nrim = 0;
            for (int j = first; j < last; j++)
                for (int k = 0; k < 4; k++) {
                    const DecodedPrim &q = s_g.items[j].prim;
                    if (q.x[k] == q0.x[c] && q.y[k] == q0.y[c]) continue;
                    bool seen = false;
                    for (int r = 0; r < nrim && !seen; r++)
                        seen = rim[r][0] == q.x[k] && rim[r][1] == q.y[k];
                    if (!seen) {
                        rim[nrim][0] = q.x[k];
                        rim[nrim++][1] = q.y[k];
                    }
                }
            rim_max = nrim > rim_max ? nrim : rim_max;
            break;
        }
    }
    dormant_census_head("glint-census", nullptr, begin, end, s_g.items, s_g.count);
    fprintf(
        stderr,
        " stars=%d centre_ok=%d rim_max=%d crosses=%d pred_near=%d pred_far=%d fed_star_tris=%u "
        "fed_cross_tris=%u unpaired=%d pivot:n=%d mean=%.2f worst=%.2f\n",
        stars, centre_ok, rim_max, crosses, s_g.pred_near, s_g.pred_far, s_g.fed_star_tris,
        s_g.fed_cross_tris, unpaired, pivots, pivots ? pivot_sum / pivots : 0.0, pivot_worst);
    int line = 0;
    for (int i = 0; i < s_g.count; i++) {
        const DormantItem &it = s_g.items[i];
        if (it.prim.code == 0xE1 && i + 1 < s_g.count && is_star_quad(s_g.items[i + 1].prim)) {
            const DormantItem &q = s_g.items[i + 1];
            fprintf(stderr, "[glint-star f=%u] centre=(%.0f,%.0f) depth=%.6f blend=%d\n",
                    tindrel_frame, q.prim.x[2], q.prim.y[2], q.depth, q.blend);
        }
        // Printed on the second line of each pair, so the point shown is that line's first end.
        if (is_cross(it.prim) && line++ % 2 == 1)
            fprintf(stderr, "[glint-cross f=%u] a=(%d,%d) depth=%.6f\n", tindrel_frame,
                    (int)it.prim.x[0], (int)it.prim.y[0], it.depth);
    }
}

} // namespace

const FeatureModule *glint_native_module(void)
{
    return &GLINT_MODULE;
}

// Copies the address once, so a profile chosen later has no effect until this runs again. An
// address of 0 leaves the entry empty and the exit report unarmed.
void glint_native_init(const HostOptions *)
{
    const uint32_t addr = game_profile().glint_hook;
    s_hooks[0] = addr ? FeatureHook{addr, glint_native_hook, 0} : FeatureHook{0, nullptr, 0};
    if (addr)
        dormant_arm_report(ENV_GLINT_REBASE_DBG, &s_g.report_armed, glint_native_rebase_report);
}

// Predictions keep the table's order, which pair_items relies on to match them with the captured
// packets. Rejected objects leave no gaps, and the scan stops once max are accepted.
int glint_native_predict(CPUState *cpu, DormantPrediction *out, int max)
{
    const GameProfile &g = game_profile();
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    int n = 0;
    for (uint32_t i = 0; i < g.glint_object_count && n < max; i++) {
        const uint32_t obj = g.glint_objects + i * g.glint_object_stride;
        const uint32_t state = cpu->read32(cpu, obj + g.glint_state_offset);
        if ((state & 0xFFu) == 0) continue;
        int32_t pos[3];
        double posd[3], v[3];
        for (int k = 0; k < 3; k++) {
            pos[k] = (int32_t)cpu->read32(cpu, obj + g.glint_pos_offset + 4u * (uint32_t)k);
            posd[k] = pos[k];
        }
        halved_vector(cam, posd, v);
        const double range = (double)(int32_t)g.glint_range;
        // The limit applies to the halved vector, so it reaches about twice as far in world units.
        // If the range were 100, an x difference of 199 halves to 99 and passes, while -199 rounds
        // down to -100 and fails.
        if (!(std::fabs(v[0]) < range && std::fabs(v[1]) < range && std::fabs(v[2]) < range))
            continue;
        ProjectedVertex pv;
        path_camera_project(&cam, v, &pv);
        if (!dormant_in_view(pv.x, pv.y, pv.z, g.glint_near, g.glint_far, g.glint_margin_x,
                             g.glint_margin_y))
            continue;
        DormantPrediction &p = out[n++];
        p = {};
        p.owner = obj;
        p.state = state;
        memcpy(p.pos, pos, sizeof pos);
        p.screen[0] = pv.sx;
        p.screen[1] = pv.sy;
        p.z = pv.z;
        // The split is compared with the depth of the halved vector, not the full distance.
        p.near_flag = pv.z < (int32_t)g.glint_near_split;
        // Projection ran on a halved vector, so its z is doubled to bring the depth value back to
        // full scale.
        p.depth = particle_depth_value(2 * pv.z);
    }
    return n;
}

int glint_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin, end, native_on, verify_on;
    // Leaving here keeps the previous call's items and counters untouched.
    if (!path_srend_run(cpu, addr, &GLINT_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    s_g.count = 0;
    s_g.fed_star_tris = s_g.fed_cross_tris = 0;
    s_g.pred_near = s_g.pred_far = 0;
    if (begin < end) {
        dormant_capture(cpu, begin, end, 8, 9, s_g.items, &s_g.count, DORMANT_GLINT_MAX_ITEMS,
                        s_g.code_hist, s_g.len_hist);
        // The extra slot lets a count of 257 reveal an overfull table, which pair_items then
        // refuses. The static array is overwritten by each call.
        static DormantPrediction pred[DORMANT_GLINT_MAX_PREDICTIONS + 1];
        const int npred = glint_native_predict(cpu, pred, DORMANT_GLINT_MAX_PREDICTIONS + 1);
        pair_items(pred, npred);
        // Only feeding depends on the switches; capture, pairing and census run either way, so the
        // census also works with feeding off.
        if (native_on && render_path_enabled(RP_SPARKLE) && glint_level() > 0) glint_native_feed();
    }
    census(begin, end);
    return path_srend_done(&GLINT_DESC);
}

// Adds to the fed totals without clearing them, so a later in-between feed counts on top of the
// hook's. Stars and crosses go in separate passes because each needs its own tag, and the tag
// returns to 0 so later primitives do not inherit it.
void glint_native_feed(void)
{
    const int level = glint_level();
    if (level <= 0) return;
    native_scene_begin_frame((int32_t)tindrel_frame);
    native_scene_set_tag(DORMANT_GLINT_STAR_TAG);
    for (int i = 0; i < s_g.count; i++)
        if (is_star_quad(s_g.items[i].prim)) s_g.fed_star_tris += dormant_feed_poly(s_g.items[i]);
    if (level >= 2) {
        native_scene_set_tag(DORMANT_GLINT_CROSS_TAG);
        for (int i = 0; i < s_g.count; i++)
            if (is_cross(s_g.items[i].prim))
                s_g.fed_cross_tris += dormant_feed_line(s_g.items[i], s_g.items[i].blend, 0);
    }
    native_scene_set_tag(0);
}

void glint_native_rebase(CPUState *cpu, int move, float alpha)
{
    if (!path_should_feed(RP_SPARKLE)) return;
    const GameProfile &g = game_profile();
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    const uint32_t need_pos = g.glint_pos_offset + 12, need_state = g.glint_state_offset + 4;
    for (int i = 0; i < s_g.count; i++) {
        DormantItem &it = s_g.items[i];
        // Owner 0 marks unpaired items and the draw-mode packets themselves, neither of which has
        // an object to follow.
        if (!it.owner) continue;
        // Each call starts again from the tick's values, so repeated calls do not add up and a
        // snapped item returns to its tick position.
        it.offset[0] = it.offset[1] = 0;
        it.transformed = 0;
        it.depth = it.tick_depth;
        const InterpRecord *r =
            move ? dormant_owner_pair(it.owner, need_pos > need_state ? need_pos : need_state)
                 : nullptr;
        uint32_t ps = 0, cs = 0;
        int32_t prev[3] = {};
        if (r) {
            memcpy(&ps, r->previous + g.glint_state_offset, 4);
            memcpy(&cs, r->current + g.glint_state_offset, 4);
            memcpy(prev, r->previous + g.glint_pos_offset, 12);
            // The upper three state bytes must agree and the low byte must not rise. Low bytes
            // going 5 to 4 keep the pair; 1 to 8 drops it and the item snaps.
            if ((ps & 0xFFFFFF00u) != (cs & 0xFFFFFF00u) || (cs & 0xFFu) > (ps & 0xFFu))
                r = nullptr;
        }
        double delta[3] = {}, d2 = 0;
        for (int k = 0; r && k < 3; k++) {
            delta[k] = (double)prev[k] - it.owner_pos[k];
            d2 += delta[k] * delta[k];
        }
        // Compares squares: 16777216 is 4096 * 4096, and a move of exactly 4096 units still counts
        // as lerped.
        if (!r || d2 > 16777216.0) {
            s_g.snapped++;
            continue;
        }
        s_g.lerped++;
        const double from = state_angle(it.owner_state);
        // Turns back from the tick's angle towards the previous one. With byte 2 = 16 and the low
        // byte going from 3 to 2, the angles are 4 and 8, so alpha 0.5 gives 6.
        const double to = from + dormant_angle_step(from, state_angle(ps)) * (1.0 - alpha);
        double c = 1, s = 0;
        if (path_guest_angle_delta(cpu, from, to, &c, &s)) s_g.rotated++;
        it.transformed = 1;
        it.turn_cos = c;
        it.turn_sin = s;
        it.scale = 1;
        double moved[3], v[3];
        // Alpha 1 gives the tick position and alpha 0 the previous one. From 60 to 100 at alpha
        // 0.25 the result is 100 - 40 * 0.75 = 70.
        for (int k = 0; k < 3; k++)
            moved[k] = it.owner_pos[k] + delta[k] * (1.0 - alpha);
        // The halves are not rounded here, unlike in the prediction, so fractions of a unit
        // survive and the motion does not step.
        v[0] = (moved[0] - cam.eff_pos[0]) / 2;
        v[1] = (cam.eff_pos[1] - moved[1]) / 2;
        v[2] = (cam.eff_pos[2] - moved[2]) / 2;
        ProjectedVertex pv;
        path_camera_project(&cam, v, &pv);
        // The offset is taken from the tick's predicted point, and the camera was read again for
        // this call, so camera movement since then is included.
        it.offset[0] = pv.sx - it.screen[0];
        it.offset[1] = pv.sy - it.screen[1];
        it.depth = particle_depth_value(2 * pv.z);
    }
    if (glint_level() > 0) glint_native_feed();
}

// Running totals per item and call, not per object: a star of four quads adds four each time.
void glint_native_rebase_counts(uint32_t out[3])
{
    out[0] = s_g.lerped;
    out[1] = s_g.snapped;
    out[2] = s_g.rotated;
}

void glint_native_rebase_report(void)
{
    fprintf(stderr, "[glint-rebase] lerped=%lu snapped=%lu rotated=%lu\n",
            (unsigned long)s_g.lerped, (unsigned long)s_g.snapped, (unsigned long)s_g.rotated);
}

// Points at the live array, which the next handled hook call overwrites.
const DormantItem *glint_native_items(int *count)
{
    *count = s_g.count;
    return s_g.items;
}

void glint_native_reset_for_test(void)
{
    // The armed flag outlives the reset, because clearing it would let a later init register the
    // exit report a second time.
    const int armed = s_g.report_armed;
    memset(&s_g, 0, sizeof s_g);
    s_g.report_armed = armed;
    s_state = {};
    s_hooks[0] = {0, nullptr, 0};
}
