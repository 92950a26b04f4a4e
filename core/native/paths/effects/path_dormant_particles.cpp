// core/native/paths/effects/path_dormant_particles.cpp: the dormant particle path: the packets of the
// game's particle routine paired record by record with the profile's particle list, fed as
// polygons and one-pixel lines, counted by the censuses and moved, turned and scaled between ticks
// by each record's tracked pair.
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
#include <string>

namespace {

// Half-open window for record pointers: the walk accepts RAM_BEGIN itself and stops at RAM_END.
enum : uint32_t { RAM_BEGIN = 0x80000000u, RAM_END = 0x80800000u };

// A moved item adds to lerp and one left at its tick place adds to snap. rot rises only together
// with lerp, and reuse only together with snap.
struct ClassCounts {
    uint32_t lerp, snap, rot, reuse;
};
// State shared by the tick hook, which rebuilds the items, and the in-between pass, which rewrites
// their offsets, scale and depth in place. The class counts run on from tick to tick until the
// test reset.
struct Particles {
    DormantItem items[DORMANT_PARTICLE_MAX_ITEMS];
    int count;
    uint32_t code_hist[256], len_hist[256];
    uint32_t fed_tris;
    ClassCounts counts[DORMANT_PARTICLE_MAX_CLASSES];
    // Indexed like items: 1 when the size byte differed between the two tracked copies. The hook
    // clears it for each new list.
    int32_t size_changed[DORMANT_PARTICLE_MAX_ITEMS];
    int report_armed;
};
Particles s_p;
SrendState s_state;
const SrendDesc PARTICLES_DESC = {
    .path = RP_PARTICLES, .span = "particles.srend", .state = &s_state};
// Only slot 0 is ever filled; slot 1 stays zero.
FeatureHook s_hooks[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule PARTICLES_MODULE = {"particles_native", particles_native_init, s_hooks};

bool is_line(const DecodedPrim &p)
{
    // Bits 5 to 7 must read 010 and bit 3 must be clear; the other bits are ignored. So 0x40, 0x42
    // and 0x50 pass, while 0x48, a polyline, does not.
    return (p.code & 0xE8u) == 0x40u;
}

int rebase_level(void)
{
    // An unset, empty or non-numeric switch gives level 0. The per-view and per-item debug lines
    // need level 2 or more.
    const char *t = env_switch_text(ENV_PART_REBASE_DBG);
    return t && *t ? atoi(t) : 0;
}

// The record's 16-bit position words from the profile's offset: (x, y, z) and the second point.
void record_points(const uint8_t *rec_bytes, CPUState *cpu, uint32_t rec, int32_t p[3],
                   int32_t q[3])
{
    const uint32_t at = game_profile().particles_pos_offset;
    uint32_t w[3];
    for (uint32_t k = 0; k < 3; k++) {
        // With rec_bytes given, the words come from a tracked copy and cpu and rec are not used;
        // with null they come from live memory at rec.
        if (rec_bytes)
            memcpy(&w[k], rec_bytes + at + 4 * k, 4);
        else
            w[k] = cpu->read32(cpu, rec + at + 4 * k);
    }
    // Each word holds two halves, low half first, so z and the second point's x share the middle
    // word. Words 0x00050003 and 0x00090007 give p = (3, 5, 7) and q[0] = 9. The halves are
    // zero-extended, so coordinates run from 0 to 65535.
    p[0] = (int32_t)(w[0] & 0xFFFFu);
    p[1] = (int32_t)(w[0] >> 16);
    p[2] = (int32_t)(w[1] & 0xFFFFu);
    q[0] = (int32_t)(w[1] >> 16);
    q[1] = (int32_t)(w[2] & 0xFFFFu);
    q[2] = (int32_t)(w[2] >> 16);
}

// The list walk in step with the captured items.
void pair_records(CPUState *cpu, const NativeCamera &cam)
{
    const GameProfile &g = game_profile();
    const uint32_t list = cpu->read32(cpu, g.particles_list);
    // A stride of zero would read the same record over and over, so it ends the walk before it
    // starts, as does a list pointer outside RAM.
    if (list < RAM_BEGIN || list >= RAM_END || g.particles_stride == 0) return;
    int next = 0;
    // The pairing is by order alone: next advances only for records taken to have produced a
    // packet. One record counted wrongly would shift all later pairs by one.
    for (uint32_t rec = list; next < s_p.count && rec >= RAM_BEGIN && rec < RAM_END;
         rec += g.particles_stride) {
        const uint32_t sel = cpu->read16(cpu, rec + g.particles_class_offset) & 0xFFFFu;
        // Bit 15 marks a slot without a particle, and a high byte of 0xFF marks the end of the
        // list. So 0x8100 is stepped over, 0xFF00 stops the walk and 0x0203 goes on as class 2.
        if (sel & 0x8000u) {
            if ((sel >> 8) == 0xFFu) return;
            continue;
        }
        const int32_t cls = (int32_t)((sel >> 8) & 0xFu);
        DormantItem &it = s_p.items[next];
        // A class beyond the profile's count still uses up an item, but gets no owner and a fixed
        // small depth. Without an owner it is neither moved nor entered in the class sums.
        if ((uint32_t)cls >= g.particles_class_count) {
            it.klass = cls;
            it.depth = 1.0f / 4097.0f;
            next++;
            continue;
        }
        // A record whose visible byte is zero uses up no item, so next must stay where it is.
        if ((cpu->read32(cpu, rec + g.particles_visible_offset) & 0xFFu) == 0) continue;
        next++;
        int32_t p[3], q[3];
        record_points(nullptr, cpu, rec, p, q);
        ProjectedVertex pv;
        particle_project_quarter(&cam, p[0], p[1], p[2], &pv);
        it.paired = 1;
        it.klass = cls;
        it.owner = rec;
        memcpy(it.owner_pos, p, sizeof p);
        // The tick's projection is kept as the baseline: the in-between pass stores its movement
        // as the difference from these screen values.
        it.screen[0] = pv.sx;
        it.screen[1] = pv.sy;
        it.cam_depth = pv.z;
        // The factor 4 matches the one in rebase_item, so tick and in-between depths share a
        // scale. tick_depth is the copy that the in-between pass restores from, because it
        // overwrites depth.
        it.depth = it.tick_depth = particle_depth_value(4 * pv.z);
        // Class 1 records carry a second point, which is projected and kept as its own baseline.
        if (cls == 1) {
            ProjectedVertex pq;
            particle_project_quarter(&cam, q[0], q[1], q[2], &pq);
            memcpy(it.pos2, q, sizeof q);
            it.screen2[0] = pq.sx;
            it.screen2[1] = pq.sy;
        }
    }
}

// Distance on screen from the mean of the packet's vertices to the record's projected position, a
// measure of how well the pairing fits. An item without vertices gives 0.
double centroid_distance(const DormantItem &it)
{
    const int n = it.prim.vertex_count;
    double cx = 0, cy = 0;
    for (int k = 0; k < n; k++) {
        cx += it.prim.x[k];
        cy += it.prim.y[k];
    }
    return n ? std::hypot(cx / n - it.screen[0], cy / n - it.screen[1]) : 0;
}

void census(uint32_t begin, uint32_t end)
{
    if (!dormant_census_due(ENV_PARTICLE_CENSUS, tindrel_frame)) return;
    int n[DORMANT_PARTICLE_MAX_CLASSES] = {}, unpaired = 0;
    double sum[DORMANT_PARTICLE_MAX_CLASSES] = {}, worst[DORMANT_PARTICLE_MAX_CLASSES] = {};
    for (int i = 0; i < s_p.count; i++) {
        const DormantItem &it = s_p.items[i];
        // Ownerless items must leave here, before klass is used as an index into the sums.
        if (!it.owner) {
            unpaired++;
            continue;
        }
        // For class 1 the reference is the first point only, so a well paired line still shows
        // some distance.
        const double d = centroid_distance(it);
        n[it.klass]++;
        sum[it.klass] += d;
        worst[it.klass] = std::fmax(worst[it.klass], d);
    }
    dormant_census_head("part-census", nullptr, begin, end, s_p.items, s_p.count);
    fprintf(stderr, " fed_tris=%u pairs:", s_p.fed_tris);
    for (int c = 0; c < DORMANT_PARTICLE_MAX_CLASSES; c++)
        if (n[c])
            fprintf(stderr, " c%d:n=%d mean=%.2f worst=%.1f", c, n[c], sum[c] / n[c], worst[c]);
    fprintf(stderr, " unpaired=%d\n", unpaired);
}

// Runs once per tick with alpha 1 and once per in-between pass, so the two lines can be compared
// for jumps in size or depth.
void extent_census(float alpha)
{
    if (!env_switch_on(ENV_PART_EXTENT_CENSUS)) return;
    int n[DORMANT_PARTICLE_MAX_CLASSES] = {}, dsz[DORMANT_PARTICLE_MAX_CLASSES] = {};
    double ext[DORMANT_PARTICLE_MAX_CLASSES] = {}, vz[DORMANT_PARTICLE_MAX_CLASSES] = {},
           scl[DORMANT_PARTICLE_MAX_CLASSES] = {};
    for (int i = 0; i < s_p.count; i++) {
        const DormantItem &it = s_p.items[i];
        if (!it.owner) continue;
        double e = 0;
        // The extent is the farthest captured vertex from the projected position. It is measured
        // on the packet as captured; the in-between scale is averaged separately as scl.
        for (int k = 0; k < it.prim.vertex_count; k++)
            e = std::fmax(e, std::hypot(it.prim.x[k] - it.screen[0], it.prim.y[k] - it.screen[1]));
        n[it.klass]++;
        ext[it.klass] += e;
        vz[it.klass] += it.cam_depth;
        // An item that snapped or was never moved counts as scale 1, so it pulls the mean towards
        // 1.
        scl[it.klass] += it.transformed ? it.scale : 1.0;
        dsz[it.klass] += s_p.size_changed[i];
    }
    std::string classes;
    char part[128];
    for (int c = 0; c < DORMANT_PARTICLE_MAX_CLASSES; c++) {
        if (!n[c]) continue;
        // The parts are gathered first so that the whole census goes out in one print.
        snprintf(part, sizeof part, " c%d:n=%d ext=%.2f vz=%.1f scl=%.4f dsz=%d", c, n[c],
                 ext[c] / n[c], vz[c] / n[c], scl[c] / n[c], dsz[c]);
        classes += part;
    }
    fprintf(stderr, "[part-ext f=%u a=%.3f prims=%d]%s\n", tindrel_frame, alpha, s_p.count,
            classes.c_str());
}

// Prints both the effective and the plain camera position, so that the tick and the staged view
// can be set side by side; leg names which one it is.
void view_line(const NativeCamera &cam, const char *leg)
{
    fprintf(
        stderr,
        "[part-view f=%u %s] cam=(%.2f,%.2f,%.2f) ram=(%.2f,%.2f,%.2f) interp=%d of=(%.3f,%.3f) "
        "H=%.2f/%.2f s=%.4f F=%.4f M0=(%d,%d,%d)\n",
        tindrel_frame, leg, cam.eff_pos[0], cam.eff_pos[1], cam.eff_pos[2], cam.pos[0], cam.pos[1],
        cam.pos[2], (int)cam.interpolated, cam.ofx, cam.ofy, cam.h, cam.eff_h, cam.stretch,
        cam.fov_factor, cam.matrix[0], cam.matrix[1], cam.matrix[2]);
}

// One item's move toward the present; false when it snaps (reuse: the record changed owner).
bool rebase_item(CPUState *cpu, const NativeCamera &cam, int index, float alpha, int level)
{
    const GameProfile &g = game_profile();
    DormantItem &it = s_p.items[index];
    ClassCounts &cc = s_p.counts[it.klass];
    // The pair must cover each byte read below. Class 1 needs 12 bytes of position for its second
    // point; for the others 8 bytes reach the size and angle bytes at position offset plus 6 and
    // 7. The floor of 3 covers byte 2, used in the reuse test. With the position at 8 and the
    // selector at 0, class 1 needs 20 bytes.
    const uint32_t need_pos = g.particles_pos_offset + (it.klass == 1 ? 12 : 8),
                   need_sel = g.particles_class_offset + 2;
    uint32_t need = need_pos > need_sel ? need_pos : need_sel;
    need = need > 3 ? need : 3;
    const InterpRecord *r = dormant_owner_pair(it.owner, need);
    // On each false return the item keeps the state its caller has just reset, so it is drawn
    // where the tick left it.
    if (!r) {
        cc.snap++;
        return false;
    }
    uint16_t ps, cs;
    memcpy(&ps, r->previous + g.particles_class_offset, 2);
    memcpy(&cs, r->current + g.particles_class_offset, 2);
    // A changed selector, or a byte 2 that went down, means the slot now holds another particle;
    // blending would drag the new one from the old one's place. An equal byte 2 is accepted.
    if (ps != cs || r->current[2] < r->previous[2]) {
        cc.snap++;
        cc.reuse++;
        return false;
    }
    int32_t pp[3], pq[3], cp[3], cq[3];
    record_points(r->previous, cpu, 0, pp, pq);
    record_points(r->current, cpu, 0, cp, cq);
    double delta[3], d2 = 0;
    for (int k = 0; k < 3; k++) {
        delta[k] = (double)pp[k] - cp[k];
        d2 += delta[k] * delta[k];
    }
    // The limit is 300 units, compared as a square: a step of exactly 300 still moves and 301
    // snaps. A coordinate that wraps from 65535 to 0 also lands here, as the halves are unsigned.
    if (d2 > 90000.0) {
        cc.snap++;
        return false;
    }
    cc.lerp++;
    // The share of the step still to be undone. With x going from 100 to 108 and alpha 0.25, keep
    // is 0.75, the offset is -6 and the item is placed at 102. At alpha 1 the offset is zero.
    const double keep = 1.0 - alpha;
    double off[3], moved[3];
    for (int k = 0; k < 3; k++) {
        off[k] = delta[k] * keep;
        moved[k] = it.owner_pos[k] + off[k];
    }
    // Starts from no turn and no scale; the class cases below replace these where they apply.
    it.transformed = 1;
    it.turn_cos = 1;
    it.turn_sin = 0;
    it.scale = 1;
    // Byte at + 2 is the size and at + 3 the angle. In class 1 the same two bytes are the second
    // point's x, so the code below must not read them as size or angle there.
    const uint32_t at = g.particles_pos_offset + 4;
    if (it.klass == 2) {
        // The turn starts at the current angle and goes back by keep of the step to the previous
        // one. The constant 32 cancels in the difference, but not in the absolute angles handed
        // on.
        const double from = r->current[at + 3] + 32.0;
        const double to = from + dormant_angle_step(from, r->previous[at + 3] + 32.0) * keep;
        if (path_guest_angle_delta(cpu, from, to, &it.turn_cos, &it.turn_sin)) cc.rot++;
    }
    ProjectedVertex pv;
    particle_project_quarter(&cam, moved[0], moved[1], moved[2], &pv);
    if (it.klass != 1) {
        // Size on screen goes with the inverse of depth: a tick depth of 200 moved to 250 gives
        // 0.8. A projected depth of zero leaves the scale at 1.
        double scale = pv.z != 0 ? it.cam_depth / pv.z : 1.0;
        const uint8_t size = r->current[at + 2], prev_size = r->previous[at + 2];
        s_p.size_changed[index] = size != prev_size;
        // Blends the size byte as well: current 10, previous 20 and keep 0.5 give a factor of 1.5.
        // A current size of zero would divide by zero, so it leaves the scale alone.
        if (size != prev_size) scale *= size ? (size + (prev_size - size) * keep) / size : 1.0;
        // A scale outside 0.25 to 4 is dropped for 1, not clamped to the nearer bound.
        it.scale = scale < 0.25 || scale > 4 ? 1.0 : scale;
    }
    it.offset[0] = pv.sx - it.screen[0];
    it.offset[1] = pv.sy - it.screen[1];
    it.depth = particle_depth_value(4 * pv.z);
    if (it.klass == 1) {
        ProjectedVertex pq;
        // The second point takes the same world offset as the first but its own projection, so
        // perspective can still change the line's length on screen.
        particle_project_quarter(&cam, it.pos2[0] + off[0], it.pos2[1] + off[1],
                                 it.pos2[2] + off[2], &pq);
        it.offset2[0] = pq.sx - it.screen2[0];
        it.offset2[1] = pq.sy - it.screen2[1];
    }
    if (level > 1)
        fprintf(
            stderr,
            "[part-reb f=%u rec=%08X c=%d v=%d off=(%.2f,%.2f,%.2f) ps=(%.2f,%.2f) new=(%.2f,%.2f) "
            "d=(%.2f,%.2f) d2=(%.2f,%.2f)\n",
            tindrel_frame, it.owner, it.klass, it.prim.vertex_count, off[0], off[1], off[2],
            it.screen[0], it.screen[1], pv.sx, pv.sy, it.offset[0], it.offset[1], it.offset2[0],
            it.offset2[1]);
    return true;
}

} // namespace

const FeatureModule *particles_native_module(void)
{
    return &PARTICLES_MODULE;
}

void particles_native_init(const HostOptions *)
{
    const uint32_t addr = game_profile().particles_hook;
    s_hooks[0] = addr ? FeatureHook{addr, particles_native_hook, 0} : FeatureHook{0, nullptr, 0};
    // A profile without the hook address leaves the slot empty and arms no report.
    if (addr)
        dormant_arm_report(ENV_PART_REBASE_DBG, &s_p.report_armed, particles_native_rebase_report);
}

int particles_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, &PARTICLES_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    if (begin >= end) return path_srend_done(&PARTICLES_DESC);
    s_p.count = 0;
    s_p.fed_tris = 0;
    memset(s_p.size_changed, 0, sizeof s_p.size_changed);
    // The count is zeroed above because the capture is handed it by address; each call here starts
    // a new list, while the tracer and zap paths append.
    dormant_capture(cpu, begin, end, 9, 10, s_p.items, &s_p.count, DORMANT_PARTICLE_MAX_ITEMS,
                    s_p.code_hist, s_p.len_hist);
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    if (rebase_level() > 1) view_line(cam, "tick");
    pair_records(cpu, cam);
    // The switches gate only the feed. Capture, pairing and the censuses run either way.
    if (native_on && render_path_enabled(RP_PARTICLES) && env_switch_on(ENV_PARTICLES))
        particles_native_feed();
    extent_census(1.0f);
    // Comes after the feed so that fed_tris already holds this call's figure.
    census(begin, end);
    return path_srend_done(&PARTICLES_DESC);
}

void particles_native_feed(void)
{
    native_scene_begin_frame((int32_t)tindrel_frame);
    for (int i = 0; i < s_p.count; i++) {
        const DormantItem &it = s_p.items[i];
        // Lines must be tested first, as the polygon branch takes only three or four vertices. An
        // item that fits neither is not fed.
        if (is_line(it.prim)) {
            native_scene_set_tag(DORMANT_PARTICLE_LINE_TAG | it.prim.code);
            s_p.fed_tris += dormant_feed_line(it, (it.prim.raw[1] >> 25) & 1u, it.prim.gouraud);
        } else if (it.prim.vertex_count == 3 || it.prim.vertex_count == 4) {
            native_scene_set_tag(DORMANT_PARTICLE_POLY_TAG | it.prim.code);
            s_p.fed_tris += dormant_feed_poly(it);
        }
    }
    // Clears the tag so that it does not carry over to whatever is fed next.
    native_scene_set_tag(0);
}

void particles_native_rebase(CPUState *cpu, int move, float alpha)
{
    if (!path_should_feed(RP_PARTICLES)) return;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    const int level = rebase_level();
    if (level > 1) view_line(cam, "staged");
    for (int i = 0; i < s_p.count; i++) {
        DormantItem &it = s_p.items[i];
        // Ownerless items have no tracked pair and are fed again as captured.
        if (!it.owner) continue;
        // Each pass starts again from the tick's state, so several passes with different alphas do
        // not add up.
        it.transformed = 0;
        it.depth = it.tick_depth;
        memset(it.offset, 0, sizeof it.offset);
        memset(it.offset2, 0, sizeof it.offset2);
        // With move at 0 nothing is interpolated, and each owned item counts as a snap.
        if (move)
            rebase_item(cpu, cam, i, alpha, level);
        else
            s_p.counts[it.klass].snap++;
    }
    extent_census(alpha);
    if (env_switch_on(ENV_PARTICLES)) particles_native_feed();
}

void particles_native_rebase_counts(int klass, uint32_t out[4])
{
    // The mask keeps the index in range for whatever class is passed, which works as a plain wrap
    // only while the class limit is a power of two.
    const ClassCounts &c = s_p.counts[klass & (DORMANT_PARTICLE_MAX_CLASSES - 1)];
    out[0] = c.lerp;
    out[1] = c.snap;
    out[2] = c.rot;
    out[3] = c.reuse;
}

void particles_native_rebase_report(void)
{
    fputs("[part-rebase]", stderr);
    for (int c = 0; c < DORMANT_PARTICLE_MAX_CLASSES; c++) {
        const ClassCounts &k = s_p.counts[c];
        // Testing lerp and snap is enough, since rot and reuse never rise without one of them.
        if (k.lerp || k.snap)
            fprintf(stderr, " c%d:lerp=%lu snap=%lu rot=%lu reuse=%lu", c, (unsigned long)k.lerp,
                    (unsigned long)k.snap, (unsigned long)k.rot, (unsigned long)k.reuse);
    }
    fputs("\n", stderr);
}

// The pointer leads into the live list, which the next hook call or in-between pass rewrites.
const DormantItem *particles_native_items(int *count)
{
    *count = s_p.count;
    return s_p.items;
}

void particles_native_reset_for_test(void)
{
    // The armed flag outlives the wipe, so a later init still sees that the report was armed. The
    // hook slot is cleared, so init must run again to fill it.
    const int armed = s_p.report_armed;
    memset(&s_p, 0, sizeof s_p);
    s_p.report_armed = armed;
    s_state = {};
    s_hooks[0] = {0, nullptr, 0};
}
