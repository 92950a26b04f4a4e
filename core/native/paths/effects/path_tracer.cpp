// core/native/paths/effects/path_tracer.cpp: the tracer path: the capture before the game's routine,
// the ribbon build and feed, the in-between leg.
#include "core/native/paths/effects/path_tracer.h"
#include "core/host/base/game_addresses.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstring>

namespace {

// Filled by the pre-call and read by both feeds. It outlives the hooked call, so an in-between
// present can rebuild the same ribbons with a newer camera.
TracerCapture s_cap;
SrendState s_state;
const SrendDesc TRACER_DESC = {.path = RP_TRACER,
                               .span = "tracer.srend",
                               .srend = tracer_native_srend,
                               .pre_call = tracer_native_capture,
                               .state = &s_state};
FeatureHook s_hooks[2] = {{TRACER_HOOK_ADDRESS, tracer_native_hook, 0}, {0, nullptr, 0}};
const FeatureModule TRACER_MODULE = {"tracer_native", nullptr, s_hooks};

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}

float depth_value(double d)
{
    // Maps distance into 0..1, larger meaning farther: 4096 gives 0.5. Below 1 the result is
    // pinned to the value at 1, 1/4097, so the curve has no jump.
    return d < 1.0 ? 1.0f / 4097.0f : (float)(d / (d + 4096.0));
}

struct RibbonPoint {
    double ax, ay, bx, by;
    uint32_t colour;
    double depth;
};

// Each s flag picks the corner's edge, 0 for a and 1 for b. Two calls can therefore cover the
// strip between two points without copying corners.
void ribbon_tri(const RibbonPoint &p0, int s0, const RibbonPoint &p1, int s1, const RibbonPoint &p2,
                int s2)
{
    const RibbonPoint *p[3] = {&p0, &p1, &p2};
    const int side[3] = {s0, s1, s2};
    SceneTri t;
    memset(&t, 0, sizeof t);
    for (int k = 0; k < 3; k++) {
        const double x = side[k] ? p[k]->bx : p[k]->ax, y = side[k] ? p[k]->by : p[k]->ay;
        t.v[k] = {(float)x, (float)y, depth_value(p[k]->depth), 0.0f, 0.0f,
                  p[k]->colour | 0xFF000000u, 0.0f};
    }
    t.blend = 2;
    native_scene_add_tri(&t, SCENE_CAT_ACTOR, 0);
}

} // namespace

const FeatureModule *tracer_native_module(void)
{
    return &TRACER_MODULE;
}

void tracer_native_srend(CPUState *cpu, uint32_t)
{
    path_module_calls()->call_required(cpu, TRACER_HOOK_ADDRESS);
}

int tracer_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, &TRACER_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    // The feed must come after the run, because the run's pre-call is what fills the capture.
    if (native_on && s_cap.count > 0 && render_path_enabled(RP_TRACER)) tracer_native_feed(cpu);
    return path_srend_done(&TRACER_DESC);
}

void tracer_native_capture(CPUState *cpu, uint32_t native_on, uint32_t)
{
    if (!native_on) return;
    // Cleared before the table is read, so a frame without tracers leaves nothing to draw.
    s_cap.count = 0;
    // The count table holds 1,252 entries: a garbage count walks no further than that.
    const int32_t count = (int32_t)rd32(cpu, kelto_tracer_count_address);
    const uint32_t entries =
        count <= 0 ? 0u
                   : ((uint32_t)count < kelto_tracer_table_entries ? (uint32_t)count
                                                                   : kelto_tracer_table_entries);
    for (uint32_t i = 0; i < entries && s_cap.count < TRACER_MAX_SLOTS; i++) {
        const int32_t n = (int32_t)rd32(cpu, kelto_tracer_table_address + 4 * i);
        // Two parallel arrays: the point counts come first, and the list pointers start 4 * 1252 =
        // 5008 bytes later.
        const uint32_t p =
            rd32(cpu, kelto_tracer_table_address + 4 * kelto_tracer_table_entries + 4 * i);
        // Rejected entries use up no slot, so the sixteen slots hold usable tracers only.
        if (n <= 0 || !(p & 0x80000000u)) continue;
        TracerSlot &s = s_cap.slot[s_cap.count++];
        s.n = n < TRACER_MAX_POINTS ? n : TRACER_MAX_POINTS;
        for (int k = 0; k < s.n; k++) {
            // Points are 28 bytes apart, with the position in the first three words and the age at
            // +24.
            const uint32_t at = p + 28u * (uint32_t)k;
            s.p[k] = {(int32_t)rd32(cpu, at), (int32_t)rd32(cpu, at + 4), (int32_t)rd32(cpu, at + 8),
                      (int32_t)rd32(cpu, at + 24)};
        }
    }
}

bool tracer_project_point(const NativeCamera *cam, double x, double y, double z, double *sx,
                          double *sy, double *depth)
{
    double X, Y, Z;
    path_matrix_apply(cam->matrix, cam->pos[1] - y, cam->pos[2] - z, x - cam->pos[0], &X, &Y, &Z);
    *depth = Z;
    // Keeps the divide below away from zero and from points behind the camera. The depth is still
    // reported.
    if (Z <= 1.0) {
        *sx = 0;
        *sy = 0;
        return false;
    }
    *sx = cam->eff_h * X / Z + cam->ofx;
    *sy = cam->eff_h * Y / Z + cam->ofy;
    return true;
}

void tracer_native_feed(CPUState *cpu)
{
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    // Level 63 draws its tracers a quarter as wide, red and green swapped.
    const bool mode63 = rd32(cpu, kelto_level_address) == 63;
    native_scene_set_tag(TRACER_SCENE_TAG);
    native_scene_begin_frame((int32_t)tindrel_frame);
    for (int s = 0; s < s_cap.count; s++) {
        const TracerSlot &slot = s_cap.slot[s];
        if (slot.n <= 1) continue;
        RibbonPoint prev = {};
        bool have_prev = false;
        int projected = 0;
        // The last point is never drawn itself; it only gives its predecessor a direction.
        for (int e = 0; e <= slot.n - 2; e++) {
            const TracerPoint &pt = slot.p[e];
            double sx, sy, depth;
            // A skipped point leaves prev alone, so the ribbon bridges the gap to the next
            // accepted point.
            if (pt.w > 80 || !tracer_project_point(&cam, pt.x, pt.y, pt.z, &sx, &sy, &depth))
                continue;
            projected++;
            const TracerPoint &nb = slot.p[e + 1];
            double nx, ny, nd, dx = 0, dy = 0;
            // If the neighbour can't be projected, the direction stays zero and the ribbon pinches
            // to no width here.
            if (tracer_project_point(&cam, nb.x, nb.y, nb.z, &nx, &ny, &nd)) {
                dx = nx - sx;
                dy = ny - sy;
            }
            const double len = std::sqrt(dx * dx + dy * dy);
            // Widths grow 0, 20000, 40000 over the first three points, then hold 70000 until the
            // closing point drops to 0.
            int32_t w = e <= 2 ? e * 20000 : (e == slot.n - 2 ? 0 : 70000);
            if (mode63) w >>= 2;
            double ox = 0, oy = 0;
            if (len > 1e-6 && depth > 1.0) {
                // The offset is the screen direction turned by 90 degrees, with length w / depth.
                // For dx 3, dy 4, depth 1000 and w 70000, f is 14 and the offset (56, -42), 70
                // pixels to each side.
                const double f = w / (len * depth);
                ox = dy * f;
                oy = -dx * f;
            }
            int32_t r = 150 - 2 * pt.w, g = 150 - 4 * pt.w, b = 150 - 10 * pt.w;
            // Blue runs out at age 15, green at 38 and red at 75. A negative value would spill
            // into the other channels when packed.
            r = r < 0 ? 0 : r;
            g = g < 0 ? 0 : g;
            b = b < 0 ? 0 : b;
            if (mode63) {
                const int32_t t = r;
                r = g;
                g = t;
            }
            RibbonPoint cur = {sx + ox, sy + oy, sx - ox, sy - oy,
                               (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16, depth};
            if (projected >= 2 && have_prev && depth < 256000.0) {
                ribbon_tri(cur, 0, cur, 1, prev, 0);
                ribbon_tri(cur, 1, prev, 1, prev, 0);
            }
            prev = cur;
            have_prev = true;
        }
    }
    // Clears the tag so that triangles added later don't join the tracer group.
    native_scene_set_tag(0);
}

void tracer_native_inter(CPUState *cpu)
{
    if (path_should_feed(RP_TRACER) && s_cap.count > 0) tracer_native_feed(cpu);
}

const TracerCapture *tracer_native_captured(void)
{
    return &s_cap;
}

void tracer_native_reset_for_test(void)
{
    memset(&s_cap, 0, sizeof s_cap);
    s_state = {};
}
