// core/native/paths/effects/path_dormant_zap.cpp: the dormant zap path: the beam packets of a frame's
// calls gathered, paired with the segments the profile's beam table predicts for the one object
// within reach, drawn after each call and moved between ticks along the owner's head and tail.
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
#include <cstring>

namespace {

// Packets gather over a frame's calls, while the owner and its end points come from the latest
// prediction. The hook sets the baseline and zap_native_inter adds the offsets that
// zap_native_build applies.
struct Zap {
    DormantItem items[DORMANT_ZAP_MAX_ITEMS]; // the frame's
    int count;
    uint32_t frame;
    uint32_t code_hist[256], len_hist[256];
    uint32_t fed_tris;
    int live;
    // Zero means no object was singled out, and zap_native_inter then does nothing.
    uint32_t owner;
    // The end points as read at the tick; the in-between leg measures the previous ones against
    // these.
    int32_t head[3], tail[3];
    double head_screen[2], tail_screen[2];
    // The in-between leg's head and tail screen offsets and depths; moving 0: as captured.
    int32_t moving;
    double head_offset[2], tail_offset[2], head_z, tail_z;
};
Zap s_z;
SrendState s_state;
const SrendDesc ZAP_DESC = {.path = RP_TRACER, .span = "zap.srend", .state = &s_state};
FeatureHook s_hooks[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule ZAP_MODULE = {"zap_native", zap_native_init, s_hooks};

// The camera vector from the effective position, projected.
void project_world(const NativeCamera &cam, const double p[3], ProjectedVertex *out)
{
    // y and z are flipped on the way into camera space and x is not.
    const double v[3] = {p[0] - cam.eff_pos[0], cam.eff_pos[1] - p[1], cam.eff_pos[2] - p[2]};
    path_camera_project(&cam, v, out);
}

// Figures of one hook call, for the census. accepted is set only when the predicted count equals
// the number of captured packets.
struct Call {
    int live, reached, accepted, predicted;
};

// The prediction of one call: the object within reach, its beam's segments; *depths the
// predicted depth values, the count (0 when nothing is predicted, -1 past the limit).
int predict(CPUState *cpu, const NativeCamera &cam, Call *call, float *depths)
{
    const GameProfile &g = game_profile();
    // Cleared first, so that the early returns above the projection leave no owner. Once it is set
    // below, a failed prediction still leaves the owner in place, and the beam can move even with
    // its packets unpaired.
    s_z.owner = 0;
    uint32_t last = 0, last_state = 0;
    for (uint32_t i = 0; i < g.zap_object_count; i++) {
        const uint32_t obj = g.zap_objects + i * g.zap_object_stride;
        const uint32_t state = cpu->read32(cpu, obj + g.zap_state_offset) & 0xFFu;
        if (state == 0) continue;
        call->live++;
        // A state above 128 gives up the whole prediction, whatever was found so far, and sets
        // reached back to 0.
        if (state > 128) {
            call->reached = 0;
            return 0;
        }
        bool near = true;
        for (uint32_t k = 0; k < 3; k++) {
            // The reach is a box, tested axis by axis around the camera's plain position, not the
            // effective one used for projecting.
            const double d =
                (double)(int32_t)cpu->read32(cpu, obj + g.zap_pos_offset + 4 * k) - cam.pos[k];
            near = near && std::fabs(d) < (double)(int32_t)g.zap_range;
        }
        if (!near) continue;
        call->reached++;
        last = obj;
        last_state = state;
    }
    // The beam table is one block at a fixed address, not one per object. With two objects in
    // reach it could not be told whose beam it holds.
    if (call->reached != 1) return 0;
    double head[3], tail[3];
    for (uint32_t k = 0; k < 3; k++) {
        // The head is three words at the position offset and the tail the next three, 12 bytes on.
        s_z.head[k] = (int32_t)cpu->read32(cpu, last + g.zap_pos_offset + 4 * k);
        s_z.tail[k] = (int32_t)cpu->read32(cpu, last + g.zap_pos_offset + 12 + 4 * k);
        head[k] = s_z.head[k];
        tail[k] = s_z.tail[k];
    }
    ProjectedVertex ph, pt;
    project_world(cam, head, &ph);
    project_world(cam, tail, &pt);
    s_z.owner = last;
    // Tick baseline: the in-between offsets are taken from these, and zap_native_build uses the
    // line between them as the beam's axis.
    s_z.head_screen[0] = ph.sx;
    s_z.head_screen[1] = ph.sy;
    s_z.tail_screen[0] = pt.sx;
    s_z.tail_screen[1] = pt.sy;
    // The state doubles as the number of segments. A table entry is 8 bytes: a packed screen word,
    // then a word with the clip flags in its low bits and the depth in its upper half.
    const uint32_t s = last_state, table = g.zap_beam_table;
    auto screen = [&](uint32_t e) { return cpu->read32(cpu, table + 8 * e); };
    auto flags = [&](uint32_t e) { return cpu->read32(cpu, table + 8 * e + 4); };
    uint32_t clip = 0xF;
    // For state 3 this looks at entries 0 to 6. A flag common to all of them means that the beam
    // lies off one side.
    for (uint32_t e = 0; e <= 2 * s; e++)
        clip &= flags(e);
    // Entry s, about halfway along the beam, stands for its depth in the limit test.
    if (clip || ((int32_t)flags(s) >> 16) >= (int32_t)g.zap_depth_limit) return 0;
    int n = 0;
    for (uint32_t j = 0; j < s; j++) {
        uint32_t c = 0xF, l = 0;
        // Segment j spans two pairs of entries: segment 1 uses 2 and 3 at one end, 4 and 5 at the
        // other.
        for (uint32_t e = 2 * j; e < 2 * j + 4; e++) {
            c &= flags(e);
            l += flags(e) >> 16;
        }
        // Dropped when the four corners share a flag or their depths sum to 1023 or less: four of
        // 255 give 1020 and go, four of 256 give 1024 and stay, at depth 256.
        if (c || l <= 1023) continue;
        const float depth = particle_depth_value(l / 4.0);
        // Each end whose two corners differ on screen accounts for one triangle. An end pinched to
        // a point loses its triangle, so a segment gives two, one or none, all at the same depth.
        const bool outer = screen(2 * j + 2) != screen(2 * j + 3),
                   inner = screen(2 * j) != screen(2 * j + 1);
        for (int add = outer + inner; add > 0; add--) {
            // Too many predictions give -1, not a shortened list, so the caller cannot pair
            // against a partial count.
            if (n == DORMANT_ZAP_MAX_PREDICTIONS) return -1;
            depths[n++] = depth;
        }
    }
    return n;
}

// Prints the baseline plus the offsets. The hook zeroes the offsets first, so its line shows the
// tick's own positions.
void trace(const char *leg, float alpha)
{
    if (!env_switch_on(ENV_ZAP_TRACE)) return;
    fprintf(stderr,
            "[zap-screen vbl=%u leg=%s alpha=%.3f] live=%d rec=%08X head=(%.2f,%.2f) "
            "tail=(%.2f,%.2f)\n",
            tindrel_vbl.load(), leg, alpha, s_z.live, s_z.owner,
            s_z.head_screen[0] + s_z.head_offset[0], s_z.head_screen[1] + s_z.head_offset[1],
            s_z.tail_screen[0] + s_z.tail_offset[0], s_z.tail_screen[1] + s_z.tail_offset[1]);
}

// Goes through the frame's whole list each time, so after a second call in a frame fed_tris counts
// the earlier call's items too.
void feed_frame(void)
{
    native_scene_begin_frame((int32_t)tindrel_frame);
    for (int i = 0; i < s_z.count; i++)
        s_z.fed_tris += zap_native_build(&s_z.items[i]);
}

void census(uint32_t begin, uint32_t end, int first, const Call &call)
{
    if (!dormant_census_due(ENV_ZAP_CENSUS, tindrel_frame)) return;
    const int n = s_z.count - first;
    int unpaired = 0;
    for (int i = first; i < s_z.count; i++)
        unpaired += !s_z.items[i].paired;
    dormant_census_head("zap-census", nullptr, begin, end, s_z.items + first, n);
    fprintf(stderr, " live=%d reached=%d accepted=%d predicted=%d fed_tris=%u unpaired=%d\n",
            call.live, call.reached, call.accepted, call.predicted, s_z.fed_tris, unpaired);
    // One line for each item of this call, numbered from the call's start, with the first three
    // vertices only.
    for (int i = first; i < s_z.count; i++) {
        const DecodedPrim &p = s_z.items[i].prim;
        fprintf(
            stderr,
            "[zap-tri f=%u] %d a=(%.0f,%.0f) b=(%.0f,%.0f) c=(%.0f,%.0f) rgb=%06X uv=(%d,%d) tp=%d "
            "depth=%.6f\n",
            tindrel_frame, i - first, p.x[0], p.y[0], p.x[1], p.y[1], p.x[2], p.y[2], p.colour[0],
            (int)p.u[0], (int)p.v[0], (int)p.tpage, s_z.items[i].depth);
    }
}

} // namespace

const FeatureModule *zap_native_module(void)
{
    return &ZAP_MODULE;
}

void zap_native_init(const HostOptions *)
{
    const uint32_t addr = game_profile().zap_hook;
    s_hooks[0] = addr ? FeatureHook{addr, zap_native_hook, 0} : FeatureHook{0, nullptr, 0};
}

int zap_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, &ZAP_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    // A new frame empties the list; further calls in the same frame append behind first.
    if (s_z.frame != tindrel_frame) {
        s_z.frame = tindrel_frame;
        s_z.count = 0;
    }
    s_z.fed_tris = 0;
    // Must come before the feed: an offset left from the last in-between leg would otherwise shift
    // the packets of this tick.
    s_z.moving = 0;
    memset(s_z.head_offset, 0, sizeof s_z.head_offset);
    memset(s_z.tail_offset, 0, sizeof s_z.tail_offset);
    Call call = {};
    const int first = s_z.count;
    const bool path_on = native_on && render_path_enabled(RP_TRACER);
    if (begin < end) {
        dormant_capture(cpu, begin, end, 7, 8, s_z.items, &s_z.count, DORMANT_ZAP_MAX_ITEMS,
                        s_z.code_hist, s_z.len_hist);
        NativeCamera cam;
        path_camera_snapshot(cpu, &cam);
        // Static keeps the array off the stack; only the first npred entries are valid after a
        // call.
        static float depths[DORMANT_ZAP_MAX_PREDICTIONS];
        const int npred = predict(cpu, cam, &call, depths);
        s_z.live = call.live;
        call.predicted = npred > 0 ? npred : 0;
        // Pairs by order, so the counts must agree exactly. Otherwise the items keep their
        // captured depth and are still fed.
        if (npred > 0 && npred == s_z.count - first) {
            call.accepted = 1;
            for (int k = 0; k < npred; k++) {
                s_z.items[first + k].depth = depths[k];
                s_z.items[first + k].paired = 1;
                s_z.items[first + k].owner = s_z.owner;
            }
        }
        if (path_on && env_switch_on(ENV_ZAP)) feed_frame();
    }
    if (path_on) trace("canon", 1.0f);
    census(begin, end, first, call);
    return path_srend_done(&ZAP_DESC);
}

uint32_t zap_native_build(const DormantItem *it)
{
    const int n = it->prim.vertex_count;
    if (n != 3 && n != 4) return 0;
    // Works on a copy, so that each in-between pass starts from the captured vertices and movement
    // does not add up.
    DormantItem moved = *it;
    if (s_z.moving) {
        const double hx = s_z.head_screen[0], hy = s_z.head_screen[1];
        const double dx = s_z.tail_screen[0] - hx, dy = s_z.tail_screen[1] - hy,
                     len2 = dx * dx + dy * dy;
        double tsum = 0;
        for (int k = 0; k < n; k++) {
            // Projects the vertex onto the line from head to tail: 0 at the head, 1 at the tail.
            // When both fall on the same screen point there is no axis, and t is 0.
            double t =
                len2 > 0 ? ((it->prim.x[k] - hx) * dx + (it->prim.y[k] - hy) * dy) / len2 : 0;
            // Vertices beyond either end take that end's offset instead of extrapolating.
            t = t < 0 ? 0 : t > 1 ? 1 : t;
            tsum += t;
            // Blends the two offsets by t. With the head at (100, 50), the tail at (200, 50) and a
            // vertex at (150, 60), t is 0.5; offsets of 4 and 8 in x move it to 156. Vertices with
            // equal t shift alike, so the beam keeps its width there.
            moved.prim.x[k] = (float)(it->prim.x[k] + s_z.head_offset[0] +
                                      (s_z.tail_offset[0] - s_z.head_offset[0]) * t);
            moved.prim.y[k] = (float)(it->prim.y[k] + s_z.head_offset[1] +
                                      (s_z.tail_offset[1] - s_z.head_offset[1]) * t);
        }
        // One depth serves the whole primitive, taken at the mean t of its vertices.
        const double t = tsum / n;
        moved.depth = particle_depth_value(s_z.head_z + (s_z.tail_z - s_z.head_z) * t);
    }
    native_scene_set_tag(DORMANT_BEAM_TAG);
    const uint32_t tris = dormant_feed_poly(moved);
    native_scene_set_tag(0);
    return tris;
}

void zap_native_inter(CPUState *cpu, int move, float alpha)
{
    // At alpha 1 the tick's own picture already stands. Writing the test as !(alpha < 1.0f) also
    // turns away a NaN.
    if (!path_should_feed(RP_TRACER) || !move || !(alpha < 1.0f) || !s_z.owner || s_z.count == 0)
        return;
    const GameProfile &g = game_profile();
    // The tracked pair must reach past both points, 24 bytes, and past the state word.
    const uint32_t need_pos = g.zap_pos_offset + 24, need_state = g.zap_state_offset + 4;
    const InterpRecord *r =
        dormant_owner_pair(s_z.owner, need_pos > need_state ? need_pos : need_state);
    double hoff[3] = {}, toff[3] = {};
    // The state gives the number of segments, so a change in it means that the two copies hold
    // different beams. The offsets then stay zero.
    if (r && r->previous[g.zap_state_offset] == r->current[g.zap_state_offset]) {
        int32_t prev[6];
        memcpy(prev, r->previous + g.zap_pos_offset, sizeof prev);
        double h2 = 0, t2 = 0;
        for (int k = 0; k < 3; k++) {
            // Goes back from the present by the share not yet covered: from 1000 to 1400 at alpha
            // 0.25 the offset is -300, which places the end at 1100.
            hoff[k] = ((double)prev[k] - s_z.head[k]) * (1.0 - alpha);
            toff[k] = ((double)prev[3 + k] - s_z.tail[k]) * (1.0 - alpha);
            h2 += hoff[k] * hoff[k];
            t2 += toff[k] * toff[k];
        }
        // The limit is 8192 units, compared as a square on the already scaled offset. If either
        // end exceeds it both are held, since moving one alone would stretch the beam.
        if (h2 > 67108864.0 || t2 > 67108864.0) {
            memset(hoff, 0, sizeof hoff);
            memset(toff, 0, sizeof toff);
        }
    }
    // Runs even with zero offsets: projecting the held points through the present camera still
    // lets the beam follow the view.
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    double head[3], tail[3];
    for (int k = 0; k < 3; k++) {
        head[k] = s_z.head[k] + hoff[k];
        tail[k] = s_z.tail[k] + toff[k];
    }
    ProjectedVertex ph, pt;
    project_world(cam, head, &ph);
    project_world(cam, tail, &pt);
    // zap_native_build looks at this flag, so it and the offsets must be set before the feed.
    s_z.moving = 1;
    s_z.head_offset[0] = ph.sx - s_z.head_screen[0];
    s_z.head_offset[1] = ph.sy - s_z.head_screen[1];
    s_z.tail_offset[0] = pt.sx - s_z.tail_screen[0];
    s_z.tail_offset[1] = pt.sy - s_z.tail_screen[1];
    s_z.head_z = ph.z;
    s_z.tail_z = pt.z;
    if (env_switch_on(ENV_ZAP)) feed_frame();
    trace("inter", alpha);
}

const DormantItem *zap_native_items(int *count)
{
    *count = s_z.count;
    return s_z.items;
}

// Gives the tick's screen positions without the in-between offsets. With a return of 0 they do not
// belong to a current owner. Either pointer may be null.
uint32_t zap_native_owner(double head[2], double tail[2])
{
    if (head) memcpy(head, s_z.head_screen, sizeof s_z.head_screen);
    if (tail) memcpy(tail, s_z.tail_screen, sizeof s_z.tail_screen);
    return s_z.owner;
}

// Clears the hook slot too, so init has to run again to fill it.
void zap_native_reset_for_test(void)
{
    memset(&s_z, 0, sizeof s_z);
    s_state = {};
    s_hooks[0] = {0, nullptr, 0};
}
