// core/native/paths/effects/path_dormant_glow.cpp: the dormant glow path: the hook, the capture, the
// object-table prediction, the pairing of fans with predictions, the feed, the census and the
// in-between leg.
#include "core/native/paths/effects/path_dormant.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_objects.h"
#include "core/native/native_scene.h"
#include "core/native/paths/path_camera.h"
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

// State of the last handled hook call plus running totals. items, count and fed_tris restart with
// each such call, while lerped, snapped and the two maxima build up until the test reset and feed
// the exit report.
struct Glow {
    DormantItem items[DORMANT_GLOW_MAX_ITEMS];
    int count;
    uint32_t code_hist[256], len_hist[256];
    uint32_t fed_tris;
    uint32_t lerped, snapped;
    double world_max, screen_max;
    int report_armed;
};
Glow s_g;
SrendState s_state;
const SrendDesc GLOW_DESC = {.path = RP_GLOW, .span = "glow.srend", .state = &s_state};
FeatureHook s_hooks[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule GLOW_MODULE = {"glow_native", glow_native_init, s_hooks};

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}

// Fans start at a draw-mode packet; with exactly as many predictions, fan j takes prediction j.
void pair_fans(const DormantPrediction *pred, int npred)
{
    int fans = 0;
    for (int i = 0; i < s_g.count; i++)
        fans += s_g.items[i].prim.code == 0xE1;
    // A count mismatch drops every pairing, because one missing fan would shift all later ones
    // onto the wrong object. Three fans against two predictions pair nothing, yet still get their
    // blend modes.
    const bool pair = fans <= DORMANT_GLOW_MAX_ITEMS && fans == npred;
    int fan = -1;
    int32_t blend = 0;
    for (int i = 0; i < s_g.count; i++) {
        DormantItem &it = s_g.items[i];
        if (it.prim.code == 0xE1) {
            fan++;
            blend = dormant_mode_blend(it.prim);
            continue;
        }
        // Primitives ahead of the first draw-mode packet belong to no fan and keep their captured
        // blend.
        if (fan < 0) continue;
        it.blend = blend;
        if (pair) dormant_take_prediction(&it, pred[fan]);
    }
}

// Takes npred as an argument because the prediction count is not kept in the shared state. A
// printed accepted value that differs from fans explains why every item is unpaired.
void census(uint32_t begin, uint32_t end, int npred)
{
    if (!dormant_census_due(ENV_GLOW_CENSUS, tindrel_frame)) return;
    int tris = 0, fans = 0, unpaired = 0;
    for (int i = 0; i < s_g.count; i++) {
        const DormantItem &it = s_g.items[i];
        if (it.prim.code == 0xE1) {
            fans++;
            continue;
        }
        tris++;
        unpaired += !it.paired;
    }
    dormant_census_head("glow-census", nullptr, begin, end, s_g.items, s_g.count);
    fprintf(stderr, " tris=%d fans=%d accepted=%d fed_tris=%u unpaired=%d\n", tris, fans, npred,
            s_g.fed_tris, unpaired);
}

} // namespace

const FeatureModule *glow_native_module(void)
{
    return &GLOW_MODULE;
}

// An address of 0 writes an empty entry and leaves the exit report unarmed. The address is read
// only here, so a changed profile needs another init.
void glow_native_init(const HostOptions *)
{
    const uint32_t addr = game_profile().glow_hook;
    s_hooks[0] = addr ? FeatureHook{addr, glow_native_hook, 0} : FeatureHook{0, nullptr, 0};
    if (addr) dormant_arm_report(ENV_GLOW_REBASE_DBG, &s_g.report_armed, glow_native_rebase_report);
}

// Fills out in table order, which pair_fans needs since it matches by index. An object is dropped
// when its low state byte is 0, when it is out of range on one axis or when it fails the view
// test. The z and near_flag fields stay zero on this path.
int glow_native_predict(CPUState *cpu, DormantPrediction *out, int max)
{
    const GameProfile &g = game_profile();
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    int n = 0;
    for (uint32_t i = 0; i < g.glow_object_count && n < max; i++) {
        const uint32_t obj = g.glow_objects + i * g.glow_object_stride;
        const uint32_t state = rd32(cpu, obj + g.glow_state_offset);
        if ((state & 0xFFu) == 0) continue;
        int32_t pos[3];
        double rel[3];
        bool in_range = true;
        for (int k = 0; k < 3; k++) {
            pos[k] = (int32_t)rd32(cpu, obj + g.glow_pos_offset + 4u * (uint32_t)k);
            rel[k] = pos[k] - cam.eff_pos[k];
            // The range applies to the full camera-relative distance on each axis, and a distance
            // equal to the limit is already out.
            in_range = in_range && std::fabs(rel[k]) < (double)(int32_t)g.glow_range;
        }
        if (!in_range) continue;
        double X, Y, Z;
        path_matrix_apply(cam.matrix, -rel[1], -rel[2], rel[0], &X, &Y, &Z);
        if (!dormant_in_view(X, Y, Z, g.glow_near, g.glow_far, g.glow_margin_x, g.glow_margin_y))
            continue;
        const int32_t bias = (int32_t)(state >> 24);
        // Each slot covers 128 units of Z, and the top state byte pulls the object forward by that
        // many slots. Z = 1000 gives slot 7; a top byte of 2 makes it 5.
        int32_t slot = (int32_t)((uint32_t)Z >> 7) - bias;
        DormantPrediction &p = out[n++];
        p = {};
        p.owner = obj;
        p.state = state;
        memcpy(p.pos, pos, sizeof pos);
        const double v[3] = {rel[0], -rel[1], -rel[2]};
        ProjectedVertex pv;
        path_camera_project(&cam, v, &pv);
        // The screen point is stored before the front case below, whose continue would otherwise
        // leave an accepted prediction without one.
        p.screen[0] = pv.sx;
        p.screen[1] = pv.sy;
        // Tested before the clamp, which would hide the negative slot. Only objects whose top
        // state byte equals the front id get this fixed depth, and a front id that is negative as
        // a signed number turns the case off.
        if (slot < 0 && (int32_t)g.glow_front_id >= 0 && bias == (int32_t)g.glow_front_id) {
            p.depth = 1.0f / 4097.0f;
            continue;
        }
        // The clamp comes before the profile's slot bias, so an object pulled past the front still
        // receives the whole bias.
        if (slot < 0) slot = 0;
        slot += (int32_t)g.glow_slot_bias;
        // Turns the slot back into a distance. Slot 5 with a profile bias of 1 becomes 6, and 128
        // * 6 - 127 = 641.
        p.depth = particle_depth_value(128.0 * slot - 127.0);
    }
    return n;
}

int glow_native_hook(CPUState *cpu, uint32_t addr)
{
    const uint32_t caller = game_profile().glow_caller;
    // Register 31 holds the MIPS return address, so a nonzero glow_caller limits the hook to calls
    // from one place. Other calls leave before the kept items are touched; 0 accepts every caller.
    if (caller && cpu->gpr[31] != caller) return 0;
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, &GLOW_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    s_g.count = 0;
    s_g.fed_tris = 0;
    int npred = 0;
    // An empty range leaves no items and no predictions, but the census and the closing call still
    // run.
    if (begin < end) {
        dormant_capture(cpu, begin, end, 6, 7, s_g.items, &s_g.count, DORMANT_GLOW_MAX_ITEMS,
                        s_g.code_hist, s_g.len_hist);
        static DormantPrediction pred[DORMANT_GLOW_MAX_PREDICTIONS];
        npred = glow_native_predict(cpu, pred, DORMANT_GLOW_MAX_PREDICTIONS);
        pair_fans(pred, npred);
        if (native_on && render_path_enabled(RP_GLOW) && env_switch_on(ENV_GLOW))
            glow_native_feed();
    }
    census(begin, end, npred);
    return path_srend_done(&GLOW_DESC);
}

// Feeds unpaired triangles too. fed_tris is not cleared here, so an in-between feed adds to the
// hook's count, and the tag goes back to 0 to keep it off later primitives.
void glow_native_feed(void)
{
    native_scene_begin_frame((int32_t)tindrel_frame);
    native_scene_set_tag(DORMANT_GLOW_TAG);
    for (int i = 0; i < s_g.count; i++) {
        const DormantItem &it = s_g.items[i];
        if (it.prim.code != 0xE1 && it.prim.vertex_count == 3)
            s_g.fed_tris += dormant_feed_poly(it);
    }
    native_scene_set_tag(0);
}

// The owner's previous position when its tracked pair holds: distinct earlier snapshot at most
// 1.5 periods back, long enough for the position and state words, the state equal but byte 2.
bool owner_previous(uint32_t owner, int32_t out[3])
{
    const GameProfile &g = game_profile();
    const uint32_t need_pos = g.glow_pos_offset + 12, need_state = g.glow_state_offset + 4;
    const InterpRecord *r =
        dormant_owner_pair(owner, need_pos > need_state ? need_pos : need_state);
    if (!r) return false;
    uint32_t ps, cs;
    memcpy(&ps, r->previous + g.glow_state_offset, 4);
    memcpy(&cs, r->current + g.glow_state_offset, 4);
    // Byte 2 may change between the snapshots, but the other three must match. 0x02100005 and
    // 0x02200005 hold; 0x02100005 and 0x02100004 do not, so a changing low byte makes the item
    // snap.
    if ((ps & 0xFF00FFFFu) != (cs & 0xFF00FFFFu)) return false;
    memcpy(out, r->previous + g.glow_pos_offset, 12);
    return true;
}

// Changes only the screen offsets; the depth stays as the tick's pairing set it. Items keep their
// owner and tick position, so the leg can run repeatedly with different alpha values.
void glow_native_rebase(CPUState *cpu, int move, float alpha)
{
    if (!path_should_feed(RP_GLOW)) return;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    const int32_t near = (int32_t)game_profile().glow_near;
    for (int i = 0; i < s_g.count; i++) {
        DormantItem &it = s_g.items[i];
        if (!it.owner) continue;
        // Cleared before the tests below, so an item that snaps or falls inside the near limit is
        // drawn at its tick position.
        it.offset[0] = it.offset[1] = 0;
        int32_t prev[3];
        double delta[3] = {0, 0, 0};
        // prev is filled only when owner_previous succeeds, so it may be read only while lerp is
        // true.
        bool lerp = move && owner_previous(it.owner, prev);
        if (lerp) {
            double d2 = 0;
            for (int k = 0; k < 3; k++) {
                delta[k] = (double)prev[k] - it.owner_pos[k];
                d2 += delta[k] * delta[k];
            }
            lerp = d2 <= 16777216.0;
        }
        if (lerp)
            for (int k = 0; k < 3; k++)
                s_g.world_max = std::fmax(s_g.world_max, std::fabs(delta[k] * (1.0 - alpha)));
        if (!lerp) {
            s_g.snapped++;
            continue;
        }
        s_g.lerped++;
        double rel[3];
        // Steps back from the tick position by the remaining share of the motion: a tick position
        // of 100, a previous one of 60 and alpha 0.75 give 100 - 40 * 0.25 = 90 before the camera
        // is subtracted.
        for (int k = 0; k < 3; k++)
            rel[k] = it.owner_pos[k] + delta[k] * (1.0 - alpha) - cam.eff_pos[k];
        const double v[3] = {rel[0], -rel[1], -rel[2]};
        ProjectedVertex pv;
        path_camera_project(&cam, v, &pv);
        // Projecting a point this close could throw the offset far off, so it stays zero. The item
        // has already been counted as lerped.
        if (pv.z < near) continue;
        it.offset[0] = pv.sx - it.screen[0];
        it.offset[1] = pv.sy - it.screen[1];
        s_g.screen_max =
            std::fmax(s_g.screen_max, std::fmax(std::fabs(it.offset[0]), std::fabs(it.offset[1])));
    }
    // Feeds the whole list again, including snapped and unpaired items, not just those that moved.
    if (env_switch_on(ENV_GLOW)) glow_native_feed();
}

void glow_native_rebase_counts(uint32_t out[2])
{
    out[0] = s_g.lerped;
    out[1] = s_g.snapped;
}

void glow_native_rebase_report(void)
{
    fprintf(stderr, "[glow-rebase] lerped=%lu snapped=%lu worldmax=%.3f screenmax=%.3f\n",
            (unsigned long)s_g.lerped, (unsigned long)s_g.snapped, s_g.world_max, s_g.screen_max);
}

const DormantItem *glow_native_items(int *count)
{
    *count = s_g.count;
    return s_g.items;
}

void glow_native_reset_for_test(void)
{
    // Kept across the reset so that a later init does not register the exit report twice.
    const int armed = s_g.report_armed;
    memset(&s_g, 0, sizeof s_g);
    s_g.report_armed = armed;
    s_state = {};
    s_hooks[0] = {0, nullptr, 0};
}
