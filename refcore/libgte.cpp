// refcore/libgte.cpp: the LIBGTE functions. Every GTE access goes through the interpreter's
// register functions and GTE_Op, so the facade sees the console's register rules.
#include "refcore/libgte.h"
#include "refcore/gte_interp.h"
#include <cstdio>
#include <cstdlib>

namespace {

// Command words: opcode | sf (bit 19) | lm (bit 10); MVMVA's mx (17-18), v (15-16), cv (13-14).
constexpr uint32_t SF = 1u << 19, LM = 1u << 10;
constexpr uint32_t mvmva(uint32_t mx, uint32_t v, uint32_t cv) { return 0x12 | mx << 17 | v << 15 | cv << 13; }
// run ignores sf for CMD_AVSZ4, whose shift by 12 is fixed in avsz.
constexpr uint32_t CMD_RTPS = 0x01 | SF, CMD_RTPT = 0x30 | SF, CMD_NCLIP = 0x06,
                   CMD_AVSZ4 = 0x2E | SF;
constexpr uint32_t CMD_RT_TR = mvmva(0, 0, 0) | SF;      // RT x V0 + TR
constexpr uint32_t CMD_RT_V0 = mvmva(0, 0, 3) | SF;      // RT x V0
constexpr uint32_t CMD_RT_IR = mvmva(0, 3, 3) | SF;      // RT x IR
// Only long_product uses this, for the high parts, where the shift would throw away bits the
// recombination needs.
constexpr uint32_t CMD_RT_IR_UNSHIFTED = mvmva(0, 3, 3); // RT x IR, no shift
constexpr uint32_t CMD_LL_V0 = mvmva(1, 0, 3) | SF | LM; // L x V0

// The tables are built at compile time; the maths below is constexpr (the library's sin and
// atan are not, for every compiler), in long double, far more precise than the rounding.
constexpr long double kPi = 3.14159265358979323846264338327950288L;

// sin(x) for |x| <= pi / 4 by its series.
constexpr long double sin_series(long double x)
{
    // Each term comes from the previous one by the factor -x^2 / (2n(2n + 1)), so no factorials or
    // powers are computed: x, then -x^3 / 6, and so on.
    long double term = x, sum = x;
    for (int n = 1; n < 20; n++) {
        term *= -x * x / ((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}
constexpr long double cos_series(long double x)
{
    long double term = 1, sum = 1;
    for (int n = 1; n < 20; n++) {
        term *= -x * x / ((2 * n - 1) * (2 * n));
        sum += term;
    }
    return sum;
}
// sin(2 pi i / 4096), folded into the first octant.
constexpr long double sin_turn(int i)
{
    // The mask also brings negative indices into 0..4095, and the second half of the turn is the
    // first half negated, so the recursion goes one level deep.
    i &= 4095;
    if (i >= 2048) return -sin_turn(i - 2048);
    // Mirrors the second quarter: i = 1500 becomes 548, and since that is above 512 the result is
    // the cosine of the remaining 476 units, which keeps the series within pi / 4.
    if (i > 1024) i = 2048 - i;
    const long double x = 2 * kPi * i / 4096;
    return i <= 512 ? sin_series(x) : cos_series(kPi / 2 - x);
}
// Halves round away from zero, so that a table value and its negative counterpart have the same
// magnitude.
constexpr int16_t round_to_int(long double v) { return (int16_t)(v < 0 ? -(int)(-v + 0.5L) : (int)(v + 0.5L)); }

// atan(x) for 0 <= x <= 1: reduced around 1 so the series converges fast.
constexpr long double atan_unit(long double x)
{
    long double base = 0;
    // The bound is tan(pi / 8). Above it atan(x) = pi / 4 + atan((x - 1) / (x + 1)) brings the
    // argument back to at most that size; x = 1 becomes 0 and gives exactly base.
    if (x > 0.4142135623730950488L) {
        base = kPi / 4;
        x = (x - 1) / (x + 1);
    }
    long double term = x, sum = x;
    for (int n = 1; n < 60; n++) {
        term *= -x * x;
        sum += term / (2 * n + 1);
    }
    return base + sum;
}

// floor(sqrt(v)) by Newton's method on integers.
constexpr uint32_t isqrt(uint64_t v)
{
    // Starts at or above the root and descends until the next estimate is no smaller. For 10 the
    // estimates are 10, 5, 3, 3, so the result is 3. For 0 the loop is not entered, which avoids
    // dividing by zero.
    uint64_t r = v, y = (r + 1) / 2;
    while (y < r) {
        r = y;
        y = (r + v / r) / 2;
    }
    return (uint32_t)r;
}

struct SinCos {
    int16_t s[4096], c[4096];
    constexpr SinCos() : s(), c()
    {
        for (int i = 0; i < 4096; i++) {
            s[i] = round_to_int(4096 * sin_turn(i));
            // The cosine is the sine a quarter turn on; indices past 4095 are wrapped by sin_turn.
            // Values span -4096..4096, with 4096 as 1.0.
            c[i] = round_to_int(4096 * sin_turn(i + 1024));
        }
    }
};
constexpr SinCos kSinCos;

// atan(i / 1024) in 4096ths of a turn, biased up by three quarters of a unit.
struct Atan {
    int16_t v[1025];
    constexpr Atan() : v()
    {
        // Fractions of a quarter and more round up: i = 1 gives 0.64 + 0.75, stored as 1, and i =
        // 1024 gives 512.75, stored as 512, an eighth of a turn.
        for (int i = 0; i <= 1024; i++) v[i] = (int16_t)(int)(atan_unit(i / 1024.0L) * 2048 / kPi + 0.75L);
    }
};
constexpr Atan kAtan;

// floor(4096 x sqrt((j + 64) / 64)) = floor(sqrt(262144 x (j + 64))).
struct Sqrt {
    int16_t v[192];
    constexpr Sqrt() : v()
    {
        // Runs from 4096 at j = 0 to 8175 at j = 191, so the values fit 16 bits and cover the
        // square roots of ratios from 1 to just under 4.
        for (int j = 0; j < 192; j++) v[j] = (int16_t)isqrt(262144ull * (uint64_t)(j + 64));
    }
};
constexpr Sqrt kSqrt;

// An entry holds control registers 0-7, the rotation matrix and the translation. depth is the
// number of entries in use and the index of the next free one.
struct MatrixStack {
    uint32_t entries[20][8];
    int depth;
};
MatrixStack s_stack;

enum { D_VXY0 = 0, D_VZ0 = 1, D_RGBC = 6, D_OTZ = 7, D_IR0 = 8, D_IR1 = 9, D_SXY0 = 12,
       D_SZ3 = 19, D_RGB0 = 20, D_RGB2 = 22, D_MAC0 = 24, D_MAC1 = 25 };
enum { C_FLAG = 31 };

// lo is masked so that a negative value does not spill its sign into the upper half: pack(-1, 2)
// is 0x0002FFFF.
inline uint32_t pack(int32_t lo, int32_t hi) { return ((uint32_t)lo & 0xFFFFu) | (uint32_t)hi << 16; }

void set_vertex(int n, const GteSVector *v)
{
    GTE_MTC2(pack(v->x, v->y), D_VXY0 + 2 * n);
    GTE_MTC2((uint32_t)(int32_t)v->z, D_VZ0 + 2 * n);
}

// The interpreter uses only the low 16 bits of these registers, so components outside the signed
// 16-bit range are cut and not limited.
void set_ir(int32_t x, int32_t y, int32_t z)
{
    GTE_MTC2((uint32_t)x, D_IR1);
    GTE_MTC2((uint32_t)y, D_IR1 + 1);
    GTE_MTC2((uint32_t)z, D_IR1 + 2);
}

void get_mac(GteVector *out)
{
    out->x = (int32_t)GTE_MFC2(D_MAC1);
    out->y = (int32_t)GTE_MFC2(D_MAC1 + 1);
    out->z = (int32_t)GTE_MFC2(D_MAC1 + 2);
}

int16_t ir(int i) { return (int16_t)GTE_MFC2(D_IR0 + i); }

void set_colour(const GteColor *c)
{
    GTE_MTC2((uint32_t)c->r | (uint32_t)c->g << 8 | (uint32_t)c->b << 16 | (uint32_t)c->code << 24,
             D_RGBC);
}

uint32_t get_colour(int reg, GteColor *out)
{
    const uint32_t w = GTE_MFC2(reg);
    out->r = (uint8_t)w;
    out->g = (uint8_t)(w >> 8);
    out->b = (uint8_t)(w >> 16);
    out->code = (uint8_t)(w >> 24);
    return w;
}

void set_matrix(int base, const GteMatrix *m)
{
    // The elements go in row order, two to a word, as the interpreter's mat() reads them. The
    // translation of m is not loaded.
    GTE_CTC2(pack(m->m[0][0], m->m[0][1]), base);
    GTE_CTC2(pack(m->m[0][2], m->m[1][0]), base + 1);
    GTE_CTC2(pack(m->m[1][1], m->m[1][2]), base + 2);
    GTE_CTC2(pack(m->m[2][0], m->m[2][1]), base + 3);
    GTE_CTC2((uint32_t)(int32_t)m->m[2][2], base + 4);
}

int32_t sxy_of(const GteProjectedVertex &p) { return (int32_t)pack(p.sx, p.sy); }

// RT x column j of m for every column, into out's 3x3 (IR1-IR3), through V0 or IR.
void product(const GteMatrix *m1, int16_t out[3][3], bool through_ir)
{
    // The left matrix must already be in the rotation registers. The GTE multiplies a matrix by
    // one column vector, so the product is built column by column. Both routes compute the same
    // sums; the one through IR leaves V0 untouched.
    for (int j = 0; j < 3; j++) {
        if (through_ir) {
            set_ir(m1->m[0][j], m1->m[1][j], m1->m[2][j]);
            GTE_Op(CMD_RT_IR);
        } else {
            const GteSVector col = {m1->m[0][j], m1->m[1][j], m1->m[2][j], 0};
            set_vertex(0, &col);
            GTE_Op(CMD_RT_V0);
        }
        for (int i = 0; i < 3; i++) out[i][j] = ir(i + 1);
    }
}

// RT x v for a 32-bit vector: the high and low 15-bit parts separately, recombined.
void long_product(const GteVector *v, GteVector *out)
{
    const int32_t in[3] = {v->x, v->y, v->z};
    int32_t hi[3], lo[3];
    for (int i = 0; i < 3; i++) {
        const int32_t sign = in[i] < 0 ? -1 : 1;
        // Negated as unsigned so that the least int has a defined magnitude. The high part fits
        // IR's signed 16 bits for magnitudes below 2^30.
        const uint32_t mag = in[i] < 0 ? 0u - (uint32_t)in[i] : (uint32_t)in[i];
        hi[i] = sign * (int32_t)(mag >> 15);
        lo[i] = sign * (int32_t)(mag & 0x7FFF);
    }
    GteVector mh, ml;
    set_ir(hi[0], hi[1], hi[2]);
    GTE_Op(CMD_RT_IR_UNSHIFTED);
    get_mac(&mh);
    set_ir(lo[0], lo[1], lo[2]);
    GTE_Op(CMD_RT_IR);
    get_mac(&ml);
    // The high part stands for 2^15 and its product lacks the shift by 12, which leaves a factor
    // of 2^3. With a matrix element of 4096, 100000 splits into 3 and 1696: 12288 x 8 + 1696 =
    // 100000.
    out->x = mh.x * 8 + ml.x;
    out->y = mh.y * 8 + ml.y;
    out->z = mh.z * 8 + ml.z;
}

// Multiplies two values with 4096 as 1.0; the arithmetic shift rounds down, also for negative
// products.
inline int16_t fx(int32_t a, int32_t b) { return (int16_t)((a * b) >> 12); }

} // namespace

void InitGeom(void)
{
    // The half-word store leaves the upper half of the register as it was, which does not affect
    // commands because the interpreter takes only the low 16 bits of registers 26, 27, 29 and 30.
    GTE_CTC2Low(1000, 26);
    GTE_CTC2Low((uint16_t)-98, 27);
    // 341 times three depths and 256 times four, each >> 12, both come to about a quarter of the
    // mean depth, the same scale as the SZ3 >> 2 returned by GteProject.
    GTE_CTC2Low(341, 29);
    GTE_CTC2Low(256, 30);
    GTE_CTC2(340, 28);
    GTE_CTC2(0, 24);
    GTE_CTC2(0, 25);
}

void SetGeomOffset(int ofx, int ofy)
{
    // The interpreter adds the offset in 16.16, so whole pixels go in the upper half; the cast
    // keeps the shift of a negative offset defined.
    GTE_CTC2((uint32_t)ofx << 16, 24);
    GTE_CTC2((uint32_t)ofy << 16, 25);
}

void SetGeomScreen(int h)
{
    GTE_CTC2Low((uint16_t)h, 26);
}

void GteSetRotation(const GteMatrix *m) { set_matrix(0, m); }
void GteSetLightMatrix(const GteMatrix *m) { set_matrix(8, m); }
void GteSetLightColorMatrix(const GteMatrix *m) { set_matrix(16, m); }

void SetTransMatrix(const GteMatrix *m)
{
    for (int i = 0; i < 3; i++) GTE_CTC2((uint32_t)m->t[i], 5 + i);
}

void GteSetBackgroundColor(int r, int g, int b)
{
    // Colours are kept at 16 times their 8-bit value in the GTE, so 255 is stored as 4080 and the
    // shift by 4 on the colour push undoes it.
    GTE_CTC2((uint32_t)r << 4, 13);
    GTE_CTC2((uint32_t)g << 4, 14);
    GTE_CTC2((uint32_t)b << 4, 15);
}

void GteSetFarColor(int r, int g, int b)
{
    GTE_CTC2((uint32_t)r << 4, 21);
    GTE_CTC2((uint32_t)g << 4, 22);
    GTE_CTC2((uint32_t)b << 4, 23);
}

void GteSetDepthA(int dqa) { GTE_CTC2((uint32_t)dqa, 27); }
void GteSetDepthB(int dqb) { GTE_CTC2((uint32_t)dqb, 28); }

void GteSetFogNear(int near_z, int h)
{
    if (h == 0) return;  // no screen distance: the division has no answer
    // With near_z = 1000 and h = 320 this is -1000. IR0 is then about 0 at depth 1000 and reaches
    // 4096, the full far colour, at depth 5000, five times near_z. The quotient has to fit 16
    // bits, as register 27 keeps no more.
    GTE_CTC2((uint32_t)(int32_t)((int64_t)near_z * -320 / h), 27);
    GTE_CTC2(0x1400000, 28);
}

void GteSetFogRange(int near_z, int far_z, int h)
{
    const int64_t range = (int64_t)far_z - near_z;
    // Too short a range or no screen distance leaves both registers as they were, and also keeps
    // the divisions below away from zero.
    if (range < 100 || h == 0) return;
    // near_z = 1000, far_z = 5000 and h = 320 give -1250 x 256 / 320 = -1000 here and 5120 << 12 =
    // 0x1400000 below, the same pair GteSetFogNear(1000, 320) stores.
    int64_t dqa = (-(int64_t)near_z * far_z) / range * 256 / h;
    // Register 27 keeps only 16 signed bits, so a larger factor would wrap and could change sign.
    dqa = dqa < -0x7FFF ? -0x7FFF : (dqa > 0x7FFF ? 0x7FFF : dqa);
    GTE_CTC2((uint32_t)dqa, 27);
    GTE_CTC2((uint32_t)(((int64_t)far_z * 4096 / range) << 12), 28);
}

void PushMatrix(void)
{
    // A refused push is not counted, so the matching PopMatrix restores the entry of an outer
    // level.
    if (s_stack.depth >= 20) {
        printf("Error: Can't push matrix,stack(max 20) is full!\n");
        return;
    }
    for (int i = 0; i < 8; i++) s_stack.entries[s_stack.depth][i] = GTE_CFC2(i);
    s_stack.depth++;
}

void PopMatrix(void)
{
    if (s_stack.depth <= 0) {
        printf("Error: Can't pop matrix,stack is empty!\n");
        return;
    }
    // depth points past the last entry, so it is lowered before the read.
    s_stack.depth--;
    for (int i = 0; i < 8; i++) GTE_CTC2(s_stack.entries[s_stack.depth][i], i);
}

int32_t GteRotateTranslate(const GteSVector *v, GteVector *out, int32_t *flag)
{
    set_vertex(0, v);
    GTE_Op(CMD_RT_TR);
    get_mac(out);
    *flag = (int32_t)GTE_CFC2(C_FLAG);
    return *flag;
}

int32_t GteRotateTranslateShort(const GteSVector *v, GteSVector *out, int32_t *flag)
{
    set_vertex(0, v);
    GTE_Op(CMD_RT_TR);
    // Taken from IR, so a component outside 16 bits is limited to -32768 or 32767;
    // GteRotateTranslate returns the 32-bit MAC values instead.
    out->x = ir(1);
    out->y = ir(2);
    out->z = ir(3);
    *flag = (int32_t)GTE_CFC2(C_FLAG);
    return *flag;
}

int32_t GteProject(const GteSVector *v, int32_t *sxy, int32_t *p, int32_t *flag)
{
    set_vertex(0, v);
    GTE_Op(CMD_RTPS);
    *sxy = sxy_of(GTE_ProjectedVertices()[0]);
    *p = ir(0);
    *flag = (int32_t)GTE_CFC2(C_FLAG);
    // A quarter of the depth, the scale OTZ has with the factors InitGeom loads.
    return (int32_t)(GTE_MFC2(D_SZ3) >> 2);
}

int32_t GteProject3(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                    int32_t *sxy0, int32_t *sxy1, int32_t *sxy2, int32_t *p, int32_t *flag)
{
    set_vertex(0, v0);
    set_vertex(1, v1);
    set_vertex(2, v2);
    GTE_Op(CMD_RTPT);
    // The FIFO is newest first, so v0, transformed first, is found at index 2.
    const GteProjectedVertex *pv = GTE_ProjectedVertices();
    *sxy0 = sxy_of(pv[2]);
    *sxy1 = sxy_of(pv[1]);
    *sxy2 = sxy_of(pv[0]);
    *p = ir(0);
    *flag = (int32_t)GTE_CFC2(C_FLAG);
    return (int32_t)(GTE_MFC2(D_SZ3) >> 2);
}

int32_t GteProject4(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                    const GteSVector *v3, int32_t *sxy0, int32_t *sxy1, int32_t *sxy2,
                    int32_t *sxy3, int32_t *p, int32_t *flag)
{
    int32_t f3;
    // The first three flags are kept aside because the next command clears FLAG; the result
    // combines both. The p written here is replaced by that of v3.
    GteProject3(v0, v1, v2, sxy0, sxy1, sxy2, p, &f3);
    set_vertex(0, v3);
    GTE_Op(CMD_RTPS);
    *sxy3 = sxy_of(GTE_ProjectedVertices()[0]);
    *flag = f3 | (int32_t)GTE_CFC2(C_FLAG);
    *p = ir(0);
    return (int32_t)(GTE_MFC2(D_SZ3) >> 2);
}

int32_t GteProjectQuadCulled(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                             const GteSVector *v3, int32_t *sxy0, int32_t *sxy1, int32_t *sxy2,
                             int32_t *sxy3, int32_t *p, int32_t *otz, int32_t *flag)
{
    set_vertex(0, v0);
    set_vertex(1, v1);
    set_vertex(2, v2);
    GTE_Op(CMD_RTPT);
    *flag = (int32_t)GTE_CFC2(C_FLAG);
    // FLAG had to be read before this command, which clears it.
    GTE_Op(CMD_NCLIP);
    const int32_t winding = (int32_t)GTE_MFC2(D_MAC0);
    // When the winding is zero or negative, only *flag has been written; the screen positions, *p
    // and *otz keep the caller's values.
    if (winding > 0) {
        const GteProjectedVertex *pv = GTE_ProjectedVertices();
        *sxy0 = sxy_of(pv[2]);
        *sxy1 = sxy_of(pv[1]);
        *sxy2 = sxy_of(pv[0]);
        // The three positions are read out above because this fourth transform moves the FIFO and
        // drops v0.
        set_vertex(0, v3);
        GTE_Op(CMD_RTPS);
        *sxy3 = sxy_of(GTE_ProjectedVertices()[0]);
        *p = ir(0);
        *flag = (int32_t)GTE_CFC2(C_FLAG);
        // By now the four SZ registers hold the depths of v0 to v3, which is what the average
        // needs; FLAG is read before it for the same reason as above.
        GTE_Op(CMD_AVSZ4);
        *otz = (int32_t)GTE_MFC2(D_OTZ);
    }
    return winding;
}

int32_t GteWinding(int32_t sxy0, int32_t sxy1, int32_t sxy2)
{
    GTE_MTC2((uint32_t)sxy0, D_SXY0);
    GTE_MTC2((uint32_t)sxy2, D_SXY0 + 2);
    GTE_MTC2((uint32_t)sxy1, D_SXY0 + 1);
    GTE_Op(CMD_NCLIP);
    return (int32_t)GTE_MFC2(D_MAC0);
}

void GteLightDot(const GteSVector *v, GteVector *out)
{
    set_vertex(0, v);
    GTE_Op(CMD_LL_V0);
    // The command has lm set, so a light facing away from the normal gives 0 and not a negative
    // value.
    out->x = ir(1);
    out->y = ir(2);
    out->z = ir(3);
}

uint32_t GteLightColor(const GteSVector *v, GteColor *out)
{
    set_vertex(0, v);
    // The colour of c-taking variants plays no part here, but the code byte of the result is still
    // the one last loaded into RGBC.
    GTE_Op(0x1E | SF | LM);
    return get_colour(D_RGB2, out);
}

uint32_t GteLightColor3(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                        GteColor *out0, GteColor *out1, GteColor *out2)
{
    set_vertex(0, v0);
    set_vertex(1, v1);
    set_vertex(2, v2);
    GTE_Op(0x20 | SF | LM);
    // Three pushes fill the FIFO, so v0's colour is the oldest entry and v2's the newest.
    get_colour(D_RGB0, out0);
    get_colour(D_RGB0 + 1, out1);
    return get_colour(D_RGB2, out2);
}

uint32_t GteLightColorDepth(const GteSVector *v, const GteColor *c, int32_t p, GteColor *out)
{
    set_vertex(0, v);
    set_colour(c);
    // p is the blend factor: 0 keeps the lit colour and 4096 reaches the far colour.
    GTE_MTC2((uint32_t)p, D_IR0);
    GTE_Op(0x13 | SF | LM);
    return get_colour(D_RGB2, out);
}

uint32_t GteLightColorTint(const GteSVector *v, const GteColor *c, GteColor *out)
{
    set_vertex(0, v);
    set_colour(c);
    GTE_Op(0x1B | SF | LM);
    return get_colour(D_RGB2, out);
}

uint32_t GteLightColorTint3(const GteSVector *v0, const GteSVector *v1, const GteSVector *v2,
                            const GteColor *c, GteColor *out0, GteColor *out1, GteColor *out2)
{
    set_vertex(0, v0);
    set_vertex(1, v1);
    set_vertex(2, v2);
    set_colour(c);
    // All three vertices are tinted with the single colour in RGBC, which the command does not
    // change.
    GTE_Op(0x3F | SF | LM);
    get_colour(D_RGB0, out0);
    get_colour(D_RGB0 + 1, out1);
    return get_colour(D_RGB2, out2);
}

uint32_t GteDepthColor(const GteColor *c, int32_t p, GteColor *out)
{
    set_colour(c);
    GTE_MTC2((uint32_t)p, D_IR0);
    // No lighting takes part: the colour itself is blended towards the far colour by p.
    GTE_Op(0x10 | SF);
    return get_colour(D_RGB2, out);
}

uint32_t GteColorDepth(const GteVector *v, const GteColor *c, int32_t p, GteColor *out)
{
    // v is used directly as light intensities, with 4096 as 1.0, because opcode 0x14 skips the
    // light matrix but still applies the light colour matrix and background.
    set_ir(v->x, v->y, v->z);
    set_colour(c);
    GTE_MTC2((uint32_t)p, D_IR0);
    GTE_Op(0x14 | SF | LM);
    return get_colour(D_RGB2, out);
}

uint32_t GteColorTint(const GteVector *v, const GteColor *c, GteColor *out)
{
    set_ir(v->x, v->y, v->z);
    set_colour(c);
    GTE_Op(0x1C | SF | LM);
    return get_colour(D_RGB2, out);
}

void GteApplyMatrix(const GteMatrix *m, const GteSVector *v, GteVector *out)
{
    // The matrix stays in the rotation registers afterwards, replacing the one loaded before; use
    // PushMatrix and PopMatrix to keep that one.
    GteSetRotation(m);
    GteApplyRotation(v, out);
}

void GteApplyRotation(const GteSVector *v, GteVector *out)
{
    set_vertex(0, v);
    GTE_Op(CMD_RT_V0);
    get_mac(out);
}

void GteApplyMatrixShort(const GteMatrix *m, const GteSVector *v, GteSVector *out)
{
    GteSetRotation(m);
    set_vertex(0, v);
    GTE_Op(CMD_RT_V0);
    out->x = ir(1);
    out->y = ir(2);
    out->z = ir(3);
}

void GteApplyMatrixLong(const GteMatrix *m, const GteVector *v, GteVector *out)
{
    GteSetRotation(m);
    long_product(v, out);
}

void GteApplyRotationLong(const GteVector *v, GteVector *out)
{
    long_product(v, out);
}

void GteRotateRows(GteMatrix *m)
{
    for (int r = 0; r < 3; r++) {
        // Each row is rotated as a vector, which multiplies m on the right by the transpose of the
        // loaded rotation. Rows do not depend on each other, so m can be updated in place.
        const GteSVector row = {m->m[r][0], m->m[r][1], m->m[r][2], 0};
        set_vertex(0, &row);
        GTE_Op(CMD_RT_V0);
        for (int i = 0; i < 3; i++) m->m[r][i] = ir(i + 1);
    }
}

void MulMatrix0(const GteMatrix *m0, const GteMatrix *m1, GteMatrix *m2)
{
    // m1 is copied and m0 loaded into the registers before m2 is written, so m2 may be either of
    // them. The translation of m2 is left alone.
    const GteMatrix b = *m1;
    GteSetRotation(m0);
    int16_t out[3][3];
    product(&b, out, false);
    for (int i = 0; i < 9; i++) m2->m[i / 3][i % 3] = out[i / 3][i % 3];
}

void MulMatrix(GteMatrix *m0, const GteMatrix *m1)
{
    const GteMatrix b = *m1;
    GteSetRotation(m0);
    int16_t out[3][3];
    product(&b, out, true);
    for (int i = 0; i < 9; i++) m0->m[i / 3][i % 3] = out[i / 3][i % 3];
    // The product covers the 3x3 part only, so the old translation, which would not match it, is
    // cleared.
    m0->t[0] = m0->t[1] = m0->t[2] = 0;
}

void GteMulMatrixInto(const GteMatrix *m0, GteMatrix *m1)
{
    // The same product as MulMatrix, but it replaces the right operand m1 and not m0.
    const GteMatrix b = *m1;
    GteSetRotation(m0);
    int16_t out[3][3];
    product(&b, out, true);
    for (int i = 0; i < 9; i++) m1->m[i / 3][i % 3] = out[i / 3][i % 3];
    m1->t[0] = m1->t[1] = m1->t[2] = 0;
}

void GteComposeMatrix(const GteMatrix *m0, const GteMatrix *m1, GteMatrix *m2)
{
    // Both inputs are copied, so m2 may be the same matrix as either one.
    const GteMatrix a = *m0, b = *m1;
    GteSetRotation(&a);
    int16_t out[3][3];
    product(&b, out, true);
    // The translation of m1 goes through V0 and keeps only its low 16 bits; GteComposeMatrixLong
    // takes the full 32. The result is m0's rotation times this vector plus m0's translation, so
    // m1 applies first.
    const GteSVector t = {(int16_t)b.t[0], (int16_t)b.t[1], (int16_t)b.t[2], 0};
    set_vertex(0, &t);
    GTE_Op(CMD_RT_V0);
    GteVector mac;
    get_mac(&mac);
    for (int i = 0; i < 9; i++) m2->m[i / 3][i % 3] = out[i / 3][i % 3];
    m2->t[0] = mac.x + a.t[0];
    m2->t[1] = mac.y + a.t[1];
    m2->t[2] = mac.z + a.t[2];
}

void GteComposeMatrixLong(const GteMatrix *m0, const GteMatrix *m1, GteMatrix *m2)
{
    const GteMatrix a = *m0, b = *m1;
    GteSetRotation(&a);
    int16_t out[3][3];
    product(&b, out, true);
    const GteVector t = {b.t[0], b.t[1], b.t[2], 0};
    GteVector r;
    // Relies on the rotation of a still being loaded; product changes IR and MAC but no control
    // register.
    long_product(&t, &r);
    for (int i = 0; i < 9; i++) m2->m[i / 3][i % 3] = out[i / 3][i % 3];
    m2->t[0] = r.x + a.t[0];
    m2->t[1] = r.y + a.t[1];
    m2->t[2] = r.z + a.t[2];
}

void GteSetTranslation(GteMatrix *m, const GteVector *v)
{
    m->t[0] = v->x;
    m->t[1] = v->y;
    m->t[2] = v->z;
}

void GteScaleRows(GteMatrix *m, const GteVector *s)
{
    // 4096 leaves a row unchanged. The product is formed in 64 bits, but the scaled element is cut
    // to 16 bits and not limited.
    const int32_t k[3] = {s->x, s->y, s->z};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) m->m[r][c] = (int16_t)(((int64_t)m->m[r][c] * k[r]) >> 12);
}

void GteRotateX(int angle, GteMatrix *m)
{
    const int32_t s = GteSin(angle), c = GteCos(angle);
    for (int k = 0; k < 3; k++) {
        // Both old values are read before either is written. Rows are combined, so the rotation is
        // applied on the left of m: at angle 1024 row 1 becomes minus row 2, and row 2 becomes the
        // old row 1.
        const int32_t r1 = m->m[1][k], r2 = m->m[2][k];
        m->m[1][k] = (int16_t)((c * r1 - s * r2) >> 12);
        m->m[2][k] = (int16_t)((s * r1 + c * r2) >> 12);
    }
}

void GteRotateY(int angle, GteMatrix *m)
{
    const int32_t s = GteSin(angle), c = GteCos(angle);
    for (int k = 0; k < 3; k++) {
        // The signs are the other way round than for X and Z: at angle 1024 row 0 becomes row 2,
        // and row 2 becomes minus the old row 0.
        const int32_t r0 = m->m[0][k], r2 = m->m[2][k];
        m->m[0][k] = (int16_t)((c * r0 + s * r2) >> 12);
        m->m[2][k] = (int16_t)((c * r2 - s * r0) >> 12);
    }
}

void GteRotateZ(int angle, GteMatrix *m)
{
    const int32_t s = GteSin(angle), c = GteCos(angle);
    for (int k = 0; k < 3; k++) {
        const int32_t r0 = m->m[0][k], r1 = m->m[1][k];
        m->m[0][k] = (int16_t)((c * r0 - s * r1) >> 12);
        m->m[1][k] = (int16_t)((c * r1 + s * r0) >> 12);
    }
}

void GteRotationZYX(const GteSVector *angles, GteMatrix *m)
{
    // Elements 0, 4 and 8 are the diagonal. The rotations below multiply on the left, so the
    // result is Z x Y x X and a vector is turned about X first.
    for (int i = 0; i < 9; i++) m->m[i / 3][i % 3] = (i % 4 == 0) ? 4096 : 0;
    GteRotateX(angles->x, m);
    GteRotateY(angles->y, m);
    GteRotateZ(angles->z, m);
}

void GteRotationXYZ(const GteSVector *angles, GteMatrix *m)
{
    const int32_t sx = GteSin(angles->x), cx = GteCos(angles->x), sy = GteSin(angles->y),
                  cy = GteCos(angles->y), sz = GteSin(angles->z), cz = GteCos(angles->z);
    const int32_t sp = GteSin(angles->x + angles->z), sm = GteSin(angles->z - angles->x);
    const int32_t cp = GteCos(angles->x + angles->z), cm = GteCos(angles->z - angles->x);
    // Sums and differences of angles replace four products: w = sin z cos x, a = sin x cos z, b =
    // cos x cos z and d = sin x sin z. The division by 2 rounds towards zero, unlike the shift in
    // fx.
    const int32_t w = (sp + sm) / 2, a = (sp - sm) / 2, b = (cp + cm) / 2, d = (cm - cp) / 2;
    m->m[0][0] = fx(cz, cy);
    m->m[0][1] = (int16_t)-fx(cy, sz);
    m->m[0][2] = (int16_t)sy;
    m->m[1][0] = (int16_t)(w + fx(sy, a));
    m->m[1][1] = (int16_t)(b - fx(sy, d));
    m->m[1][2] = (int16_t)-fx(cy, sx);
    m->m[2][0] = (int16_t)(d - fx(sy, b));
    m->m[2][1] = (int16_t)(a + fx(sy, w));
    m->m[2][2] = fx(cx, cy);
}

void GteRotationYXZ(const GteSVector *angles, GteMatrix *m)
{
    const int32_t sx = GteSin(angles->x), cx = GteCos(angles->x), sy = GteSin(angles->y),
                  cy = GteCos(angles->y), sz = GteSin(angles->z), cz = GteCos(angles->z);
    // Products shared by two elements each. They are rounded down here before the next
    // multiplication, so regrouping the factors would change low bits of the matrix Y x X x Z.
    const int32_t sxsy = fx(sx, sy), sxcy = fx(sx, cy);
    m->m[0][0] = (int16_t)(fx(cy, cz) + fx(sz, sxsy));
    m->m[0][1] = (int16_t)(fx(cz, sxsy) - fx(sz, cy));
    m->m[0][2] = fx(sy, cx);
    m->m[1][0] = fx(sz, cx);
    m->m[1][1] = fx(cx, cz);
    m->m[1][2] = (int16_t)-sx;
    m->m[2][0] = (int16_t)(fx(sz, sxcy) - fx(sy, cz));
    m->m[2][1] = (int16_t)(fx(sy, sz) + fx(cz, sxcy));
    m->m[2][2] = fx(cy, cx);
}

// |angle| & 0xFFF, without overflow for the least int.
static int table_index(int angle)
{
    const uint32_t mag = angle < 0 ? 0u - (uint32_t)angle : (uint32_t)angle;
    return (int)(mag & 0xFFF);
}

int GteSin(int angle)
{
    const int i = table_index(angle);
    // The table is indexed by magnitude, so the sign is put back here: -1024 looks up 4096 and
    // returns -4096. GteCos needs no such step because the cosine is even.
    return angle < 0 ? -kSinCos.s[i] : kSinCos.s[i];
}

int GteCos(int angle)
{
    return kSinCos.c[table_index(angle)];
}

int GteAtan2(int y, int x)
{
    // Without this the larger magnitude, used as the divisor below, would be zero.
    if (x == 0 && y == 0) return 0;
    const int64_t a = std::llabs((long long)y), b = std::llabs((long long)x);
    const int64_t wide = 0x7FE00000;  // bits 21-30: a x 1024 would not fit
    int e;
    // The smaller magnitude is divided by the larger, so r stays within the table's 0..1024. From
    // 45 degrees on, the angle is taken from the quarter turn: equal magnitudes give 1024 - 512 =
    // 512.
    if (a < b) {
        const int64_t r = (a & wide) ? a / (b >> 10) : a * 1024 / b;
        e = kAtan.v[r];
    } else {
        const int64_t r = (b & wide) ? b / (a >> 10) : b * 1024 / a;
        e = 1024 - kAtan.v[r];
    }
    // Moves the first-quadrant angle to the right quadrant, 4096 units to a turn: y = 1, x = -1
    // gives 2048 - 512 = 1536, and y = -1, x = -1 gives -1536.
    const int f = x < 0 ? 2048 - e : e;
    return y < 0 ? -f : f;
}

int GteSqrt(int n)
{
    if (n <= 0) return 0;
    // Rounded down to an even count, so that the power of two taken out of n has a whole square
    // root.
    const int z = __builtin_clz((uint32_t)n) & ~1;
    // Brings the leading bits of n into 64..255, which matches the table's 192 entries; lower bits
    // are dropped, so larger roots are approximate. For n = 100, z = 24, k = 100, the entry is
    // 5120, and 5120 << 3 >> 12 = 10.
    const uint32_t k = z < 23 ? (uint32_t)n >> (24 - z) : (uint32_t)n << (z - 24);
    return (int)(((uint32_t)kSqrt.v[k - 64] << ((31 - z) >> 1)) >> 12);
}
