// core/native/paths/moby/moby_occl.cpp: the occlusion cache's records and verdicts.
#include "core/native/paths/moby/moby_occl.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>

// Keeps a direct-mapped table of where each object last landed on screen and decides from it
// whether the object can be skipped as hidden. Building an object records its rectangle, nearest
// depth and speed; a later query widens that rectangle for the time passed, runs the grid test and
// stores the verdict in the same slot. Two objects can share a slot, the newer record replacing
// the older, so queries compare the stored object first. Without a usable record the answer is 0,
// not hidden.
static MobyOcclEntry s_entries[MOBY_OCCL_ENTRIES];
static MobyOcclEntry s_loaded;
static MobyOcclCounters s_count;
static float s_turn;
static MobyOcclTestFn s_test = native_occlusion_test;
static int s_verify = -1;

uint32_t moby_native_occl_slot(uint32_t object)
{
    // Bits 16 to 25 of the product give an index from 0 to 1023, which must match the table size.
    return ((uint32_t)((object >> 3) * 0x9E3779B1u) >> 16) & 0x3FFu;
}

void moby_native_occl_record(CPUState *cpu, uint32_t object, const MobyProjVertex *v, int32_t count,
                             const double pos[3], uint32_t anim_header)
{
    // With no vertices the earlier record stays as it was.
    if (count <= 0) return;
    float x0 = v[0].sx, x1 = v[0].sx, y0 = v[0].sy, y1 = v[0].sy, d = v[0].depth;
    for (int32_t i = 1; i < count; i++) {
        x0 = fminf(x0, v[i].sx);
        x1 = fmaxf(x1, v[i].sx);
        y0 = fminf(y0, v[i].sy);
        y1 = fmaxf(y1, v[i].sy);
        d = fminf(d, v[i].depth);
    }
    MobyOcclEntry &e = s_entries[moby_native_occl_slot(object)];
    const uint32_t frame = tindrel_frame;
    float motion = 0, depth_motion = 0;
    // Speed is averaged over the frames elapsed: a centre that moved 6 across and 8 down in 2
    // frames gives 10 / 2 = 5. A second record in the same frame keeps the earlier speed, since
    // the divisor would be 0.
    if (e.object == object && e.frame != frame) {
        const float n = (float)(frame - e.frame);
        const float dx = (x0 + x1 - e.min_x - e.max_x) * 0.5f, dy = (y0 + y1 - e.min_y - e.max_y) * 0.5f;
        motion = sqrtf(dx * dx + dy * dy) / n;
        depth_motion = fabsf(d - e.min_depth) / n;
    } else if (e.object == object) {
        motion = e.motion;
        depth_motion = e.depth_motion;
    }
    // The verdict has its own object and epoch keys, so it outlives the clearing below and can
    // still be reused this epoch.
    const uint32_t verdict_object = e.verdict_object, verdict_epoch = e.verdict_epoch;
    const uint8_t verdict = e.verdict;
    e = {};
    e.object = object;
    e.frame = frame;
    e.min_x = x0, e.min_y = y0, e.max_x = x1, e.max_y = y1;
    e.min_depth = d;
    e.motion = motion;
    e.depth_motion = depth_motion;
    e.verdict_object = verdict_object, e.verdict_epoch = verdict_epoch, e.verdict = verdict;
    // Otherwise radius stays 0 from the clearing, and the record can't be reprojected once it is
    // more than 2 frames old.
    if ((anim_header & 0x80000000u) && pos[2] >= 64) {
        const NativeCamera *cam = moby_native_camera();
        const GameProfile &gp = game_profile();
        e.centre_depth = (float)pos[2];
        e.centre_x = (float)(pos[0] * cam->eff_h / pos[2] + cam->ofx);
        e.centre_y = (float)(pos[1] * cam->eff_h / pos[2] + cam->ofy);
        e.radius = (int32_t)(cpu->read8(cpu, anim_header + gp.model_byte_e) & 0xFFu) * 16;
        e.cls = (int32_t)(cpu->read16(cpu, object + gp.object_class) & 0xFFFFu);
    }
}

static void occl_camera(NativeOcclCamera *out)
{
    CameraBasis b;
    path_camera_basis(moby_native_camera(), &b);
    for (int i = 0; i < 3; i++) out->v[i] = b.position[i];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) out->v[3 + 3 * r + c] = b.rows[r][c];
    out->valid = 1;
}

int moby_native_occl_cached(CPUState *cpu, uint32_t object)
{
    MobyOcclEntry &e = s_entries[moby_native_occl_slot(object)];
    const int canon = host_canon_present();
    const uint32_t epoch = canon_capture_epoch();
    // The canonical present never takes this shortcut; it recomputes and refreshes the verdict
    // that later presents reuse.
    if (!canon && e.verdict_object == object && e.verdict_epoch == epoch) return e.verdict;
    if (guest_hud_static_object_contains(object) || guest_hud_object_contains(object)) {
        s_count.hud++;
        return 0;
    }
    if (e.object != object) {
        s_count.no_record++;
        return 0;
    }
    const NativeCamera *cam = moby_native_camera();
    const uint32_t f = tindrel_frame - e.frame;
    float x0 = e.min_x, y0 = e.min_y, x1 = e.max_x, y1 = e.max_y, depth;
    double u, t;
    // An older record is moved to the object's present position, provided the class still matches
    // and the age is at most 64 frames.
    if (f > 2) {
        const int32_t cls = (int32_t)(cpu->read16(cpu, object + game_profile().object_class) & 0xFFFFu);
        double p[3];
        moby_native_interp_miss_log(cpu, object, p);
        if (e.radius <= 0 || e.centre_depth <= 1 || e.min_depth <= 0 || f > 64 || cls != e.cls || p[2] < 64) {
            s_count.unusable++;
            return 0;
        }
        s_count.reprojected++;
        const double z = p[2], h = cam->eff_h;
        // Size scales inversely with depth: recorded at 2000 and now at 1000, s is 2 and the
        // offsets from the centre double. The rectangle is then grown to hold the projected radius
        // too.
        const double s = e.centre_depth / z;
        const double nx = p[0] * h / z + cam->ofx, ny = p[1] * h / z + cam->ofy;
        const double rp = h * e.radius / z;
        x0 = (float)fmin(nx + (e.min_x - e.centre_x) * s, nx - rp);
        x1 = (float)fmax(nx + (e.max_x - e.centre_x) * s, nx + rp);
        y0 = (float)fmin(ny + (e.min_y - e.centre_y) * s, ny - rp);
        y1 = (float)fmax(ny + (e.max_y - e.centre_y) * s, ny + rp);
        depth = (float)fmin((z - e.radius) * e.min_depth / e.centre_depth, e.min_depth / s);
        u = 0;
        t = 1;
    } else {
        depth = e.min_depth;
        // The floor of 512 caps the depth term at 200 times fov_factor, however near the object
        // is.
        u = fmax(1.5 * e.motion, 102400.0 * cam->fov_factor / fmax(512.0, e.min_depth));
        // Counts one frame even for a record made this frame.
        t = f + 1.0;
    }
    // For a slow object at depth 5120, one frame old, with fov_factor 1 and no turn: u = 20, t =
    // 2, so the margin is 48 and the test depth 5120 - 1200 = 3920. A larger, nearer box favours
    // drawing when the object may have moved.
    const float margin = (float)((u + cam->fov_factor * s_turn) * t + 8);
    const float test_depth = (float)(depth - fmax(1.5 * e.depth_motion, 600.0) * t);
    NativeOcclCamera oc;
    occl_camera(&oc);
    const int hidden = s_test(x0 - margin, y0 - margin, x1 + margin, y1 + margin, test_depth, &oc) ? 1 : 0;
    e.verdict_object = object;
    e.verdict_epoch = epoch;
    e.verdict = (uint8_t)hidden;
    if (canon) {
        s_count.canon_verdicts++;
        s_count.canon_hidden += (uint32_t)hidden;
    } else {
        s_count.other_verdicts++;
        s_count.other_hidden += (uint32_t)hidden;
    }
    return hidden;
}

int moby_native_occl_verify_load(uint32_t object)
{
    // The switch is read on first use and kept until a reset sets it back to -1.
    if (s_verify < 0) s_verify = env_switch_on(ENV_MOBY_OCCL_VERIFY) != 0;
    if (!s_verify) return 0;
    s_count.verify_checks++;
    // Copied without comparing the object, so the caller must check whose entry it is; the next
    // load overwrites it.
    s_loaded = s_entries[moby_native_occl_slot(object)];
    return 1;
}

const MobyOcclEntry &moby_native_occl_loaded(void) { return s_loaded; }

const MobyOcclEntry &moby_native_occl_entry(uint32_t object)
{
    // Refers to the live slot, which may belong to another object and changes with the next record
    // there.
    return s_entries[moby_native_occl_slot(object)];
}

void moby_native_set_cam_turn(float turn) { s_turn = turn; }
float moby_native_cam_turn(void) { return s_turn; }
void moby_native_occl_camera(NativeOcclCamera *out) { occl_camera(out); }

MobyOcclCounters moby_native_occl_counters(void) { return s_count; }

void moby_native_occl_set_test_for_test(MobyOcclTestFn fn)
{
    s_test = fn ? fn : native_occlusion_test;
}

void moby_native_occl_reset_for_test(void)
{
    // The installed grid test is left in place; passing null to its setter restores the default.
    for (MobyOcclEntry &e : s_entries) e = {};
    s_loaded = {};
    s_count = {};
    s_turn = 0;
    s_verify = -1;
}
