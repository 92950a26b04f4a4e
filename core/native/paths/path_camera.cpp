// core/native/paths/path_camera.cpp: the camera snapshot, fixed-point helpers, projections, the
// game's sine table, texture words, colour blends, winding and the FOV census.
#include "core/native/paths/path_camera.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>

// Captures the game's camera and carries out the fixed-point maths that depends on it or on game
// data. A snapshot yields a NativeCamera holding both the game's own projection distance and a
// field-of-view-scaled one; the projection functions place points with the scaled distance but
// decide saturation by the original. Rotations use 4.12 matrices and sines read from guest memory.
// The census counters are shared by the projections and are switched on by the first snapshot.
FovCensus fov_census;
std::atomic<int> fov_census_on;

enum : uint32_t {
    GTE_CTRL_OFX = 24,
    GTE_CTRL_OFY = 25,
    GTE_CTRL_H = 26,
    CAMERA_POSITION_OFFSET = 40,
    SINE_STEPS = 256,
    // A quarter of the 256-step turn: cosine is read as sine 64 entries later. That index is not
    // wrapped, so reads reach entry 319 of the table.
    COSINE_OFFSET = 64,
};
// The geometry processor's largest quotient, 0x1FFFF in 16.16.
constexpr double GTE_MAX_RATIO = 1.9999847412109375;
// Keeps a stretch of 1 with a little rounding noise from counting as widened.
constexpr float STRETCH_EPSILON = 1.0001f;

static int s_census_switch_read; // simulation thread: the first snapshot reads the switch

static double clampd(double v, double lo, double hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// ---- Census ----

void fov_census_report(void)
{
    struct Pair {
        const char *name;
        const std::atomic<uint32_t> &count, &eff;
    };
    const Pair pairs[] = {{"raw_sat", fov_census.raw_sat, fov_census.raw_sat_eff},
                          {"gte_sat", fov_census.gte_sat, fov_census.gte_sat_eff},
                          {"part_cap", fov_census.part_cap, fov_census.part_cap_eff},
                          {"moby_near", fov_census.moby_near, fov_census.moby_near_eff},
                          {"terrain_unr", fov_census.terrain_unr, fov_census.terrain_unr_eff}};
    char line[512];
    int n = snprintf(line, sizeof line, "[fov-census]");
    // Even with ten digits in every counter the finished line stays under 300 characters, so n
    // remains inside the buffer. Longer additions must keep that true, as the remaining size is
    // unsigned.
    for (const Pair &p : pairs)
        n += snprintf(line + n, sizeof line - (size_t)n, " %s=%lu/eff%lu", p.name,
                      (unsigned long)p.count.load(), (unsigned long)p.eff.load());
    snprintf(line + n, sizeof line - (size_t)n,
             " sxy_bound=%lu bb_untagged=%lu reveal_admitted=%lu reveal_spec_solo=%lu\n",
             (unsigned long)fov_census.sxy_bound.load(), (unsigned long)fov_census.bb_untagged.load(),
             (unsigned long)fov_census.reveal_admitted.load(),
             (unsigned long)fov_census.reveal_spec_solo.load());
    fputs(line, stderr);
}

// ---- Camera ----

void path_camera_snapshot(CPUState *cpu, NativeCamera *out)
{
    if (!s_census_switch_read) {
        // Set before the switch is tested, so the exit report is registered at most once.
        s_census_switch_read = 1;
        if (env_switch_on(ENV_FOV_CENSUS)) {
            fov_census_on.store(1);
            atexit(fov_census_report);
        }
    }
    NativeCamera c = {};
    const uint32_t camera = game_profile().camera;
    path_read_guest_matrix(cpu, camera, c.matrix);
    for (int i = 0; i < 3; i++) {
        c.pos[i] = (double)(int32_t)cpu->read32(cpu, camera + CAMERA_POSITION_OFFSET + 4u * i);
        // The effective position starts as the game's own and is replaced only if an interpolated
        // one is found; pos keeps the guest value either way.
        c.eff_pos[i] = c.pos[i];
    }
    double lerped[3];
    if (canon_lookup_position(camera, lerped)) {
        for (int i = 0; i < 3; i++)
            c.eff_pos[i] = lerped[i];
        c.interpolated = 1;
    }
    // The offsets are signed 16.16, hence the cast before dividing: 0x00A00000 becomes 160.0.
    c.ofx = (int32_t)cpu->cop2_ctrl[GTE_CTRL_OFX] / 65536.0;
    c.ofy = (int32_t)cpu->cop2_ctrl[GTE_CTRL_OFY] / 65536.0;
    c.h = (double)(cpu->cop2_ctrl[GTE_CTRL_H] & 0xFFFFu);
    native_set_projection(c.h, 0.625);
    c.fov_factor = native_projection_scale(c.h, 0.625);
    // A factor of 0.75 with h = 400 gives 300, which pulls points toward the centre and so shows a
    // wider view.
    c.eff_h = c.fov_factor * c.h;
    c.stretch = native_widen_factor();
    native_widen_x_range(&c.left_bound, &c.right_bound);
    c.stretched = c.stretch > STRETCH_EPSILON || c.fov_factor < 1.0;
    *out = c;
}

void path_camera_copy(const NativeCamera *src, NativeCamera *dst)
{
    *dst = *src;
    // Only the field-of-view scaling is undone; the effective position, stretch and bounds carry
    // over from the source.
    dst->eff_h = dst->h;
    dst->fov_factor = 1.0;
}

void path_camera_basis(const NativeCamera *cam, CameraBasis *out)
{
    for (int i = 0; i < 3; i++) {
        out->position[i] = (float)cam->eff_pos[i];
        const double r[3] = {(double)cam->matrix[3 * i], (double)cam->matrix[3 * i + 1],
                             (double)cam->matrix[3 * i + 2]};
        const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        // A row of almost no length is divided by 1 instead, so a zero matrix gives zero rows and
        // not NaN.
        const double d = len < 1e-6 ? 1.0 : len;
        for (int j = 0; j < 3; j++)
            out->rows[i][j] = (float)(r[j] / d);
    }
    out->valid = 1;
}

// ---- Matrices ----

void path_matrix_from_words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                            int32_t out[9])
{
    // Each word packs two signed 16-bit entries, low half first: 0x1000F000 yields -4096, then
    // 4096. The ninth entry is the low half of the fifth word.
    const uint32_t w[4] = {w0, w1, w2, w3};
    for (int k = 0; k < 4; k++) {
        out[2 * k] = (int16_t)(w[k] & 0xFFFFu);
        out[2 * k + 1] = (int32_t)w[k] >> 16;
    }
    out[8] = (int16_t)(w4 & 0xFFFFu);
}

void path_read_guest_matrix(CPUState *cpu, uint32_t addr, int32_t out[9])
{
    uint32_t w[5];
    for (uint32_t k = 0; k < 5; k++)
        w[k] = cpu->read32(cpu, addr + 4u * k);
    path_matrix_from_words(w[0], w[1], w[2], w[3], w[4], out);
}

void path_matrix_apply(const int32_t m[9], double x, double y, double z, double *ox, double *oy,
                       double *oz)
{
    // Entries are 4.12, so 4096 stands for 1.
    const double s = 1.0 / 4096.0;
    *ox = (m[0] * x + m[1] * y + m[2] * z) * s;
    *oy = (m[3] * x + m[4] * y + m[5] * z) * s;
    *oz = (m[6] * x + m[7] * y + m[8] * z) * s;
}

void path_matrix_mul(const int32_t a[9], const int32_t b[9], int32_t c[9])
{
    // The product is gathered in a local, so c may be the same array as a or b;
    // path_rotation_from_angles relies on this.
    int32_t r[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            const int64_t sum = (int64_t)a[3 * i] * b[j] + (int64_t)a[3 * i + 1] * b[3 + j] +
                                (int64_t)a[3 * i + 2] * b[6 + j];
            // The 64-bit sum is shifted once, after adding, which rounds toward minus infinity: a
            // sum of -1 gives -1, not 0.
            r[3 * i + j] = (int32_t)(sum >> 12);
        }
    for (int i = 0; i < 9; i++)
        c[i] = r[i];
}

// ---- Projection ----

double path_project(const int32_t m[9], const double t[3], double x, double y, double z, double ofx,
                    double ofy, const NativeCamera *cam, double *sx, double *sy,
                    int32_t *saturated)
{
    double xp, yp, zp;
    path_matrix_apply(m, x, y, z, &xp, &yp, &zp);
    if (t) {
        xp += t[0];
        yp += t[1];
        zp += t[2];
    }
    // Only a depth of exactly 0 is replaced. Points behind the camera are still divided by their
    // negative depth, so callers must look at the returned depth or the flag.
    const double d = zp == 0.0 ? 1.0 : zp;
    *sx = cam->eff_h * xp / d + ofx;
    *sy = cam->eff_h * yp / d + ofy;
    if (saturated) {
        // Coordinates outside 16 bits, or a depth not in front of the camera, saturate under
        // either projection distance, so both counters rise. The screen position already written
        // is left unclamped.
        if (xp > 32767 || xp < -32768 || yp > 32767 || yp < -32768 || zp <= 0) {
            *saturated = 1;
            fov_census_count(fov_census.raw_sat);
            fov_census_count(fov_census.raw_sat_eff);
        } else {
            *saturated = cam->h >= 2 * zp;
            if (*saturated) fov_census_count(fov_census.raw_sat);
            if (cam->eff_h >= 2 * zp) fov_census_count(fov_census.raw_sat_eff);
        }
    }
    return zp;
}

void path_project_clamped(double x, double y, double z, double ofx, double ofy,
                          const NativeCamera *cam, int clamp_screen, ProjectedVertex *out)
{
    // The clamped copies feed only the screen position; the output keeps x, y and z as passed in.
    const double xc = clampd(x, -32768, 32767), yc = clampd(y, -32768, 32767);
    double zc;
    int sat;
    if (z < 0) {
        zc = 0;
        sat = 1;
    } else if (z > 65535) {
        zc = 65535;
        // This is h >= 2 * 65535 written out. A camera from the snapshot has h of at most 65535,
        // so it does not saturate here.
        sat = cam->h >= 131070;
    } else {
        zc = z;
        sat = z == 0 || cam->h >= 2 * zc;
    }
    // The limit is scaled by the field-of-view factor like any other ratio. For h = 400, z = 100
    // and factor 0.75 it gives about 1.5, where 300 / 100 would give 3. Depth 0 is flagged as
    // saturated, so it never reaches the division.
    const double ratio = sat ? GTE_MAX_RATIO * cam->fov_factor : cam->eff_h / zc;
    double sx = ofx + xc * ratio, sy = ofy + yc * ratio;
    if (clamp_screen) {
        const double cx = clampd(sx, -1024, 1023), cy = clampd(sy, -1024, 1023);
        // Counts a vertex once, even if both coordinates were moved.
        if (cx != sx || cy != sy) fov_census_count(fov_census.sxy_bound);
        sx = cx;
        sy = cy;
    }
    if (sat) fov_census_count(fov_census.gte_sat);
    // Repeats the test with the scaled distance, to show how many vertices would saturate under
    // the wider view.
    if (zc <= 0 || cam->eff_h >= 2 * zc) fov_census_count(fov_census.gte_sat_eff);
    *out = {sx, sy, x, y, z, (uint32_t)sat};
}

void path_project_transform(const int32_t m[9], const double t[3], double x, double y, double z,
                            double ofx, double ofy, const NativeCamera *cam, int clamp_screen,
                            ProjectedVertex *out)
{
    double xp, yp, zp;
    path_matrix_apply(m, x, y, z, &xp, &yp, &zp);
    if (t) {
        xp += t[0];
        yp += t[1];
        zp += t[2];
    }
    path_project_clamped(xp, yp, zp, ofx, ofy, cam, clamp_screen, out);
}

void path_camera_project(const NativeCamera *cam, const double p[3], ProjectedVertex *out)
{
    // The components go in as y, z, x, so p[0] meets the matrix's third column. No translation is
    // added, so p must already be relative to the camera.
    path_project_transform(cam->matrix, nullptr, p[1], p[2], p[0], cam->ofx, cam->ofy, cam, 0, out);
}

// ---- Colours ----

int32_t path_depth_cue(int32_t c, int32_t f, int32_t ir0)
{
    // f carries four more fraction bits than c, and ir0 = 4096 means fully f. For c = 100, f =
    // 3200 and ir0 = 2048, t is 1600 and the result 150, halfway to 200.
    const int64_t d = ((int64_t)f << 12) - ((int64_t)c << 16);
    // The difference is limited to signed 16 bits before the multiplication, so very distant
    // colours are not fully reached.
    int64_t t = d < -0x8000000 ? -32768 : d >> 12;
    if (t > 32767) t = 32767;
    const int64_t r = t * ir0 + ((int64_t)c << 16);
    if (r < 0) return 0;
    if (r > 0xFFFFFF) return 255;
    return (int32_t)(r >> 16);
}

uint32_t path_rgb_lerp412(uint32_t a, uint32_t b, int32_t t)
{
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) {
        const double ca = (a >> s) & 0xFF, cb = (b >> s) & 0xFF;
        // Rounds half up per byte: 10 toward 20 at t = 2048 gives 15. A t outside 0..4096
        // extrapolates and is then clamped. The top byte of the result is 0.
        const double v = std::trunc(ca + (cb - ca) * t / 4096.0 + 0.5);
        out |= (uint32_t)clampd(v, 0, 255) << s;
    }
    return out;
}

uint32_t path_guest_far_colour(CPUState *cpu)
{
    const GameProfile &g = game_profile();
    if (!g.far_colour) return 0;
    if (g.far_colour_format == 0) return cpu->read32(cpu, g.far_colour) & 0xFFFFFFu;
    // The other format keeps one word per channel with four fraction bits; bits 4..11 of each are
    // moved to their byte, so 0x0FF0 in the first word becomes 0xFF.
    const uint32_t r = cpu->read32(cpu, g.far_colour), gr = cpu->read32(cpu, g.far_colour + 4),
                   b = cpu->read32(cpu, g.far_colour + 8);
    return ((r >> 4) & 0xFFu) | ((gr << 4) & 0xFF00u) | ((b << 12) & 0xFF0000u);
}

// ---- Sine table ----

static int32_t sine_entry(CPUState *cpu, uint32_t table, uint32_t i)
{
    return (int16_t)(cpu->read16(cpu, table + 2u * i) & 0xFFFFu);
}

void path_guest_sincos(CPUState *cpu, double angle, double *sin_out, double *cos_out)
{
    const uint32_t table = game_profile().sine_table;
    // Without a table every angle acts as angle 0: sine 0, cosine 4096.
    if (!table) {
        *sin_out = 0;
        *cos_out = 4096;
        return;
    }
    double a = std::isfinite(angle) ? std::fmod(angle, (double)SINE_STEPS) : 0.0;
    const double steps = SINE_STEPS;
    if (a < 0) a += steps;
    // Needed after the addition above: a tiny negative remainder plus 256 can round to exactly
    // 256, which would index one past the turn.
    if (a >= steps) a -= steps;
    const uint32_t i = (uint32_t)a;
    const double f = a - i;
    // Wraps the neighbour, so 255.5 blends entries 255 and 0. An angle of 10.25 takes three
    // quarters of entry 10 and one quarter of entry 11.
    const uint32_t j = (i + 1) % SINE_STEPS;
    const double si = sine_entry(cpu, table, i), sj = sine_entry(cpu, table, j);
    const double ci = sine_entry(cpu, table, i + COSINE_OFFSET),
                 cj = sine_entry(cpu, table, j + COSINE_OFFSET);
    *sin_out = si + (sj - si) * f;
    *cos_out = ci + (cj - ci) * f;
}

void path_guest_sincos_rounded(CPUState *cpu, double angle, int32_t *sin_out, int32_t *cos_out)
{
    double s, c;
    path_guest_sincos(cpu, angle, &s, &c);
    *sin_out = (int32_t)std::round(s);
    *cos_out = (int32_t)std::round(c);
}

void path_guest_sincos3(CPUState *cpu, uint32_t packed, int32_t out[6])
{
    const uint32_t table = game_profile().sine_table;
    for (int k = 0; k < 3; k++) {
        // The first angle comes from bits 16..23, the last from bits 0..7. The sine and cosine
        // pairs land in the order path_rotation_from_angles expects.
        const uint32_t a = (packed >> (16 - 8 * k)) & 0xFFu;
        out[2 * k] = table ? sine_entry(cpu, table, a) : 0;
        out[2 * k + 1] = table ? sine_entry(cpu, table, a + COSINE_OFFSET) : 4096;
    }
}

bool path_guest_angle_delta(CPUState *cpu, double a, double b, double *cos_out, double *sin_out)
{
    *cos_out = 1;
    *sin_out = 0;
    if (a == b) return false;
    double sa, ca, sb, cb;
    path_guest_sincos(cpu, a, &sa, &ca);
    // Dividing by the squared length of the first vector cancels the 4096 scale. A length near
    // zero returns false, leaving the identity rotation set above.
    const double n = sa * sa + ca * ca;
    if (n < 1) return false;
    path_guest_sincos(cpu, b, &sb, &cb);
    *cos_out = (sa * sb + ca * cb) / n;
    *sin_out = (ca * sb - sa * cb) / n;
    return true;
}

void path_rotation_from_angles(const int32_t m[9], const int32_t sc[6], int32_t out[9])
{
    const int32_t s0 = sc[0], c0 = sc[1], s1 = sc[2], c1 = sc[3], s2 = sc[4], c2 = sc[5];
    const int32_t ry[9] = {c0, 0, -s0, 0, 4096, 0, s0, 0, c0};
    const int32_t rx[9] = {4096, 0, 0, 0, c1, -s1, 0, s1, c1};
    const int32_t rz[9] = {c2, -s2, 0, s2, c2, 0, 0, 0, 4096};
    int32_t r[9];
    path_matrix_mul(m, ry, r);
    // Multiplies in place. The order is m, then ry, rx and rz, and changing it changes the
    // rotation.
    path_matrix_mul(r, rx, r);
    path_matrix_mul(r, rz, out);
}

// ---- Texture words ----

void path_tpage_decode(uint32_t tpage, uint32_t clut, uint32_t flags, TexPageInfo *out)
{
    TexPageInfo t = {};
    t.colour_mode = (int32_t)((tpage >> 7) & 3u);
    t.abr = (int32_t)((tpage >> 5) & 3u);
    // In this case the clut word is a signed number and not a palette position, and the palette
    // fields and page row stay 0.
    if (t.colour_mode == 3 && (flags & 1u)) {
        t.raw = (int16_t)(clut & 0xFFFFu);
        t.tpage_x = t.raw;
        t.bpp = 32;
    } else {
        static const int32_t BPP[4] = {4, 8, 16, 16};
        t.raw = -1;
        // For tpage 0x0115 the page is at x = 320, y = 256 with 16-bit texels; clut 0x7812 puts
        // the palette at x = 288, y = 480.
        t.tpage_x = (int32_t)(tpage & 15u) * 64;
        t.tpage_y = (tpage & 0x10u) ? 256 : 0;
        t.bpp = BPP[t.colour_mode];
        t.clut_x = (int32_t)(clut & 63u) * 16;
        t.clut_y = (int32_t)((clut >> 6) & 511u);
    }
    *out = t;
}

int32_t path_tpage_bpp(uint32_t mode, int32_t flag)
{
    const uint32_t m = mode & 3u;
    // The result is a class number, not a bit count: modes 0..2 give 1..3, and mode 3 gives 2 or 4
    // depending on the flag.
    if (m != 3) return (int32_t)m + 1;
    return flag == 1 ? 2 : 4;
}

// ---- Screen geometry ----

double path_winding2d(double x0, double y0, double x1, double y1, double x2, double y2, int round)
{
    // Only the value 1 rounds; any other keeps the fractions. Rounding can collapse a thin
    // triangle to area 0.
    if (round == 1) {
        // nearbyint under the default rounding mode: ties go to even.
        x0 = std::nearbyint(x0);
        y0 = std::nearbyint(y0);
        x1 = std::nearbyint(x1);
        y1 = std::nearbyint(y1);
        x2 = std::nearbyint(x2);
        y2 = std::nearbyint(y2);
    }
    // Twice the signed area, with the same sign as moby_native_tri_area: (0,0), (1,0), (0,1) gives
    // 1.
    return x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
}
