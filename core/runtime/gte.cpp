// core/runtime/gte.cpp: the GTE commands on the CPU context's registers, with the console's
// fixed-point shifts, limiters, FLAG bits and unsigned Newton-Raphson division. The
// environment-switched diagnostics around them are gte_diag.cpp's.
//
// The context's words stay in the form the commands read: the write rules of gte_regs.h
// apply on every write, SXYP, IRGB, ORGB and LZCR are not kept (reads derive them), so a command
// reads only the registers it uses, works in locals and stores only what it changes. Each command
// has its own entry (the compiled game calls it with the instruction word as a constant);
// gte_execute picks the entry by code and runs the diagnostics while any is armed. RTPT and
// NCDT run in SSE2 lanes where the compiler has them (x86-64), in their scalar forms elsewhere
// and for the few inputs the lanes cannot take.
//
// Where this GTE departs from the console, on purpose:
//  - sf is honoured only by OP, MVMVA, SQR, GPF and GPL; the rest always shift by 12, and
//    RTPS/RTPT ignore lm (IR1-IR3 saturate at -0x8000);
//  - the projection step touches neither MAC0 nor FLAG bits 16/15, and the depth-cue part of
//    RTPT runs for the last vertex only;
//  - MVMVA's mx = 3 is an all-zero matrix and cv = 2 adds FC like any translation;
//  - the MAC1-MAC3 overflow bits come only from MVMVA's unshifted sums;
//  - H reads zero-extended, RES1 is not kept, a written FLAG keeps bits 12-30 only.
#include "core/runtime/gte.h"
#include "core/runtime/gte_internal.h"
#include "core/runtime/vbl.h"
#include "recomp/src/gte_regs.h"
#include "refcore/refx.h"
#include <array>
#include <utility>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define GTE_SSE2 1
#endif

extern "C" {
int64_t gte_sx_history[3];
uint32_t tindrel_gte_caller_pc;
}

// The commands' steps are small and called in long chains: each is inlined into its command
// so the values stay in registers and the vertices of a three-vertex command overlap.
#define GTE_HOT inline __attribute__((always_inline))

namespace {

enum : uint32_t {
    F_SZ3_OTZ = 1u << 18, F_DIV = 1u << 17, F_MAC0_POS = 1u << 16, F_MAC0_NEG = 1u << 15,
    F_SX2 = 1u << 14, F_SY2 = 1u << 13, F_IR0 = 1u << 12,
};

// The published 257-entry table of the unsigned Newton-Raphson division, each entry with
// the 0x101 the division adds to it.
struct UnrTable {
    uint16_t v[257];
    constexpr UnrTable() : v()
    {
        for (int i = 0; i < 257; i++) {
            const int e = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
            v[i] = (uint16_t)((e > 0 ? e : 0) + 0x101);
        }
    }
};
constexpr UnrTable kUnr;

GTE_HOT uint32_t u16(uint32_t w) { return w & 0xFFFFu; }

struct V3 {
    int64_t x, y, z;
};
// A 3x3 matrix of signed elements, row-major, from the five control words at w.
struct M3 {
    int64_t m[9];
};
GTE_HOT M3 matrix(const uint32_t *w)
{
    return {{s16(w[0]), hi16(w[0]), s16(w[1]), hi16(w[1]), s16(w[2]), hi16(w[2]), s16(w[3]),
             hi16(w[3]), s16(w[4])}};
}
GTE_HOT V3 mul(const M3 &a, const V3 &v)
{
    return {a.m[0] * v.x + a.m[1] * v.y + a.m[2] * v.z, a.m[3] * v.x + a.m[4] * v.y + a.m[5] * v.z,
            a.m[6] * v.x + a.m[7] * v.y + a.m[8] * v.z};
}
// A translation vector of three control words, scaled by 4096.
GTE_HOT V3 trans(const uint32_t *c, int base)
{
    return {(int64_t)(int32_t)c[base] << 12, (int64_t)(int32_t)c[base + 1] << 12,
            (int64_t)(int32_t)c[base + 2] << 12};
}
GTE_HOT V3 vertex(const uint32_t *d, int n)
{
    return {s16(d[2 * n]), hi16(d[2 * n]), s16(d[2 * n + 1])};
}

// One command's results so far: MAC1-MAC3, IR1-IR3 and the FLAG bits raised.
struct Acc {
    int32_t mac[3];
    int32_t ir[3];
    uint32_t flag;
};
GTE_HOT Acc acc_of(const uint32_t *d)
{
    return {{(int32_t)d[GTE_D_MAC1], (int32_t)d[GTE_D_MAC2], (int32_t)d[GTE_D_MAC3]},
            {s16(d[GTE_D_IR1]), s16(d[GTE_D_IR2]), s16(d[GTE_D_IR3])},
            0};
}
GTE_HOT V3 irs(const Acc &a) { return {a.ir[0], a.ir[1], a.ir[2]}; }
GTE_HOT void put_acc(uint32_t *d, const Acc &a)
{
    for (int i = 0; i < 3; i++) {
        d[GTE_D_MAC1 + i] = (uint32_t)a.mac[i];
        d[GTE_D_IR1 + i] = (uint32_t)a.ir[i];
    }
}

// v limited to lo..hi, bit raised in flag when it was outside. One branch on one unsigned
// compare: the limits are rarely met, and a branch keeps the FLAG bits off the results'
// dependency chains.
GTE_HOT int64_t limit(int64_t v, int64_t lo, int64_t hi, uint32_t bit, uint32_t &flag)
{
    if (__builtin_expect((uint64_t)v - (uint64_t)lo > (uint64_t)(hi - lo), 0)) {
        flag |= bit;
        return v < lo ? lo : hi;
    }
    return v;
}

// IRi (i = 0..2 for IR1..IR3) = v limited to -0x8000..0x7FFF, or 0..0x7FFF with lm;
// bits 24/23/22.
template <bool lm>
GTE_HOT int32_t limit_ir(int64_t v, int i, uint32_t &flag)
{
    return (int32_t)limit(v, lm ? 0 : -0x8000, 0x7FFF, 1u << (24 - i), flag);
}
// MACi keeps the low 32 bits of v, and IRi is limited from that register value.
template <bool lm>
GTE_HOT void set_mac_ir(Acc &a, int i, int64_t v)
{
    a.mac[i] = (int32_t)v;
    a.ir[i] = limit_ir<lm>(a.mac[i], i, a.flag);
}
template <bool lm>
GTE_HOT void set_all(Acc &a, const V3 &v, int sh)
{
    set_mac_ir<lm>(a, 0, v.x >> sh);
    set_mac_ir<lm>(a, 1, v.y >> sh);
    set_mac_ir<lm>(a, 2, v.z >> sh);
}

GTE_HOT uint32_t colour(uint32_t &flag, int i, int32_t mac)
{
    return (uint32_t)limit(mac >> 4, 0, 255, 1u << (21 - i), flag);
}
// The colour FIFO in locals; push adds MAC1-MAC3's colour with RGBC's CODE.
struct Fifo {
    uint32_t rgb[3];
    uint32_t code;
};
GTE_HOT Fifo fifo_of(const uint32_t *d)
{
    return {{d[GTE_D_RGB0], d[GTE_D_RGB1], d[GTE_D_RGB2]}, d[GTE_D_RGBC] & 0xFF000000u};
}
GTE_HOT void push(Fifo &f, Acc &a)
{
    const uint32_t r = colour(a.flag, 0, a.mac[0]), g = colour(a.flag, 1, a.mac[1]),
                   b = colour(a.flag, 2, a.mac[2]);
    f.rgb[0] = f.rgb[1];
    f.rgb[1] = f.rgb[2];
    f.rgb[2] = r | g << 8 | b << 16 | f.code;
}
GTE_HOT void put_fifo(uint32_t *d, const Fifo &f)
{
    d[GTE_D_RGB0] = f.rgb[0];
    d[GTE_D_RGB1] = f.rgb[1];
    d[GTE_D_RGB2] = f.rgb[2];
}

GTE_HOT int32_t mac0(uint32_t &flag, int64_t v)
{
    if (v > INT32_MAX) flag |= F_MAC0_POS;
    else if (v < INT32_MIN) flag |= F_MAC0_NEG;
    return (int32_t)v;
}

GTE_HOT uint32_t finish(uint32_t flag)
{
    return (flag & GTE_FLAG_ERROR_MASK) ? flag | 0x80000000u : flag;
}

// n = H / SZ3 in 16.16 by the unsigned Newton-Raphson rule, limited to 0x1FFFF.
GTE_HOT uint32_t divide(uint32_t &flag, uint32_t h, uint32_t sz3)
{
    if (h >= sz3 * 2) {
        flag |= F_DIV;
        return 0x1FFFF;
    }
    const int z = __builtin_clz(sz3) - 16;
    const uint64_t d0 = sz3 << z;
    const uint64_t u = kUnr.v[(d0 - 0x7FC0) >> 7];
    uint64_t d = (0x2000080 - d0 * u) >> 8;
    d = (0x80 + d * u) >> 8;
    const uint64_t n = (((uint64_t)h << z) * d + 0x8000) >> 16;
    if (n > 0x1FFFF) {
        flag |= F_DIV;
        return 0x1FFFF;
    }
    return (uint32_t)n;
}

// ---- Projection -----------------------------------------------------------------------------

// What projecting a vertex needs, read once per command.
struct Scene {
    M3 rt;
    V3 tr;
    uint32_t h;
    int64_t ofx, ofy;
};
GTE_HOT Scene scene_of(const uint32_t *c)
{
    return {matrix(c + GTE_C_RT11RT12), trans(c, GTE_C_TRX), u16(c[GTE_C_H]),
            (int32_t)c[GTE_C_OFX], (int32_t)c[GTE_C_OFY]};
}
// One projected vertex.
struct Proj {
    Acc a;
    uint32_t sz3, sxy, nq;
    int64_t sx, sy;
};
// A projection in three steps, so that a command with several vertices runs each step for
// all of them before the next and their dependency chains overlap.
GTE_HOT void project_depth(Proj &p, const Scene &s, const V3 &v)
{
    p.a.flag = 0;
    const V3 m = mul(s.rt, v);
    const int32_t m3 = (int32_t)((s.tr.z + m.z) >> 12);
    set_mac_ir<false>(p.a, 0, (s.tr.x + m.x) >> 12);
    set_mac_ir<false>(p.a, 1, (s.tr.y + m.y) >> 12);
    set_mac_ir<false>(p.a, 2, m3);
    p.sz3 = (uint32_t)limit(m3, 0, 0xFFFF, F_SZ3_OTZ, p.a.flag);
}
GTE_HOT void project_divide(Proj &p, const Scene &s) { p.nq = divide(p.a.flag, s.h, p.sz3); }
GTE_HOT void project_screen(Proj &p, const Scene &s)
{
    p.sx = (int64_t)p.a.ir[0] * p.nq + s.ofx;
    p.sy = (int64_t)p.a.ir[1] * p.nq + s.ofy;
    const int64_t px = limit(p.sx >> 16, -0x400, 0x3FF, F_SX2, p.a.flag);
    const int64_t py = limit(p.sy >> 16, -0x400, 0x3FF, F_SY2, p.a.flag);
    p.sxy = ((uint32_t)px & 0xFFFFu) | (uint32_t)py << 16;
}

// The depth-cue part after the last vertex: MAC0 and IR0 from n.
GTE_HOT void depth_of(uint32_t *d, const uint32_t *c, uint32_t nq, uint32_t &flag)
{
    const int64_t dq = (int64_t)nq * s16(c[GTE_C_DQA]) + (int32_t)c[GTE_C_DQB];
    d[GTE_D_MAC0] = (uint32_t)mac0(flag, dq);
    d[GTE_D_IR0] = (uint32_t)limit(dq >> 12, 0, 0x1000, F_IR0, flag);
}

void flag_report(uint32_t *d, uint32_t *c, uint32_t flag)
{
    const Gte g = {d, c, flag};
    gte_diag_flag_report(g);
}

template <bool diag>
void rtps(uint32_t *d, uint32_t *c, uint32_t)
{
    const Scene s = scene_of(c);
    Proj p;
    project_depth(p, s, vertex(d, 0));
    project_divide(p, s);
    project_screen(p, s);
    uint32_t flag = p.a.flag;
    put_acc(d, p.a);
    d[GTE_D_SZ0] = d[GTE_D_SZ1];
    d[GTE_D_SZ1] = d[GTE_D_SZ2];
    d[GTE_D_SZ2] = d[GTE_D_SZ3];
    d[GTE_D_SZ3] = p.sz3;
    d[GTE_D_SXY0] = d[GTE_D_SXY1];
    d[GTE_D_SXY1] = d[GTE_D_SXY2];
    d[GTE_D_SXY2] = p.sxy;
    gte_sx_history[2] = gte_sx_history[1];
    gte_sx_history[1] = gte_sx_history[0];
    gte_sx_history[0] = p.sx;
    depth_of(d, c, p.nq, flag);
    flag = finish(flag);
    c[GTE_C_FLAG] = flag;
    if (diag && gte_diag_gate.any) gte_diag_vertex(Gte{d, c, flag}, p.sx, p.sy, p.sz3);
    if (__builtin_expect(flag >> 31, 0)) flag_report(d, c, flag);
}

// RTPT's diagnostics after the registers are stored.
template <bool diag>
GTE_HOT void rtpt_end(uint32_t *d, uint32_t *c, uint32_t flag, std::array<int64_t, 3> sx,
                      std::array<int64_t, 3> sy, std::array<uint32_t, 3> sz3)
{
    if (diag && gte_diag_gate.any) {
        // The registers as after each vertex, for the screen-box log and the X-offset census.
        const Gte g = {d, c, flag};
        for (int n = 0; n < 3; n++) gte_diag_vertex(g, sx[n], sy[n], sz3[n]);
    }
    if (__builtin_expect(flag >> 31, 0)) flag_report(d, c, flag);
}

// The three vertices are projected independently; the FIFOs take them in order. Out of line:
// the lanes form below runs it only for the cases it cannot take.
template <bool diag>
__attribute__((noinline)) void rtpt_scalar(uint32_t *d, uint32_t *c)
{
    const Scene s = scene_of(c);
    Proj p0, p1, p2;
    project_depth(p0, s, vertex(d, 0));
    project_depth(p1, s, vertex(d, 1));
    project_depth(p2, s, vertex(d, 2));
    project_divide(p0, s);
    project_divide(p1, s);
    project_divide(p2, s);
    project_screen(p0, s);
    project_screen(p1, s);
    project_screen(p2, s);
    uint32_t flag = p0.a.flag | p1.a.flag | p2.a.flag;
    put_acc(d, p2.a);
    d[GTE_D_SZ0] = d[GTE_D_SZ3];
    d[GTE_D_SZ1] = p0.sz3;
    d[GTE_D_SZ2] = p1.sz3;
    d[GTE_D_SZ3] = p2.sz3;
    d[GTE_D_SXY0] = p0.sxy;
    d[GTE_D_SXY1] = p1.sxy;
    d[GTE_D_SXY2] = p2.sxy;
    gte_sx_history[2] = p0.sx;
    gte_sx_history[1] = p1.sx;
    gte_sx_history[0] = p2.sx;
    depth_of(d, c, p2.nq, flag);
    flag = finish(flag);
    c[GTE_C_FLAG] = flag;
    rtpt_end<diag>(d, c, flag, {p0.sx, p1.sx, p2.sx}, {p0.sy, p1.sy, p2.sy},
                   {p0.sz3, p1.sz3, p2.sz3});
}

#ifdef GTE_SSE2
// (a + b) >> 12 per lane for a the pmaddwd sum of two products and b one product: their sum
// needs 33 bits, so a's low 12 bits join b before the shift, which keeps the carry.
GTE_HOT __m128i shr12_sum(__m128i a, __m128i b)
{
    const __m128i low = _mm_add_epi32(_mm_and_si128(a, _mm_set1_epi32(0xFFF)), b);
    return _mm_add_epi32(_mm_srai_epi32(a, 12), _mm_srai_epi32(low, 12));
}

// n = H / SZ3 for SZ3 of 0..0x7FFF in the lanes, by divide's rule. The shifts come from SZ3 as
// a float (exact): with the exponent of 2^15 it is SZ3 << z, and its exponent gives 2^z to
// scale H by. pmaddwd reads SZ3 << z (0x8000..0xFFFF) and the first step's d (0xFF01..0x100BC)
// as their low 16 bits signed, each less 0x10000, which u << 16 puts back. The last product
// needs 36 bits: pmuludq's 64-bit lanes, even then odd.
GTE_HOT __m128i divide3(__m128i sz3, uint32_t h, uint32_t &flag)
{
    const __m128i overflow = _mm_cmpgt_epi32(_mm_set1_epi32((int)h + 1), _mm_add_epi32(sz3, sz3));
    const __m128i f = _mm_castps_si128(_mm_cvtepi32_ps(sz3));
    const __m128i d0 = _mm_cvttps_epi32(_mm_castsi128_ps(_mm_or_si128(
        _mm_and_si128(f, _mm_set1_epi32(0x7FFFFF)), _mm_set1_epi32((127 + 15) << 23))));
    const __m128 scale = _mm_castsi128_ps(
        _mm_slli_epi32(_mm_sub_epi32(_mm_set1_epi32(2 * 127 + 15), _mm_srli_epi32(f, 23)), 23));
    const __m128i hz = _mm_cvttps_epi32(_mm_mul_ps(_mm_set1_ps((float)h), scale));
    const __m128i index = _mm_srli_epi32(_mm_sub_epi32(d0, _mm_set1_epi32(0x7FC0)), 7);
    __m128i u = _mm_setzero_si128();
    u = _mm_insert_epi16(u, kUnr.v[_mm_extract_epi16(index, 0)], 0);
    u = _mm_insert_epi16(u, kUnr.v[_mm_extract_epi16(index, 2)], 2);
    u = _mm_insert_epi16(u, kUnr.v[_mm_extract_epi16(index, 4)], 4);
    const __m128i u16 = _mm_slli_epi32(u, 16);
    const __m128i p = _mm_add_epi32(_mm_madd_epi16(d0, u), u16);
    const __m128i d1 = _mm_srli_epi32(_mm_sub_epi32(_mm_set1_epi32(0x2000080), p), 8);
    const __m128i d2 = _mm_srli_epi32(
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(d1, u), u16), _mm_set1_epi32(0x80)), 8);
    const __m128i half = _mm_set1_epi64x(0x8000);
    const __m128i even = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(hz, d2), half), 16);
    const __m128i odd = _mm_srli_epi64(
        _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(hz, 32), _mm_srli_epi64(d2, 32)), half), 16);
    const __m128i n = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
    const __m128i limited = _mm_or_si128(overflow, _mm_cmpgt_epi32(n, _mm_set1_epi32(0x1FFFF)));
    if (__builtin_expect(_mm_movemask_epi8(limited), 0)) flag |= F_DIV;
    return _mm_or_si128(_mm_andnot_si128(limited, n),
                        _mm_and_si128(limited, _mm_set1_epi32(0x1FFFF)));
}

// X = IR x n + OF in 64 bits for the lanes' IR (-0x8000..0x7FFF) and n, as pmuludq's even and
// odd 64-bit lanes (n_even and n_odd hold n zero-extended so): (IR + 0x8000) x n is unsigned,
// and 0x8000 x n comes off after.
struct Wide {
    __m128i even, odd;
};
GTE_HOT Wide screen_sum(__m128i ir, __m128i n_even, __m128i n_odd, __m128i of)
{
    const __m128i a = _mm_add_epi32(ir, _mm_set1_epi32(0x8000));
    return {_mm_add_epi64(_mm_sub_epi64(_mm_mul_epu32(a, n_even), _mm_slli_epi64(n_even, 15)), of),
            _mm_add_epi64(_mm_sub_epi64(_mm_mul_epu32(_mm_srli_epi64(a, 32), n_odd),
                                        _mm_slli_epi64(n_odd, 15)),
                          of)};
}
// X >> 16 as 32-bit lanes in lane order (X has 35 bits, so the low word of the logical shift is
// the whole value).
GTE_HOT __m128i screen_words(const Wide &x)
{
    const __m128 s =
        _mm_shuffle_ps(_mm_castsi128_ps(_mm_srli_epi64(x.even, 16)),
                       _mm_castsi128_ps(_mm_srli_epi64(x.odd, 16)), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm_shuffle_epi32(_mm_castps_si128(s), _MM_SHUFFLE(3, 1, 2, 0));
}

// RTPT with its three vertices in the lanes of SSE2 registers (the fourth lane repeats the
// third). pmaddwd multiplies a row's first two elements by VX and VY and sums them in 32 bits,
// exact but for two pairs of -0x8000 (2^31 wraps), so only a rotation without a row pair of
// two -0x8000 elements runs here. TR is added after the shift: (TR x 4096 + S) >> 12 in the
// MAC register's 32 bits is TR + (S >> 12) wrapping. While MAC1-MAC3 of every vertex fit
// IR1-IR3 and MAC3 fits SZ3 (as 0..0x7FFF) the depth step limits nothing; the division and the
// screen step follow in the lanes. Any other case runs the scalar form.
template <bool diag>
void rtpt(uint32_t *d, uint32_t *c, uint32_t)
{
    const __m128i rt = _mm_loadu_si128((const __m128i *)(c + GTE_C_RT11RT12));
    // Row 2's pair RT21 RT22 is the word at bytes 6-9 of the rotation.
    const uint32_t pair2 = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(rt, 6));
    if (c[GTE_C_RT11RT12] == 0x80008000u || pair2 == 0x80008000u ||
        c[GTE_C_RT31RT32] == 0x80008000u)
        return rtpt_scalar<diag>(d, c);
    const __m128 x0 = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)d));
    const __m128 x1 = _mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)(d + GTE_D_VXY2)));
    const __m128i vxy = _mm_castps_si128(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(0, 0, 2, 0)));
    const __m128i vz = _mm_castps_si128(_mm_shuffle_ps(x0, x1, _MM_SHUFFLE(1, 1, 3, 1)));
    // VZ alone in the low half, and alone in the high half for RT23 (the high half of its
    // word).
    const __m128i vz_lo = _mm_and_si128(vz, _mm_set1_epi32(0xFFFF));
    const __m128i vz_hi = _mm_slli_epi32(vz, 16);
    const __m128i tr = _mm_loadu_si128((const __m128i *)(c + GTE_C_TRX));
    auto row = [&](__m128i pair, __m128i third, __m128i vz3, __m128i t) {
        return _mm_add_epi32(shr12_sum(_mm_madd_epi16(vxy, pair), _mm_madd_epi16(vz3, third)), t);
    };
    const __m128i m1 = row(_mm_shuffle_epi32(rt, 0x00), _mm_shuffle_epi32(rt, 0x55), vz_lo,
                           _mm_shuffle_epi32(tr, 0x00));
    const __m128i m2 = row(_mm_set1_epi32((int)pair2), _mm_shuffle_epi32(rt, 0xAA), vz_hi,
                           _mm_shuffle_epi32(tr, 0x55));
    const __m128i m3 = row(_mm_shuffle_epi32(rt, 0xFF), _mm_set1_epi32((int)c[GTE_C_RT33]), vz_lo,
                           _mm_shuffle_epi32(tr, 0xAA));
    const __m128i bias = _mm_set1_epi32(0x8000);
    const __m128i out = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(_mm_add_epi32(m1, bias), 16),
                                                  _mm_srli_epi32(_mm_add_epi32(m2, bias), 16)),
                                     _mm_srli_epi32(m3, 15));
    if (__builtin_expect(_mm_movemask_epi8(_mm_cmpeq_epi32(out, _mm_setzero_si128())) != 0xFFFF, 0))
        return rtpt_scalar<diag>(d, c);

    // SZ0 takes the old SZ3, SZ1-SZ3 the three MAC3; IR1-IR3 and MAC1-MAC3 the last vertex's
    // (IR0 and MAC0 follow).
    _mm_storeu_si128((__m128i *)(d + GTE_D_SZ0),
                     _mm_or_si128(_mm_slli_si128(m3, 4), _mm_cvtsi32_si128((int)d[GTE_D_SZ3])));
    const __m128i last = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(m1), _mm_castsi128_ps(_mm_unpackhi_epi32(m2, m3)),
                       _MM_SHUFFLE(1, 0, 2, 2)));
    _mm_storeu_si128((__m128i *)(d + GTE_D_IR0), last);
    _mm_storeu_si128((__m128i *)(d + GTE_D_MAC0), last);

    const uint32_t h = u16(c[GTE_C_H]);
    uint32_t flag = 0;
    const __m128i n = divide3(m3, h, flag);
    const __m128i n_even = _mm_and_si128(n, _mm_set_epi32(0, -1, 0, -1)),
                  n_odd = _mm_srli_epi64(n, 32);
    const Wide x = screen_sum(m1, n_even, n_odd, _mm_set1_epi64x((int32_t)c[GTE_C_OFX]));
    const Wide y = screen_sum(m2, n_even, n_odd, _mm_set1_epi64x((int32_t)c[GTE_C_OFY]));
    const __m128i sx16 = screen_words(x), sy16 = screen_words(y);
    // SX and SY limited to -0x400..0x3FF, as words: lanes 0-3 X, 4-7 Y.
    const __m128i screen_bias = _mm_set1_epi32(0x400);
    const __m128i limited = _mm_packs_epi32(_mm_srli_epi32(_mm_add_epi32(sx16, screen_bias), 11),
                                            _mm_srli_epi32(_mm_add_epi32(sy16, screen_bias), 11));
    const int in_range = _mm_movemask_epi8(_mm_cmpeq_epi16(limited, _mm_setzero_si128()));
    if (__builtin_expect(in_range != 0xFFFF, 0)) {
        if ((in_range & 0xFF) != 0xFF) flag |= F_SX2;
        if ((in_range >> 8) != 0xFF) flag |= F_SY2;
    }
    const __m128i xy = _mm_min_epi16(
        _mm_max_epi16(_mm_packs_epi32(sx16, sy16), _mm_set1_epi16(-0x400)), _mm_set1_epi16(0x3FF));
    const __m128i sxy = _mm_unpacklo_epi16(xy, _mm_unpackhi_epi64(xy, xy));
    _mm_storel_epi64((__m128i *)(d + GTE_D_SXY0), sxy);
    d[GTE_D_SXY2] = (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(sxy, sxy));
    _mm_storel_epi64((__m128i *)&gte_sx_history[2], x.even);
    _mm_storel_epi64((__m128i *)&gte_sx_history[1], x.odd);
    _mm_storel_epi64((__m128i *)&gte_sx_history[0], _mm_unpackhi_epi64(x.even, x.even));
    depth_of(d, c, (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(n, n)), flag);
    flag = finish(flag);
    c[GTE_C_FLAG] = flag;
    std::array<int64_t, 3> sx{}, sy{};
    std::array<uint32_t, 3> sz3{};
    if (diag) {
        alignas(16) int64_t w[4][2];
        alignas(16) uint32_t z[4];
        _mm_store_si128((__m128i *)w[0], x.even);
        _mm_store_si128((__m128i *)w[1], x.odd);
        _mm_store_si128((__m128i *)w[2], y.even);
        _mm_store_si128((__m128i *)w[3], y.odd);
        _mm_store_si128((__m128i *)z, m3);
        sx = {w[0][0], w[1][0], w[0][1]};
        sy = {w[2][0], w[3][0], w[2][1]};
        sz3 = {z[0], z[1], z[2]};
    }
    rtpt_end<diag>(d, c, flag, sx, sy, sz3);
}
#else
template <bool diag>
void rtpt(uint32_t *d, uint32_t *c, uint32_t)
{
    rtpt_scalar<diag>(d, c);
}
#endif

// ---- Screen and depth -----------------------------------------------------------------------

void nclip(uint32_t *d, uint32_t *c, uint32_t)
{
    const uint32_t s0 = d[GTE_D_SXY0], s1 = d[GTE_D_SXY1], s2 = d[GTE_D_SXY2];
    const int64_t x0 = s16(s0), y0 = hi16(s0), x1 = s16(s1), y1 = hi16(s1), x2 = s16(s2),
                  y2 = hi16(s2);
    uint32_t flag = 0;
    d[GTE_D_MAC0] = (uint32_t)mac0(flag, x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
    c[GTE_C_FLAG] = finish(flag);
}

inline void avsz(uint32_t *d, uint32_t *c, int32_t zsf, int64_t sum)
{
    uint32_t flag = 0;
    const int64_t m = (int64_t)zsf * sum;
    d[GTE_D_MAC0] = (uint32_t)mac0(flag, m);
    d[GTE_D_OTZ] = (uint32_t)limit(m >> 12, 0, 0xFFFF, F_SZ3_OTZ, flag);
    c[GTE_C_FLAG] = finish(flag);
}
void avsz3(uint32_t *d, uint32_t *c, uint32_t)
{
    avsz(d, c, s16(c[GTE_C_ZSF3]),
         (int64_t)u16(d[GTE_D_SZ1]) + u16(d[GTE_D_SZ2]) + u16(d[GTE_D_SZ3]));
}
void avsz4(uint32_t *d, uint32_t *c, uint32_t)
{
    avsz(d, c, s16(c[GTE_C_ZSF4]),
         (int64_t)u16(d[GTE_D_SZ0]) + u16(d[GTE_D_SZ1]) + u16(d[GTE_D_SZ2]) + u16(d[GTE_D_SZ3]));
}

// ---- Vector arithmetic (sf and lm honoured) -------------------------------------------------

inline int shift_of(uint32_t cmd) { return (cmd & (1u << 19)) ? 12 : 0; }

template <bool lm>
void op_(uint32_t *d, uint32_t *c, uint32_t cmd)
{
    const int sh = shift_of(cmd);
    const int64_t d1 = s16(c[GTE_C_RT11RT12]), d2 = s16(c[GTE_C_RT22RT23]), d3 = s16(c[GTE_C_RT33]);
    Acc a = acc_of(d);
    const int64_t i1 = a.ir[0], i2 = a.ir[1], i3 = a.ir[2];
    set_all<lm>(a, {i3 * d2 - i2 * d3, i1 * d3 - i3 * d1, i2 * d1 - i1 * d2}, sh);
    put_acc(d, a);
    c[GTE_C_FLAG] = finish(a.flag);
}

template <bool lm>
void sqr(uint32_t *d, uint32_t *c, uint32_t cmd)
{
    Acc a = acc_of(d);
    const V3 i = irs(a);
    set_all<lm>(a, {i.x * i.x, i.y * i.y, i.z * i.z}, shift_of(cmd));
    put_acc(d, a);
    c[GTE_C_FLAG] = finish(a.flag);
}

template <bool lm>
void gpf(uint32_t *d, uint32_t *c, uint32_t cmd)
{
    Acc a = acc_of(d);
    Fifo f = fifo_of(d);
    const int64_t i0 = s16(d[GTE_D_IR0]);
    set_all<lm>(a, {i0 * a.ir[0], i0 * a.ir[1], i0 * a.ir[2]}, shift_of(cmd));
    push(f, a);
    put_acc(d, a);
    put_fifo(d, f);
    c[GTE_C_FLAG] = finish(a.flag);
}

template <bool lm>
void gpl(uint32_t *d, uint32_t *c, uint32_t cmd)
{
    const int sh = shift_of(cmd);
    Acc a = acc_of(d);
    Fifo f = fifo_of(d);
    const int64_t i0 = s16(d[GTE_D_IR0]);
    set_all<lm>(a, {((int64_t)a.mac[0] << sh) + i0 * a.ir[0], ((int64_t)a.mac[1] << sh) + i0 * a.ir[1],
                    ((int64_t)a.mac[2] << sh) + i0 * a.ir[2]},
                sh);
    push(f, a);
    put_acc(d, a);
    put_fifo(d, f);
    c[GTE_C_FLAG] = finish(a.flag);
}

// The MAC1-MAC3 overflow bits of an unshifted sum against the 44-bit range (i = 0..2).
GTE_HOT void mac_overflow(uint32_t &flag, int i, int64_t sum)
{
    if (sum > (INT64_C(1) << 43) - 1) flag |= 1u << (30 - i);
    else if (sum < -(INT64_C(1) << 43)) flag |= 1u << (27 - i);
}

template <int mx, int v, int cv, bool sf, bool lm>
void mvmva(uint32_t *d, uint32_t *c, uint32_t)
{
    static constexpr int kMatBase[3] = {GTE_C_RT11RT12, GTE_C_L11L12, GTE_C_LR1LR2};
    static constexpr int kTransBase[3] = {GTE_C_TRX, GTE_C_RBK, GTE_C_RFC};
    Acc a = acc_of(d);
    const V3 vec = v == 3 ? irs(a) : vertex(d, v & 3);
    V3 sum = {0, 0, 0};
    if (mx < 3) sum = mul(matrix(c + kMatBase[mx < 3 ? mx : 0]), vec);
    if (cv < 3) {
        const V3 t = trans(c, kTransBase[cv < 3 ? cv : 0]);
        sum = {sum.x + t.x, sum.y + t.y, sum.z + t.z};
    }
    a.flag = 0;
    mac_overflow(a.flag, 0, sum.x);
    mac_overflow(a.flag, 1, sum.y);
    mac_overflow(a.flag, 2, sum.z);
    set_all<lm>(a, sum, sf ? 12 : 0);
    put_acc(d, a);
    c[GTE_C_FLAG] = finish(a.flag);
}

// ---- Lighting and depth cueing (lm honoured) ------------------------------------------------

// What the light and colour steps read, once per command.
struct Light {
    M3 llm, lcm;
    V3 bk;
};
GTE_HOT Light light_of(const uint32_t *c)
{
    return {matrix(c + GTE_C_L11L12), matrix(c + GTE_C_LR1LR2), trans(c, GTE_C_RBK)};
}
// Light step: MAC = (LLM x V) >> 12, IR saturated.
template <bool lm>
GTE_HOT void light(Acc &a, const Light &l, const V3 &v)
{
    set_all<lm>(a, mul(l.llm, v), 12);
}
// Colour step: MAC = (BK x 4096 + LCM x IR) >> 12, IR saturated.
template <bool lm>
GTE_HOT void colour_step(Acc &a, const Light &l)
{
    const V3 p = mul(l.lcm, irs(a));
    set_all<lm>(a, {l.bk.x + p.x, l.bk.y + p.y, l.bk.z + p.z}, 12);
}
GTE_HOT int64_t byte_of(uint32_t w, int i) { return (w >> (8 * i)) & 0xFF; }
// (R x IR1, G x IR2, B x IR3) << 4 of RGBC: the colour-times-IR triple, scaled by 4096.
GTE_HOT V3 colour_ir(uint32_t rgbc, const Acc &a)
{
    return {(byte_of(rgbc, 0) * a.ir[0]) << 4, (byte_of(rgbc, 1) * a.ir[1]) << 4,
            (byte_of(rgbc, 2) * a.ir[2]) << 4};
}
// Depth-cue step on M (already scaled by 4096); the colour push follows.
template <bool lm>
GTE_HOT void depth_cue(Acc &a, const V3 &fc, int64_t i0, const V3 &m)
{
    a.ir[0] = limit_ir<false>((int32_t)((fc.x - m.x) >> 12), 0, a.flag);
    a.ir[1] = limit_ir<false>((int32_t)((fc.y - m.y) >> 12), 1, a.flag);
    a.ir[2] = limit_ir<false>((int32_t)((fc.z - m.z) >> 12), 2, a.flag);
    set_all<lm>(a, {m.x + a.ir[0] * i0, m.y + a.ir[1] * i0, m.z + a.ir[2] * i0}, 12);
}
// The last part of NCCS and CC: MAC = colour x IR << 4 >> 12, IR saturated; the colour push
// follows.
template <bool lm>
GTE_HOT void colour_tint(Acc &a, uint32_t rgbc)
{
    set_all<lm>(a, colour_ir(rgbc, a), 12);
}

// The colour commands' shapes: which steps run, on how many vertices.
enum Shape { NCS, NCCS, NCDS, CC, CDP, DPCS, DPCT, INTPL, DPCL };

// The vertices of NCT, NCCT and NCDT are independent until their colour push: each step runs
// for all of them before the next and the pushes come last, so their dependency chains
// overlap. DPCT's steps each start from the colour the previous one pushed. Out of line:
// NCDT's lanes form below calls it only for the rare matrices it cannot take.
template <Shape shape, int vertices, bool lm>
__attribute__((noinline)) void colour_steps(uint32_t *d, uint32_t *c)
{
    const Acc start = acc_of(d);
    Fifo f = fifo_of(d);
    const uint32_t rgbc = d[GTE_D_RGBC];
    const bool per_vertex = shape == NCS || shape == NCCS || shape == NCDS;
    const bool lit = per_vertex || shape == CC || shape == CDP;
    const bool cued = shape != NCS && shape != NCCS && shape != CC;
    const Light l = lit ? light_of(c) : Light{};
    const V3 fc = cued ? trans(c, GTE_C_RFC) : V3{0, 0, 0};
    const int64_t i0 = s16(d[GTE_D_IR0]);
    Acc v[vertices];
    for (int n = 0; n < vertices; n++) v[n] = start;
    if (per_vertex)
        for (int n = 0; n < vertices; n++) light<lm>(v[n], l, vertex(d, n));
    if (lit)
        for (int n = 0; n < vertices; n++) colour_step<lm>(v[n], l);
    for (int n = 0; n < vertices; n++) {
        Acc &a = v[n];
        switch (shape) {
        case NCS: break;
        case NCCS: case CC: colour_tint<lm>(a, rgbc); break;
        case NCDS: case CDP: case DPCL: depth_cue<lm>(a, fc, i0, colour_ir(rgbc, a)); break;
        case DPCS:
            depth_cue<lm>(a, fc, i0, {byte_of(rgbc, 0) << 16, byte_of(rgbc, 1) << 16, byte_of(rgbc, 2) << 16});
            break;
        case DPCT: // each on the colour the previous push moved to RGB0
            depth_cue<lm>(a, fc, i0,
                          {byte_of(f.rgb[0], 0) << 16, byte_of(f.rgb[0], 1) << 16, byte_of(f.rgb[0], 2) << 16});
            push(f, a);
            break;
        case INTPL:
            depth_cue<lm>(a, fc, i0, {(int64_t)a.ir[0] << 12, (int64_t)a.ir[1] << 12, (int64_t)a.ir[2] << 12});
            break;
        }
    }
    uint32_t flag = 0;
    for (int n = 0; n < vertices; n++) {
        if (shape != DPCT) push(f, v[n]);
        flag |= v[n].flag;
    }
    put_acc(d, v[vertices - 1]);
    put_fifo(d, f);
    c[GTE_C_FLAG] = finish(flag);
}

#ifdef GTE_SSE2
// A matrix as rows in lanes 0-2 for pmaddwd (lane 3 is 0): each row's first two elements as
// one word, its third in bits 0-15 (bits 16-31 meet a zero half of the vector).
struct LaneRows {
    __m128i pair, third;
};
GTE_HOT LaneRows lane_rows(const uint32_t *w)
{
    return {_mm_setr_epi32((int)w[0], (int)(w[1] >> 16 | w[2] << 16), (int)w[3], 0),
            _mm_setr_epi32((int)w[1], (int)(w[2] >> 16), (int)w[4], 0)};
}
GTE_HOT bool lane_rows_exact(const uint32_t *w)
{
    return w[0] != 0x80008000u && (w[1] >> 16 | w[2] << 16) != 0x80008000u && w[3] != 0x80008000u;
}
// M x (xy, z) >> 12 for xy the vector's first two elements as one word in every lane and z its
// third in bits 0-15 of every lane.
GTE_HOT __m128i lane_product(const LaneRows &m, __m128i xy, __m128i z)
{
    return shr12_sum(_mm_madd_epi16(xy, m.pair), _mm_madd_epi16(z, m.third));
}
// IR1-IR3 from MAC1-MAC3 in lanes 0-2, as 16-bit words 0-2 (word 3 is 0); out gains a non-zero
// lane where a value was limited.
template <bool lm>
GTE_HOT __m128i lane_ir(__m128i mac, __m128i &out)
{
    out = _mm_or_si128(out, lm ? _mm_srli_epi32(mac, 15)
                               : _mm_srli_epi32(_mm_add_epi32(mac, _mm_set1_epi32(0x8000)), 16));
    const __m128i w = _mm_packs_epi32(mac, mac);
    return lm ? _mm_max_epi16(w, _mm_setzero_si128()) : w;
}
// The FLAG bits of limited lanes: lane 0 (red, IR1) takes bit top, lane 2 bit top - 2.
GTE_HOT uint32_t lane_bits(__m128i out, int top)
{
    static constexpr uint8_t kReversed[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int in_range =
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(out, _mm_setzero_si128())));
    return (uint32_t)kReversed[~in_range & 7] << (top - 2);
}

// NCDT with the three rows (IR1-IR3, red to blue) in the lanes of SSE2 registers, one vertex
// after another: the light step, the colour step on BK, the depth cue on the colour times IR,
// and the push, as NCDS does each. Every value fits 32 bits but the matrix sums, which take
// the pmaddwd form of RTPT's, so only matrices without a row pair of two -0x8000 elements run
// here; the others take the steps one value at a time.
template <bool lm>
void ncdt_lanes(uint32_t *d, uint32_t *c)
{
    if (!lane_rows_exact(c + GTE_C_L11L12) || !lane_rows_exact(c + GTE_C_LR1LR2))
        return colour_steps<NCDS, 3, lm>(d, c);
    const LaneRows llm = lane_rows(c + GTE_C_L11L12), lcm = lane_rows(c + GTE_C_LR1LR2);
    const __m128i zero = _mm_setzero_si128(), rows = _mm_setr_epi32(-1, -1, -1, 0);
    const __m128i bk = _mm_and_si128(_mm_loadu_si128((const __m128i *)(c + GTE_C_RBK)), rows);
    const __m128i fc = _mm_and_si128(_mm_loadu_si128((const __m128i *)(c + GTE_C_RFC)), rows);
    const uint32_t rgbc = d[GTE_D_RGBC];
    const __m128i bytes = _mm_unpacklo_epi16(
        _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)(rgbc & 0xFFFFFFu)), zero), zero);
    const __m128i ir0 = _mm_set1_epi32((int)(d[GTE_D_IR0] & 0xFFFFu));
    const __m128i vxy = _mm_loadu_si128((const __m128i *)d);
    const __m128i vz = _mm_and_si128(vxy, _mm_set1_epi32(0xFFFF));
    const __m128i vxy2 = _mm_loadl_epi64((const __m128i *)(d + GTE_D_VXY2));
    const __m128i vz2 = _mm_and_si128(vxy2, _mm_set1_epi32(0xFFFF));
    const __m128i xy[3] = {_mm_shuffle_epi32(vxy, 0x00), _mm_shuffle_epi32(vxy, 0xAA),
                           _mm_shuffle_epi32(vxy2, 0x00)};
    const __m128i z[3] = {_mm_shuffle_epi32(vz, 0x55), _mm_shuffle_epi32(vz, 0xFF),
                          _mm_shuffle_epi32(vz2, 0x55)};
    __m128i ir_out = zero, rgb_out = zero, mac, ir;
    uint32_t rgb[3];
    for (int n = 0; n < 3; n++) {
        ir = lane_ir<lm>(lane_product(llm, xy[n], z[n]), ir_out);
        const __m128i lit =
            lane_product(lcm, _mm_shuffle_epi32(ir, 0x00), _mm_shuffle_epi32(ir, 0x55));
        ir = lane_ir<lm>(_mm_add_epi32(lit, bk), ir_out);
        // The depth cue on M = (R x IR1, G x IR2, B x IR3) << 4: IR = FC + (-M >> 12), limited,
        // then MAC = (M + IR x IR0) >> 12 (both sums fit 32 bits).
        const __m128i m = _mm_slli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(ir, zero), bytes), 4);
        const __m128i cue =
            lane_ir<false>(_mm_add_epi32(fc, _mm_srai_epi32(_mm_sub_epi32(zero, m), 12)), ir_out);
        mac = _mm_srai_epi32(_mm_add_epi32(m, _mm_madd_epi16(_mm_unpacklo_epi16(cue, zero), ir0)),
                             12);
        ir = lane_ir<lm>(mac, ir_out);
        const __m128i col = _mm_srai_epi32(mac, 4);
        rgb_out = _mm_or_si128(rgb_out, _mm_srli_epi32(col, 8));
        const __m128i w = _mm_packs_epi32(col, col);
        rgb[n] = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(w, w)) | (rgbc & 0xFF000000u);
    }
    const __m128i ir32 = _mm_srai_epi32(_mm_unpacklo_epi16(ir, ir), 16);
    _mm_storel_epi64((__m128i *)(d + GTE_D_MAC1), mac);
    d[GTE_D_MAC3] = (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi32(mac, mac));
    _mm_storel_epi64((__m128i *)(d + GTE_D_IR1), ir32);
    d[GTE_D_IR3] = (uint32_t)_mm_cvtsi128_si32(_mm_unpackhi_epi32(ir32, ir32));
    d[GTE_D_RGB0] = rgb[0];
    d[GTE_D_RGB1] = rgb[1];
    d[GTE_D_RGB2] = rgb[2];
    c[GTE_C_FLAG] = finish(lane_bits(ir_out, 24) | lane_bits(rgb_out, 21));
}
#endif

template <Shape shape, int vertices, bool lm>
void colour_command(uint32_t *d, uint32_t *c, uint32_t)
{
#ifdef GTE_SSE2
    if (shape == NCDS && vertices == 3) return ncdt_lanes<lm>(d, c);
#endif
    colour_steps<shape, vertices, lm>(d, c);
}

// An unknown code changes no register and leaves FLAG as written.
void unknown(uint32_t *, uint32_t *, uint32_t cmd) { gte_diag_unknown(cmd & 0x3F, cmd); }

// ---- Entries --------------------------------------------------------------------------------

using Run = void (*)(uint32_t *d, uint32_t *c, uint32_t cmd);

inline Run pick(uint32_t cmd, Run off, Run on) { return (cmd >> 10) & 1 ? on : off; }
template <Shape s, int n>
inline Run colour_for(uint32_t cmd)
{
    return pick(cmd, colour_command<s, n, false>, colour_command<s, n, true>);
}

// MVMVA's 256 forms, indexed by (cmd >> 13) & 0x7F (cv, v, mx, sf) with lm in bit 7.
template <int i>
constexpr Run mvmva_form()
{
    return mvmva<(i >> 4) & 3, (i >> 2) & 3, i & 3, ((i >> 6) & 1) != 0, ((i >> 7) & 1) != 0>;
}
template <int... i>
constexpr std::array<Run, sizeof...(i)> mvmva_table(std::integer_sequence<int, i...>)
{
    return {mvmva_form<i>()...};
}
constexpr std::array<Run, 256> kMvmva = mvmva_table(std::make_integer_sequence<int, 256>{});
inline Run mvmva_for(uint32_t cmd) { return kMvmva[((cmd >> 13) & 0x7F) | ((cmd >> 10) & 1) << 7]; }

// The implementation of a command word; diag picks the projections that report each vertex.
Run command_for(uint32_t cmd, bool diag)
{
    switch (cmd & 0x3F) {
    case 0x01: return diag ? rtps<true> : rtps<false>;
    case 0x30: return diag ? rtpt<true> : rtpt<false>;
    case 0x06: return nclip;
    case 0x2D: return avsz3;
    case 0x2E: return avsz4;
    case 0x0C: return pick(cmd, op_<false>, op_<true>);
    case 0x12: return mvmva_for(cmd);
    case 0x28: return pick(cmd, sqr<false>, sqr<true>);
    case 0x3D: return pick(cmd, gpf<false>, gpf<true>);
    case 0x3E: return pick(cmd, gpl<false>, gpl<true>);
    case 0x10: return colour_for<DPCS, 1>(cmd);
    case 0x2A: return colour_for<DPCT, 3>(cmd);
    case 0x11: return colour_for<INTPL, 1>(cmd);
    case 0x29: return colour_for<DPCL, 1>(cmd);
    case 0x1E: return colour_for<NCS, 1>(cmd);
    case 0x20: return colour_for<NCS, 3>(cmd);
    case 0x1B: return colour_for<NCCS, 1>(cmd);
    case 0x3F: return colour_for<NCCS, 3>(cmd);
    case 0x1C: return colour_for<CC, 1>(cmd);
    case 0x13: return colour_for<NCDS, 1>(cmd);
    case 0x16: return colour_for<NCDS, 3>(cmd);
    case 0x14: return colour_for<CDP, 1>(cmd);
    default: return unknown;
    }
}

// A command with every diagnostic in play: the caller histogram, the trace window, the
// render probe, the per-vertex logs.
void run_watched(CPUState *cpu, uint32_t command)
{
    if (!gte_diag_gate.ready) gte_diag_init();
    uint32_t *d = cpu->cop2_data, *c = cpu->cop2_ctrl;
    const uint32_t op = command & 0x3F;
    const uint32_t frame = tindrel_frame;
    uint32_t view[32];  // the data words as reads return them
    gte_words_export(d, view);
    const Gte g = {view, c, c[GTE_C_FLAG]};
    GteSnapshot before;
    const bool traced = gte_diag_gate.any && gte_diag_before(frame, op, g, &before);
    if (g_RefX_RenderProbe == 1) gte_diag_probe_count(g, op);
    command_for(command, true)(d, c, command);
    if (traced) {
        gte_words_export(d, view);
        gte_diag_trace_command(frame, command, before, Gte{view, c, c[GTE_C_FLAG]});
    }
}

// The entry of one command: its own arithmetic while no diagnostic is armed.
template <Run (*select)(uint32_t)>
inline void enter(CPUState *cpu, uint32_t cmd)
{
    if (__builtin_expect(!gte_diag_gate.quiet, 0)) {
        run_watched(cpu, cmd);
        return;
    }
    select(cmd)(cpu->cop2_data, cpu->cop2_ctrl, cmd);
}
template <Run f>
inline Run always(uint32_t) { return f; }
template <Run off, Run on>
inline Run by_lm(uint32_t cmd) { return pick(cmd, off, on); }

} // namespace

void gte_words_export(const uint32_t data[32], uint32_t out[32])
{
    for (int r = 0; r < 32; r++) out[r] = data[r];
    out[GTE_D_SXYP] = data[GTE_D_SXY2];
    out[GTE_D_IRGB] = out[GTE_D_ORGB] = gte_regs_orgb_of(data);
    out[GTE_D_LZCR] = gte_regs_lzcr(data[GTE_D_LZCS]);
}

void gte_words_import(uint32_t d[32], uint32_t c[32])
{
    for (int r : {GTE_D_VZ0, GTE_D_VZ1, GTE_D_VZ2, GTE_D_IR0, GTE_D_IR1, GTE_D_IR2, GTE_D_IR3})
        d[r] = gte_regs_sext16(d[r]);
    for (int r : {GTE_D_OTZ, GTE_D_SZ0, GTE_D_SZ1, GTE_D_SZ2, GTE_D_SZ3}) d[r] &= 0xFFFFu;
    for (int r : {GTE_D_SXYP, GTE_D_RES1, GTE_D_IRGB, GTE_D_ORGB, GTE_D_LZCR}) d[r] = 0;
    for (int r : {GTE_C_RT33, GTE_C_L33, GTE_C_LB3, GTE_C_DQA, GTE_C_ZSF3, GTE_C_ZSF4})
        c[r] = gte_regs_sext16(c[r]);
    c[GTE_C_H] &= 0xFFFFu;
    c[GTE_C_FLAG] &= GTE_FLAG_WRITABLE | 0x80000000u;
}

extern "C" {

void gte_execute(CPUState *cpu, uint32_t command)
{
    if (__builtin_expect(!gte_diag_gate.quiet, 0)) {
        run_watched(cpu, command);
        return;
    }
    command_for(command, false)(cpu->cop2_data, cpu->cop2_ctrl, command);
}

void gte_rtps(CPUState *cpu, uint32_t cmd) { enter<always<rtps<false>>>(cpu, cmd); }
void gte_rtpt(CPUState *cpu, uint32_t cmd) { enter<always<rtpt<false>>>(cpu, cmd); }
void gte_nclip(CPUState *cpu, uint32_t cmd) { enter<always<nclip>>(cpu, cmd); }
void gte_avsz3(CPUState *cpu, uint32_t cmd) { enter<always<avsz3>>(cpu, cmd); }
void gte_avsz4(CPUState *cpu, uint32_t cmd) { enter<always<avsz4>>(cpu, cmd); }
void gte_op(CPUState *cpu, uint32_t cmd) { enter<by_lm<op_<false>, op_<true>>>(cpu, cmd); }
void gte_mvmva(CPUState *cpu, uint32_t cmd) { enter<mvmva_for>(cpu, cmd); }
void gte_sqr(CPUState *cpu, uint32_t cmd) { enter<by_lm<sqr<false>, sqr<true>>>(cpu, cmd); }
void gte_gpf(CPUState *cpu, uint32_t cmd) { enter<by_lm<gpf<false>, gpf<true>>>(cpu, cmd); }
void gte_gpl(CPUState *cpu, uint32_t cmd) { enter<by_lm<gpl<false>, gpl<true>>>(cpu, cmd); }
void gte_dpcs(CPUState *cpu, uint32_t cmd) { enter<colour_for<DPCS, 1>>(cpu, cmd); }
void gte_dpct(CPUState *cpu, uint32_t cmd) { enter<colour_for<DPCT, 3>>(cpu, cmd); }
void gte_intpl(CPUState *cpu, uint32_t cmd) { enter<colour_for<INTPL, 1>>(cpu, cmd); }
void gte_dpcl(CPUState *cpu, uint32_t cmd) { enter<colour_for<DPCL, 1>>(cpu, cmd); }
void gte_ncs(CPUState *cpu, uint32_t cmd) { enter<colour_for<NCS, 1>>(cpu, cmd); }
void gte_nct(CPUState *cpu, uint32_t cmd) { enter<colour_for<NCS, 3>>(cpu, cmd); }
void gte_nccs(CPUState *cpu, uint32_t cmd) { enter<colour_for<NCCS, 1>>(cpu, cmd); }
void gte_ncct(CPUState *cpu, uint32_t cmd) { enter<colour_for<NCCS, 3>>(cpu, cmd); }
void gte_cc(CPUState *cpu, uint32_t cmd) { enter<colour_for<CC, 1>>(cpu, cmd); }
void gte_ncds(CPUState *cpu, uint32_t cmd) { enter<colour_for<NCDS, 1>>(cpu, cmd); }
void gte_ncdt(CPUState *cpu, uint32_t cmd) { enter<colour_for<NCDS, 3>>(cpu, cmd); }
void gte_cdp(CPUState *cpu, uint32_t cmd) { enter<colour_for<CDP, 1>>(cpu, cmd); }

} // extern "C"
