// refcore/gte_interp.cpp: the GTE interpreter. Follows the console's documented behaviour
// (limiters, FLAG bits, UNR division, the IR3 flag and SZ3 of RTPS taken from MAC3 >> 12, the
// MVMVA far-colour quirk and garbage matrix) except that NCLIP works on the projected-vertex
// FIFO in single precision, LZCR counts leading zeros only, unknown opcodes only clear FLAG,
// and a converting register read stores what it returns.
#include "refcore/gte_interp.h"
#include <cstring>

namespace {

// 32 words the GTE does not use, the 32 data and the 32 control registers.
uint32_t s_file[96];
// C directly follows D, which lets GTE_GetRegisters and GTE_SetRegisters copy both banks as one
// run of 64 words starting at D.
uint32_t *const D = s_file + 32;
uint32_t *const C = s_file + 64;

int s_sf;  // 12 when the current command has sf, else 0
int64_t s_mac0_wide;  // the last MAC0 sum before truncation
GteProjectedVertex s_proj[3];

struct Pgxp {
    PgxpCacheEntry entries[PGXP_CACHE_ENTRIES];
    uint16_t count;  // next entry
    int recorded;    // an entry was recorded since the last consuming PGXP_GetIndex
};
Pgxp s_pgxp;

enum : uint32_t {
    F_SZ3_OTZ = 1u << 18, F_DIV = 1u << 17, F_MAC0_POS = 1u << 16, F_MAC0_NEG = 1u << 15,
    F_SX2 = 1u << 14, F_SY2 = 1u << 13, F_IR0 = 1u << 12,
};
enum { R_IR0 = 8, R_SXY0 = 12, R_SXY2 = 14, R_SXYP = 15, R_SZ0 = 16, R_SZ3 = 19, R_RGB0 = 20,
       R_RGB2 = 22, R_MAC0 = 24, R_IRGB = 28, R_ORGB = 29, R_LZCS = 30, R_LZCR = 31 };
enum { C_RT = 0, C_TR = 5, C_L = 8, C_BK = 13, C_LR = 16, C_FC = 21, C_OFX = 24, C_OFY = 25,
       C_H = 26, C_DQA = 27, C_DQB = 28, C_ZSF3 = 29, C_ZSF4 = 30, C_FLAG = 31 };

struct UnrTable {
    // GTE_Divide rounds its index, which can reach (0x7FFF + 0x40) >> 7 = 256, hence 257 entries.
    uint8_t v[257];
    constexpr UnrTable() : v()
    {
        for (int i = 0; i < 257; i++) {
            // Falls from (1024 + 1) / 2 - 257 = 255 at i = 0 to -1 at i = 256; without the clamp
            // the cast would store 255 there.
            const int e = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
            v[i] = (uint8_t)(e > 0 ? e : 0);
        }
    }
};
constexpr UnrTable kUnr;

inline uint32_t &flag() { return C[C_FLAG]; }
inline int32_t s16(uint32_t w) { return (int16_t)(w & 0xFFFFu); }
inline int32_t hi16(uint32_t w) { return (int16_t)(w >> 16); }
// Nine signed 16-bit elements lie row by row, two to a word with the even index in the low half;
// element 8 sits alone in the low half of the fifth word.
inline int32_t mat(int base, int i)
{
    const uint32_t w = C[base + (i >> 1)];
    return (i & 1) ? hi16(w) : s16(w);
}
// Only the low 16 bits count, so a wider value written through GTE_MTC2 is cut down here and not
// limited.
inline int32_t ir(int i) { return s16(D[R_IR0 + i]); }
inline int64_t ctrl(int r) { return (int32_t)C[r]; }

// The MAC overflow bits of a result of the 44-bit accumulator (i = 1..3); the accumulator
// keeps only 44 bits, so the value wraps.
inline int64_t check_mac(int i, int64_t v)
{
    // Too large sets bits 30, 29, 28 for i = 1, 2, 3; too small sets bits 27, 26, 25.
    if (v > (INT64_C(1) << 43) - 1) flag() |= 1u << (31 - i);
    else if (v < -(INT64_C(1) << 43)) flag() |= 1u << (28 - i);
    // Moves bit 43 to the sign position and back, so 2^43 becomes -2^43; the left shift is
    // unsigned to keep the overflow defined.
    return (int64_t)((uint64_t)v << 20) >> 20;
}

// a + b + c + d in the accumulator, checked after each addition as the console does.
inline int64_t acc(int i, int64_t a, int64_t b, int64_t c = 0, int64_t d = 0)
{
    // The order of the operands matters: a partial sum outside 44 bits sets FLAG even when a later
    // term brings the total back into range.
    return check_mac(i, check_mac(i, check_mac(i, check_mac(i, a) + b) + c) + d);
}

inline void set_ir(int i, int64_t v, int lm)
{
    // With lm the lower bound is 0, so -5 becomes 0 and still sets the limiter bit (24, 23, 22 for
    // i = 1, 2, 3).
    const int64_t lo = lm ? 0 : -0x8000;
    if (v < lo) {
        v = lo;
        flag() |= 1u << (25 - i);
    } else if (v > 0x7FFF) {
        v = 0x7FFF;
        flag() |= 1u << (25 - i);
    }
    D[R_IR0 + i] = (uint32_t)(int32_t)v;
}

// MACi = the checked sum shifted by sf; IRi = MACi limited.
inline void mac_ir(int i, int64_t sum, int lm)
{
    // The sum is checked here too because some callers pass a plain product that never went
    // through acc; for a result of acc the check changes nothing.
    const int32_t m = (int32_t)(check_mac(i, sum) >> s_sf);
    D[R_MAC0 + i] = (uint32_t)m;
    set_ir(i, m, lm);
}

inline uint32_t colour(int i, int32_t mac)
{
    // MAC holds 16 times the 8-bit colour: 0xFF0 gives 255, while 0x1000 gives 256, which is
    // limited to 255 and flagged in bit 21, 20 or 19.
    int32_t c = mac >> 4;
    if (c < 0 || c > 255) {
        c = c < 0 ? 0 : 255;
        flag() |= 1u << (22 - i);
    }
    return (uint32_t)c;
}

inline void push_colour()
{
    const uint32_t r = colour(1, (int32_t)D[R_MAC0 + 1]), g = colour(2, (int32_t)D[R_MAC0 + 2]),
                   b = colour(3, (int32_t)D[R_MAC0 + 3]);
    // The FIFO moves up oldest first, otherwise an entry would be overwritten before it was
    // copied. The top byte of the new entry is taken from RGBC.
    D[R_RGB0] = D[R_RGB0 + 1];
    D[R_RGB0 + 1] = D[R_RGB2];
    D[R_RGB2] = r | g << 8 | b << 16 | (D[6] & 0xFF000000u);
}

inline void set_mac0(int64_t v)
{
    // The register below keeps only the low 32 bits and is not limited; run derives IR0 from this
    // wide copy instead.
    s_mac0_wide = v;
    if (v > INT32_MAX) flag() |= F_MAC0_POS;
    else if (v < INT32_MIN) flag() |= F_MAC0_NEG;
    D[R_MAC0] = (uint32_t)v;
}

// Matrix (five words from base) times the vector, plus translation << 12, into MAC/IR.
void mat_vec(int base, const int64_t v[3], const int64_t t[3], int lm)
{
    // The shift by 12 puts the translation on the scale of the products: t = 100, an element of
    // 4096 and v = 5 sum to 409600 + 20480, which is 105 after the sf shift.
    int64_t sums[3];
    for (int r = 0; r < 3; r++)
        sums[r] = acc(r + 1, t[r] << 12, mat(base, 3 * r) * v[0], mat(base, 3 * r + 1) * v[1],
                      mat(base, 3 * r + 2) * v[2]);
    for (int r = 0; r < 3; r++) mac_ir(r + 1, sums[r], lm);
}

void vertex(int n, int64_t v[3])
{
    v[0] = s16(D[2 * n]);
    v[1] = hi16(D[2 * n]);
    v[2] = s16(D[2 * n + 1]);
}

void light(int n, int lm)
{
    int64_t v[3], zero[3] = {0, 0, 0};
    vertex(n, v);
    mat_vec(C_L, v, zero, lm);
}

void colour_step(int lm)
{
    // IR1 to IR3 are copied out first because mat_vec writes its result over them.
    const int64_t v[3] = {ir(1), ir(2), ir(3)}, bk[3] = {ctrl(C_BK), ctrl(C_BK + 1), ctrl(C_BK + 2)};
    mat_vec(C_LR, v, bk, lm);
}

inline int64_t rgbc(int i) { return (D[6] >> (8 * i)) & 0xFF; }

// Depth cue of the MAC sums m, then the sf shift, IR with lm and the colour push.
void depth_cue(const int64_t m[3], int lm)
{
    // IR first takes the distance to the far colour, signed whatever lm says since it may be
    // negative; the second loop adds IR0 times it to m. With sf, m = 128 << 16, far colour 4080
    // and IR0 = 2048: IR = 2032, the sum is 12550144, MAC is 3064 and the colour 191, halfway from
    // 128 to 255.
    for (int r = 0; r < 3; r++) {
        const int32_t d = (int32_t)(check_mac(r + 1, (ctrl(C_FC + r) << 12) - m[r]) >> s_sf);
        set_ir(r + 1, d, 0);
    }
    const int64_t i0 = ir(0);
    for (int r = 0; r < 3; r++) mac_ir(r + 1, acc(r + 1, m[r], i0 * ir(r + 1)), lm);
    push_colour();
}

void colour_times_ir(int64_t m[3])
{
    // An IR of 4096 leaves the colour unchanged: 128 x 4096 << 4 is 2048 after the sf shift, and
    // colour() turns that into 128.
    for (int r = 0; r < 3; r++) m[r] = (rgbc(r) * ir(r + 1)) << 4;
}

void ncds(int n, int lm, bool cue)
{
    // A negative n skips the light matrix, so IR1 to IR3 as loaded by the caller serve as the
    // light intensities.
    if (n >= 0) light(n, lm);
    colour_step(lm);
    int64_t m[3];
    colour_times_ir(m);
    if (cue) {
        depth_cue(m, lm);
    } else {
        for (int r = 0; r < 3; r++) mac_ir(r + 1, m[r], lm);
        push_colour();
    }
}

void ncs(int n, int lm)
{
    light(n, lm);
    colour_step(lm);
    push_colour();
}

// NCLIP on the three projected vertices, oldest first, in single precision.
void nclip()
{
    // GTE_RTP limits the coordinates to -1024..1023, so the products and partial sums are whole
    // numbers below 2^24 and exact in a float, and MAC0 cannot overflow. Vertices (0,0), (10,0),
    // (0,10) give 10 x 10 = 100; swapping two of them gives -100.
    const float x0 = s_proj[2].sx, y0 = s_proj[2].sy, x1 = s_proj[1].sx, y1 = s_proj[1].sy,
                x2 = s_proj[0].sx, y2 = s_proj[0].sy;
    float sum = x0 * y1;
    sum = sum + x1 * y2;
    sum = sum + x2 * y0;
    sum = sum - x0 * y2;
    sum = sum - x1 * y0;
    sum = sum - x2 * y1;
    D[R_MAC0] = (uint32_t)(int32_t)sum;
}

void avsz(int32_t zsf, int64_t sum)
{
    // MAC0 gets the unshifted product and OTZ the product >> 12, limited to 16 bits. A factor of
    // 256 and four depths of 1000 give 1024000 >> 12 = 250.
    const int64_t m = (int64_t)zsf * sum;
    set_mac0(m);
    int64_t otz = m >> 12;
    if (m > INT32_MAX || otz > 0xFFFF) {
        otz = 0xFFFF;
        flag() |= F_SZ3_OTZ;
    } else if (m < INT32_MIN || otz < 0) {
        otz = 0;
        flag() |= F_SZ3_OTZ;
    }
    D[7] = (uint32_t)otz;
}

void mvmva(uint32_t cmd, int lm)
{
    const int mx = (cmd >> 17) & 3, vsel = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
    int64_t v[3];
    if (vsel == 3) {
        // Copied before the row loop, since mac_ir replaces IR1 while the later rows still need
        // the old vector.
        for (int i = 0; i < 3; i++) v[i] = ir(i + 1);
    } else {
        vertex(vsel, v);
    }
    int64_t m[9];
    if (mx == 3) {
        const int64_t r = rgbc(0) << 4, rt13 = mat(C_RT, 2), rt22 = mat(C_RT, 4);
        const int64_t g[9] = {-r, r, ir(0), rt13, rt13, rt13, rt22, rt22, rt22};
        memcpy(m, g, sizeof m);
    } else {
        static const int kBase[3] = {C_RT, C_L, C_LR};
        for (int i = 0; i < 9; i++) m[i] = mat(kBase[mx], i);
    }
    int64_t t[3] = {0, 0, 0};
    static const int kTrans[3] = {C_TR, C_BK, C_FC};
    if (cv < 3)
        for (int i = 0; i < 3; i++) t[i] = ctrl(kTrans[cv] + i);
    for (int r = 0; r < 3; r++) {
        if (cv == 2) {
            // The far-colour path: translation and first column only reach FLAG.
            const int32_t first = (int32_t)(acc(r + 1, t[r] << 12, m[3 * r] * v[0]) >> s_sf);
            // The same bit set_ir uses for IR(r + 1), but tested against the signed range whatever
            // lm says; the value itself is dropped.
            if (first < -0x8000 || first > 0x7FFF) flag() |= 1u << (24 - r);
            mac_ir(r + 1, acc(r + 1, m[3 * r + 1] * v[1], m[3 * r + 2] * v[2]), lm);
        } else {
            mac_ir(r + 1, acc(r + 1, t[r] << 12, m[3 * r] * v[0], m[3 * r + 1] * v[1],
                              m[3 * r + 2] * v[2]), lm);
        }
    }
}

int run(uint32_t cmd)
{
    flag() = 0;
    s_sf = (cmd & (1u << 19)) ? 12 : 0;
    const int lm = (cmd >> 10) & 1;
    int64_t m[3];
    switch (cmd & 0x3F) {
    case 0x00:
    case 0x01: {
        const uint32_t d = GTE_RTP(0, lm);
        // IR0 comes from the wide sum because this one can pass 32 bits: 0x1FFFF x 32767 is
        // already close to 2^32. set_mac0 has to run before s_mac0_wide is read, since GTE_RTP
        // leaves its own Y sum there.
        set_mac0((int64_t)d * s16(C[C_DQA]) + ctrl(C_DQB));
        D[R_IR0] = (uint32_t)GTE_Limit((int)(s_mac0_wide >> 12), 0x1000, 0, F_IR0);
        break;
    }
    case 0x30: {
        // Vertex 0 goes first so that it ends up oldest in the FIFOs; only the division result of
        // vertex 2 reaches the depth cue.
        GTE_RTP(0, lm);
        GTE_RTP(1, lm);
        const uint32_t d = GTE_RTP(2, lm);
        set_mac0((int64_t)d * s16(C[C_DQA]) + ctrl(C_DQB));
        D[R_IR0] = (uint32_t)GTE_Limit((int)(s_mac0_wide >> 12), 0x1000, 0, F_IR0);
        break;
    }
    case 0x06: nclip(); break;
    case 0x0C: {
        const int64_t d1 = mat(C_RT, 0), d2 = mat(C_RT, 4), d3 = mat(C_RT, 8);
        // Cross product of the rotation matrix's diagonal with IR; the copies above are needed
        // because the first mac_ir already replaces IR1.
        const int64_t i1 = ir(1), i2 = ir(2), i3 = ir(3);
        mac_ir(1, acc(1, i3 * d2, -i2 * d3), lm);
        mac_ir(2, acc(2, i1 * d3, -i3 * d1), lm);
        mac_ir(3, acc(3, i2 * d1, -i1 * d2), lm);
        break;
    }
    case 0x10:
        for (int r = 0; r < 3; r++) m[r] = rgbc(r) << 16;
        depth_cue(m, lm);
        break;
    case 0x11:
        for (int r = 0; r < 3; r++) m[r] = (int64_t)ir(r + 1) << 12;
        depth_cue(m, lm);
        break;
    case 0x12: mvmva(cmd, lm); break;
    case 0x13: ncds(0, lm, true); break;
    case 0x14: ncds(-1, lm, true); break;
    case 0x16:
        for (int n = 0; n < 3; n++) ncds(n, lm, true);
        break;
    case 0x1B: ncds(0, lm, false); break;
    case 0x1C: ncds(-1, lm, false); break;
    case 0x1E: ncs(0, lm); break;
    case 0x20:
        for (int n = 0; n < 3; n++) ncs(n, lm);
        break;
    case 0x28:
        for (int r = 1; r <= 3; r++) mac_ir(r, (int64_t)ir(r) * ir(r), lm);
        break;
    case 0x29:
        colour_times_ir(m);
        depth_cue(m, lm);
        break;
    case 0x2A:
        // depth_cue pushes its result, so R_RGB0 shows the next older colour on each pass, and
        // after three passes the whole FIFO has been replaced.
        for (int k = 0; k < 3; k++) {
            for (int r = 0; r < 3; r++) m[r] = (int64_t)((D[R_RGB0] >> (8 * r)) & 0xFF) << 16;
            depth_cue(m, lm);
        }
        break;
    case 0x2D: avsz(s16(C[C_ZSF3]), (int64_t)(D[17] & 0xFFFF) + (D[18] & 0xFFFF) + (D[19] & 0xFFFF)); break;
    case 0x2E:
        avsz(s16(C[C_ZSF4]), (int64_t)(D[16] & 0xFFFF) + (D[17] & 0xFFFF) + (D[18] & 0xFFFF) +
                                 (D[19] & 0xFFFF));
        break;
    case 0x3D:
        for (int r = 1; r <= 3; r++) mac_ir(r, (int64_t)ir(0) * ir(r), lm);
        push_colour();
        break;
    case 0x3E:
        // Shifting MAC back up by sf puts it on the scale of the new product before the common
        // shift down.
        for (int r = 1; r <= 3; r++)
            mac_ir(r, acc(r, (int64_t)(int32_t)D[R_MAC0 + r] << s_sf, (int64_t)ir(0) * ir(r)), lm);
        push_colour();
        break;
    case 0x3F:
        for (int n = 0; n < 3; n++) ncds(n, lm, false);
        break;
    default: return 0;
    }
    // Bit 31 sums up bits 30-23 and 18-13. Limiting IR3 (bit 22), a colour (21-19) or IR0 (12)
    // does not raise it.
    if (flag() & 0x7F87E000u) flag() |= 0x80000000u;
    return 1;
}

uint32_t orgb()
{
    uint32_t out = 0;
    for (int i = 0; i < 3; i++) {
        // Five bits per component: 0xF80 >> 7 = 31, and 4096 >> 7 = 32 is limited to 31. FLAG is
        // not touched.
        int32_t c = ir(i + 1) >> 7;
        c = c < 0 ? 0 : (c > 31 ? 31 : c);
        out |= (uint32_t)c << (5 * i);
    }
    return out;
}

} // namespace

int GTE_RunCommand(uint32_t command)
{
    return run(command);
}

int GTE_Op(uint32_t command)
{
    return run(command);
}

uint32_t GTE_MFC2(int reg)
{
    reg &= 31;
    switch (reg) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11:
        D[reg] = (uint32_t)s16(D[reg]);
        break;
    case 7: case 16: case 17: case 18: case 19:
        D[reg] &= 0xFFFFu;
        break;
    case R_SXYP:
        D[R_SXYP] = D[R_SXY2];
        break;
    // Packed afresh from IR1 to IR3, so a read does not return the word last written to R_IRGB
    // once IR has changed.
    case R_IRGB: case R_ORGB:
        D[reg] = orgb();
        break;
    default:
        break;
    }
    return D[reg];
}

void GTE_MTC2(uint32_t value, int reg)
{
    reg &= 31;
    switch (reg) {
    case R_SXYP:
        D[R_SXY0] = D[R_SXY0 + 1];
        D[R_SXY0 + 1] = D[R_SXY2];
        D[R_SXY2] = value;
        D[R_SXYP] = value;
        break;
    case R_IRGB:
        // The inverse of orgb: 31 becomes 3968, which orgb packs as 31 again.
        D[9] = (value & 0x1Fu) << 7;
        D[10] = ((value >> 5) & 0x1Fu) << 7;
        D[11] = ((value >> 10) & 0x1Fu) << 7;
        D[R_IRGB] = value;
        break;
    case R_LZCS:
        D[R_LZCS] = value;
        D[R_LZCR] = (uint32_t)GTE_LeadingZeros(value);
        break;
    case R_LZCR:
        break;
    default:
        D[reg] = value;
        break;
    }
}

uint32_t GTE_CFC2(int reg)
{
    return C[reg & 31];
}

void GTE_CTC2(uint32_t value, int reg)
{
    reg &= 31;
    switch (reg) {
    // These registers hold a single 16-bit value and read back sign-extended. That includes H,
    // which GTE_RTP nevertheless uses as unsigned.
    case 4: case 12: case 20: case 26: case 27: case 29: case 30:
        C[reg] = (uint32_t)s16(value);
        break;
    case C_FLAG:
        // Only bits 30-12 can be written; bit 31 is derived from the same mask as at the end of
        // run.
        C[C_FLAG] = (value & 0x7FFFF000u) | ((value & 0x7F87E000u) ? 0x80000000u : 0);
        break;
    default:
        C[reg] = value;
        break;
    }
}

void GTE_CTC2Low(uint16_t value, int reg)
{
    uint32_t &w = C[reg & 31];
    w = (w & 0xFFFF0000u) | value;
}

uint32_t GTE_Divide(uint16_t h, uint16_t sz3)
{
    // Also catches sz3 = 0, so the normalisation below always has a set bit to work with.
    if (h >= 2u * sz3) return 0xFFFFFFFFu;
    // Shifts sz3 into 0x8000..0xFFFF, and h by the same amount so that the quotient stays the
    // same.
    const int s = GTE_LeadingZeros(sz3) - 16;
    const uint64_t n = (uint64_t)h << s;
    uint64_t d = (uint64_t)sz3 << s;
    const uint64_t u = kUnr.v[((d & 0x7FFF) + 0x40) >> 7] + 0x101;
    // One refinement of the table's reciprocal; the subtraction wraps in 64 bits and the mask
    // keeps the useful part. For h = sz3 = 1: s = 15, u = 0x200, d becomes 0x10000 and then
    // 0x20000, and 0x8000 x 0x20000 >> 16 = 0x10000, which is 1.0.
    d = ((0x80 - (d | 0x8000) * u) >> 8) & 0x1FFFF;
    d = (0x80 + d * u) >> 8;
    return (uint32_t)((n * d + 0x8000) >> 16);
}

// Shifts by s_sf as the last command left it, so a direct call depends on that command. FLAG only
// gains bits here, which lets the three-vertex command gather the flags of its vertices.
uint32_t GTE_RTP(int n, int lm)
{
    int64_t v[3];
    vertex(n, v);
    int64_t sums[3];
    for (int r = 0; r < 3; r++) {
        sums[r] = acc(r + 1, ctrl(C_TR + r) << 12, mat(C_RT, 3 * r) * v[0],
                      mat(C_RT, 3 * r + 1) * v[1], mat(C_RT, 3 * r + 2) * v[2]);
        D[R_MAC0 + r + 1] = (uint32_t)(sums[r] >> s_sf);
    }
    set_ir(1, (int32_t)(sums[0] >> s_sf), lm);
    set_ir(2, (int32_t)(sums[1] >> s_sf), lm);
    // IR3 is limited as usual, but its flag looks at MAC3 >> 12 whatever sf and lm say.
    const int64_t m3 = (int32_t)(sums[2] >> s_sf), z12 = sums[2] >> 12;
    D[R_IR0 + 3] = (uint32_t)(int32_t)(m3 < (lm ? 0 : -0x8000) ? (lm ? 0 : -0x8000)
                                                               : (m3 > 0x7FFF ? 0x7FFF : m3));
    if (z12 < -0x8000 || z12 > 0x7FFF) flag() |= 1u << 22;

    D[R_SZ0] = D[R_SZ0 + 1];
    D[R_SZ0 + 1] = D[R_SZ0 + 2];
    D[R_SZ0 + 2] = D[R_SZ3];
    D[R_SZ3] = (uint32_t)(z12 < 0 ? 0 : (z12 > 0xFFFF ? 0xFFFF : z12));
    if (z12 < 0 || z12 > 0xFFFF) flag() |= F_SZ3_OTZ;

    uint32_t d = GTE_Divide((uint16_t)C[C_H], (uint16_t)D[R_SZ3]);
    if (d == 0xFFFFFFFFu) {
        flag() |= F_DIV;
        d = 0x1FFFF;
    } else if (d > 0x1FFFF) {
        // Limited without F_DIV, which is kept for the overflow result.
        d = 0x1FFFF;
    }

    D[R_SXY0] = D[R_SXY0 + 1];
    D[R_SXY0 + 1] = D[R_SXY2];
    int32_t sxy[2];
    for (int k = 0; k < 2; k++) {
        // IR times a 16.16 quotient plus a 16.16 offset: IR = 100, d = 0x8000 and an offset of 160
        // << 16 give 13762560 >> 16 = 210.
        const int64_t s = (int64_t)ir(1 + k) * d + ctrl(C_OFX + k);
        const uint32_t sat = k ? F_SY2 : F_SX2;
        if (s > INT32_MAX) {
            flag() |= F_MAC0_POS | sat;
            sxy[k] = 0x3FF;
        } else if (s < INT32_MIN) {
            flag() |= F_MAC0_NEG | sat;
            sxy[k] = -0x400;
        } else {
            sxy[k] = GTE_Limit((int)(s >> 16), 0x3FF, -0x400, sat);
        }
        if (k) s_mac0_wide = s;
    }
    D[R_SXY2] = ((uint32_t)sxy[0] & 0xFFFFu) | (uint32_t)sxy[1] << 16;

    // Moves in step with the SXY FIFO above, so s_proj[0] belongs to SXY2 and s_proj[2] to SXY0
    // after three transforms.
    s_proj[2] = s_proj[1];
    s_proj[1] = s_proj[0];
    const float k19 = 1.0f / 524288.0f;
    s_proj[0].x = (float)sums[0] * k19;
    s_proj[0].y = (float)sums[1] * k19;
    s_proj[0].z = (float)sums[2] * k19;
    s_proj[0].sx = (int16_t)sxy[0];
    s_proj[0].sy = (int16_t)sxy[1];
    s_proj[0].sz = (int32_t)D[R_SZ3];

    // Index 0xFFFF is not stored: that vertex is skipped while the 16-bit count wraps to 0, and
    // later vertices overwrite from the first entry.
    const uint16_t at = s_pgxp.count++;
    if (at != 0xFFFF) {
        PgxpCacheEntry &e = s_pgxp.entries[at];
        e.key = D[R_SXY2];
        e.x = s_proj[0].x;
        e.y = s_proj[0].y;
        e.z = s_proj[0].z;
        e.h = (float)(C[C_H] & 0xFFFFu);
        e.ofx = (float)(int32_t)C[C_OFX] / 65536.0f;
        e.ofy = (float)(int32_t)C[C_OFY] / 65536.0f;
        s_pgxp.recorded = 1;
    }
    return d;
}

int GTE_LeadingZeros(uint32_t value)
{
    // __builtin_clz is undefined for 0, hence the separate case.
    return value ? __builtin_clz(value) : 32;
}

int GTE_Limit(int value, int max, int min, uint32_t flag_bits)
{
    if (value > max) {
        flag() |= flag_bits;
        return max;
    }
    if (value < min) {
        flag() |= flag_bits;
        return min;
    }
    return value;
}

const GteProjectedVertex *GTE_ProjectedVertices(void)
{
    // Points at the live FIFO, whose contents move with the next transform; read what is needed
    // before running another one.
    return s_proj;
}

void GTE_Reset(void)
{
    memset(s_file, 0, sizeof s_file);
    memset(s_proj, 0, sizeof s_proj);
    s_sf = 0;
    s_mac0_wide = 0;
    s_pgxp.count = 0;
    s_pgxp.recorded = 0;
}

void GTE_GetRegisters(uint32_t out[64])
{
    memcpy(out, D, 64 * sizeof(uint32_t));
}

void GTE_SetRegisters(const uint32_t in[64])
{
    memcpy(D, in, 64 * sizeof(uint32_t));
}

void PGXP_ClearCache(void)
{
    // The recorded mark stays, so a consuming PGXP_GetIndex right after this can return 0 instead
    // of -1.
    s_pgxp.count = 0;
}

const PgxpCacheEntry *PGXP_Cache(void)
{
    return s_pgxp.entries;
}

int PGXP_GetIndex(int consume)
{
    if (consume) {
        if (!s_pgxp.recorded) return -1;
        s_pgxp.recorded = 0;
    }
    return s_pgxp.count;
}
