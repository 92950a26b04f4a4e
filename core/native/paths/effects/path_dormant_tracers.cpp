// core/native/paths/effects/path_dormant_tracers.cpp: the dormant ribbon and mesh tracer paths: the
// packets of a frame's calls gathered, paired with the ribbon segments of the profile's object
// rings or the mesh routine's index list, and fed as they are appended; the in-between leg feeds
// the frame's list again.
#include "core/native/game_profile.h"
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

// Shared by the ribbon and mesh hooks, which append to one list per frame. The predictions and the
// live and boxed counts belong to the last ribbon call only.
struct Tracers {
    DormantItem items[DORMANT_TRACER_MAX_FRAME]; // the frame's
    int count;
    uint32_t frame;
    uint32_t code_hist[256], len_hist[256];
    float pred[DORMANT_TRACER_MAX_PREDICTIONS];
    int npred, live, boxed;
    // The mesh routine's first argument, stored by the pre-call handler and read by mesh_pair. The
    // MIPS calling convention does not preserve a0 across a call, so it cannot be relied on
    // afterwards.
    uint32_t mesh_a0;
};
Tracers s_t;
SrendState s_ribbon_state, s_mesh_state;
const SrendDesc RIBBON_DESC = {
    .path = RP_TRACER, .span = "tracer3.srend", .state = &s_ribbon_state};
const SrendDesc MESH_DESC = {.path = RP_TRACER,
                             .span = "tracer3.srend",
                             .pre_call = tracers_native_mesh_args,
                             .state = &s_mesh_state};
// At most two slots are filled, so the last one stays zero.
FeatureHook s_hooks[3] = {{0, nullptr, 0}, {0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule TRACERS_MODULE = {"tracers_native", tracers_native_init, s_hooks};

// Screen outcode: 1 packed word 0 or less, else 2 at y 240 and beyond; 4 x 0 or less, else 8
// at x 512 and beyond.
uint32_t outcode(double sx, double sy)
{
    const int64_t x = llround(sx), y = llround(sy);
    // y sits in the upper half and x, masked to 16 bits, in the lower, so a negative x does not
    // borrow from y. The test on the whole word differs from a plain y test at row 0: (0, 0) gives
    // 0 and sets bit 1, but (5, 0) gives 5 and does not. Row 240 is the first above 0xEFFFFF.
    const int32_t packed = (int32_t)(uint32_t)(y * 65536 + (x & 0xFFFF));
    uint32_t c = packed <= 0 ? 1u : (packed > 0xEFFFFF ? 2u : 0u);
    // x is tested as a signed 16-bit value first, so 40000 wraps to a negative number and sets 4,
    // not 8.
    c |= (int16_t)(x & 0xFFFF) <= 0 ? 4u : (x >= 512 ? 8u : 0u);
    return c;
}

// One ribbon object's segment predictions; false when it leaves the box.
bool ribbon_object(CPUState *cpu, const NativeCamera &cam, const double c[3], uint32_t obj)
{
    const GameProfile &g = game_profile();
    const uint32_t header = cpu->read32(cpu, obj + g.tracer_ring_header);
    const uint32_t head = header & 0xFFu, len = (header >> 8) & 0xFFu;
    // Fewer than two points make no segment. An object skipped here returns true, so it is not
    // counted as boxed. The one-byte length also keeps the 256-entry arrays below large enough.
    if (len < 2 || len > g.tracer_max_length || head >= len) return true;
    uint32_t codes[256], all = 0xFu;
    double z[256];
    int32_t iz[256];
    const double box = (double)(int32_t)g.tracer_box;
    for (uint32_t k = 0; k < len; k++) {
        // Walks the ring backwards from head in steps of 6 bytes; adding len keeps the unsigned
        // difference from going below zero. Head 1 with length 4 visits points 1, 0, 3, 2.
        const uint32_t at = obj + g.tracer_ring_offset + 6 * ((head + len - k) % len);
        const double x = cpu->read16(cpu, at) & 0xFFFFu, y = cpu->read16(cpu, at + 2) & 0xFFFFu,
                     w = cpu->read16(cpu, at + 4) & 0xFFFFu;
        // c holds half the camera position, so 2 * x - c is half of 4 * x minus the camera; the y
        // and z axes are flipped.
        const double v[3] = {2 * x - c[0], c[1] - 2 * y, c[2] - 2 * w};
        // One point on or beyond the box drops the whole object, before it has added a prediction.
        if (std::fabs(v[0]) >= box || std::fabs(v[1]) >= box || std::fabs(v[2]) >= box)
            return false;
        ProjectedVertex pv;
        path_camera_project(&cam, v, &pv);
        // The floored and clamped depth serves the integer tests below, while z keeps its fraction
        // for the depth value.
        const double fz = std::floor(pv.z);
        iz[k] = fz < 0 ? 0 : fz > 65535 ? 65535 : (int32_t)fz;
        z[k] = pv.z;
        codes[k] = outcode(pv.sx, pv.sy);
        all &= codes[k];
    }
    // A bit left in all means that every point lies beyond the same screen edge. The depth limit
    // looks at the head point alone.
    if (all || iz[0] >= (int32_t)g.tracer_depth_limit) return true;
    // A segment is predicted unless both ends lie beyond the same edge or their depths sum to 255
    // or less: 127 + 128 is dropped, 128 + 128 kept. The order of the predictions matters, as run
    // pairs them with packets by position.
    for (uint32_t k = 1; k < len && s_t.npred < DORMANT_TRACER_MAX_PREDICTIONS; k++)
        if (!(codes[k - 1] & codes[k]) && iz[k - 1] + iz[k] > 255)
            s_t.pred[s_t.npred++] = particle_depth_value(z[k - 1] + z[k]);
    return true;
}

void ribbon_predict(CPUState *cpu)
{
    const GameProfile &g = game_profile();
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    double c[3];
    for (uint32_t k = 0; k < 3; k++)
        c[k] = cpu->read32(cpu, g.camera_position + 4 * k) >> 1;
    // Starts afresh on each ribbon call, so that the count can be compared with that call's
    // packets alone.
    s_t.npred = s_t.live = s_t.boxed = 0;
    for (uint32_t i = 0; i < g.tracer_object_count; i++) {
        const uint32_t obj = g.tracer_objects + i * g.tracer_object_stride;
        // A zero first word marks an object slot not in use.
        if (cpu->read32(cpu, obj) == 0) continue;
        s_t.live++;
        if (!ribbon_object(cpu, cam, c, obj)) s_t.boxed++;
    }
}

// The mesh routine's index list, from the record at a0: each usable entry pairs the next item.
void mesh_pair(CPUState *cpu, int first)
{
    const uint32_t rec = s_t.mesh_a0, list = cpu->read32(cpu, rec + 8),
                   shift = cpu->read32(cpu, rec + 16);
    if (list < 0x80000000u || list >= 0x80800000u) return;
    const uint32_t verts = game_profile().tracer_mesh_vertices;
    int next = first;
    // Entries are 8 bytes long; a first word of all ones ends the list, as does reaching the end
    // of RAM or running out of items.
    for (uint32_t e = list; next < s_t.count && e + 8 <= 0x80800000u; e += 8) {
        const uint32_t w = cpu->read32(cpu, e);
        if (w == 0xFFFFFFFFu) return;
        int32_t l = 0;
        uint32_t low = 0xFu;
        for (int k = 0; k < 4; k++) {
            // Each byte of the word is a vertex index scaled by 8. An index of 128 or more gives
            // an offset of 1024 or beyond and ends the walk, not just the entry.
            const uint32_t off = ((w >> (8 * k)) & 0xFFu) * 8u;
            if (off >= 1024) return;
            const uint32_t v = cpu->read32(cpu, verts + off + 4);
            // The upper half is added up as a signed depth, while the AND of the low bits keeps
            // only flags that all four vertices share.
            l += (int16_t)(v >> 16);
            low &= v;
        }
        // An entry skipped here or by the range test below is taken to have no packet, so next
        // stays put.
        if (low & 0xFu) continue;
        // The average of the four depths, scaled up by the shift: a sum of 400 with shift 2 gives
        // 100 * 4 = 400. Shifts above 23 apply no scaling.
        const double depth = l * 0.25 * (shift > 23 ? 1.0 : std::ldexp(1.0, (int)shift));
        // Done in floating point so that a large shift cannot overflow an integer. A sum of 4096
        // with shift 8 gives 8 * 256 = 2048 and is skipped.
        if (std::ldexp((double)(l >> 9), shift > 64 ? 64 : (int)shift) > 2047) continue;
        s_t.items[next].depth = particle_depth_value(depth);
        s_t.items[next++].paired = 1;
    }
}

void census(const char *name, uint32_t begin, uint32_t end, int first, uint32_t fed)
{
    if (!dormant_census_due(ENV_TRACER_CENSUS, tindrel_frame)) return;
    int unpaired = 0;
    for (int i = first; i < s_t.count; i++)
        unpaired += !s_t.items[i].paired;
    // The head covers this call's slice only, while tick counts the whole frame's list. On a mesh
    // call the predicted, live and boxed figures are still those of the last ribbon call.
    dormant_census_head("tracer-census", name, begin, end, s_t.items + first, s_t.count - first);
    fprintf(stderr, " fed_tris=%u predicted=%d unpaired=%d live=%d boxed=%d tick=%d\n", fed,
            s_t.npred, unpaired, s_t.live, s_t.boxed, s_t.count);
}

// The common body of both hooks: capture this call's items onto the frame's list, pair, feed.
int run(CPUState *cpu, uint32_t addr, const SrendDesc *desc, int ribbon)
{
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, desc, &begin, &end, &native_on, &verify_on)) return 0;
    // The first call of a new frame, from either hook, empties the shared list; later calls
    // append.
    if (s_t.frame != tindrel_frame) {
        s_t.frame = tindrel_frame;
        s_t.count = 0;
    }
    const int first = s_t.count;
    uint32_t fed = 0;
    if (begin < end) {
        // The cap is an index into the frame's list, not a number of items for this call, so it
        // starts from first and stops at the array's end.
        const int cap = first + DORMANT_TRACER_MAX_CALL < DORMANT_TRACER_MAX_FRAME
                            ? first + DORMANT_TRACER_MAX_CALL
                            : DORMANT_TRACER_MAX_FRAME;
        dormant_capture(cpu, begin, end, 12, 13, s_t.items, &s_t.count, cap, s_t.code_hist,
                        s_t.len_hist);
    }
    if (ribbon) {
        ribbon_predict(cpu);
        const int n = s_t.count - first;
        // All or nothing: pairing is by order, so with differing counts there is no telling which
        // packet lacks its prediction, and all of them keep their captured depth.
        if (n >= 1 && n == s_t.npred)
            for (int k = 0; k < n; k++) {
                s_t.items[first + k].depth = s_t.pred[k];
                s_t.items[first + k].paired = 1;
            }
    } else if (s_t.count > first) {
        mesh_pair(cpu, first);
    }
    // Feeds only this call's slice, since earlier calls of the frame have already fed theirs.
    if (s_t.count > first && native_on && render_path_enabled(RP_TRACER) &&
        env_switch_on(ENV_TRACERS))
        fed = tracers_native_feed(s_t.items + first, s_t.count - first);
    census(ribbon ? "ribbon" : "mesh", begin, end, first, fed);
    return path_srend_done(desc);
}

} // namespace

const FeatureModule *tracers_native_module(void)
{
    return &TRACERS_MODULE;
}

void tracers_native_init(const HostOptions *)
{
    const GameProfile &g = game_profile();
    // Slots fill from the front, so a profile with only the mesh hook has it in slot 0. The rest
    // are cleared in case init runs again.
    int n = 0;
    if (g.tracer_ribbon_hook) s_hooks[n++] = {g.tracer_ribbon_hook, tracers_native_ribbon_hook, 0};
    if (g.tracer_mesh_hook) s_hooks[n++] = {g.tracer_mesh_hook, tracers_native_mesh_hook, 0};
    for (; n < 3; n++)
        s_hooks[n] = {0, nullptr, 0};
}

int tracers_native_ribbon_hook(CPUState *cpu, uint32_t addr)
{
    return run(cpu, addr, &RIBBON_DESC, 1);
}

int tracers_native_mesh_hook(CPUState *cpu, uint32_t addr)
{
    return run(cpu, addr, &MESH_DESC, 0);
}

void tracers_native_mesh_args(CPUState *cpu, uint32_t, uint32_t)
{
    // Register 4 is a0 in the MIPS convention.
    s_t.mesh_a0 = cpu->gpr[4];
}

// Serves both the hook, with one call's slice, and the in-between leg, with the frame's whole
// list. One tag covers all items and is cleared at the end.
uint32_t tracers_native_feed(const DormantItem *items, int count)
{
    native_scene_begin_frame((int32_t)tindrel_frame);
    native_scene_set_tag(DORMANT_BEAM_TAG);
    uint32_t tris = 0;
    for (int i = 0; i < count; i++)
        tris += dormant_feed_poly(items[i]);
    native_scene_set_tag(0);
    return tris;
}

// Ignores move and alpha: the ribbons and meshes are repeated at their captured positions.
void tracers_native_inter(CPUState *, int, float)
{
    if (path_should_feed(RP_TRACER) && env_switch_on(ENV_TRACERS))
        tracers_native_feed(s_t.items, s_t.count);
}

const DormantItem *tracers_native_items(int *count)
{
    *count = s_t.count;
    return s_t.items;
}

// Copies at most max depths but returns the full count, so a caller can tell that its buffer was
// too short. Each of the output pointers may be null.
int tracers_native_ribbon_predictions(float *depths, int max, int *live, int *boxed)
{
    const int n = s_t.npred < max ? s_t.npred : max;
    if (depths) memcpy(depths, s_t.pred, sizeof(float) * (size_t)n);
    if (live) *live = s_t.live;
    if (boxed) *boxed = s_t.boxed;
    return s_t.npred;
}

// Also empties the hook slots, so init must run again before the hooks are offered.
void tracers_native_reset_for_test(void)
{
    memset(&s_t, 0, sizeof s_t);
    s_ribbon_state = s_mesh_state = {};
    for (FeatureHook &h : s_hooks)
        h = {0, nullptr, 0};
}
