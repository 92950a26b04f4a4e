// core/native/paths/moby/moby_host_tri.cpp: host-built triangles through the moby emitter.
#include "core/native/paths/moby/moby_host_tri.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/path_camera.h"
#include "core/runtime/guest_window.h"
#include "recomp/src/psx_cpu.h"
#include <cstdint>

// Sends triangles given as camera-space points through the moby emitter, using state that belongs
// to the calling thread. A face begin loads the context from an object and drops the anchor, so a
// screen anchor must be set after it and lasts until the next begin. Emission then projects each
// corner with the camera this state selects and hands the three vertices on.
enum : uint32_t { OBJ_ANGLE_TOP = 71 };

// The calling thread's screen anchor; cleared by each face begin.
struct ScreenAnchor {
    bool set;
    double x, y;
};
static thread_local ScreenAnchor t_anchor;

// A 4.12 identity, where 4096 is one: the points are already in camera space, so projecting them
// must not turn them again.
static const int32_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};

void moby_native_face_begin(CPUState *cpu, uint32_t object)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &ops = moby_game_ops();
    MobyFaceContext *ctx = moby_native_face_context();
    ctx->moby = object;
    ctx->klass = object ? (uint16_t)cpu->read16(cpu, object + gp.object_class) : 0;
    ctx->depth_offset = object ? (int8_t)cpu->read8(cpu, object + OBJ_ANGLE_TOP) : 0;
    // The static range is tested first, so an object found in both ranges gets route 2.
    ctx->route = guest_hud_static_object_contains(object) ? 2 : guest_hud_object_contains(object) ? 1 : 0;
    // The tests run from left to right, so the focus hook is called only when it exists and the
    // object is a world object with its address high bit set. Object 0 fails the address test.
    ctx->front = ctx->route == 0 && (object & 0x80000000u) && ops.is_focus && ops.is_focus(cpu, object) ? 1 : 0;
    ctx->key = 0;
    ctx->special = 0;
    t_anchor = ScreenAnchor{};
}

void moby_native_face_screen_anchor(double x, double y)
{
    t_anchor = {true, x, y};
    MobyFaceContext *ctx = moby_native_face_context();
    // Overrides the route and front flag that the begin derived from the object; its class and
    // depth offset stay in force.
    ctx->route = 2;
    ctx->front = 0;
}

const NativeCamera *moby_native_pick_camera(double offsets[2])
{
    const NativeCamera *cam;
    if (t_anchor.set) {
        cam = moby_native_console_camera();
        offsets[0] = t_anchor.x;
        offsets[1] = t_anchor.y;
        return cam;
    }
    const uint32_t m = moby_native_face_context()->moby;
    // Asks the ranges about the object again instead of reading the context's route.
    const bool hud = guest_hud_static_object_contains(m) || guest_hud_object_contains(m);
    cam = hud ? moby_native_console_camera() : moby_native_camera();
    offsets[0] = cam->ofx;
    offsets[1] = cam->ofy;
    return cam;
}

// One camera-space point as a vertex item: the plain projection, or the clamped one when near.
static MobyProjVertex project(const double p[3])
{
    double off[2];
    const NativeCamera *cam = moby_native_pick_camera(off);
    double sx, sy;
    int32_t sat = 0;
    const double d = path_project(IDENTITY, nullptr, p[0], p[1], p[2], off[0], off[1], cam, &sx, &sy, &sat);
    MobyProjVertex v{};
    // The plain projection must be stored before the clamp call, which gets pointers to these same
    // fields: when it returns 0, these values are the result.
    v.sx = (float)sx;
    v.sy = (float)sy;
    const double zero[3] = {0, 0, 0};
    v.clamped = moby_native_clamp_project(IDENTITY, zero, p[0], p[1], p[2], d, off[0], off[1], cam, &v.sx, &v.sy);
    v.depth = (float)d;
    v.flags = sat;
    v.rx = (float)p[0];
    v.ry = (float)p[1];
    v.rz = (float)p[2];
    v.w = (float)d;
    v.record = -1;
    return v;
}

int moby_native_project_point(const double p[3], float *sx, float *sy)
{
    const MobyProjVertex v = project(p);
    *sx = v.sx;
    *sy = v.sy;
    return v.clamped;
}

void moby_native_emit_points(const double p[3][3], const uint32_t colour[3], const int32_t uv[6],
                             int32_t textured, int32_t tpage_x, int32_t tpage_y, int32_t clut_x,
                             int32_t clut_y, int32_t bpp, int32_t blend, uint32_t key)
{
    const MobyProjVertex v0 = project(p[0]), v1 = project(p[1]), v2 = project(p[2]);
    MobyFaceContext *ctx = moby_native_face_context();
    // The key and face mode travel through the thread's context and not as arguments, so they must
    // be written before the emit call.
    ctx->key = key;
    ctx->special = 0;
    moby_native_emit_tri(&v0, &v1, &v2, colour[0], colour[1], colour[2], uv[0], uv[1], uv[2], uv[3], uv[4],
                         uv[5], textured, tpage_x, tpage_y, clut_x, clut_y, bpp, blend);
}
