// core/native/paths/moby/moby_pull.cpp: the moby vertex pull, the clamped projection, the animation
// keys and the animation switch kind.
#include "core/native/paths/moby/moby_pull.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/game_models.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>

// Decodes a model's vertex streams into a pose and projects it with the native camera.
// moby_native_prim_pull places the object, opens up to four streams (two keyframes for each of two
// poses), steps them together vertex by vertex, blends, projects, and lets
// moby_native_clamp_project replace the screen position of near vertices. The animation helpers
// serve its callers by turning an object's animation bytes into headers and keyframes and by
// classifying a switch. The state kept between calls is the set of cached environment switches.
enum : int64_t { TRANSLATION_LIMIT = 2016031 };

struct PullSwitches {
    bool read;
    bool otbias, negctl, depthdbg;
    int32_t f0, f1;
};
static PullSwitches s_sw;

static const PullSwitches &switches(void)
{
    // The environment is read on the first call and cached; a later change has no effect until the
    // test reset clears the cache.
    if (!s_sw.read) {
        s_sw.read = true;
        s_sw.otbias = env_switch_on(ENV_MOBY_OTBIAS) != 0;
        s_sw.negctl = env_switch_on(ENV_MOBY_VERIFY_NEGCTL) != 0;
        const char *d = env_switch_text(ENV_DEPTHDBG);
        // Both numbers are required: "120,180" logs frames 120 to 180 inclusive, while "120" alone
        // leaves the log off.
        s_sw.depthdbg = d && sscanf(d, "%d,%d", &s_sw.f0, &s_sw.f1) == 2;
    }
    return s_sw;
}

static uint8_t byte_at(CPUState *cpu, uint32_t addr)
{
    return cpu->read8(cpu, addr);
}

static int16_t s16(int64_t v)
{
    // Keeps the low 16 bits and reads them as signed, so 40000 becomes -25536.
    return (int16_t)(uint16_t)(v & 0xFFFF);
}

struct Stream {
    ModelStreamReader r;
    // Set by open_stream. The second keyframe of a pose is optional, and the vertex loop tests
    // this before stepping it.
    bool on;
};

static void open_stream(CPUState *cpu, Stream *s, uint32_t header, uint32_t keyframe)
{
    const MobyGameOps &o = moby_game_ops();
    const uint32_t shift = byte_at(cpu, header + game_profile().model_byte_a) + 1u;
    o.model_open(cpu, &s->r, header, keyframe, shift);
    s->on = true;
}

// Streams are sequential: each open one must be stepped exactly once per vertex, with first set
// for vertex 0, or the poses would blend different vertices.
static void step(CPUState *cpu, Stream *s, int first, double out[3])
{
    moby_game_ops().next_delta(cpu, &s->r, first);
    out[0] = s->r.c0;
    out[1] = s->r.c1;
    out[2] = s->r.c2;
}

static double blend_weight(uint32_t word)
{
    const GameProfile &gp = game_profile();
    // The weight is in 4096ths, so a field of 2048 gives 0.5.
    return (double)((word >> gp.anim_frame_shift) & gp.anim_frame_mask) / 4096.0;
}

int moby_native_clamp_project(const int32_t m[9], const double t[3], double x, double y, double z,
                              double k, double ofx, double ofy, const NativeCamera *cam, float *sx,
                              float *sy)
{
    // Counts vertices against the effective height for the census; the decision itself is the next
    // test, against cam->h.
    if (k <= 0 || !(2.0 * k > cam->eff_h))
        fov_census_count(fov_census.moby_near_eff);
    // With h at 320, a vertex at depth 161 keeps its plain projection and one at 160 is
    // re-projected. On a return of 0, sx and sy are left as the caller set them.
    if (k > 0 && 2.0 * k > cam->h) return 0;
    ProjectedVertex pv;
    path_project_transform(m, t, x, y, z, ofx, ofy, cam, 1, &pv);
    *sx = (float)pv.sx;
    *sy = (float)pv.sy;
    fov_census_count(fov_census.moby_near);
    return 1;
}

int32_t moby_native_prim_pull(CPUState *cpu, const MobyPullInput *in, MobyProjVertex *out,
                              int32_t capacity)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    if (!o.model_open || !o.next_delta || capacity <= 0) return 0;
    if (!(in->header_a & 0x80000000u) || !(in->keyframe_a & 0x80000000u)) return 0;
    const uint32_t s = byte_at(cpu, in->header_a + gp.model_shift_byte);
    // Scale 4 / 2^s: 1 for s = 2. The shifted lambda is its integer counterpart; its cap of 63
    // avoids an undefined shift, as s can be up to 255.
    const double o_scale = 4.0 / ldexp(1.0, s < 30 ? (int)s : 30);
    const int64_t m = in->w0 & 0xFFu;
    const int64_t ix = in->pos[0], iy = in->pos[1], iz = in->pos[2];
    auto shifted = [s](int64_t v) { return (v * 4) >> (s < 63 ? s : 63); };

    double T[3], D;
    if (m != 0) {
        const int64_t zs = shifted(iz);
        // The largest accepted product, 2016031, shifts right by 5 to 63000; objects beyond that
        // are refused.
        if (m * zs > TRANSLATION_LIMIT) return 0;
        const int64_t t = m * s16(zs);
        if (in->pos_d) {
            // The scale byte counts in 32nds. At m = 32 the position is kept whole and D is 0; at
            // m = 16 the object moves to half the distance and D holds the other half of its
            // depth, so that D + kz sorts it where it really stands.
            const double k = (in->scale_override >= 0 ? in->scale_override : (double)m) * 0.03125;
            for (int a = 0; a < 3; a++)
                T[a] = in->pos_d[a] * o_scale * k;
            D = in->pos_d[2] * o_scale * (1.0 - k);
        } else {
            // The integer form of the same split: m = 16 and zs = 1000 give T[2] = 500 and D =
            // 500.
            T[0] = (double)((m * s16(shifted(ix))) >> 5);
            T[1] = (double)((m * s16(shifted(iy))) >> 5);
            T[2] = (double)(t >> 5);
            D = (double)zs - T[2];
        }
    } else {
        for (int a = 0; a < 3; a++)
            T[a] = in->pos_d ? in->pos_d[a] * o_scale : (double)shifted(in->pos[a]);
        D = 0;
    }

    const PullSwitches &sw = switches();
    const double centre = 4.0 * (in->pos_d ? in->pos_d[2] : (double)iz);
    // Only the sign matters later: a positive value takes 127 off each vertex depth.
    const double bias = sw.otbias ? fmax(0.0, centre) : 0.0;
    const uint32_t frame = tindrel_frame;
    if (sw.depthdbg && (int64_t)frame >= sw.f0 && (int64_t)frame <= sw.f1)
        fprintf(stderr, "[mb-pull vbl=%u] hdr=%08X w0=%08X dofs=%d centre=%.0f\n", frame,
                in->header_a, in->w0, (int)(int8_t)(in->w0 >> 16), centre);

    // The far vertex count needs a negative zsf4 and extended detail switched off; negctl inverts
    // the choice.
    const bool far = (in->zsf4 < 0 && !g_nolod_extended.load()) != sw.negctl;
    const uint32_t count =
        byte_at(cpu, in->header_a + (far ? gp.model_byte_d : gp.model_byte_c));
    if (count == 0) return 0;
    const int32_t n = (int32_t)count < capacity ? (int32_t)count : capacity;

    Stream a = {}, b = {}, c = {}, d = {};
    open_stream(cpu, &a, in->header_a, in->keyframe_a);
    const double wb = blend_weight(in->w0);
    // Without a weight or a valid second keyframe the first pose stands alone. A missing second
    // header means that both keyframes belong to header A.
    if (wb != 0 && (in->keyframe_b & 0x80000000u))
        open_stream(cpu, &b, (in->header_b & 0x80000000u) ? in->header_b : in->header_a,
                    in->keyframe_b);
    double ws = 0;
    const MobyPose *sp = in->secondary;
    const bool second = sp && (sp->keyframe_a & 0x80000000u);
    if (second) {
        open_stream(cpu, &c, sp->header_a, sp->keyframe_a);
        // Shifted left by 8 to bring the secondary word's weight to the bits blend_weight reads.
        ws = blend_weight(sp->blend_word << 8);
        if (ws != 0 && (sp->keyframe_b & 0x80000000u)) open_stream(cpu, &d, sp->header_b, sp->keyframe_b);
    }

    const NativeCamera *cam = in->camera;
    // Cancels the 1 / 2^s of the object scale for s up to 8, so that depths of models with
    // different shifts can be compared.
    const double depth_scale = ldexp(1.0, s < 8 ? (int)s : 8);
    double nearest = 1e30;
    for (int32_t i = 0; i < n; i++) {
        const int first = i == 0;
        double p[3], q[3];
        step(cpu, &a, first, p);
        if (b.on) {
            double pb[3];
            step(cpu, &b, first, pb);
            for (int k = 0; k < 3; k++)
                p[k] += (pb[k] - p[k]) * wb;
        }
        if (second) {
            step(cpu, &c, first, q);
            if (d.on) {
                double qd[3];
                step(cpu, &d, first, qd);
                for (int k = 0; k < 3; k++)
                    q[k] += (qd[k] - q[k]) * ws;
            }
            // A crossfade of 1 leaves the first pose, 0 the second.
            for (int k = 0; k < 3; k++)
                p[k] = (p[k] - q[k]) * in->crossfade + q[k];
        }
        MobyProjVertex &v = out[i];
        double sx, sy;
        int32_t flags = 0;
        const double kz = path_project(in->matrix, T, p[0], p[1], p[2], cam->ofx, cam->ofy, cam, &sx,
                                       &sy, &flags);
        v.sx = (float)sx;
        v.sy = (float)sy;
        v.flags = flags;
        // Replaces just the screen position; the depth below still comes from the plain
        // projection.
        v.clamped = moby_native_clamp_project(in->matrix, T, p[0], p[1], p[2], kz, cam->ofx,
                                              cam->ofy, cam, &v.sx, &v.sy);
        double depth = (D + kz) * depth_scale;
        if (bias > 0) depth -= 127.0;
        v.depth = (float)depth;
        v.w = (float)(kz * depth_scale);
        double rx, ry, rz;
        path_matrix_apply(in->matrix, p[0], p[1], p[2], &rx, &ry, &rz);
        v.rx = (float)rx;
        v.ry = (float)ry;
        v.rz = (float)rz;
        if (kz > 0 && depth < nearest) nearest = depth;
    }
    // Lifts the whole object by one amount, so its vertices keep their relative depths: a nearest
    // depth of -3 adds 4 to all of them and becomes 1. With no vertex in front of the camera,
    // nearest is still 1e30 and nothing moves.
    if (nearest > -1e29 && nearest < 1.0) {
        const double lift = 1.0 - nearest;
        for (int32_t i = 0; i < n; i++)
            out[i].depth = (float)((double)out[i].depth + lift);
    }
    return n;
}

int moby_native_anim_keys(CPUState *cpu, uint32_t model, const uint8_t anim[5], MobyAnimKeys *out)
{
    const GameProfile &gp = game_profile();
    const uint32_t table = model + gp.class_models;
    const uint32_t ha = cpu->read32(cpu, table + 4u * anim[0]);
    if (!(ha & 0x80000000u)) return 0;
    uint32_t blend = anim[4];
    uint32_t hb = ha;
    if (blend) {
        hb = cpu->read32(cpu, table + 4u * anim[1]);
        // An unusable second header cancels the blend, and keyframe B then equals keyframe A.
        if (!(hb & 0x80000000u)) {
            hb = ha;
            blend = 0;
        }
    }
    auto keyframe = [&](uint32_t header, uint32_t frame) {
        const uint32_t at = header + gp.model_frame_base + frame * gp.model_frame_step;
        // Depending on the profile, the frame table holds pointers to the keyframes or the
        // keyframes themselves.
        return gp.anim_frame_indirect ? cpu->read32(cpu, at) : at;
    };
    out->header_a = ha;
    out->header_b = hb;
    out->keyframe_a = keyframe(ha, anim[2]);
    out->keyframe_b = blend ? keyframe(hb, anim[3]) : out->keyframe_a;
    out->blend = blend;
    return 1;
}

int moby_native_anim_switch_kind(CPUState *cpu, uint32_t object, uint32_t old_header,
                                 uint32_t new_header, int32_t *old_count, int32_t *new_count)
{
    const uint32_t off = game_profile().model_byte_c;
    *old_count = byte_at(cpu, old_header + off);
    *new_count = byte_at(cpu, new_header + off);
    const MobyGameOps &o = moby_game_ops();
    // The counts are already written at this point, so a caller gets them for a lead object too.
    if (o.is_lead && o.is_lead(object)) return 1;
    return *old_count == *new_count ? 0 : 2;
}

void moby_native_pull_reset_for_test(void)
{
    s_sw = {};
}
