// core/native/paths/hero/path_flame.cpp: the hero-flame path: hook, strand build (caps, strip walk,
// fractional advance), feed with its census, in-between replay, record lerp, dump and
// verification.
#include "core/native/paths/hero/path_flame.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/profiler.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/path_walk.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Draws the hero's flame natively from its guest record. On a tick the hook takes the game's
// packet range, notes the flame state, captures the packets and feeds the scene; the feed builds
// strips and caps into shared static arrays, then turns them into scene triangles. Between ticks,
// flame_native_inter writes each recorded state, blended where a pair exists, over the flame
// record, sets the strand fraction, runs the same feed and puts the record back. Verification
// rebuilds and compares the arrays with the captured packets. A build overwrites the previous
// one's results.
struct Switches {
    int read;
    int verify;
    uint32_t verify_frame;
    int debug;
    int32_t census_first, census_last; // first -1: off
};

// The packets of the hook's latest non-empty range, read later by dump and verify. prof_p1 holds
// the profiler id plus one, so 0 can mean that no id was fetched yet.
struct Capture {
    DecodedPrim prims[FLAME_CAPTURE_MAX];
    uint32_t codes[256];
    int32_t count;
    int32_t prof_p1;
};

Switches s_sw;
Capture s_cap;
FlameQuad s_quads[FLAME_MAX_QUADS];
int32_t s_quad_count;
FlameCapTri s_caps[FLAME_MAX_CAPS];
int32_t s_cap_count;
int32_t s_strands;
// How far each strip row moves towards the next history entry, 0 to 1. flame_native_inter sets it
// for each replay and clears it at its end, so tick builds run at 0.
double s_fraction;
int s_dump_done, s_verified, s_debug_builds;
// Holds the flame record's bytes while flame_native_inter writes blended states over them.
uint8_t s_backup[FLAME_RECORD_MAX];

SrendState s_state;
const SrendDesc FLAME_DESC = {.path = RP_FLAME,
                              .span = "flame.srend",
                              .verify_enabled = flame_verify_enabled,
                              .state = &s_state};
FeatureHook s_hooks[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule FLAME_MODULE = {"flame_native", flame_native_init, s_hooks};

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}
// Sign-extends the byte, so a count stored as 0xFF reads as -1 and fails the count tests.
int32_t rds8(CPUState *cpu, uint32_t addr)
{
    return (int8_t)(cpu->read8(cpu, addr) & 0xFFu);
}

// Reads the environment once and latches it; a later change has no effect until
// flame_native_reset_for_test clears the read flag.
void read_switches(void)
{
    if (s_sw.read) return;
    s_sw.read = 1;
    s_sw.verify = env_switch_on(ENV_FLAME_VERIFY);
    s_sw.verify_frame = (uint32_t)env_switch_int(ENV_FLAME_VERIFY_FRAME, 0);
    s_sw.debug = env_switch_on(ENV_FLAME_DEBUG);
    // The census takes one frame or a range: "120" gives 120 to 120, "120-180" gives 120 to 180. A
    // negative first frame leaves it off.
    s_sw.census_first = s_sw.census_last = -1;
    const char *c = env_switch_text(ENV_FLAME_CENSUS);
    if (c && *c) {
        char *rest = nullptr;
        s_sw.census_first = (int32_t)strtol(c, &rest, 10);
        s_sw.census_last = s_sw.census_first;
        if (rest && *rest == '-') s_sw.census_last = (int32_t)strtol(rest + 1, nullptr, 10);
    }
}

// The table's s16 entry at addr (the half of its aligned word).
int32_t sine_at(CPUState *cpu, uint32_t addr)
{
    const uint32_t w = rd32(cpu, addr & ~3u);
    return (int16_t)((addr & 2u) ? w >> 16 : w & 0xFFFFu);
}
int32_t sin_of(CPUState *cpu, int32_t angle)
{
    return sine_at(cpu, game_profile().sine_table + 2u * (uint32_t)(angle & 0xFF));
}
// The cosine is the sine 128 bytes, or 64 entries, further on: a quarter of the 256-step turn. The
// angle is masked before the offset is added, so the table must run on to entry 319.
int32_t cos_of(CPUState *cpu, int32_t angle)
{
    return sine_at(cpu, game_profile().sine_table + 2u * (uint32_t)(angle & 0xFF) + 128u);
}

struct Vertex {
    int32_t x, y, z, angle;
};

// Unpacks an 8-byte history entry: z in the low half of the first word, x negated in its high
// half, y negated in the low half of the second, the angle in the byte above that. For example, a
// first word of 0xFFF60064 gives x = 10 and z = 100.
Vertex vertex_at(CPUState *cpu, uint32_t addr)
{
    const uint32_t w0 = rd32(cpu, addr), w1 = rd32(cpu, addr + 4);
    return {-(int32_t)(int16_t)(w0 >> 16), -(int32_t)(int16_t)(w1 & 0xFFFFu),
            (int32_t)(int16_t)(w0 & 0xFFFFu), (int32_t)((w1 >> 16) & 0xFF)};
}

// Rounds halves away from zero, so opposite moves stay symmetric: 5 at 0.5 gives 3 and -5 gives
// -3. A plain cast would cut both towards zero.
int32_t round_step(double d, double f)
{
    const double v = d * f;
    return (int32_t)(v < 0 ? v - 0.5 : v + 0.5);
}

// The transform shared by the strands of one build: the camera, the flame's attach matrix and its
// translation relative to the camera.
struct Frame {
    NativeCamera cam;
    int32_t attach[9];
    double t[3];
};

FlamePoint project(const Frame &fr, double x, double y, double z)
{
    ProjectedVertex pv;
    path_project_transform(fr.attach, fr.t, x, y, z, fr.cam.ofx, fr.cam.ofy, &fr.cam, 1, &pv);
    return {pv.sx, pv.sy, pv.z};
}

// Rounded screen position with y in the high half and x in the low half. build_strand only adds
// these up to see whether the sum is 0.
uint32_t packed(const FlamePoint &p)
{
    return (uint32_t)std::lround(p.sy) << 16 | ((uint32_t)std::lround(p.sx) & 0xFFFFu);
}

// The comparison is strict, so a triangle whose winding comes out as 0 is not drawn.
bool cap_faces(const FlamePoint &a, const FlamePoint &b, const FlamePoint &c)
{
    return path_winding2d(a.sx, a.sy, b.sx, b.sy, c.sx, c.sy, 1) > 0;
}

// Appends one strip quad. Corners 0 and 1 are the left and right of the earlier row, 2 and 3 those
// of the new row, which takes texture words one step on and a colour one step darker. Nothing is
// written once the quad array is full.
void put_quad(const FlamePoint *p[4], uint32_t w1, uint32_t w2, uint32_t step, uint32_t colour,
              uint32_t cstep, const TexPageInfo &tp, int32_t &strand_quads)
{
    if (s_quad_count >= FLAME_MAX_QUADS) return;
    FlameQuad &q = s_quads[s_quad_count++];
    strand_quads++;
    const uint32_t words[4] = {w1, w2, w1 + step, w2 + step};
    for (int k = 0; k < 4; k++) {
        q.sx[k] = (float)p[k]->sx;
        q.sy[k] = (float)p[k]->sy;
        q.z[k] = (float)p[k]->z;
        q.u[k] = (int32_t)(words[k] & 0xFF);
        q.v[k] = (int32_t)((words[k] >> 8) & 0xFF);
        q.colour[k] = (k < 2 ? colour : colour - cstep) & 0xFFFFFFu;
    }
    q.tpage_x = tp.tpage_x;
    q.tpage_y = tp.tpage_y;
    q.clut_x = tp.clut_x;
    q.clut_y = tp.clut_y;
    q.bpp = tp.bpp;
}

// Builds one strand: a four-sided cap at its tip when the tip is in range, then a strip walked
// towards lower history entries. Strands 4 to 7 use their own array stride and their own part of
// the connection table.
void build_strand(CPUState *cpu, const Frame &fr, int i, bool super, uint32_t W1, uint32_t W2)
{
    const GameProfile &gp = game_profile();
    const uint32_t F = gp.hero_flame;
    const int32_t count = rds8(cpu, F + 0x20 + (uint32_t)i);
    // The count minus one indexes the connection table below, so zero and negative counts must
    // leave here.
    if (count <= 0) return;
    s_strands++;
    const int32_t len = rds8(cpu, F + 0x28 + (uint32_t)i);
    const bool hi = i >= 4;
    const uint32_t array =
        hi ? gp.flame_table_a + gp.flame_step_c + gp.flame_step_b * (uint32_t)(i - 4)
           : gp.flame_table_a + gp.flame_step_a * (uint32_t)i;
    const int64_t limit = hi ? gp.flame_step_b : gp.flame_step_a;
    const uint32_t conn =
        rd32(cpu, gp.flame_table_b + 4u * (uint32_t)(count - 1) + (hi ? gp.flame_step_d : 0u));
    // The connection word gives the starting step t, the steps left n and the tip entry k.
    // 0x0A080200 gives t = 2, n = 8 and k = 10.
    int32_t t = (int32_t)((conn >> 8) & 0xFF), n = (int32_t)((conn >> 16) & 0xFF);
    // The addresses are kept in 64 bits because the signed length, or a tip entry below 2, can put
    // them under the array's start, and the comparisons must still order them correctly.
    const int32_t k = (int32_t)(conn >> 24);
    const int64_t head = (int64_t)array + 8 * (int64_t)len,
                  anchor = (int64_t)array + 8 * (int64_t)k;

    uint32_t r = 0;
    // The cap needs its tip entry to be no later than the strand's length and inside the strand's
    // own array.
    if (8 * k <= 8 * len && 8 * k < limit) {
        const Vertex va = vertex_at(cpu, (uint32_t)anchor);
        const FlamePoint c0 = project(fr, va.x, va.y, va.z);
        // A tip at depth 255 or nearer drops the whole strand, strip included, although it was
        // already counted in s_strands.
        if (std::clamp(c0.z, 0.0, 65535.0) <= 255.0) return;
        // The cap's base sits two entries before the tip, the same entry the strip starts from
        // when it is not clipped. The cap is not moved by s_fraction.
        const Vertex vb = vertex_at(cpu, (uint32_t)(anchor - 16));
        const int32_t sn = sin_of(cpu, vb.angle), cs = cos_of(cpu, vb.angle);
        const int32_t w = super ? (int32_t)gp.flame_size_b : (int32_t)gp.flame_size_a;
        const int32_t p = (cs * w) >> 11, q = (sn * w) >> 11;
        // (p, q) points along the entry's angle, and (a, b) is the same vector turned a quarter,
        // (q, -p). With super set, that third corner lies only half as far out.
        const int32_t a = super ? (sn * w) >> 12 : (sn * w) >> 11, b = super ? (-p) >> 1 : -p;
        const FlamePoint c1 = project(fr, vb.x + a, vb.y + b, vb.z);
        const FlamePoint c2 = project(fr, vb.x + p, vb.y + q, vb.z);
        const FlamePoint c3 = project(fr, vb.x - p, vb.y - q, vb.z);
        // Four colour words, one for each cap corner; a game without an offset function uses the
        // first set.
        const uint32_t set =
            gp.flame_table_c + (gp.flame_table_offset ? gp.flame_table_offset(cpu) : 0u);
        const uint32_t h0 = rd32(cpu, set), h1 = rd32(cpu, set + 4), h2 = rd32(cpu, set + 8),
                       h3 = rd32(cpu, set + 12);
        // The four faces of the solid c0 to c3, wound alike: each shared edge runs in opposite
        // directions in its two faces. Swapping two corners of one face would make it show from
        // the wrong side.
        if (cap_faces(c0, c2, c1)) flame_emit_cap_tri(c0, c2, c1, h0, h2, h1);
        if (cap_faces(c0, c1, c3)) flame_emit_cap_tri(c0, c1, c3, h0, h1, h3);
        if (cap_faces(c0, c3, c2)) flame_emit_cap_tri(c0, c3, c2, h0, h3, h2);
        if (cap_faces(c1, c2, c3)) flame_emit_cap_tri(c1, c2, c3, h1, h2, h3);
        // A nonzero r tells the strip below that a cap was built, so its first row takes the full
        // strip width.
        r = 1;
    }

    int64_t at = anchor - 16;
    // When the start lies past the strand's length, the strip begins at the length instead and the
    // skipped entries count as steps already done. With t = 2, n = 8, k = 10 and length 6, the
    // start moves from entry 8 to 6, so t = 4 and n = 6.
    if (at > head) {
        const int32_t d = (int32_t)((at - head) / 8);
        at = head;
        t += d;
        n -= d;
    }
    // Each step taken darkens the strip by 5 per channel: t = 4 starts at 108. The channels share
    // one word, so they stay free of borrows from each other as long as t + n is at most 25.
    uint32_t colour = (uint32_t)std::max(0, 128 - 5 * t) * 0x010101u;
    // The step count goes into the v byte, so a strip that starts late also starts further down
    // its texture.
    uint32_t w1 = W1 + ((uint32_t)t << 8);
    uint32_t w2 = W2 + gp.flame_uv1_adjust + ((uint32_t)t << 8);
    TexPageInfo tp = {};
    // The upper half of w2 is the texture page and that of w1 the CLUT, decoded once before the
    // rows advance the words. A page value of 0x3A gives x = 640, y = 256, blend mode 1 and 4 bits
    // per pixel.
    tp.tpage_x = (int32_t)(((w2 >> 16) & 0xF) << 6);
    tp.tpage_y = (int32_t)(((w2 >> 20) & 1) << 8);
    const uint32_t mode = (w2 >> 23) & 3;
    tp.bpp = mode == 0 ? 4 : mode == 1 ? 8 : 16;
    tp.clut_x = (int32_t)(((w1 >> 16) & 0x3F) << 4);
    tp.clut_y = (int32_t)((w1 >> 22) & 0x1FF);
    const uint32_t abr = (w2 >> 21) & 3;
    // The feed submits strips with blend 2 whatever the page says, so another blend mode is logged
    // here.
    if (abr != 1)
        tindrel_logf(TD_LOG_ERROR, "native",
                     "ABR-FIXME flame strip tpage ABR=%d (feeder hardcodes blend=2 additive) f=%u",
                     (int)abr, tindrel_frame);
    uint32_t cstep = 0x0A0A0Au, vstep = 0xA00u;
    const int32_t t_used = t, n_used = n;
    int32_t quads = 0;
    FlamePoint prev_l = {}, prev_r = {};
    bool first = true;
    const int32_t strip_w = super ? (int32_t)gp.flame_size_d : (int32_t)gp.flame_size_c;
    // One row of two points per pass, and a quad from the second row on. n = 6 gives rows at
    // entries 6, 4, 2 and 0, so three quads; n = 3 gives two rows two entries apart, then one a
    // single entry further. n = 0 gives one row and no quad.
    for (;;) {
        if (!first) r += packed(prev_l);
        // The last row is narrowed to 8, and so is the first row of a strand without a cap. Later
        // rows take the strip width because r has gathered the earlier rows' packed positions; it
        // stays 0 only while those sum to 0.
        const int32_t w = (n <= 0 || r == 0) ? 8 : strip_w;
        Vertex v = vertex_at(cpu, (uint32_t)at);
        if (s_fraction > 0) {
            const Vertex nx = vertex_at(cpu, (uint32_t)(at + 8));
            const int32_t dz = nx.z - v.z;
            // Only an entry that lies 0 to 199 further in z counts as the continuation of this
            // one; otherwise the row stays where it is instead of sliding across a break in the
            // history.
            if (dz >= 0 && dz <= 199) {
                v.x += round_step(nx.x - v.x, s_fraction);
                v.y += round_step(nx.y - v.y, s_fraction);
                v.z += (int32_t)((nx.z - v.z) * s_fraction + 0.5);
                // Turns the short way round the 256-step circle: from 250 to 4 is +10, so half way
                // is 255, and from 4 to 250 is -10.
                int32_t da = ((nx.angle - v.angle) & 0xFF);
                if (da > 128) da -= 256;
                v.angle = (v.angle + round_step(da, s_fraction)) & 0xFF;
            }
        }
        const int32_t ox = (cos_of(cpu, v.angle) * w) >> 11, oy = (sin_of(cpu, v.angle) * w) >> 11;
        const FlamePoint left = project(fr, v.x + ox, v.y + oy, v.z);
        const FlamePoint right = project(fr, v.x - ox, v.y - oy, v.z);
        // The same limit put_quad tests, checked here as well so that the texture words and the
        // colour advance only with a stored quad.
        if (!first && s_quad_count < FLAME_MAX_QUADS) {
            const FlamePoint *p[4] = {&prev_l, &prev_r, &left, &right};
            put_quad(p, w1, w2, vstep, colour, cstep, tp, quads);
            w1 += vstep;
            w2 += vstep;
            colour -= cstep;
        }
        prev_l = left;
        prev_r = right;
        first = false;
        if (n <= 0) break;
        // An odd step count ends in a half step: one entry back instead of two, with half the
        // colour and v change. n then falls to -1, which makes the next row the last.
        if (n == 1) {
            at -= 8;
            cstep = 0x050505u;
            vstep = 0x500u;
        } else {
            at -= 16;
        }
        n -= 2;
    }
    if (s_sw.debug && s_debug_builds < 3)
        fprintf(stderr,
                "    [flame-dbg] strand %d cnt=%d conn=%08X byte1=%d byte2_init=%d quads=%d\n", i,
                count, conn, t_used, n_used, quads);
}

// Maps view depth into a range below 1 that grows with distance: 4096 gives 0.5. Depths under 1
// take the value of depth 1, so zero and negative depths cannot upset the division.
float depth_value(double d)
{
    return d < 1.0 ? 1.0f / 4097.0f : (float)(d / (d + 4096.0));
}

// Sets the colour's top byte, because the built colours are masked to 24 bits.
SceneVertex scene_vertex(float x, float y, float z, float u, float v, uint32_t colour)
{
    return {x, y, depth_value(z), u, v, colour | 0xFF000000u, 0.0f};
}

// Prints the flame record, its tables and the captured packets; it relies on the hook having
// filled s_cap for this range.
void dump(CPUState *cpu, uint32_t begin, uint32_t end)
{
    const GameProfile &gp = game_profile();
    const uint32_t F = gp.hero_flame;
    fprintf(stderr, "\n=== [flame-dump f=%u] polybuf [%08X,%08X) %u bytes ===\n", tindrel_frame,
            begin, end, end - begin);
    fprintf(stderr, "  m_Position = (%d, %d, %d)\n", (int32_t)rd32(cpu, F),
            (int32_t)rd32(cpu, F + 4), (int32_t)rd32(cpu, F + 8));
    const int super = gp.flame_field_b && rd32(cpu, F + gp.flame_field_b) ? 1 : 0;
    fprintf(stderr, "  m_IsFlameActive=%d  super=%d\n", (int32_t)rd32(cpu, F + 0x98), super);
    fprintf(stderr, "  per-strand cnt[0..7] =");
    for (uint32_t i = 0; i < 8; i++)
        fprintf(stderr, " %d", rds8(cpu, F + 0x20 + i));
    fprintf(stderr, "\n  per-strand len[0..7] =");
    for (uint32_t i = 0; i < 8; i++)
        fprintf(stderr, " %d", rds8(cpu, F + 0x28 + i));
    fprintf(stderr, "\n  attach matrix (+%02X, 5 words -> 9 int16):", gp.flame_field_a);
    for (uint32_t i = 0; i < 5; i++)
        fprintf(stderr, " %08X", rd32(cpu, F + gp.flame_field_a + 4 * i));
    fprintf(stderr, "\n  camera projMat (+0x00, 5 words):");
    for (uint32_t i = 0; i < 5; i++)
        fprintf(stderr, " %08X", rd32(cpu, gp.camera + 4 * i));
    fprintf(stderr, "\n  camera pos (%08X) = (%d, %d, %d)\n", gp.camera_position,
            (int32_t)rd32(cpu, gp.camera_position), (int32_t)rd32(cpu, gp.camera_position + 4),
            (int32_t)rd32(cpu, gp.camera_position + 8));
    fprintf(stderr, "  geom[0..3] (16B records):\n");
    for (uint32_t l = 0; l < 4; l++) {
        const uint32_t a = gp.flame_table_a + 16 * l;
        fprintf(stderr, "    +%02X: %08X %08X %08X %08X\n", 16 * l, rd32(cpu, a), rd32(cpu, a + 4),
                rd32(cpu, a + 8), rd32(cpu, a + 12));
    }
    fprintf(stderr, "  cap colours[0..7]:");
    for (uint32_t i = 0; i < 8; i++)
        fprintf(stderr, " %08X", rd32(cpu, gp.flame_table_c + 4 * i));
    fprintf(stderr, "\n  conn[0..7]:");
    for (uint32_t i = 0; i < 8; i++)
        fprintf(stderr, " %08X", rd32(cpu, gp.flame_table_b + 4 * i));
    fprintf(stderr, "\n  flame struct +0x08..0x1C (strip colour/UV base):");
    for (uint32_t o = 0x08; o <= 0x1C; o += 4)
        fprintf(stderr, " +%02X=%08X", o, rd32(cpu, F + o));
    fprintf(stderr, "\n");
    for (uint32_t i = 0; i < 8; i++) {
        const int32_t cnt = rds8(cpu, F + 0x20 + i);
        if (cnt <= 0) continue;
        const bool hi = i >= 4;
        // The same strand and connection addressing as in build_strand; a change to one has to be
        // made in the other.
        const uint32_t off = hi ? gp.flame_step_c + gp.flame_step_b * (i - 4) : gp.flame_step_a * i;
        const uint32_t arr = gp.flame_table_a + off;
        const uint32_t conn =
            rd32(cpu, gp.flame_table_b + 4u * (uint32_t)(cnt - 1) + (hi ? gp.flame_step_d : 0u));
        fprintf(stderr,
                "  strand %u: cnt=%d len=%d conn=%08X off=%X s6=%08X s7=s6+%X verts(8B Z/X/Y):\n",
                i, cnt, rds8(cpu, F + 0x28 + i), conn, off, arr, 8 * (conn >> 24));
        for (uint32_t v = 0; v < 16; v++) {
            const uint32_t w0 = rd32(cpu, arr + 8 * v), w1 = rd32(cpu, arr + 8 * v + 4);
            fprintf(stderr, "    [%2u] %08X %08X  Z=%d X=%d Y=%d scale=%04X\n", v, w0, w1,
                    (int16_t)(w0 & 0xFFFFu), -(int16_t)(w0 >> 16), -(int16_t)(w1 & 0xFFFFu),
                    w1 >> 16);
        }
    }
    fprintf(stderr, "  prim code histogram:");
    for (int c = 0; c < 256; c++)
        if (s_cap.codes[c]) fprintf(stderr, " %02X:%u", c, s_cap.codes[c]);
    fprintf(stderr, "  (total prims=%d)\n", s_cap.count);
    for (int32_t j = 0; j < s_cap.count && j < 6; j++) {
        const DecodedPrim &p = s_cap.prims[j];
        fprintf(stderr, "  prim[%d] code=%02X len=%d nv=%d tex=%d gour=%d quad=%d  raw:", j, p.code,
                p.tag_len, p.vertex_count, p.textured, p.gouraud, p.quad);
        for (int32_t w = 0; w < p.raw_count; w++)
            fprintf(stderr, " %08X", p.raw[w]);
        fprintf(stderr, "\n      decoded:");
        for (int32_t k = 0; k < p.vertex_count && k < 4; k++)
            fprintf(stderr, " v%d(xy=%.0f,%.0f rgb=%06X uv=%d,%d)", k, p.x[k], p.y[k],
                    p.colour[k] & 0xFFFFFFu, p.u[k], p.v[k]);
        if (p.textured) fprintf(stderr, "  clut=%04X tpage=%04X", p.clut, p.tpage);
        fprintf(stderr, "\n");
    }
    fprintf(stderr, "=== end flame-dump ===\n\n");
}

// Compares packet i with native shape i, so it depends on both lists having the same order. A
// corner's error is |dx| + |dy|: errors of 1, 1, 2 and 6 give a mean of 2.5 and count the shape as
// over 4. With nothing to compare, the mean is 0 and worst_at is -1.
template <int N, typename T>
void compare(const int32_t *prims, int32_t nprims, const T *natives, int32_t nnat, double *mean,
             double *worst, int32_t *worst_at, int32_t *over4, int32_t *cmp_out)
{
    const int32_t cmp = std::min(nprims, nnat);
    double sum = 0;
    *worst = 0;
    *worst_at = -1;
    *over4 = 0;
    for (int32_t i = 0; i < cmp; i++) {
        const DecodedPrim &p = s_cap.prims[prims[i]];
        double big = 0;
        for (int k = 0; k < N; k++) {
            const double e =
                std::fabs(natives[i].sx[k] - p.x[k]) + std::fabs(natives[i].sy[k] - p.y[k]);
            sum += e;
            big = std::max(big, e);
        }
        if (big > 4) (*over4)++;
        if (*worst_at < 0 || big > *worst) {
            *worst = big;
            *worst_at = i;
        }
    }
    *mean = cmp ? sum / (N * (double)cmp) : 0.0;
    *cmp_out = cmp;
}

// Splits the captured packets into textured quads, matched with strips, and untextured triangles,
// matched with caps; other packets are only counted.
void verify(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const uint32_t F = gp.hero_flame;
    s_verified++;
    int32_t quads = 0, tris = 0, tex = 0;
    static int32_t gt4[FLAME_CAPTURE_MAX], g3[FLAME_CAPTURE_MAX];
    int32_t ngt4 = 0, ng3 = 0;
    for (int32_t j = 0; j < s_cap.count; j++) {
        const DecodedPrim &p = s_cap.prims[j];
        if (p.vertex_count == 4) quads++;
        if (p.vertex_count == 3) tris++;
        if (p.textured) tex++;
        if (p.textured && p.vertex_count == 4) gt4[ngt4++] = j;
        if (!p.textured && p.vertex_count == 3) g3[ng3++] = j;
    }
    const int super = gp.flame_field_b && rd32(cpu, F + gp.flame_field_b) ? 1 : 0;
    fprintf(stderr, "[flame f=%u] prims=%d (quad=%d tri=%d tex=%d) super=%d pos=(%d,%d,%d)\n",
            tindrel_frame, s_cap.count, quads, tris, tex, super, (int32_t)rd32(cpu, F),
            (int32_t)rd32(cpu, F + 4), (int32_t)rd32(cpu, F + 8));
    // Builds again from the current guest record, because verification can run without a feed
    // having filled the arrays.
    flame_native_build(cpu);
    double mean, worst;
    int32_t at, over4, cmp;
    compare<4>(gt4, ngt4, s_quads, s_quad_count, &mean, &worst, &at, &over4, &cmp);
    fprintf(
        stderr,
        "[flame-strip f=%u] quads native=%d prims(GT4)=%d cmp=%d mean|dSXY|=%.2f worst=%.1fpx @q%d "
        "over4px=%d/%d\n",
        tindrel_frame, s_quad_count, ngt4, cmp, mean, worst, at, over4, cmp);
    compare<3>(g3, ng3, s_caps, s_cap_count, &mean, &worst, &at, &over4, &cmp);
    fprintf(stderr,
            "[flame-cap   f=%u] caps native=%d prims(G3)=%d cmp=%d mean|dSXY|=%.2f worst=%.1fpx "
            "over4px=%d/%d\n",
            tindrel_frame, s_cap_count, ng3, cmp, mean, worst, over4, cmp);
}

// Fits flame_record_lerp to the operation table's signature; the strand fraction is dropped, so a
// caller through the table gets only the blended record.
int record_lerp_op(uint8_t *flame, const uint8_t *previous, const uint8_t *latest, float alpha)
{
    double f = 0;
    return flame_record_lerp(flame, previous, latest, alpha, &f);
}

} // namespace

int flame_verify_enabled(void)
{
    read_switches();
    return s_sw.verify;
}

// Without a hook address in the profile the hook entry stays empty, but the in-between operations
// are installed all the same; flame_native_inter makes its own test for a flame record.
void flame_native_init(const HostOptions *)
{
    s_hooks[0] = {0, nullptr, 0};
    const uint32_t addr = game_profile().flame_hook;
    if (addr) s_hooks[0] = {addr, flame_native_hook, 0};
    CanonPathOps &c = canon_path_ops();
    c.flame_native_inter = flame_native_inter;
    c.flame_record_lerp = record_lerp_op;
}

const FeatureModule *flame_native_module(void)
{
    return &FLAME_MODULE;
}

// Copies the packet, since dump and verify read it after the walk is over. Returns 0 without
// storing once the table is full.
int flame_capture_add(void *, const DecodedPrim *prim)
{
    if (s_cap.count >= FLAME_CAPTURE_MAX) return 0;
    s_cap.prims[s_cap.count++] = *prim;
    return 1;
}

// The clamp keeps a row between its own entry and the next one.
void flame_set_fraction(double x)
{
    s_fraction = std::clamp(x, 0.0, 1.0);
}

// Appends one cap triangle with a colour per corner, or drops it when the array is full. The
// facing test is the caller's.
void flame_emit_cap_tri(const FlamePoint &p0, const FlamePoint &p1, const FlamePoint &p2,
                        uint32_t c0, uint32_t c1, uint32_t c2)
{
    if (s_cap_count >= FLAME_MAX_CAPS) return;
    FlameCapTri &t = s_caps[s_cap_count++];
    const FlamePoint *p[3] = {&p0, &p1, &p2};
    const uint32_t c[3] = {c0, c1, c2};
    for (int k = 0; k < 3; k++) {
        t.sx[k] = (float)p[k]->sx;
        t.sy[k] = (float)p[k]->sy;
        t.z[k] = (float)p[k]->z;
        t.colour[k] = c[k] & 0xFFFFFFu;
    }
}

void flame_native_build(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    read_switches();
    // Cleared before the first exit, so a game without a flame record reports an empty build and
    // not the previous one.
    s_quad_count = s_cap_count = s_strands = 0;
    const uint32_t F = gp.hero_flame;
    if (!F) return;
    const bool super = gp.flame_field_b && rd32(cpu, F + gp.flame_field_b) != 0;
    Frame fr;
    path_camera_snapshot(cpu, &fr.cam);
    path_read_guest_matrix(cpu, F + gp.flame_field_a, fr.attach);
    const int32_t pos[3] = {(int32_t)rd32(cpu, F), (int32_t)rd32(cpu, F + 4),
                            (int32_t)rd32(cpu, F + 8)};
    // The camera offset in the matrix's axis order: y and z as camera minus flame, x as flame
    // minus camera. Each difference wraps to 16 bits, so an offset of 40000 becomes -25536.
    const int64_t v[3] = {(int16_t)((int32_t)fr.cam.pos[1] - pos[1]),
                          (int16_t)((int32_t)fr.cam.pos[2] - pos[2]),
                          (int16_t)(pos[0] - (int32_t)fr.cam.pos[0])};
    for (int r = 0; r < 3; r++) {
        const int64_t dot = fr.cam.matrix[3 * r] * v[0] + fr.cam.matrix[3 * r + 1] * v[1] +
                            fr.cam.matrix[3 * r + 2] * v[2];
        // The matrix elements carry 12 fraction bits; dividing as a double keeps the part a shift
        // would drop.
        fr.t[r] = (double)dot / 4096.0;
    }
    // The two texture words come from a separate pair of fields when super is set.
    const uint32_t W1 = rd32(cpu, F + (super ? 0x18u : 0x10u)),
                   W2 = rd32(cpu, F + (super ? 0x1Cu : 0x14u));
    // Strands run from 7 down to 0, and verification pairs shapes by this order. When the arrays
    // fill up, the low-numbered strands are the ones that lose shapes.
    for (int i = 7; i >= 0; i--)
        build_strand(cpu, fr, i, super, W1, W2);
    if (s_sw.debug && s_debug_builds < 3) {
        fprintf(stderr, "    [flame-dbg] total native quads=%d (frame %u)\n", s_quad_count,
                tindrel_frame);
        s_debug_builds++;
    }
}

void flame_native_feed(CPUState *cpu, int32_t slot, const char *label)
{
    flame_native_build(cpu);
    const int32_t frame = (int32_t)tindrel_frame;
    // The census switches are read by the build above, so this test must come after it.
    const bool census =
        s_sw.census_first >= 0 && s_sw.census_first <= frame && frame <= s_sw.census_last;
    if (s_quad_count || s_cap_count) {
        native_scene_begin_frame(frame);
        // The slot goes into bits 16 to 27 of the tag, with a negative slot taken as 0. The lowest
        // bit is set later to tell caps from strips.
        const uint32_t tag = FLAME_SCENE_TAG | ((uint32_t)(slot < 0 ? 0 : slot) & 0xFFFu) << 16;
        native_scene_set_tag(tag);
        for (int32_t i = 0; i < s_quad_count; i++) {
            const FlameQuad &q = s_quads[i];
            // Both halves share the edge between corners 1 and 2 and wind the same way.
            static const int CORNERS[2][3] = {{0, 1, 2}, {1, 3, 2}};
            for (const auto &cs : CORNERS) {
                SceneTri t;
                memset(&t, 0, sizeof t);
                for (int k = 0; k < 3; k++) {
                    const int c = cs[k];
                    t.v[k] = scene_vertex(q.sx[c], q.sy[c], q.z[c], (float)q.u[c], (float)q.v[c],
                                          q.colour[c]);
                }
                t.textured = 1;
                t.tpage_x = q.tpage_x;
                t.tpage_y = q.tpage_y;
                t.clut_x = q.clut_x;
                t.clut_y = q.clut_y;
                t.bpp = q.bpp;
                t.blend = 2;
                native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
            }
        }
        native_scene_set_tag(tag | 1u);
        for (int32_t i = 0; i < s_cap_count; i++) {
            const FlameCapTri &c = s_caps[i];
            SceneTri t;
            memset(&t, 0, sizeof t);
            for (int k = 0; k < 3; k++)
                t.v[k] = scene_vertex(c.sx[k], c.sy[k], c.z[k], 0.0f, 0.0f, c.colour[k]);
            native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        }
        // Clears the tag, so triangles added afterwards by other code do not carry the flame's.
        native_scene_set_tag(0);
    } else if (!census) {
        // An empty build still goes on to the census line when this frame is in the census range.
        return;
    }
    if (census)
        fprintf(stderr, "[flame-census f=%u %s slot=%d] strands=%d quads=%d caps=%d tris=%d\n",
                tindrel_frame, label, slot, s_strands, s_quad_count, s_cap_count,
                s_cap_count + 2 * s_quad_count);
}

// Feeds the flame from the record as it currently reads, for in-between frames. Does nothing when
// the path should not feed or the word at 0x98, the active flag, is 0.
void flame_native_replay(CPUState *cpu, int32_t slot)
{
    const uint32_t F = game_profile().hero_flame;
    if (!F || !path_should_feed(RP_FLAME) || rd32(cpu, F + 0x98) == 0) return;
    flame_native_feed(cpu, slot, "rx");
}

int flame_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, &FLAME_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    int32_t slot = 0;
    // Recorded before the switches are tested, so the state is noted even when neither native
    // drawing nor verification is on.
    if (end > begin) slot = player_native_record_flame();
    if (!native_on && !verify_on) return path_srend_done(&FLAME_DESC);
    read_switches();
    // The capture comes before the feed and is refreshed only for a non-empty range; the
    // verification below has the same condition, so it sees this call's packets.
    if (end > begin) {
        memset(s_cap.codes, 0, sizeof s_cap.codes);
        s_cap.count = 0;
        PrimWalkOptions opt = {};
        opt.max_tag_len = 24;
        opt.max_raw_words = 20;
        opt.max_packets = FLAME_CAPTURE_MAX;
        opt.code_hist = s_cap.codes;
        const int timing = td_prof_enabled();
        uint64_t t0 = 0;
        if (timing) {
            if (!s_cap.prof_p1) s_cap.prof_p1 = td_prof_name_id("flame.capture") + 1;
            t0 = td_prof_now_us();
        }
        path_prim_walk(cpu, begin, end, &opt, flame_capture_add, nullptr);
        if (timing) td_prof_accum(s_cap.prof_p1 - 1, td_prof_now_us() - t0);
        if (native_on && render_path_enabled(RP_FLAME)) flame_native_feed(cpu, slot, "hook");
    }
    if (verify_on && end > begin && tindrel_frame >= s_sw.verify_frame) {
        // The dump is printed once, before the first comparison, while verify stops after
        // FLAME_VERIFY_LIMIT runs.
        if (!s_dump_done) {
            s_dump_done = 1;
            dump(cpu, begin, end);
        }
        if (s_verified < FLAME_VERIFY_LIMIT) verify(cpu);
    }
    return path_srend_done(&FLAME_DESC);
}

// Blends position, matrix and strand counts into dst, which must already hold a full record
// because the other fields are left alone. Returns 0 with dst untouched when the two positions are
// too far apart.
int flame_record_lerp(uint8_t *dst, const uint8_t *from, const uint8_t *to, double alpha,
                      double *fraction)
{
    int32_t a[3], b[3];
    memcpy(a, from, sizeof a);
    memcpy(b, to, sizeof b);
    double d2 = 0;
    for (int k = 0; k < 3; k++)
        d2 += ((double)b[k] - a[k]) * ((double)b[k] - a[k]);
    // 2.5e7 is 5000 squared, so a move of more than 5000 units is treated as a jump and not
    // blended.
    if (d2 > 2.5e7) return 0;
    for (int k = 0; k < 3; k++) {
        const int32_t v = (int32_t)std::lround(a[k] + ((double)b[k] - a[k]) * alpha);
        memcpy(dst + 4 * k, &v, 4);
    }
    // The nine 16-bit elements are blended one by one, without making the result a pure rotation
    // again.
    const uint32_t m = game_profile().flame_field_a;
    for (uint32_t k = 0; k < 9; k++) {
        int16_t x, y;
        memcpy(&x, from + m + 2 * k, 2);
        memcpy(&y, to + m + 2 * k, 2);
        const int16_t v = (int16_t)std::lround(x + ((double)y - x) * alpha);
        memcpy(dst + m + 2 * k, &v, 2);
    }
    for (int k = 0; k < 8; k++) {
        const int32_t x = (int8_t)from[0x20 + k], y = (int8_t)to[0x20 + k], d = y - x;
        // A count that changes by more than 7 is taken as a restart, and dst keeps its own value.
        if (d > 7 || d < -7) continue;
        const double v = x + d * alpha, fl = std::floor(v);
        dst[0x20 + k] = (uint8_t)(int8_t)std::max(0.0, fl);
        // The whole part becomes the count and the rest the advance along the strand: from 4 to 7
        // at 0.5 is 5.5, so count 5 and fraction 0.5. The first growing strand with a nonzero rest
        // sets the one fraction that the build applies to every strand.
        if (*fraction == 0.0 && d > 0) *fraction = v - fl;
    }
    // The strand lengths cut the strands the counts grow: the earlier tick's below half a tick,
    // so that the counts at alpha 0 meet the lengths they were drawn with.
    if (alpha < 0.5) memcpy(dst + 0x28, from + 0x28, 8);
    return 1;
}

// Replays each recorded flame draw for an in-between frame. Once player_native_records_begin has
// succeeded, every way out must call player_native_records_end.
void flame_native_inter(CPUState *cpu, int paired, int snapped, float alpha, uint8_t *flame)
{
    const GameProfile &gp = game_profile();
    const uint32_t F = gp.hero_flame, size = gp.hero_flame_size;
    // The size limit keeps the copy into s_backup within its buffer.
    if (!F || size < 1 || size > FLAME_RECORD_MAX) return;
    double lag = alpha;
    if (player_native_records_begin(paired, snapped, alpha, &lag) <= 0) return;
    if (player_native_flame_count() <= 0) {
        player_native_records_end();
        return;
    }
    // Prefers the caller's buffer, then a staged view of the record, and last the guest's own
    // memory. That last case is why the bytes are saved and restored around the loop.
    uint8_t *dst = flame;
    if (!dst) dst = (uint8_t *)subtick_view_stage(F, size);
    if (!dst) dst = (uint8_t *)psx_guest_ptr(F);
    if (!dst) {
        player_native_records_end();
        return;
    }
    memcpy(s_backup, dst, size);
    const int32_t calls = player_native_flame_count();
    for (int32_t j = 0; j < calls; j++) {
        const PlayerPartRecord *rec = player_native_flame_record(j);
        if (!rec) break;
        if (!rec->drawn) continue;
        // Starts from the state recorded at the draw, so a flame without a pair, or one whose
        // blend is refused, is replayed unblended with fraction 0.
        memcpy(dst, rec->state, size);
        double f = 0;
        const PlayerPartRecord *pair = player_native_flame_pair(j);
        if (pair && player_native_model_lerps(rec->owner))
            flame_record_lerp(dst, pair->led, rec->led, lag, &f);
        flame_set_fraction(f);
        flame_native_replay(cpu, rec->owner);
        int32_t origin[3];
        memcpy(origin, dst, sizeof origin);
        player_recdbg_flame(j, origin);
    }
    // Restored only after the loop, since each pass begins by overwriting the whole record; a
    // missing record breaks out to here as well.
    memcpy(dst, s_backup, size);
    player_native_records_end();
    s_fraction = 0;
}

// The counts and arrays describe the latest build, whether a feed or a verification ran it, and
// the next build overwrites them.
int32_t flame_native_quad_count(void)
{
    return s_quad_count;
}
const FlameQuad *flame_native_quads(void)
{
    return s_quads;
}
int32_t flame_native_cap_count(void)
{
    return s_cap_count;
}
const FlameCapTri *flame_native_caps(void)
{
    return s_caps;
}
int32_t flame_native_strand_count(void)
{
    return s_strands;
}
double flame_native_fraction(void)
{
    return s_fraction;
}

void flame_native_reset_for_test(void)
{
    // Clearing the switches also clears their read flag, so the next use reads the environment
    // again. The hook entry and the profiler id are kept.
    s_sw = {};
    s_cap.count = 0;
    memset(s_cap.codes, 0, sizeof s_cap.codes);
    s_quad_count = s_cap_count = s_strands = 0;
    s_fraction = 0;
    s_dump_done = s_verified = s_debug_builds = 0;
    s_state = {};
}
