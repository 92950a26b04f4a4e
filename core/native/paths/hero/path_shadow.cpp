// core/native/paths/hero/path_shadow.cpp: the object-shadow path (list copy, quarter-unit build, feed,
// in-between leg, dump and verification) and the shadow paths' shared capture, depth mapping,
// decal block and switches.
#include "core/native/paths/hero/path_shadow.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/paths/moby/moby_inter.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Environment switches cached by read_switches on first use. A zero read field means not loaded
// yet, which is why clearing the struct in the test reset makes the next call load them again.
struct Switches {
    int read;
    int verify;
    uint32_t verify_frame;
    int interp;
    double bias_moby;
};

// The packets of the last walked primitive range, shared by the shadow paths. A new
// shadow_capture_prims call overwrites them, so a caller must finish with one capture before
// starting the next.
struct Capture {
    DecodedPrim prims[SHADOW_CAPTURE_MAX];
    uint32_t codes[256];
    int32_t count;
    // The profiler name id plus one, so that zeroed storage reads as not registered yet.
    int32_t prof_p1;
};

Switches s_sw;
Capture s_cap;
// Guest address of the list; zero means there is none, and the build then returns with no
// triangles.
uint32_t s_list_start;
ShadowListEntry s_list[SHADOW_MAX_LIST];
ShadowListEntry s_fresh[SHADOW_MAX_LIST]; // the build's own reading of the list (mode 0)
int32_t s_list_count;
MobyShadowTri s_tris[SHADOW_MAX_TRIS];
int32_t s_tri_count;
// The dump and the detail print happen once; s_lines counts verify lines against
// SHADOW_LINE_LIMIT.
int s_dump_done, s_detail_done, s_lines;

SrendState s_state;
const SrendDesc SHADOW_DESC = {.path = RP_SHADOW,
                               .span = "shadow.srend",
                               .verify_enabled = shadow_native_verify_enabled,
                               .pre_call = shadow_native_capture,
                               .state = &s_state};
FeatureHook s_hooks[2] = {{0, nullptr, 0}, {0, nullptr, 0}};
const FeatureModule SHADOW_MODULE = {"shadow_native", shadow_native_init, s_hooks};

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}

// Accepts the 8 MB window at 0x80000000, so null and scratchpad addresses fail. Object pointers
// from the guest list are tested with this before they are followed.
bool in_ram(uint32_t addr)
{
    return addr >= 0x80000000u && addr <= 0x807FFFFFu;
}

// Unset or empty text gives the fallback, but text that is not a number gives 0, as atof does.
double env_float(EnvSwitch s, double fallback, int fresh)
{
    const char *t = fresh ? env_switch_text_fresh(s) : env_switch_text(s);
    return t && *t ? atof(t) : fallback;
}

void read_switches(void)
{
    if (s_sw.read) return;
    s_sw.read = 1;
    s_sw.verify = env_switch_on(ENV_SHADOW_VERIFY);
    const char *f = env_switch_text(ENV_SHADOW_VERIFY_FRAME);
    // Base 0 accepts 0x100 as well as 256. Unset gives 0, which lets any frame pass the hook's
    // frame test.
    s_sw.verify_frame = f && *f ? (uint32_t)strtoul(f, nullptr, 0) : 0;
    s_sw.interp = env_switch_on(ENV_SHADOW_INTERP);
    s_sw.bias_moby = env_float(ENV_SHADOW_BIAS_MOBY, 1.0, 0);
}

// Saturates instead of wrapping: 32768 becomes 32767, where a plain cast would give -32768 and
// flip the axis.
int16_t clamp16(int64_t v)
{
    return (int16_t)std::clamp<int64_t>(v, -32768, 32767);
}

} // namespace

// Tilts the 4.12 matrix in place by turning its columns: tilt B mixes columns 1 and 2, then tilt A
// mixes columns 0 and 1. The order matters, because tilt A reads the column 1 that tilt B wrote.
void shadow_tilt_matrix(CPUState *cpu, uint32_t ground, int32_t m2[9])
{
    const GameProfile &gp = game_profile();
    // The ground word holds the height in bits 0-15, tilt B in 16-21 and tilt A in 22-27. For
    // example 0x00500200 gives height 512, idx_b 16 and idx_a 1.
    const int32_t idx_b = (int32_t)((ground >> 16) & 0x3F),
                  idx_a = (int32_t)((ground >> 22) & 0x3F);
    // A zero index skips the whole step, so the first-row quirk below applies only when tilt B is
    // non-zero.
    if (idx_b) {
        const int32_t s = shadow_sine_at(cpu, gp.sine_table + 8u * (uint32_t)idx_b);
        // The cosine is the sine a quarter turn on: 128 bytes is 64 halfwords of a 256-entry turn.
        // An index step is 8 bytes, so 64 steps make a turn and index 16 is 90 degrees.
        const int32_t c = shadow_sine_at(cpu, gp.sine_table + 8u * (uint32_t)idx_b + 128u);
        for (int r = 0; r < 3; r++) {
            const int64_t m1 = m2[3 * r + 1], mz = m2[3 * r + 2];
            const int32_t p = clamp16((m1 * c + mz * s) >> 12),
                          q = clamp16((mz * c - m1 * s) >> 12);
            // In this row p is dropped and column 1 receives the carry, 0 or 1. With m2[0] = -8
            // and idx_a = 1 the sum is 0xFFF8 + 8 = 0x10000, so m2[0] becomes 0 and m2[1] becomes
            // 1.
            if (r == 0 && gp.shadow_tilt_quirk == 1) {
                // The game's first row keeps the 16-bit sum with tilt A and its carry.
                const uint32_t sum = ((uint32_t)m2[0] & 0xFFFFu) + 8u * (uint32_t)idx_a;
                m2[0] = (int16_t)(sum & 0xFFFFu);
                m2[1] = (int32_t)(sum >> 16);
                m2[2] = q;
            } else {
                m2[3 * r + 1] = p;
                m2[3 * r + 2] = q;
            }
        }
    }
    if (idx_a) {
        const int32_t s = shadow_sine_at(cpu, gp.sine_table + 8u * (uint32_t)idx_a);
        const int32_t c = shadow_sine_at(cpu, gp.sine_table + 8u * (uint32_t)idx_a + 128u);
        for (int r = 0; r < 3; r++) {
            const int64_t m0 = m2[3 * r], m1 = m2[3 * r + 1];
            m2[3 * r] = clamp16((m0 * c + m1 * s) >> 12);
            m2[3 * r + 1] = clamp16((m1 * c - m0 * s) >> 12);
        }
    }
}

namespace {

// Reads the list entries [start, end) into out; the count.
int32_t read_list(CPUState *cpu, uint32_t start, ShadowListEntry *out)
{
    // The end address is read from guest memory at the time of the call, so two reads of the same
    // start can return different lengths.
    const uint32_t end = rd32(cpu, game_profile().shadow_state + 8);
    int32_t n = 0;
    while (n < SHADOW_MAX_LIST) {
        // The address is formed in 64 bits so that a start near the top of the range cannot wrap
        // below end. Entries are 8 bytes and a partial one is left out: 20 bytes of list give two
        // entries.
        const uint64_t at = (uint64_t)start + 8u * (uint64_t)n;
        if (at + 8 > end) break;
        out[n].object = rd32(cpu, (uint32_t)at);
        out[n].size = rd32(cpu, (uint32_t)at + 4);
        n++;
    }
    return n;
}

// The packed-coordinate reject of the four corners (a profile mode this game does not use).
bool corners_off_screen(const float c[4][3])
{
    auto py = [&](int k) { return (int32_t)(int16_t)std::floor(c[k][1]); };
    auto px = [&](int k) { return (int32_t)(int16_t)std::floor(c[k][0]); };
    // Each test needs all of its listed corners beyond the same edge, so a quad with corners off
    // opposite sides is kept.
    if (py(0) < 0 && py(1) < 0 && py(2) < 0 && py(3) < 0) return true;
    if (py(1) >= 228 && py(2) >= 228 && py(3) >= 228) return true;
    if (px(1) < 0 && px(2) < 0 && px(3) < 0) return true;
    return px(0) >= 512 && px(1) >= 512 && px(2) >= 512 && px(3) >= 512;
}

// Packs floored y above x in one word and compares it unsigned. The upper limit 0xEFFFFF keeps y
// at 0 to 239, since a negative y becomes a huge value, and the lower limit rejects exactly (0,
// 0). x may then run from -7 to 519.
bool centre_on_screen(const float centre[3])
{
    const uint32_t p = (uint32_t)(int32_t)std::floor(centre[1]) << 16 |
                       ((uint32_t)(int32_t)std::floor(centre[0]) & 0xFFFFu);
    if (p < 1 || p > 0xEFFFFFu) return false;
    const int32_t x = (int16_t)(p & 0xFFFFu);
    return x >= -7 && x <= 519;
}

void dump(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const uint32_t w0 = rd32(cpu, gp.shadow_state), w1 = rd32(cpu, gp.shadow_state + 4),
                   end = rd32(cpu, gp.shadow_state + 8);
    fprintf(stderr, "\n=== [shadow-moby-dump f=%u] ===\n", tindrel_frame);
    // The upper half of the second word is the texture page, so its blend bits 5-6 sit at bits
    // 21-22 here.
    fprintf(stderr, "  descriptor: uv0=%08X uv1=%08X shadow_list(end)=%08X  tpage=%04X abr=%d\n",
            w0, w1, end, w1 >> 16, (int)((w1 >> 21) & 3));
    fprintf(stderr, "  camera matrix (+0x00):");
    for (int i = 0; i < 5; i++)
        fprintf(stderr, " %08X", rd32(cpu, gp.camera + 4u * (uint32_t)i));
    fprintf(stderr, "\n  camera pos = (%d, %d, %d)\n", (int32_t)rd32(cpu, gp.camera_position),
            (int32_t)rd32(cpu, gp.camera_position + 4), (int32_t)rd32(cpu, gp.camera_position + 8));
    fprintf(stderr, "  drawn-moby list [%08X, %08X):\n", s_list_start, end);
    for (int32_t i = 0; i < s_list_count && i < 6; i++) {
        const uint32_t o = s_list[i].object;
        // A bad pointer is printed but not followed, which keeps the reads below inside RAM.
        if (!in_ram(o)) {
            fprintf(stderr, "    [%d] mob=%08X v1=%08X (bad ptr)\n", i, o, s_list[i].size);
            continue;
        }
        const uint32_t g = rd32(cpu, o + gp.shadow_obj_params);
        fprintf(stderr,
                "    [%d] mob=%08X entry1=%08X  pos=(%d,%d,%d) ground=%08X(z=%d idxB=%d idxA=%d)\n",
                i, o, s_list[i].size, (int32_t)rd32(cpu, o + gp.shadow_obj_position),
                (int32_t)rd32(cpu, o + gp.shadow_obj_position + 4),
                (int32_t)rd32(cpu, o + gp.shadow_obj_position + 8), g, (int)(g & 0xFFFFu),
                (int)((g >> 16) & 0x3F), (int)((g >> 22) & 0x3F));
    }
    shadow_capture_dump("shadow-moby");
    fprintf(stderr, "=== end shadow-moby-dump ===\n\n");
}

// Rebuilds the triangles from current guest state, then compares the i-th one with the i-th
// textured three-vertex packet of the capture. Pairing is by order alone, so one triangle extra or
// short on either side shifts all later pairs and shows up as large errors.
void verify(CPUState *cpu)
{
    shadow_native_build(cpu);
    int32_t ft3[SHADOW_CAPTURE_MAX], nft3 = 0;
    for (int32_t j = 0; j < s_cap.count; j++)
        if (s_cap.prims[j].textured && s_cap.prims[j].vertex_count == 3) ft3[nft3++] = j;
    // Counted before the early return, so lines with nothing to compare use up the limit too.
    s_lines++;
    if (nft3 == 0 || s_tri_count == 0) {
        fprintf(stderr, "[shadow-moby f=%u] VACUOUS native=%d FT3=%d (nothing compared)\n",
                tindrel_frame, s_tri_count, nft3);
        return;
    }
    // Only the common length is compared; a difference in count shows just in the native and FT3
    // figures.
    const int32_t cmp = std::min(nft3, s_tri_count);
    // Detail covers one compared frame and its first eight triangles. A vacuous frame returned
    // above and does not use it up.
    const bool detail =
        !s_detail_done && env_switch_text_fresh(ENV_SHADOW_VERIFY_DETAIL) != nullptr;
    double sum = 0, worst = 0;
    int32_t over2 = 0, floor_x = 0, floor_y = 0, drgb = 0, mismatch = 0;
    for (int32_t i = 0; i < cmp; i++) {
        const MobyShadowTri &t = s_tris[i];
        const DecodedPrim &p = s_cap.prims[ft3[i]];
        double tri_worst = 0;
        if (detail && i < 8) fprintf(stderr, "  tri[%d]", i);
        for (int k = 0; k < 3; k++) {
            // The error is the sum of both axes. Native (10.6, 20.3) against packet (10, 20) gives
            // 0.9, while both floor tests match.
            const double e = std::fabs(t.sx[k] - p.x[k]) + std::fabs(t.sy[k] - p.y[k]);
            sum += e;
            tri_worst = std::max(tri_worst, e);
            if (std::floor(t.sx[k]) == p.x[k]) floor_x++;
            if (std::fabs(std::floor(t.sy[k]) - p.y[k]) <= 1) floor_y++;
            if (detail && i < 8)
                fprintf(stderr, "  v%d nat=(%.2f,%.2f) gte=(%.0f,%.0f)", k, t.sx[k], t.sy[k],
                        p.x[k], p.y[k]);
        }
        if (detail && i < 8) fprintf(stderr, "\n");
        worst = std::max(worst, tri_worst);
        if (tri_worst > 2) over2++;
        // The first vertex stands for the whole triangle, because the native one has a single
        // colour; the mask drops the top byte.
        const uint32_t pc = p.colour[0] & 0xFFFFFFu;
        for (int ch = 0; ch < 3; ch++) {
            const int d =
                std::abs((int)((t.colour >> (8 * ch)) & 0xFF) - (int)((pc >> (8 * ch)) & 0xFF));
            drgb = std::max(drgb, d);
        }
        if ((t.colour & 0xFFFFFFu) != pc) mismatch++;
    }
    if (detail) s_detail_done = 1;
    fprintf(stderr,
            "[shadow-moby f=%u] native=%d FT3=%d cmp=%d mean|dSXY|=%.2f worst=%.1fpx over2px=%d/%d "
            "floorX=%d/%d floorY+-1=%d/%d dRGBmax=%d rgbMismatch=%d\n",
            tindrel_frame, s_tri_count, nft3, cmp, sum / (3.0 * cmp), worst, over2, cmp, floor_x,
            3 * cmp, floor_y, 3 * cmp, drgb, mismatch);
}

} // namespace

// ---- Shared pieces ----

int32_t shadow_sine_at(CPUState *cpu, uint32_t addr)
{
    const uint32_t w = rd32(cpu, addr & ~3u);
    return (int16_t)((addr & 2u) ? w >> 16 : w & 0xFFFFu);
}

// Loads the switches itself, since the descriptor hands this function to path_srend_run, which the
// hook calls before its own read_switches.
int shadow_native_verify_enabled(void)
{
    read_switches();
    return s_sw.verify;
}

uint32_t shadow_verify_frame(void)
{
    read_switches();
    return s_sw.verify_frame;
}

double shadow_bias_moby(void)
{
    read_switches();
    return s_sw.bias_moby;
}

// Maps view depth to a rising value below 1: d = 4096 gives 0.5. Anything under 1, negative depths
// included, gets 1/4097, the value at d = 1, so the curve has no jump and the divisor stays
// positive. A bias above 1 moves the shadow farther away.
float shadow_scene_depth(double vz, double scale, double bias)
{
    const float d = (float)(vz * scale * bias);
    return d < 1.0f ? 1.0f / 4097.0f : d / (d + 4096.0f);
}

void shadow_publish_decal_params(CPUState *cpu, const NativeCamera *cam, const int32_t m[9],
                                 double ofx, double ofy, double h, ShadowDecalParams *out)
{
    // Inverts the matrix as adjugate over determinant, in doubles because the determinant of a
    // 4.12 matrix is near 2^36.
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], hh = m[7],
                 i = m[8];
    const double adj[9] = {e * i - f * hh, c * hh - b * i, b * f - c * e,
                           f * g - d * i,  a * i - c * g,  c * d - a * f,
                           d * hh - e * g, b * g - a * hh, a * e - b * d};
    const double det = a * adj[0] + b * adj[3] + c * adj[6];
    // The factor 2^24 returns the inverse to 4.12 scale: for 4096 times identity the adjugate
    // diagonal is 2^24 and the determinant 2^36, so the result is 4096 again. A determinant near
    // zero uses a fixed factor with its sign, which avoids dividing by zero.
    const double k =
        std::fabs(det) < 1e-6 ? (det < 0 ? -1.6777216e13 : 1.6777216e13) : 16777216.0 / det;
    ShadowDecalParams p;
    for (int r = 0; r < 9; r++)
        p.inverse[r / 3][r % 3] = (float)(adj[r] * k);
    p.camera_height = (float)cam->pos[2];
    p.ofx = (float)ofx;
    p.ofy = (float)ofy;
    p.h = (float)h;
    const uint32_t ground = game_profile().shadow_ground;
    // A profile without a ground address publishes height 0 instead of reading guest address 0.
    p.hero_ground = ground ? (float)(int32_t)rd32(cpu, ground) : 0.0f;
    p.wall_height = (float)env_float(ENV_SHADOW_WALL_HEIGHT, 400.0, 1);
    p.steep_ny = (float)env_float(ENV_SHADOW_STEEP_NY, 0.5, 1);
    p.plat_eps = (float)env_float(ENV_SHADOW_PLAT_EPS, 150.0, 1);
    p.plat_slack = (float)env_float(ENV_SHADOW_PLAT_SLACK, 48.0, 1);
    p.valid = 1;
    native_set_shadow_decal_params(&p);
    if (out) *out = p;
}

// Callback for the packet walk; returns 0 when the capture is full and the packet was not stored.
int shadow_capture_add(void *, const DecodedPrim *prim)
{
    if (s_cap.count >= SHADOW_CAPTURE_MAX) return 0;
    s_cap.prims[s_cap.count++] = *prim;
    return 1;
}

void shadow_capture_prims(CPUState *cpu, uint32_t begin, uint32_t end)
{
    // Count and histogram start from zero, so an empty range leaves an empty capture and not the
    // last one's packets.
    memset(s_cap.codes, 0, sizeof s_cap.codes);
    s_cap.count = 0;
    PrimWalkOptions opt = {};
    opt.max_tag_len = 24;
    opt.max_raw_words = 20;
    opt.max_packets = SHADOW_CAPTURE_MAX;
    opt.code_hist = s_cap.codes;
    const int timing = td_prof_enabled();
    uint64_t t0 = 0;
    if (timing) {
        // The name is registered the first time profiling is found on, then reused.
        if (!s_cap.prof_p1) s_cap.prof_p1 = td_prof_name_id("shadow.capture") + 1;
        t0 = td_prof_now_us();
    }
    path_prim_walk(cpu, begin, end, &opt, shadow_capture_add, nullptr);
    if (timing) td_prof_accum(s_cap.prof_p1 - 1, td_prof_now_us() - t0);
}

int32_t shadow_capture_count(void)
{
    return s_cap.count;
}

// The pointer leads into the shared capture and shows other data after the next
// shadow_capture_prims; an index out of range gives null.
const DecodedPrim *shadow_capture_prim(int32_t j)
{
    return j >= 0 && j < s_cap.count ? &s_cap.prims[j] : nullptr;
}

const uint32_t *shadow_capture_codes(void)
{
    return s_cap.codes;
}

void shadow_capture_dump(const char *label)
{
    fprintf(stderr, "  [%s] prim code histogram:", label);
    for (int c = 0; c < 256; c++)
        if (s_cap.codes[c]) fprintf(stderr, " %02X:%u", c, s_cap.codes[c]);
    fprintf(stderr, "  (total=%d)\n", s_cap.count);
    for (int32_t j = 0; j < s_cap.count && j < 6; j++) {
        const DecodedPrim &p = s_cap.prims[j];
        fprintf(stderr, "    prim[%d] code=%02X len=%d nv=%d tex=%d gour=%d  raw:", j, p.code,
                p.tag_len, p.vertex_count, p.textured, p.gouraud);
        for (int32_t w = 0; w < p.raw_count; w++)
            fprintf(stderr, " %08X", p.raw[w]);
        fprintf(stderr, "\n      decoded:");
        for (int32_t k = 0; k < p.vertex_count && k < 4; k++)
            fprintf(stderr, " v%d(xy=%.0f,%.0f rgb=%06X uv=%d,%d)", k, p.x[k], p.y[k],
                    p.colour[k] & 0xFFFFFFu, p.u[k], p.v[k]);
        if (p.textured) fprintf(stderr, "  clut=%04X tpage=%04X", p.clut, p.tpage);
        fprintf(stderr, "\n");
    }
}

// Multiplies (a, b, c) by the 4.12 matrix. The sum is taken in 64 bits because three 32-bit
// products can overflow, then shifted down, which rounds towards minus infinity, and saturated to
// 16 bits.
void shadow_rotate_columns(const int32_t m[9], int32_t a, int32_t b, int32_t c, int32_t out[3])
{
    for (int r = 0; r < 3; r++)
        out[r] = clamp16(
            ((int64_t)a * m[3 * r] + (int64_t)b * m[3 * r + 1] + (int64_t)c * m[3 * r + 2]) >> 12);
}

// Here t is added in view space, after the rotation. The build passes null for the centre, whose
// vector already holds the camera offset, and the rotated centre for the corners.
void shadow_project_point(const int32_t m[9], const double t[3], double ofx, double ofy,
                          const NativeCamera *cam, double x, double y, double z, float out[3])
{
    ProjectedVertex pv;
    path_project_transform(m, t, x, y, z, ofx, ofy, cam, 1, &pv);
    out[0] = (float)pv.sx;
    out[1] = (float)pv.sy;
    out[2] = (float)pv.z;
}

// ---- The object-shadow module ----

void shadow_native_init(const HostOptions *)
{
    // Cleared first, so a second init with a profile that has no shadow hook does not keep the old
    // address.
    s_hooks[0] = {0, nullptr, 0};
    const uint32_t addr = game_profile().shadow_hook;
    if (addr) s_hooks[0] = {addr, shadow_native_hook, 0};
    canon_path_ops().shadow_native_inter = shadow_native_inter;
}

const FeatureModule *shadow_native_module(void)
{
    return &SHADOW_MODULE;
}

// Notes where the list starts and copies it at the call. In mode 1 the start comes from a GTE data
// register, which later guest code can overwrite, so the build must rely on this copy.
void shadow_native_capture(CPUState *cpu, uint32_t, uint32_t)
{
    const GameProfile &gp = game_profile();
    // Cleared before the early returns, so a refused capture leaves an empty list.
    s_list_count = 0;
    if (gp.shadow_mode_a == 1) {
        // The GTE has 32 data registers; a larger index would read past the array, so the list is
        // marked absent.
        if (gp.shadow_list_reg > 31) {
            s_list_start = 0;
            return;
        }
        s_list_start = cpu->cop2_data[gp.shadow_list_reg] + gp.shadow_list_reg_offset;
    } else {
        s_list_start = gp.shadow_list;
    }
    if (!gp.shadow_state || !s_list_start) return;
    s_list_count = read_list(cpu, s_list_start, s_list);
}

// Turns each list entry into a fan of four triangles around the projected shadow centre, and
// leaves them in s_tris for the feed and the verification. The hook, the in-between leg and verify
// all call it, and each call replaces the previous result.
void shadow_native_build(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    s_tri_count = 0;
    read_switches();
    if (!gp.shadow_state || !s_list_start) return;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    int32_t m[9];
    memcpy(m, cam.matrix, sizeof m);
    const double ofx = cam.ofx, ofy = cam.ofy, h = cam.eff_h;
    const uint32_t w0 = rd32(cpu, gp.shadow_state);
    uint32_t w1 = rd32(cpu, gp.shadow_state + 4);
    // Lowers the v byte by 31: 0x3F20 becomes 0x2020. The byte must be at least 31, or the borrow
    // reaches the texture page half.
    if (gp.shadow_uv1_adjust) w1 -= 0x1F00u;
    // Done before the list is read, so the decal block follows this camera even when no object
    // casts a shadow.
    shadow_publish_decal_params(cpu, &cam, m, ofx, ofy, h, nullptr);
    const int32_t ua = (int32_t)(w0 & 0xFF), va = (int32_t)((w0 >> 8) & 0xFF);
    const int32_t ub = (int32_t)(w1 & 0xFF), vb = (int32_t)((w1 >> 8) & 0xFF);
    TexPageInfo tp;
    path_tpage_decode(w1 >> 16, w0 >> 16, 0, &tp);
    const int32_t blend = path_tpage_bpp(((w1 >> 16) >> 5) & 3u, 1);

    const ShadowListEntry *list = s_list;
    int32_t count = s_list_count;
    // Read into s_fresh so that s_list stays as captured for the dump and shadow_native_list.
    if (gp.shadow_mode_a != 1) {
        count = read_list(cpu, s_list_start, s_fresh);
        list = s_fresh;
    }
    // World positions are divided by 4 here, while the ground height g below is used as stored,
    // already in quarter units. The feed multiplies depth by 4 to undo this.
    const double cx = cam.eff_pos[0] * 0.25, cy = cam.eff_pos[1] * 0.25, cz = cam.eff_pos[2] * 0.25;
    for (int32_t e = 0; e < count; e++) {
        const uint32_t o = list[e].object;
        if (!in_ram(o)) continue;
        const uint32_t ground = rd32(cpu, o + gp.shadow_obj_params);
        double g = ground & 0xFFFFu;
        // A ground height of 0 means the object casts no shadow.
        if (g == 0) continue;
        double x = (int32_t)rd32(cpu, o + gp.shadow_obj_position);
        double y = (int32_t)rd32(cpu, o + gp.shadow_obj_position + 4);
        double table[3];
        // A table position replaces x and y outright and skips the offsets, so motion is not
        // applied twice. The height stays the object's own, and the third table value is unused.
        if (canon_lookup_position(o, table)) {
            x = table[0];
            y = table[1];
        } else if (cam.interpolated && s_sw.interp) {
            double off[3], goff;
            moby_native_interp_offset(o, off);
            moby_native_interp_u16_offset(o, gp.shadow_obj_params, &goff);
            x += off[0];
            y += off[1];
            g += goff;
        }
        // The matrix takes its axes as world y, z, x, with the first two negated, all relative to
        // the camera. An object at x 800 seen from x 400 gives 100 in the third place.
        const double v[3] = {cy - y * 0.25, cz - g, x * 0.25 - cx};
        double c[3];
        path_matrix_apply(m, v[0], v[1], v[2], &c[0], &c[1], &c[2]);
        // The fade below has already reached black by this depth, so nothing visible is cut.
        if (c[2] >= 4096.0) continue;
        float centre[3];
        shadow_project_point(m, nullptr, ofx, ofy, &cam, v[0], v[1], v[2], centre);
        int32_t m2[9];
        // The tilt works in place, so each object gets its own copy and m stays untilted for the
        // next.
        memcpy(m2, m, sizeof m2);
        shadow_tilt_matrix(cpu, ground, m2);
        // The shift acts on the packed word: 0x00200010 shifted by 2 gives lo 64 and hi 128. Bits
        // pushed out of the low half would land in hi, so lo needs room for the shift.
        const uint32_t sw = list[e].size << gp.shadow_size_shift;
        const double lo = (int16_t)(sw & 0xFFFFu), hi = (int16_t)(sw >> 16);
        // A diamond around the centre, in the tilted frame; corner 1 alone is moved along the
        // second axis, by hi.
        const double local[4][3] = {{0, 0, lo}, {lo, hi, 0}, {0, 0, -lo}, {-lo, 0, 0}};
        float corner[4][3];
        for (int k = 0; k < 4; k++)
            shadow_project_point(m2, c, ofx, ofy, &cam, local[k][0], local[k][1], local[k][2],
                                 corner[k]);
        // The sign of the first three corners' winding tells which side faces the camera; a
        // negative one is dropped.
        if (path_winding2d(corner[0][0], corner[0][1], corner[1][0], corner[1][1], corner[2][0],
                           corner[2][1], 0) < 0)
            continue;
        if (gp.shadow_mode_b == 1 ? corners_off_screen(corner) : !centre_on_screen(centre))
            continue;
        // Full 0x80 grey up to 3071, then a linear fade that joins without a step: 3072 gives 1024
        // >> 3 = 128, 3584 gives 64 and 4095 gives 0.
        const int32_t z = (int32_t)c[2];
        const uint32_t colour =
            z <= 3071 ? 0x808080u : (uint32_t)std::max(0, (4096 - z) >> 3) * 0x010101u;
        // The limit is tested per triangle, so the last object may get only part of its fan. The
        // mask on k + 1 closes the fan from corner 3 back to corner 0.
        for (int k = 0; k < 4 && s_tri_count < SHADOW_MAX_TRIS; k++) {
            MobyShadowTri &t = s_tris[s_tri_count++];
            const float *p[3] = {centre, corner[k], corner[(k + 1) & 3]};
            for (int j = 0; j < 3; j++) {
                t.sx[j] = p[j][0];
                t.sy[j] = p[j][1];
                t.z[j] = p[j][2];
            }
            // All four triangles use the same texture coordinates, so one quarter of the shadow
            // image is repeated around the centre.
            t.u[0] = ua, t.u[1] = ub, t.u[2] = ua;
            t.v[0] = va, t.v[1] = vb, t.v[2] = va + 31;
            t.colour = colour;
            t.tpage_x = tp.tpage_x;
            t.tpage_y = tp.tpage_y;
            t.clut_x = tp.clut_x;
            t.clut_y = tp.clut_y;
            t.bpp = tp.bpp;
            t.blend = blend;
        }
    }
}

void shadow_native_feed(void)
{
    const double bias = shadow_bias_moby();
    native_scene_begin_frame((int32_t)tindrel_frame);
    native_scene_set_tag(SHADOW_MOBY_TAG);
    for (int32_t i = 0; i < s_tri_count; i++) {
        const MobyShadowTri &s = s_tris[i];
        SceneTri t;
        memset(&t, 0, sizeof t);
        // The factor 4.0 turns quarter-unit depth back into full units before the mapping.
        for (int k = 0; k < 3; k++)
            t.v[k] = {s.sx[k],       s.sy[k],       shadow_scene_depth(s.z[k], 4.0, bias),
                      (float)s.u[k], (float)s.v[k], s.colour | 0xFF000000u,
                      0.0f};
        t.textured = 1;
        t.tpage_x = s.tpage_x;
        t.tpage_y = s.tpage_y;
        t.clut_x = s.clut_x;
        t.clut_y = s.clut_y;
        t.bpp = s.bpp;
        t.blend = s.blend;
        native_scene_add_tri(&t, SCENE_CAT_SHADOW, 0);
    }
    // Resets the tag so that triangles added later by other paths do not carry the shadow tag.
    native_scene_set_tag(0);
}

// Returns 0 when path_srend_run does not take the call. Otherwise the capture comes first, then
// build and feed, then the checks, because dump and verify read the capture made here.
int shadow_native_hook(CPUState *cpu, uint32_t addr)
{
    uint32_t begin, end, native_on, verify_on;
    if (!path_srend_run(cpu, addr, &SHADOW_DESC, &begin, &end, &native_on, &verify_on)) return 0;
    if (!native_on && !verify_on) return path_srend_done(&SHADOW_DESC);
    read_switches();
    // An empty range means the guest drew no shadows, so the native path draws none either.
    if (end > begin) {
        shadow_capture_prims(cpu, begin, end);
        if (native_on && render_path_enabled(RP_SHADOW)) {
            shadow_native_build(cpu);
            if (s_tri_count > 0) shadow_native_feed();
        }
    }
    if (verify_on && end > begin && tindrel_frame >= s_sw.verify_frame) {
        if (!s_dump_done) {
            s_dump_done = 1;
            dump(cpu);
        }
        if (s_lines < SHADOW_LINE_LIMIT) verify(cpu);
    }
    return path_srend_done(&SHADOW_DESC);
}

// Rebuilds between ticks without a new capture: in mode 1 the entries are those of the last
// captured call, while the camera and object positions are read afresh.
void shadow_native_inter(CPUState *cpu)
{
    if (!path_should_feed(RP_SHADOW)) return;
    read_switches();
    shadow_native_build(cpu);
    if (s_tri_count > 0) shadow_native_feed();
}

int32_t shadow_native_tri_count(void)
{
    return s_tri_count;
}

// Only the first shadow_native_tri_count entries are current; those after them may remain from an
// earlier build.
const MobyShadowTri *shadow_native_tris(void)
{
    return s_tris;
}

// Gives the list as captured at the call, not the build's own reading. Either output may be null.
uint32_t shadow_native_list(const ShadowListEntry **entries, int32_t *count)
{
    if (entries) *entries = s_list;
    if (count) *count = s_list_count;
    return s_list_start;
}

// Zero counts are enough to hide the old array contents. The hooks and the profiler id are kept.
void shadow_native_reset_for_test(void)
{
    s_sw = {};
    s_cap.count = 0;
    memset(s_cap.codes, 0, sizeof s_cap.codes);
    s_list_start = 0;
    s_list_count = 0;
    s_tri_count = 0;
    s_dump_done = s_detail_done = s_lines = 0;
    s_state = {};
}
