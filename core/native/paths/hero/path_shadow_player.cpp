// core/native/paths/hero/path_shadow_player.cpp: the dormant profile-driven player shadow: hook,
// build with its depth gate, feed, in-between leg, dump and verification.
#include "core/native/paths/hero/path_shadow_player.h"
#include "core/native/game_profile.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/paths/hero/path_shadow.h"
#include "core/native/paths/hero/path_shadow_kelto.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Builds a player shadow fan from addresses and offsets held in the game profile, so a profile
// without a hook address leaves the module with no hook. The hook runs the game routine, records
// the call, captures the packets, then builds and feeds the fan if the model in that slot was
// drawn natively. Triangles can be dropped one by one by a depth gate, so the list may hold fewer
// than sixteen. Feeding, the player switch and the depth bias are shared with the hero shadow
// path.
HeroShadowTri s_tris[PLAYER_SHADOW_MAX_TRIS];
int32_t s_tri_count;
int s_dump_done, s_lines;

SrendState s_state;
const SrendDesc PLAYER_DESC = {.path = RP_SHADOW,
                               .span = "shadow.srend",
                               .verify_enabled = shadow_native_verify_enabled,
                               .state = &s_state};
// Filled by the init and not constant for that reason; the module row points at this same array.
// The second entry stays zero as the end mark.
FeatureHook s_hooks[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule PLAYER_MODULE = {"shadow_player_native", shadow_player_native_init, s_hooks};

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}
uint32_t rd8(CPUState *cpu, uint32_t addr)
{
    return cpu->read8(cpu, addr) & 0xFFu;
}

bool in_ram(uint32_t addr)
{
    return addr >= 0x80000000u && addr <= 0x807FFFFFu;
}

// Turns columns a and b of m by the table angle (256 a turn).
void turn_columns(CPUState *cpu, int32_t m[9], uint32_t angle, int a, int b)
{
    const uint32_t table = game_profile().sine_table;
    const int32_t s = shadow_sine_at(cpu, table + 2u * angle),
                  c = shadow_sine_at(cpu, table + 2u * angle + 128u);
    // k0 and k1 are the turned axes written in the old columns. With s = 4096 and c = 0, column a
    // becomes the old b and column b the negated old a. The two indexes must differ, or the second
    // store would replace the first.
    int32_t k0[3] = {0, 0, 0}, k1[3] = {0, 0, 0}, ca[3], cb[3];
    k0[a] = c, k0[b] = s;
    k1[a] = -s, k1[b] = c;
    shadow_rotate_columns(m, k0[0], k0[1], k0[2], ca);
    shadow_rotate_columns(m, k1[0], k1[1], k1[2], cb);
    // Written back only after both results exist, since each one needs both old columns.
    for (int r = 0; r < 3; r++) {
        m[3 * r + a] = ca[r];
        m[3 * r + b] = cb[r];
    }
}

// Rounds to the nearest integer and holds the 16-bit range of the console's depth values: -3 gives
// 0 and 70000 gives 65535.
int32_t depth_of(float z)
{
    return std::clamp((int32_t)std::lround(z), 0, 65535);
}

void dump(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const uint32_t st = gp.shadow_player_state, player = gp.hero;
    fprintf(stderr, "\n=== [shadow-player-dump f=%u] ===\n", tindrel_frame);
    // A profile address of 0 prints zeros instead of being read. The suppress byte at +0x13 is
    // also the top byte of the rot word at +0x10.
    fprintf(stderr, "  state %08X: flag=%08X pos=(%d,%d,%d) rot=%08X suppress=%u bias=%d\n", st,
            st ? rd32(cpu, st) : 0u, st ? (int32_t)rd32(cpu, st + 4) : 0,
            st ? (int32_t)rd32(cpu, st + 8) : 0, st ? (int32_t)rd32(cpu, st + 12) : 0,
            st ? rd32(cpu, st + 0x10) : 0u, st ? rd8(cpu, st + 0x13) : 0u,
            st ? (int32_t)rd32(cpu, st + 0x14) : 0);
    const uint32_t blend_byte = player ? rd8(cpu, player + gp.shadow_player_blend_offset) : 0u;
    fprintf(stderr, "  avatar %08X: anim=%08X blend byte=%u -> %u   anim table=%08X\n", player,
            player ? rd32(cpu, player + gp.shadow_player_anim_offset) : 0u, blend_byte,
            gp.shadow_player_blend_table ? rd8(cpu, gp.shadow_player_blend_table + blend_byte) : 0u,
            gp.shadow_player_model_table ? rd32(cpu, gp.shadow_player_model_table) : 0u);
    fprintf(stderr, "  camera pos = (%d, %d, %d)\n", (int32_t)rd32(cpu, gp.camera_position),
            (int32_t)rd32(cpu, gp.camera_position + 4), (int32_t)rd32(cpu, gp.camera_position + 8));
    shadow_capture_dump("shadow-player");
    fprintf(stderr, "=== end shadow-player-dump ===\n\n");
}

void verify(CPUState *cpu, int32_t slot)
{
    // Replaces whatever the hook built, so the check also works with native drawing off.
    shadow_player_native_build(cpu);
    int32_t g3[SHADOW_CAPTURE_MAX], ng3 = 0;
    for (int32_t j = 0; j < shadow_capture_count(); j++) {
        const DecodedPrim *p = shadow_capture_prim(j);
        if (!p->textured && p->vertex_count == 3) g3[ng3++] = j;
    }
    s_lines++;
    if (ng3 == 0 || s_tri_count == 0) {
        fprintf(stderr, "[shadow-player f=%u] VACUOUS native=%d G3=%d (nothing compared)\n",
                tindrel_frame, s_tri_count, ng3);
        return;
    }
    const int32_t cmp = std::min(ng3, s_tri_count);
    const double bias = shadow_bias_kelto();
    double sum = 0, worst = 0, area = 0;
    int32_t over2 = 0, mismatch = 0;
    // Boxes are x min, x max, y min, y max, started inside out so that the first point sets all
    // four. The return above ensures that each box gets at least one triangle.
    double nb[4] = {DBL_MAX, -DBL_MAX, DBL_MAX, -DBL_MAX},
           gb[4] = {DBL_MAX, -DBL_MAX, DBL_MAX, -DBL_MAX};
    float dmin = FLT_MAX, dmax = -FLT_MAX;
    auto grow = [](double b[4], double x, double y) {
        b[0] = std::min(b[0], x), b[1] = std::max(b[1], x);
        b[2] = std::min(b[2], y), b[3] = std::max(b[3], y);
    };
    // The box, area and depth range cover the whole native list, while the error figures below
    // cover only the pairs both lists can fill.
    for (int32_t i = 0; i < s_tri_count; i++) {
        const HeroShadowTri &t = s_tris[i];
        area += path_winding2d(t.sx[0], t.sy[0], t.sx[1], t.sy[1], t.sx[2], t.sy[2], 0);
        for (int k = 0; k < 3; k++) {
            grow(nb, t.sx[k], t.sy[k]);
            const float d = shadow_scene_depth(t.z[k], 1.0, bias);
            dmin = std::min(dmin, d);
            dmax = std::max(dmax, d);
        }
    }
    for (int32_t i = 0; i < ng3; i++) {
        const DecodedPrim &p = *shadow_capture_prim(g3[i]);
        for (int k = 0; k < 3; k++)
            grow(gb, p.x[k], p.y[k]);
    }
    // Pairs are made by list position, so they correspond only as long as the gate dropped the
    // same triangles on both sides.
    for (int32_t i = 0; i < cmp; i++) {
        const HeroShadowTri &t = s_tris[i];
        const DecodedPrim &p = *shadow_capture_prim(g3[i]);
        double tw = 0;
        for (int k = 0; k < 3; k++) {
            const double e = std::fabs(t.sx[k] - p.x[k]) + std::fabs(t.sy[k] - p.y[k]);
            sum += e;
            tw = std::max(tw, e);
            if ((t.colour[k] & 0xFFFFFFu) != (p.colour[k] & 0xFFFFFFu)) mismatch++;
        }
        worst = std::max(worst, tw);
        if (tw > 2) over2++;
    }
    fprintf(
        stderr,
        "[shadow-player f=%u] native=%d G3=%d cmp=%d mean|dSXY|=%.2f worst=%.1fpx over2px=%d/%d "
        "rgbMismatch=%d nbox=x[%.0f,%.0f]y[%.0f,%.0f] gbox=x[%.0f,%.0f]y[%.0f,%.0f] "
        "depth=[%.5f,%.5f] 2A=%.0f bound=%d drawn=%d\n",
        tindrel_frame, s_tri_count, ng3, cmp, sum / (3.0 * cmp), worst, over2, cmp, mismatch, nb[0],
        nb[1], nb[2], nb[3], gb[0], gb[1], gb[2], gb[3], dmin, dmax, area, slot,
        player_native_model_drawn(slot));
}

} // namespace

void shadow_player_native_init(const HostOptions *)
{
    // Cleared first, so a second init under a profile without the address also removes the earlier
    // hook.
    s_hooks[0] = {0, nullptr, 0};
    const uint32_t addr = game_profile().shadow_player_hook;
    if (addr) s_hooks[0] = {addr, shadow_player_native_hook, 0};
}

const FeatureModule *shadow_player_native_module(void)
{
    return &PLAYER_MODULE;
}

void shadow_player_keyframe_bytes(CPUState *cpu, uint32_t table, uint32_t anim, uint32_t key,
                                  uint8_t out[8])
{
    // The table must already be known to lie in RAM; only the header read from it is tested here.
    // A header outside RAM yields eight zeros, so the radii vanish instead of the build stopping.
    const uint32_t header = rd32(cpu, table + 4u * anim);
    for (uint32_t j = 0; j < 8; j++)
        out[j] = in_ram(header) ? (uint8_t)rd8(cpu, header + key * 20u + 32u + j) : 0;
}

void shadow_player_native_build(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const uint32_t st = gp.shadow_player_state, player = gp.hero;
    s_tri_count = 0;
    // Without a state address, or with the suppress byte set, there is no fan and no decal block
    // either.
    if (!st || rd8(cpu, st + 0x13)) return;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    int32_t m[9], m2[9];
    memcpy(m, cam.matrix, sizeof m);
    // Same axis order as the hero shadow, but from the effective camera position and without the
    // wrap to 16 bits.
    const double v[3] = {cam.eff_pos[1] - (int32_t)rd32(cpu, st + 8),
                         cam.eff_pos[2] - (int32_t)rd32(cpu, st + 12),
                         (int32_t)rd32(cpu, st + 4) - cam.eff_pos[0]};
    double c[3];
    path_matrix_apply(m, v[0], v[1], v[2], &c[0], &c[1], &c[2]);
    float centre[3];
    shadow_project_point(m, nullptr, cam.ofx, cam.ofy, &cam, v[0], v[1], v[2], centre);
    // Published ahead of the model checks, so the renderer gets the block even if no fan follows.
    shadow_publish_decal_params(cpu, &cam, m, cam.ofx, cam.ofy, cam.eff_h, nullptr);
    memcpy(m2, m, sizeof m2);
    const uint32_t rot = rd32(cpu, st + 0x10);
    // The three turns build on each other in m2, so their order matters: byte 2 turns columns 0
    // and 2, byte 1 columns 1 and 2, byte 0 columns 0 and 1. A zero byte is no turn and is
    // skipped.
    if ((rot >> 16) & 0xFF) turn_columns(cpu, m2, (rot >> 16) & 0xFF, 0, 2);
    if ((rot >> 8) & 0xFF) turn_columns(cpu, m2, (rot >> 8) & 0xFF, 1, 2);
    if (rot & 0xFF) turn_columns(cpu, m2, rot & 0xFF, 0, 1);

    if (!player || !gp.shadow_player_model_table) return;
    const uint32_t table = rd32(cpu, gp.shadow_player_model_table);
    if (!in_ram(table)) return;
    // One byte for each choice: 0x05030201 means animations 1 and 2 with keys 3 and 5.
    const uint32_t sel = rd32(cpu, player + gp.shadow_player_anim_offset);
    // The player's byte is not the weight itself; it is an index into a table that holds the
    // weight in 256ths.
    const uint32_t b =
        rd8(cpu, gp.shadow_player_blend_table + rd8(cpu, player + gp.shadow_player_blend_offset));
    uint8_t ka[8], kb[8];
    shadow_player_keyframe_bytes(cpu, table, sel & 0xFF, (sel >> 16) & 0xFF, ka);
    double r[9];
    if (b) {
        shadow_player_keyframe_bytes(cpu, table, (sel >> 8) & 0xFF, sel >> 24, kb);
        for (int j = 0; j < 8; j++)
            r[j] = ka[j] + (double)(kb[j] - ka[j]) * b / 256.0;
    } else {
        for (int j = 0; j < 8; j++)
            r[j] = ka[j];
    }
    // Repeats the first radius for the midpoint between points 7 and 0.
    r[8] = r[0];
    // A nonzero first state word shrinks the shadow to three quarters. Radii stay in floating
    // point here, so nothing is rounded down.
    const double scale = rd32(cpu, st) ? 0.75 : 1.0;
    double R[16];
    for (int j = 0; j < 8; j++) {
        R[2 * j] = r[j] * scale;
        R[2 * j + 1] = (r[j] * scale + r[j + 1] * scale) * 0.5;
    }
    float rim[16][3];
    for (uint32_t l = 0; l < 16; l++) {
        // Without a ring address the words are 0 and all rim points fall on the centre. The height
        // passed below is 0 as well, so the fan is flat in its turned plane.
        const uint32_t w = gp.shadow_player_ring ? rd32(cpu, gp.shadow_player_ring + 4u * l) : 0u;
        const double X = (int16_t)(w & 0xFFFFu), Y = (int16_t)(w >> 16);
        shadow_project_point(m2, c, cam.ofx, cam.ofy, &cam, Y * R[l] / 1024.0, 0.0,
                             X * R[l] / 1024.0, rim[l]);
    }
    const int32_t gate = (int32_t)rd32(cpu, st + 0x14);
    for (int k = 0; k < 16 && s_tri_count < PLAYER_SHADOW_MAX_TRIS; k++) {
        const int32_t d0 = depth_of(centre[2]), dk = depth_of(rim[k][2]),
                      dk1 = depth_of(rim[(k + 1) % 16][2]);
        // Rim depths weigh one and a half times the centre's. With all three at 1024 the sum is
        // 3072 + 1024 = 4096, and >> 9 gives 8: a gate of 8 keeps the triangle, 9 drops it. Nearer
        // triangles are the ones that go.
        if (((d0 + dk + dk1 + ((dk + dk1) >> 1)) >> 9) < gate) continue;
        HeroShadowTri &t = s_tris[s_tri_count++];
        const float *p[3] = {centre, rim[k], rim[(k + 1) % 16]};
        for (int j = 0; j < 3; j++) {
            t.sx[j] = p[j][0];
            t.sy[j] = p[j][1];
            t.z[j] = p[j][2];
        }
        t.colour[0] = 0x608080u;
        t.colour[1] = t.colour[2] = 0;
    }
}

void shadow_player_native_feed(int32_t slot) { hero_shadow_feed_fan(s_tris, s_tri_count, slot); }

int shadow_player_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, &PLAYER_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    int32_t slot = 0;
    // Comes before the switch test so the call is recorded either way, and before the drawn test,
    // which needs the slot.
    if (end > begin) slot = player_native_record_shadow();
    if (!native_on && !verify_on) return path_srend_done(&PLAYER_DESC);
    if (end > begin) {
        shadow_capture_prims(cpu, begin, end);
        if (native_on && player_native_model_drawn(slot) && render_path_enabled(RP_SHADOW) &&
            shadow_player_enabled()) {
            shadow_player_native_build(cpu);
            if (s_tri_count > 0) shadow_player_native_feed(slot);
        }
    }
    // Runs last, because it needs the captured packets and rebuilds the list that was just fed.
    if (verify_on && end > begin && tindrel_frame >= shadow_verify_frame()) {
        if (!s_dump_done) {
            s_dump_done = 1;
            dump(cpu);
        }
        if (s_lines < SHADOW_LINE_LIMIT) verify(cpu, slot);
    }
    return path_srend_done(&PLAYER_DESC);
}

// Rebuilds from current memory and camera, so the gate is applied again and the number of
// triangles may differ from the hook's.
void shadow_player_native_inter(CPUState *cpu, int32_t slot)
{
    if (!path_should_feed(RP_SHADOW) || !shadow_player_enabled()) return;
    shadow_player_native_build(cpu);
    if (s_tri_count > 0) shadow_player_native_feed(slot);
}

int32_t shadow_player_native_tri_count(void)
{
    return s_tri_count;
}

const HeroShadowTri *shadow_player_native_tris(void)
{
    return s_tris;
}

// Leaves the hook entry from the init in place. The cached switches belong to the hero shadow path
// and are cleared by its own reset.
void shadow_player_native_reset_for_test(void)
{
    s_tri_count = 0;
    s_dump_done = s_lines = 0;
    s_state = {};
}
