// core/native/paths/hero/path_player.cpp: the hero model path.
#include "core/native/paths/hero/path_player.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_path_ops.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/hero/face_helpers.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/paths/hero/hero_checks.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Rebuilds the hero model as native scene triangles from the game's own model data. The transform
// animates and projects vertices, the face walk turns faces into culled, coloured and possibly cut
// triangles, and the projection step biases their depth and adds them to the scene. The passes
// share one static state, so order matters: the face walk reads the vertices of the latest
// transform, and each transform clears the counts. The hook enters with the live model table; the
// in-between leg enters through the build, which transforms two recorded tables and blends the
// projected positions. Game-specific steps come from an ops table.
enum : uint32_t { TABLE_MAX = 256, TAG_PLAYER = 0x30000000u, SCENE_CATEGORY_PLAYER = 3 };

// Nearest hero depth seen during one epoch. min_depth starts at 1e30 and means something only once
// samples is above zero; the projection step compares the running epoch with the one before it.
struct BiasTracker {
    uint32_t epoch;
    int32_t samples;
    double min_depth;
};

// All working state of the path, kept in one static object. Reset clears it with memset, so
// members must stay plain data. verts, tris and faces are not cleared between builds: only the
// first counts.verts and counts.tris entries are current.
struct PlayerPath {
    PlayerVertex verts[PLAYER_MAX_VERTS];
    PlayerTri tris[PLAYER_MAX_TRIS];
    ModelFaceItem faces[PLAYER_MAX_FACES];
    HeroPartMatrix parts[PLAYER_MAX_PARTS];
    PlayerCounts counts;
    PlayerPlane plane;
    int32_t slot;
    int mirror;
    double alpha;
    int interpolate;
    uint8_t lerp_prev[TABLE_MAX], lerp_cur[TABLE_MAX];
    int lerp_kind; // 0 none, 1 current only, 2 both
    double anchors[4][3];
    uint8_t anchor_set[4];
    BiasTracker bias, bias_prev;
    int leg_canon; // the build runs inside the hook (else an in-between present)
};
static PlayerPath s_p;
// Borrowed, not copied: the table a test passes in has to outlive its use here.
static const PlayerGameOps *s_ops_for_test;

static const PlayerGameOps &game_ops(void)
{
    return s_ops_for_test ? *s_ops_for_test : player_game_ops();
}
static SrendState s_srend;
static FeatureHook s_hooks[2];
static const FeatureModule MODULE = {"player_native", player_native_init, s_hooks};

static int verify_switch(void)
{
    const PlayerGameOps &ops = game_ops();
    return ops.verify_enabled ? ops.verify_enabled() : 0;
}

static int extra_switch(void)
{
    return env_switch_on(ENV_PLAYER_VERIFY);
}

static void guest_draw(CPUState *cpu, uint32_t)
{
    game_ops().guest_draw(cpu);
}

static const SrendDesc DESC = {.path = RP_KELTO,
                               .span = "player.draw",
                               .srend = guest_draw,
                               .verify_enabled = verify_switch,
                               .extra_enabled = extra_switch,
                               .state = &s_srend};

static uint32_t r32(CPUState *cpu, uint32_t a)
{
    return cpu->read32(cpu, a);
}

static bool kseg(uint32_t a)
{
    return (int32_t)a < 0;
}

static void alpha_f(float alpha, int interpolate)
{
    player_native_set_alpha(alpha, interpolate);
}

const FeatureModule *player_native_module(void)
{
    return &MODULE;
}

void player_native_init(const HostOptions *)
{
    const GameProfile &gp = game_profile();
    const PlayerGameOps &ops = game_ops();
    s_hooks[0] = {0, nullptr, 0};
    s_hooks[1] = {0, nullptr, 0};
    // Without both a hook address and a guest draw, the first entry stays zero and nothing is
    // hooked. The canonical path operations below are filled in either way.
    if (gp.hero_hook && ops.guest_draw) s_hooks[0] = {gp.hero_hook, player_native_hook, 0};
    CanonPathOps &c = canon_path_ops();
    c.player_native_anchor = player_native_anchor;
    c.player_native_set_alpha = alpha_f;
    c.player_native_set_anchors = player_native_set_anchors;
    c.player_recdbg_frame = player_recdbg_frame;
    c.player_native_records_begin = player_native_records_begin;
    c.player_native_records_end = player_native_records_end;
    c.player_native_set_epoch = player_native_set_epoch;
    c.player_native_model_record = player_native_model_record;
    c.player_native_model_pair = player_native_model_pair;
    c.player_native_model_pair2 = player_native_model_pair2;
    c.player_native_model_lerps = player_native_model_lerps;
    c.player_native_shadow_count = player_native_shadow_count;
    c.player_native_shadow_record = player_native_shadow_record;
    c.player_native_shadow_pair = player_native_shadow_pair;
    c.player_native_set_lerp_pair = player_native_set_lerp_pair;
    c.player_native_set_record_index = player_native_set_record_index;
    c.player_native_model_table_addr = player_native_model_table_addr;
    c.player_native_inter = player_native_inter;
    c.player_recdbg_present = player_recdbg_present;
    c.player_recdbg_shadow = player_recdbg_shadow;
}

// ---- Model transform ----

static int32_t part_count(CPUState *cpu)
{
    const PlayerGameOps &ops = game_ops();
    const int32_t n = ops.part_count ? ops.part_count(cpu) : (int32_t)game_profile().part_count;
    // The clamp keeps part indices inside s_p.parts and the face walk's walked array, and turns a
    // negative count into no parts.
    return std::clamp(n, 0, (int32_t)PLAYER_MAX_PARTS);
}

// Points a decoder state at the start of one animation frame: three consecutive header words give
// its cursors, and the memset zeroes everything else, so the accumulated coordinates start from
// zero.
static void seed(CPUState *cpu, uint32_t header, uint32_t flag, PlayerAnimState *s)
{
    memset(s, 0, sizeof *s);
    s->word_cursor = r32(cpu, header);
    s->byte_cursor = r32(cpu, header + 4);
    s->half_cursor = r32(cpu, header + 8);
    s->mode = flag;
}

// Fills the vertex table from the model table, blending two animation frames per part. Counts,
// plane and part matrices are cleared first, so an early return leaves zero vertices and the face
// walk then yields nothing.
int32_t player_native_model_transform(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const PlayerGameOps &ops = game_ops();
    memset(&s_p.counts, 0, sizeof s_p.counts);
    memset(&s_p.plane, 0, sizeof s_p.plane);
    memset(s_p.parts, 0, sizeof s_p.parts);
    if (!ops.anim_delta) return 0;
    if (ops.plane && !env_switch_on(ENV_PLAYER_VERIFY_NOPLANE)) ops.plane(cpu, &s_p.plane);
    const uint32_t table = player_native_model_table_addr(cpu);
    if (!table) return 0;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    const uint32_t w0 = r32(cpu, table);
    const uint32_t mask = gp.part_index_mask;
    int32_t n = part_count(cpu);
    // Part 0 has to come first because its matrix is the input for all the others. If it fails,
    // every matrix is cleared, no part is valid and the transform returns 0.
    if (n > 0 && ops.part_matrices && ops.part_matrices(cpu, &cam, 0, nullptr, &s_p.parts[0])) {
        // The blend fraction handed to part_offset comes from part 0's word, not from the word of
        // the part being placed.
        const int32_t t0 = (int32_t)(w0 & mask);
        for (int32_t i = 1; i < n; i++) {
            if (ops.part_matrices(cpu, &cam, i, s_p.parts[0].matrix, &s_p.parts[i]) && ops.part_offset)
                ops.part_offset(cpu, &s_p.parts[0], i, t0, t0 != 0, s_p.parts[i].translation);
        }
    } else {
        memset(s_p.parts, 0, sizeof s_p.parts);
    }
    n = part_count(cpu);
    const int bitshift = env_switch_on(ENV_PLAYER_VERIFY_BITSHIFT);
    int32_t steps = 0;
    for (int32_t i = 0; i < n; i++) {
        const uint32_t entry = table + (uint32_t)i * gp.part_stride;
        const uint32_t w = r32(cpu, entry);
        // A zero word ends the table: the parts behind it are not looked at, whatever part_count
        // says.
        if (!w) break;
        // This call comes before the validity test so that steps, which is shared across the loop,
        // also sees parts that are then skipped.
        const int32_t m = ops.frame_step ? (int32_t)ops.frame_step(w, &steps) : 0;
        const HeroPartMatrix &pm = s_p.parts[i];
        if (m <= 0 || !pm.valid) continue;
        // The masked bits are a fraction in 4096ths: 1024 gives t = 0.25, a quarter of the way
        // from frame a to frame b.
        const double t = (double)(w & mask) / 4096.0;
        PlayerAnimState a, b;
        seed(cpu, entry + gp.model_frame_a, (w >> gp.part_bit_a) & 1u, &a);
        seed(cpu, entry + gp.model_frame_b, (w >> gp.part_bit_b) & 1u, &b);
        s_p.counts.parts++;
        for (int32_t k = 0; k < m && s_p.counts.verts < PLAYER_MAX_VERTS; k++) {
            ops.anim_delta(cpu, &a);
            double p[3] = {(double)a.c0, (double)a.c1, (double)a.c2};
            // t is fixed for the whole part, so with t at 0 frame b's decoder can stay unadvanced.
            // Otherwise both must step once per vertex to stay in pace. With 100 in a, 140 in b
            // and t = 0.25 the coordinate is 110.
            if (t != 0.0) {
                ops.anim_delta(cpu, &b);
                const double q[3] = {(double)b.c0, (double)b.c1, (double)b.c2};
                for (int c = 0; c < 3; c++) p[c] += (q[c] - p[c]) * t;
            }
            if (bitshift) p[0] *= 2.0;
            ProjectedVertex pv;
            path_project_transform(pm.matrix, pm.translation, p[0], p[1], p[2], cam.ofx, cam.ofy, &cam, 1, &pv);
            PlayerVertex &v = s_p.verts[s_p.counts.verts++];
            v.sx = (float)pv.sx;
            v.sy = (float)pv.sy;
            v.depth = (float)pv.z;
            v.flags = pv.saturated;
            v.part = i;
            v.plane = 0.0;
            if (s_p.plane.active) {
                const double *nn = s_p.plane.normal;
                // Signed distance to the plane, negative meaning below. With constant 500, normal
                // (0, 0, 4096), no part offset and a point at z 600, the dot product over 4096 is
                // 600 and the result is -100.
                v.plane = s_p.plane.constant -
                          std::floor((p[0] * nn[0] + p[1] * nn[1] + p[2] * nn[2]) / 4096.0 + s_p.plane.part_offset[i]);
            }
            s_p.counts.part_verts[i]++;
        }
    }
    return s_p.counts.parts ? s_p.counts.verts : 0;
}

// ---- Face walk ----

static bool in_table(uint32_t i)
{
    // Face indices come from model data and may exceed what the transform produced, so every use
    // of s_p.verts by a face index has to pass this test first.
    return i < (uint32_t)s_p.counts.verts;
}

// Gives -1.0 when a corner is not in the vertex table, so the caller gets a definite sign without
// reading past the valid vertices.
static double orient(uint32_t a, uint32_t b, uint32_t c)
{
    if (!in_table(a) || !in_table(b) || !in_table(c)) return -1.0;
    const PlayerVertex *v = s_p.verts;
    return face_orientation(v[a].sx, v[a].sy, v[b].sx, v[b].sy, v[c].sx, v[c].sy);
}

// Blends one 8-bit channel, picked by shift. Channels 100 and 200 with f = 0.25 give 125; the
// clamp keeps rounding from spilling into the neighbouring channel.
static uint8_t lerp_channel(uint32_t a, uint32_t b, double f, int shift)
{
    const double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    return (uint8_t)std::clamp(std::lround(ca + (cb - ca) * f), 0L, 255L);
}

struct CutCorner {
    PlayerTriCorner c;
    double d;
};

// Makes the corner where edge a-b meets the plane. Distances 30 and -10 give f = 30 / 40 = 0.75,
// three quarters of the way to b. The caller must pass corners on different sides; that keeps the
// divisor from being zero.
static CutCorner cut_between(const CutCorner &a, const CutCorner &b)
{
    const double f = a.d / (a.d - b.d);
    CutCorner o = a;
    o.c.x = (float)(a.c.x + (b.c.x - a.c.x) * f);
    o.c.y = (float)(a.c.y + (b.c.y - a.c.y) * f);
    o.c.depth = (float)(a.c.depth + (b.c.depth - a.c.depth) * f);
    o.c.u = (int32_t)std::lround(a.c.u + (b.c.u - a.c.u) * f);
    o.c.v = (int32_t)std::lround(a.c.v + (b.c.v - a.c.v) * f);
    o.c.colour = (uint32_t)lerp_channel(a.c.colour, b.c.colour, f, 0) |
                 (uint32_t)lerp_channel(a.c.colour, b.c.colour, f, 8) << 8 |
                 (uint32_t)lerp_channel(a.c.colour, b.c.colour, f, 16) << 16;
    // A cut point has no entry in the vertex table. The -1 tells the projection step not to look
    // up a part through it.
    o.c.vertex = -1;
    o.d = 0.0;
    return o;
}

// Once the table is full, further triangles are dropped silently.
static void append(const PlayerTri &tri)
{
    if (s_p.counts.tris < PLAYER_MAX_TRIS) s_p.tris[s_p.counts.tris++] = tri;
}

// Moves each channel towards tint / 16 as tint_factor goes from 0 to 4096. With channel 200 and
// tint 800, a factor of 2048 gives 125, halfway to 50, and 4096 gives exactly 50.
static uint32_t tint(uint32_t colour)
{
    uint32_t out = 0;
    for (int ch = 0; ch < 3; ch++) {
        const int64_t c = (colour >> (8 * ch)) & 0xFF;
        const int64_t v = (c * 65536 + (int64_t)(s_p.plane.tint[ch] - 16 * c) * s_p.plane.tint_factor) >> 16;
        out |= (uint32_t)std::clamp<int64_t>(v, 0, 255) << (8 * ch);
    }
    return out;
}

// Splits a convex polygon into triangles around its first corner: four corners give (0,1,2) and
// (0,2,3), and fewer than three give nothing. Texture page, palette and blend are copied from
// state.
static void emit_fan(const PlayerTri &state, const CutCorner *poly, int n, bool tinted)
{
    for (int k = 1; k + 1 < n; k++) {
        PlayerTri t = state;
        t.c[0] = poly[0].c;
        t.c[1] = poly[k].c;
        t.c[2] = poly[k + 1].c;
        if (tinted)
            for (PlayerTriCorner &c : t.c) c.colour = tint(c.colour);
        append(t);
    }
}

// Cuts a triangle along the plane: the part above as it is, the part below tinted or dropped.
static void emit_cut(const PlayerTri &tri)
{
    // Four slots are enough: a cut triangle leaves two corners plus two cut points on one side,
    // and one corner plus two cut points on the other. Distances 10, 10, -10 give a quad above and
    // a triangle below. All three corners must carry valid vertex indices, since plane distances
    // are read through them.
    CutCorner in[3], above[4], below[4];
    int na = 0, nb = 0;
    for (int k = 0; k < 3; k++) in[k] = {tri.c[k], s_p.verts[tri.c[k].vertex].plane};
    for (int k = 0; k < 3; k++) {
        const CutCorner &a = in[k], &b = in[(k + 1) % 3];
        // Distance zero counts as above, here and in the crossing test, so a corner lying on the
        // plane is put on one side only.
        if (a.d >= 0) above[na++] = a;
        else below[nb++] = a;
        if ((a.d >= 0) != (b.d >= 0)) {
            const CutCorner m = cut_between(a, b);
            // Both sides receive the same cut point, so the two pieces share their edge exactly
            // and no gap opens along the plane.
            above[na++] = m;
            below[nb++] = m;
        }
    }
    emit_fan(tri, above, na, false);
    if (!s_p.plane.drop) emit_fan(tri, below, nb, true);
}

// Builds the triangle table from the vertices of the last transform. Only the face counters are
// reset; the vertex count is an input and zero ends the walk at once.
int32_t player_native_face_walk(CPUState *cpu)
{
    const PlayerGameOps &ops = game_ops();
    PlayerCounts &k = s_p.counts;
    k.tris = k.faces = k.above = k.below = k.dropped = k.split = 0;
    if (!k.verts || !ops.model_lookup || !ops.face_decode) return 0;
    uint32_t walked[PLAYER_MAX_PARTS];
    int32_t nwalked = 0;
    const int32_t n = part_count(cpu);
    for (int32_t i = 0; i < n; i++) {
        uint32_t look[2] = {0, 0};
        if (!ops.model_lookup(cpu, (uint32_t)i, look, 0)) continue;
        // Both looked-up addresses must have the top bit set; anything else is not followed as a
        // pointer.
        if (!kseg(look[0]) || !kseg(look[1])) continue;
        // Several parts can resolve to the same face list. It is walked once, as a second pass
        // would add every triangle again.
        if (std::find(walked, walked + nwalked, look[0]) != walked + nwalked) continue;
        walked[nwalked++] = look[0];
        const uint32_t length = r32(cpu, look[0]);
        if (length < 1 || length > 0x20000u) continue;
        FaceWalkResult res;
        // Each list overwrites s_p.faces, so its faces have to be turned into triangles before the
        // next part is decoded.
        const int32_t nf = ops.face_decode(cpu, look[0], length, s_p.faces, PLAYER_MAX_FACES, &res);
        k.faces += nf;
        for (int32_t f = 0; f < nf; f++) {
            const ModelFaceItem &face = s_p.faces[f];
            uint32_t colour[4];
            for (int c = 0; c < 4; c++) colour[c] = r32(cpu, look[1] + face.colour[c]) & 0xFFFFFFu;
            const uint16_t *vi = face.vertex;
            const bool fourth = face.quad && in_table(vi[3]);
            double o1 = orient(vi[0], vi[1], vi[2]);
            // The second triangle is measured as corners 3, 1, 2. For a plain triangle, or a quad
            // whose fourth vertex is absent, the -1.0 is a placeholder.
            double o2 = fourth ? orient(vi[3], vi[1], vi[2]) : -1.0;
            // A mirrored model has its winding reversed, so the signs flip before culling. The
            // placeholder in o2 is left alone, otherwise an absent triangle would look like a
            // measured one facing the other way.
            if (s_p.mirror) {
                o1 = -o1;
                if (fourth) o2 = -o2;
            }
            int32_t two = 0;
            if (ops.alt_double_sided && face.special) two = 1;
            else if (ops.double_sided) two = face.two_sided;
            uint8_t order[2][3];
            const int32_t ntri = face_cull_split(face.quad, two, 1, o1, o2, fourth, order);
            if (s_p.plane.active) {
                int corners = face.quad ? 4 : 3, under = 0, known = 0;
                for (int c = 0; c < corners; c++) {
                    if (!in_table(vi[c])) continue;
                    known++;
                    under += s_p.verts[vi[c]].plane < 0;
                }
                // Corners missing from the vertex table do not vote. A face whose known corners
                // are all below is skipped whole when the plane drops, which saves cutting it;
                // mixed faces are only counted here and get cut per triangle later.
                if (known && under == known) {
                    if (s_p.plane.drop) {
                        k.dropped++;
                        continue;
                    }
                    k.below++;
                } else if (!under) {
                    k.above++;
                } else {
                    k.split++;
                }
            }
            if (ops.face_filter) {
                // The filter receives the sum of the corner depths, not their mean, less the
                // plane's offset and held to 16 bits. Three corners at depth 1000 with an offset
                // of 200 give 2800.
                double sum = -s_p.plane.depth_offset;
                const int corners = ntri == 2 ? 4 : 3;
                for (int c = 0; c < corners; c++)
                    if (in_table(vi[c])) sum += s_p.verts[vi[c]].depth;
                const int32_t depth = (int32_t)std::clamp(sum, 0.0, 65535.0);
                if (!ops.face_filter(cpu, s_p.parts[0].valid ? s_p.parts : nullptr, &face, depth)) continue;
            }
            for (int32_t t = 0; t < ntri; t++) {
                PlayerTri tri{};
                bool ok = true;
                for (int c = 0; c < 3; c++) {
                    const uint8_t corner = order[t][c];
                    const uint32_t idx = vi[corner];
                    // One absent corner discards just this triangle; the other half of a quad can
                    // still be drawn. It also guarantees the valid indices that emit_cut relies
                    // on.
                    if (!in_table(idx)) {
                        ok = false;
                        break;
                    }
                    const PlayerVertex &v = s_p.verts[idx];
                    tri.c[c] = {v.sx, v.sy, v.depth, face.u[corner], face.v[corner], colour[corner], (int32_t)idx};
                }
                if (!ok) continue;
                tri.textured = face.textured;
                tri.tpage_x = face.tpage_x;
                tri.tpage_y = face.tpage_y;
                tri.clut_x = face.clut_x;
                tri.clut_y = face.clut_y;
                tri.depth = face.depth;
                tri.blend = face.semi ? face_blend_class(face.blend) : 0;
                if (s_p.plane.active) emit_cut(tri);
                else append(tri);
            }
        }
    }
    return k.tris;
}

// ---- Projection and emission ----

static float scene_depth(double h)
{
    // Maps view depth into 0..1, growing with distance: 4096 gives 0.5. Depths below 1, including
    // negative ones after the bias, take the value for depth 1, which is 1/4097.
    return h >= 1.0 ? (float)(h / (h + 4096.0)) : 1.0f / 4097.0f;
}

// Turns the vertex table into scene triangles. Pass transform as 0 to use the vertices already
// there; the in-between build needs that, since a fresh transform would overwrite its blended
// positions.
void player_native_project(CPUState *cpu, int transform)
{
    const GameProfile &gp = game_profile();
    const PlayerGameOps &ops = game_ops();
    if (transform) player_native_model_transform(cpu);
    player_native_face_walk(cpu);
    const int32_t ntri = s_p.counts.tris;
    if (!ntri) return;
    const int32_t b = gp.hero_projection_byte ? (int8_t)cpu->read8(cpu, gp.hero + gp.hero_projection_byte) : 0;
    double c = 0.0, d = 0.0;
    if (env_switch_on(ENV_MOBY_OTBIAS)) {
        if (b != 0 && b == (int32_t)(int8_t)ops.front_value) {
            double zmin = 1e30;
            for (int32_t t = 0; t < ntri; t++)
                for (const PlayerTriCorner &k : s_p.tris[t].c)
                    if (k.depth > 0 && k.depth < zmin) zmin = k.depth;
            // Using the minimum over the epoch, and below also over the previous one, keeps the
            // bias from following the nearest vertex of each single build.
            s_p.bias.min_depth = s_p.bias.samples ? std::min(s_p.bias.min_depth, zmin) : zmin;
            s_p.bias.samples++;
            double ref = s_p.bias.min_depth;
            if (s_p.bias_prev.samples > 1) ref = std::min(ref, s_p.bias_prev.min_depth);
            c = 128.0 * b;
            // The bias may not pull the nearest reference depth under 1. With b = 4 the wanted
            // bias is 512; a reference of 300 limits it to 299, and a reference of 1 or less
            // switches it off.
            if (ref - c < 1) c = ref > 1 ? ref - 1 : 0;
            if (zmin - c < 1) c = zmin > 1 ? zmin - 1 : 0;
        } else {
            d = 127.0;
            c = (s_p.mirror && b < 0) ? 128.0 * b : 0.0;
        }
    }
    native_scene_begin_frame((int32_t)tindrel_frame);
    // The record slot sits in bits 16 to 27, so slot 5 gives 0x30050000. The mask keeps a large
    // slot out of the category bits at the top.
    native_scene_set_tag(TAG_PLAYER | (((uint32_t)s_p.slot << 16) & 0x0FFF0000u));
    const int untex = env_switch_on(ENV_KELTO_UNTEX);
    double sx = 0, sy = 0, x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
    for (int32_t t = 0; t < ntri; t++) {
        PlayerTri &pt = s_p.tris[t];
        if (untex) pt.textured = 0;
        SceneTri st{};
        for (int k = 0; k < 3; k++) {
            const PlayerTriCorner &pc = pt.c[k];
            SceneVertex &v = st.v[k];
            v.x = pc.x;
            v.y = pc.y;
            v.z = scene_depth(pc.depth - c - d);
            v.u = (float)pc.u;
            v.v = (float)pc.v;
            v.rgba = (pc.colour & 0xFFFFFFu) | 0xFF000000u;
            // w keeps the unbiased view depth; only z carries the bias.
            v.w = pc.depth;
            sx += pc.x;
            sy += pc.y;
            x0 = std::min(x0, (double)pc.x);
            y0 = std::min(y0, (double)pc.y);
            x1 = std::max(x1, (double)pc.x);
            y1 = std::max(y1, (double)pc.y);
        }
        st.textured = pt.textured;
        st.tpage_x = pt.tpage_x;
        st.tpage_y = pt.tpage_y;
        st.clut_x = pt.clut_x;
        st.clut_y = pt.clut_y;
        st.bpp = pt.depth;
        st.blend = pt.blend;
        float key = 0.0f;
        const int32_t vi = pt.c[0].vertex;
        // Only opaque triangles whose first corner is a real vertex get a key; others, including
        // those starting at a cut point, keep 0.
        if (pt.blend == 0 && vi >= 0 && vi < s_p.counts.verts) {
            const int32_t part = s_p.verts[vi].part;
            if (part >= 0 && part < PLAYER_MAX_PARTS && s_p.parts[part].valid) {
                const int32_t depth = (int32_t)std::floor(s_p.parts[part].translation[2]);
                // The added 1 keeps a real key apart from 0. A part at depth 1000 gives 1000 >> 7
                // = 7, and with b = 2 the key is 6.
                key = (float)(std::max((depth >> 7) - b, 0) + 1);
            }
        }
        st.hero_key = key;
        native_scene_add_tri(&st, SCENE_CATEGORY_PLAYER, 0);
    }
    if (env_switch_on(ENV_PLAYER_POSTRACE)) {
        const double nv = 3.0 * ntri;
        fprintf(stderr,
                "[player-screen f=%u] leg=%s slot=%d ntri=%d nv=%d c=(%.3f,%.3f) bb=(%.3f,%.3f,%.3f,%.3f) mirror=%d\n",
                tindrel_frame, s_p.leg_canon ? "CANON" : "inter", s_p.slot, ntri, 3 * ntri, sx / nv, sy / nv, x0,
                y0, x1, y1, s_p.mirror);
    }
    native_scene_set_tag(0);
}

// ---- In-between build ----

static void guest_copy_in(CPUState *cpu, uint32_t addr, const uint8_t *bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) cpu->write8(cpu, addr + i, bytes[i]);
}

// Builds the model between two ticks by transforming the previous and the current table and
// blending the projected vertices. Without interpolation, a full pair or a usable table size, it
// does one plain build from the table as it stands.
void player_native_build(CPUState *cpu)
{
    const uint32_t size = game_profile().hero_buffer_size;
    const uint32_t table = player_native_model_table_addr(cpu);
    if (!s_p.interpolate || s_p.lerp_kind != 2 || size < 1 || size > TABLE_MAX || !table) {
        player_native_project(cpu, 1);
        return;
    }
    uint8_t saved[TABLE_MAX];
    uint8_t *stage = (uint8_t *)subtick_view_stage(table, size);
    // With a staged view the records are swapped inside the stage; otherwise guest memory itself
    // is overwritten. Either way the original bytes are saved first and must be put back.
    if (stage) {
        memcpy(saved, stage, size);
        memcpy(stage, s_p.lerp_prev, size);
    } else {
        for (uint32_t i = 0; i < size; i++) saved[i] = (uint8_t)cpu->read8(cpu, table + i);
        guest_copy_in(cpu, table, s_p.lerp_prev, size);
    }
    static PlayerVertex prev[PLAYER_MAX_VERTS];
    const int32_t nprev = player_native_model_transform(cpu);
    // The second transform reuses s_p.verts, so the first result has to be copied out before it
    // runs.
    memcpy(prev, s_p.verts, sizeof(PlayerVertex) * (size_t)s_p.counts.verts);
    if (stage) memcpy(stage, s_p.lerp_cur, size);
    else guest_copy_in(cpu, table, s_p.lerp_cur, size);
    const int32_t ncur = player_native_model_transform(cpu);
    // Differing vertex counts mean the vertices cannot be matched by index, so the current
    // positions stay unblended. Otherwise 100 and 120 at alpha 0.25 give 105. Flags, part and
    // plane distance come from the current record.
    if (nprev == ncur) {
        const float a = (float)s_p.alpha;
        for (int32_t i = 0; i < ncur; i++) {
            PlayerVertex &v = s_p.verts[i];
            v.sx = prev[i].sx + (v.sx - prev[i].sx) * a;
            v.sy = prev[i].sy + (v.sy - prev[i].sy) * a;
            v.depth = prev[i].depth + (v.depth - prev[i].depth) * a;
        }
    }
    if (stage) memcpy(stage, saved, size);
    else guest_copy_in(cpu, table, saved, size);
    player_native_project(cpu, 0);
}

static void inter_leg(CPUState *cpu, int mirror)
{
    // As every in-between leg: a path isolated out is not redrawn between ticks either.
    if (!path_should_feed(RP_KELTO)) return;
    s_p.mirror = mirror;
    s_p.leg_canon = 0;
    player_native_build(cpu);
}

void player_native_inter(CPUState *cpu)
{
    inter_leg(cpu, 0);
}

void player_native_draw(CPUState *cpu, int mirror)
{
    inter_leg(cpu, mirror ? 1 : 0);
}

// ---- The hook ----

int player_native_hook(CPUState *cpu, uint32_t addr)
{
    const PlayerGameOps &ops = game_ops();
    const GameProfile &gp = game_profile();
    if (!ops.guest_draw) return 0;
    uint32_t begin = 0, end = 0, native_on = 0, verify_on = 0;
    // The game's draw has to run first, since begin and end, which the recording and native build
    // below depend on, are filled in by this call.
    if (!path_srend_run(cpu, addr, &DESC, &begin, &end, &native_on, &verify_on)) return 0;
    s_p.slot = 0;
    if (end > begin) s_p.slot = std::max(player_native_record_model(cpu, begin, end), 0);
    // Roll the depth tracker over on a new epoch. Several calls within one frame share an epoch
    // and keep lowering the same minimum.
    const uint32_t epoch = tindrel_frame * 2u;
    if (epoch != s_p.bias.epoch) {
        s_p.bias_prev = s_p.bias;
        s_p.bias = {epoch, 0, 1e30};
    }
    // With no predicate the hero counts as drawn, and as not mirrored. A mirrored call is still
    // built when the draw predicate says no, but the frame capture below requires draw.
    const int draw = ops.draw_predicate ? (ops.draw_predicate(cpu) != 0) : 1;
    s_p.mirror = ops.mirror_predicate ? (ops.mirror_predicate(cpu) != 0) : 0;
    if (native_on && (draw || s_p.mirror) && end > begin && render_path_enabled(RP_KELTO)) {
        s_p.leg_canon = 1;
        player_native_project(cpu, 1);
        if (draw && host_frame_captured()) {
            canon_capture_offset(cpu, gp.hero_model_offset, gp.hero_buffer_size);
            if (gp.fk_size) canon_capture_offset(cpu, gp.fk_offset, gp.fk_size);
            canon_capture_sxy(cpu);
            canon_save_camera(cpu, 1);
        }
    }
    if (verify_on && ops.verify_frame) ops.verify_frame(cpu, begin, end);
    if (hero_checks().player_verify_enabled()) hero_checks().player_verify_call(cpu, begin, end, draw, s_p.mirror);
    return path_srend_done(&DESC);
}

// ---- Setters and accessors ----

void player_native_set_alpha(double alpha, int interpolate)
{
    s_p.alpha = alpha;
    s_p.interpolate = interpolate ? 1 : 0;
}

// Copies both records, so the caller's buffers may go away afterwards. lerp_kind rises only after
// each copy; a missing previous record leaves it at 1, which makes the build take its single-pass
// route.
void player_native_set_lerp_pair(const uint8_t *previous, const uint8_t *current)
{
    const uint32_t size = std::min<uint32_t>(game_profile().hero_buffer_size, TABLE_MAX);
    s_p.lerp_kind = 0;
    if (!current) return;
    memcpy(s_p.lerp_cur, current, size);
    s_p.lerp_kind = 1;
    if (!previous) return;
    memcpy(s_p.lerp_prev, previous, size);
    s_p.lerp_kind = 2;
}

void player_native_set_record_index(int32_t slot)
{
    s_p.slot = slot < 0 ? 0 : slot;
}

void player_native_set_epoch(uint32_t epoch)
{
    if (epoch == s_p.bias.epoch) return;
    s_p.bias_prev = s_p.bias;
    s_p.bias = {epoch, 0, 1e30};
}

// Null flags clear all four anchors. Null anchors change only the flags and leave the stored
// coordinates as they were.
void player_native_set_anchors(const uint8_t *flags, const double (*anchors)[3])
{
    for (int i = 0; i < 4; i++) {
        s_p.anchor_set[i] = flags ? flags[i] != 0 : 0;
        if (anchors) memcpy(s_p.anchors[i], anchors[i], sizeof s_p.anchors[i]);
    }
}

// Returns 0 and leaves out untouched for a part outside 0 to 3 or an anchor that is not set.
int player_native_anchor(int32_t part, double out[3])
{
    if (part < 0 || part > 3 || !s_p.anchor_set[part]) return 0;
    memcpy(out, s_p.anchors[part], sizeof s_p.anchors[part]);
    return 1;
}

void player_native_set_mirror(int mirror)
{
    s_p.mirror = mirror ? 1 : 0;
}

int player_native_mirror(void)
{
    return s_p.mirror;
}

void player_native_vertex(int32_t i, float *sx, float *sy, float *depth, uint32_t *flags, int32_t *part)
{
    if (i < 0 || i >= s_p.counts.verts) return;
    const PlayerVertex &v = s_p.verts[i];
    if (sx) *sx = v.sx;
    if (sy) *sy = v.sy;
    if (depth) *depth = v.depth;
    if (flags) *flags = v.flags;
    if (part) *part = v.part;
}

// Serves parts 0 to 3 only. The pointer refers to the static state, so the next transform changes
// what it shows.
const HeroPartMatrix *player_native_part_transform(int32_t part)
{
    if (part < 0 || part > 3 || !s_p.parts[part].valid) return nullptr;
    return &s_p.parts[part];
}

void player_native_tri_corners(int32_t tri, int32_t vertex[3], uint32_t colour[3], int32_t u[3], int32_t v[3])
{
    if (tri < 0 || tri >= s_p.counts.tris) return;
    for (int k = 0; k < 3; k++) {
        const PlayerTriCorner &c = s_p.tris[tri].c[k];
        if (vertex) vertex[k] = c.vertex;
        if (colour) colour[k] = c.colour;
        if (u) u[k] = c.u;
        if (v) v[k] = c.v;
    }
}

uint32_t player_native_part_word(CPUState *cpu, uint32_t table, int32_t part, uint32_t offset)
{
    if (part < 0) return 0;
    return r32(cpu, table + (uint32_t)part * game_profile().part_stride + offset);
}

const PlayerCounts &player_native_counts(void)
{
    return s_p.counts;
}

const PlayerVertex *player_native_vertices(void)
{
    return s_p.verts;
}

const PlayerTri *player_native_tris(void)
{
    return s_p.tris;
}

const PlayerPlane &player_native_plane(void)
{
    return s_p.plane;
}

void player_native_set_ops_for_test(const PlayerGameOps *ops)
{
    s_ops_for_test = ops;
}

void player_native_reset_for_test(void)
{
    memset(&s_p, 0, sizeof s_p);
    // All-zero bytes would make 0 the nearest depth, so the trackers get their 1e30 start value
    // back. A test ops table stays installed across the reset.
    s_p.bias.min_depth = s_p.bias_prev.min_depth = 1e30;
    s_srend = {};
}
