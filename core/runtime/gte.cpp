// core/runtime/gte.cpp: the GTE commands on the CPU context's registers, with the console's
// fixed-point shifts, limiters, FLAG bits and unsigned Newton-Raphson division. The
// environment-switched diagnostics around them are gte_diag.cpp's.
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

extern "C" {
int64_t gte_sx_history[3];
uint32_t tindrel_gte_caller_pc;
}

namespace {

enum : uint32_t {
    F_SZ3_OTZ = 1u << 18, F_DIV = 1u << 17, F_MAC0_POS = 1u << 16, F_MAC0_NEG = 1u << 15,
    F_SX2 = 1u << 14, F_SY2 = 1u << 13, F_IR0 = 1u << 12,
};

// The published 257-entry table of the unsigned Newton-Raphson division.
struct UnrTable {
    uint8_t v[257];
    constexpr UnrTable() : v()
    {
        for (int i = 0; i < 257; i++) {
            const int e = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
            v[i] = (uint8_t)(e > 0 ? e : 0);
        }
    }
};
constexpr UnrTable kUnr;

struct V3 {
    int64_t x, y, z;
};
// The matrix whose five words (two signed elements each, row-major) start at w, times v.
inline V3 mul(const uint32_t *w, const V3 &v)
{
    return {s16(w[0]) * v.x + hi16(w[0]) * v.y + s16(w[1]) * v.z,
            hi16(w[1]) * v.x + s16(w[2]) * v.y + hi16(w[2]) * v.z,
            s16(w[3]) * v.x + hi16(w[3]) * v.y + s16(w[4]) * v.z};
}
// A translation vector of three control words, scaled by 4096.
inline V3 trans(const Gte &g, int base)
{
    return {(int64_t)(int32_t)g.c[base] << 12, (int64_t)(int32_t)g.c[base + 1] << 12,
            (int64_t)(int32_t)g.c[base + 2] << 12};
}
inline int32_t ctrl_s32(const Gte &g, int r) { return (int32_t)g.c[r]; }
inline V3 vertex(const Gte &g, int n) { return {vx(g, n), vy(g, n), vz(g, n)}; }
inline V3 irs(const Gte &g) { return {ir(g, 1), ir(g, 2), ir(g, 3)}; }

// IRi (1..3) = v limited to -0x8000..0x7FFF, or 0..0x7FFF with lm; bits 24/23/22.
inline void set_ir(Gte &g, int i, int64_t v, int lm)
{
    const int64_t lo = lm ? 0 : -0x8000;
    if (v < lo) {
        v = lo;
        g.flag |= 1u << (25 - i);
    } else if (v > 0x7FFF) {
        v = 0x7FFF;
        g.flag |= 1u << (25 - i);
    }
    g.d[GTE_D_IR0 + i] = (uint32_t)(int32_t)v;
}

// MACi keeps the low 32 bits of v, and IRi is limited from that register value.
inline void set_mac_ir(Gte &g, int i, int64_t v, int lm)
{
    const int32_t m = (int32_t)v;
    g.d[GTE_D_MAC0 + i] = (uint32_t)m;
    set_ir(g, i, m, lm);
}

inline uint32_t colour(Gte &g, int i, int32_t mac)
{
    int32_t c = mac >> 4;
    if (c < 0) {
        c = 0;
        g.flag |= 1u << (22 - i);
    } else if (c > 255) {
        c = 255;
        g.flag |= 1u << (22 - i);
    }
    return (uint32_t)c;
}

// Pushes the colour of MAC1-MAC3 into the colour FIFO with RGBC's CODE.
inline void push_colour(Gte &g)
{
    const uint32_t r = colour(g, 1, (int32_t)g.d[GTE_D_MAC1]);
    const uint32_t gr = colour(g, 2, (int32_t)g.d[GTE_D_MAC2]);
    const uint32_t b = colour(g, 3, (int32_t)g.d[GTE_D_MAC3]);
    g.d[GTE_D_RGB0] = g.d[GTE_D_RGB1];
    g.d[GTE_D_RGB1] = g.d[GTE_D_RGB2];
    g.d[GTE_D_RGB2] = r | gr << 8 | b << 16 | (g.d[GTE_D_RGBC] & 0xFF000000u);
}

inline void set_mac0(Gte &g, int64_t v)
{
    if (v > INT32_MAX) g.flag |= F_MAC0_POS;
    else if (v < INT32_MIN) g.flag |= F_MAC0_NEG;
    g.d[GTE_D_MAC0] = (uint32_t)v;
}

// n = H / SZ3 in 16.16 by the unsigned Newton-Raphson rule, limited to 0x1FFFF.
uint32_t divide(Gte &g, uint32_t h, uint32_t sz3)
{
    if (h >= sz3 * 2) {
        g.flag |= F_DIV;
        return 0x1FFFF;
    }
    const int z = __builtin_clz(sz3) - 16;
    const uint64_t d0 = sz3 << z;
    const uint64_t u = kUnr.v[(d0 - 0x7FC0) >> 7] + 0x101;
    uint64_t d = (0x2000080 - d0 * u) >> 8;
    d = (0x80 + d * u) >> 8;
    const uint64_t n = (((uint64_t)h << z) * d + 0x8000) >> 16;
    if (n > 0x1FFFF) {
        g.flag |= F_DIV;
        return 0x1FFFF;
    }
    return (uint32_t)n;
}

// ---- Commands -------------------------------------------------------------------------------

// Perspective transformation of vertex n; the depth-cue part only when last.
template <bool last>
inline void rtp(Gte &g, int n)
{
    const V3 t = trans(g, GTE_C_TRX), p = mul(g.c + GTE_C_RT11RT12, vertex(g, n));
    const int32_t m3 = (int32_t)((t.z + p.z) >> 12);
    set_mac_ir(g, 1, (t.x + p.x) >> 12, 0);
    set_mac_ir(g, 2, (t.y + p.y) >> 12, 0);
    set_mac_ir(g, 3, m3, 0);
    g.d[GTE_D_SZ0] = g.d[GTE_D_SZ1];
    g.d[GTE_D_SZ1] = g.d[GTE_D_SZ2];
    g.d[GTE_D_SZ2] = g.d[GTE_D_SZ3];
    int64_t sz3 = m3;
    if (sz3 < 0) {
        sz3 = 0;
        g.flag |= F_SZ3_OTZ;
    } else if (sz3 > 0xFFFF) {
        sz3 = 0xFFFF;
        g.flag |= F_SZ3_OTZ;
    }
    g.d[GTE_D_SZ3] = (uint32_t)sz3;
    const uint32_t nq = divide(g, g.c[GTE_C_H] & 0xFFFFu, (uint32_t)sz3);

    const int64_t sx = (int64_t)ir(g, 1) * nq + ctrl_s32(g, GTE_C_OFX);
    const int64_t sy = (int64_t)ir(g, 2) * nq + ctrl_s32(g, GTE_C_OFY);
    int64_t px = sx >> 16, py = sy >> 16;
    if (px < -0x400) { px = -0x400; g.flag |= F_SX2; }
    else if (px > 0x3FF) { px = 0x3FF; g.flag |= F_SX2; }
    if (py < -0x400) { py = -0x400; g.flag |= F_SY2; }
    else if (py > 0x3FF) { py = 0x3FF; g.flag |= F_SY2; }
    g.d[GTE_D_SXY0] = g.d[GTE_D_SXY1];
    g.d[GTE_D_SXY1] = g.d[GTE_D_SXY2];
    g.d[GTE_D_SXY2] = ((uint32_t)px & 0xFFFFu) | (uint32_t)py << 16;
    gte_sx_history[2] = gte_sx_history[1];
    gte_sx_history[1] = gte_sx_history[0];
    gte_sx_history[0] = sx;
    if (gte_diag_gate.any) gte_diag_vertex(g, sx, sy, (uint32_t)sz3);

    if (last) {
        const int64_t dq = (int64_t)nq * s16(g.c[GTE_C_DQA]) + ctrl_s32(g, GTE_C_DQB);
        set_mac0(g, dq);
        int64_t i0 = dq >> 12;
        if (i0 < 0) { i0 = 0; g.flag |= F_IR0; }
        else if (i0 > 0x1000) { i0 = 0x1000; g.flag |= F_IR0; }
        g.d[GTE_D_IR0] = (uint32_t)i0;
    }
}

// Light step: MAC = (LLM x Vn) >> 12, IR saturated.
void light(Gte &g, int n)
{
    const V3 s = mul(g.c + GTE_C_L11L12, vertex(g, n));
    set_mac_ir(g, 1, s.x >> 12, g.lm);
    set_mac_ir(g, 2, s.y >> 12, g.lm);
    set_mac_ir(g, 3, s.z >> 12, g.lm);
}

// Colour step: MAC = (BK x 4096 + LCM x IR) >> 12, IR saturated.
void colour_step(Gte &g)
{
    const V3 t = trans(g, GTE_C_RBK), p = mul(g.c + GTE_C_LR1LR2, irs(g));
    set_mac_ir(g, 1, (t.x + p.x) >> 12, g.lm);
    set_mac_ir(g, 2, (t.y + p.y) >> 12, g.lm);
    set_mac_ir(g, 3, (t.z + p.z) >> 12, g.lm);
}

// Depth-cue step on M (already scaled by 4096), then the colour push.
void depth_cue(Gte &g, const int64_t m[3])
{
    const int64_t i0 = ir(g, 0);
    for (int r = 0; r < 3; r++) {
        const int64_t fc = (int64_t)ctrl_s32(g, GTE_C_RFC + r) << 12;
        set_ir(g, r + 1, (int32_t)((fc - m[r]) >> 12), 0);
    }
    for (int r = 0; r < 3; r++) set_mac_ir(g, r + 1, (m[r] + ir(g, r + 1) * i0) >> 12, g.lm);
    push_colour(g);
}

inline int64_t rgbc(const Gte &g, int i) { return (g.d[GTE_D_RGBC] >> (8 * i)) & 0xFF; }

// (R x IR1, G x IR2, B x IR3) << 4: the colour-times-IR triple, scaled by 4096.
void colour_ir(const Gte &g, int64_t m[3])
{
    for (int r = 0; r < 3; r++) m[r] = (rgbc(g, r) * ir(g, r + 1)) << 4;
}

// The last part of NCCS and CC: MAC = colour x IR << 4 >> 12, IR saturated, colour push.
void colour_tint(Gte &g)
{
    int64_t m[3];
    colour_ir(g, m);
    for (int r = 0; r < 3; r++) set_mac_ir(g, r + 1, m[r] >> 12, g.lm);
    push_colour(g);
}

void nclip(Gte &g)
{
    const int64_t x0 = s16(g.d[GTE_D_SXY0]), y0 = hi16(g.d[GTE_D_SXY0]);
    const int64_t x1 = s16(g.d[GTE_D_SXY1]), y1 = hi16(g.d[GTE_D_SXY1]);
    const int64_t x2 = s16(g.d[GTE_D_SXY2]), y2 = hi16(g.d[GTE_D_SXY2]);
    set_mac0(g, x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
}

void avsz(Gte &g, int32_t zsf, int64_t sum)
{
    const int64_t m = (int64_t)zsf * sum;
    set_mac0(g, m);
    int64_t otz = m >> 12;
    if (otz < 0) { otz = 0; g.flag |= F_SZ3_OTZ; }
    else if (otz > 0xFFFF) { otz = 0xFFFF; g.flag |= F_SZ3_OTZ; }
    g.d[GTE_D_OTZ] = (uint32_t)otz;
}

// The MAC1-MAC3 overflow bits of an unshifted sum against the 44-bit range (i = 1..3).
inline void mac_overflow(Gte &g, int i, int64_t sum)
{
    if (sum > (INT64_C(1) << 43) - 1) g.flag |= 1u << (31 - i);
    else if (sum < -(INT64_C(1) << 43)) g.flag |= 1u << (28 - i);
}

void mvmva(Gte &g, uint32_t cmd, int sh)
{
    const int mx = (cmd >> 17) & 3, v = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
    static const int kMatBase[3] = {GTE_C_RT11RT12, GTE_C_L11L12, GTE_C_LR1LR2};
    static const int kTransBase[3] = {GTE_C_TRX, GTE_C_RBK, GTE_C_RFC};
    const V3 vec = v == 3 ? irs(g) : vertex(g, v);
    V3 sum = mx < 3 ? mul(g.c + kMatBase[mx], vec) : V3{0, 0, 0};
    if (cv < 3) {
        const V3 t = trans(g, kTransBase[cv]);
        sum = {sum.x + t.x, sum.y + t.y, sum.z + t.z};
    }
    mac_overflow(g, 1, sum.x);
    mac_overflow(g, 2, sum.y);
    mac_overflow(g, 3, sum.z);
    set_mac_ir(g, 1, sum.x >> sh, g.lm);
    set_mac_ir(g, 2, sum.y >> sh, g.lm);
    set_mac_ir(g, 3, sum.z >> sh, g.lm);
}

// Runs one command on the working copy; false for an unknown code.
bool run(Gte &g, uint32_t cmd)
{
    const int sh = (cmd & (1u << 19)) ? 12 : 0;
    int64_t m[3];
    switch (cmd & 0x3F) {
    case 0x01: rtp<true>(g, 0); return true;
    case 0x30:
        rtp<false>(g, 0);
        rtp<false>(g, 1);
        rtp<true>(g, 2);
        return true;
    case 0x06: nclip(g); return true;
    case 0x2D:
        avsz(g, s16(g.c[GTE_C_ZSF3]),
             (int64_t)g.d[GTE_D_SZ1] + g.d[GTE_D_SZ2] + g.d[GTE_D_SZ3]);
        return true;
    case 0x2E:
        avsz(g, s16(g.c[GTE_C_ZSF4]),
             (int64_t)g.d[GTE_D_SZ0] + g.d[GTE_D_SZ1] + g.d[GTE_D_SZ2] + g.d[GTE_D_SZ3]);
        return true;
    case 0x0C: {
        const int64_t d1 = s16(g.c[GTE_C_RT11RT12]), d2 = s16(g.c[GTE_C_RT22RT23]),
                      d3 = s16(g.c[GTE_C_RT33]);
        const int64_t i1 = ir(g, 1), i2 = ir(g, 2), i3 = ir(g, 3);
        set_mac_ir(g, 1, (i3 * d2 - i2 * d3) >> sh, g.lm);
        set_mac_ir(g, 2, (i1 * d3 - i3 * d1) >> sh, g.lm);
        set_mac_ir(g, 3, (i2 * d1 - i1 * d2) >> sh, g.lm);
        return true;
    }
    case 0x12: mvmva(g, cmd, sh); return true;
    case 0x28:
        for (int r = 1; r <= 3; r++) set_mac_ir(g, r, ((int64_t)ir(g, r) * ir(g, r)) >> sh, g.lm);
        return true;
    case 0x3D:
        for (int r = 1; r <= 3; r++) set_mac_ir(g, r, ((int64_t)ir(g, 0) * ir(g, r)) >> sh, g.lm);
        push_colour(g);
        return true;
    case 0x3E:
        for (int r = 1; r <= 3; r++) {
            const int64_t acc = (int64_t)(int32_t)g.d[GTE_D_MAC0 + r] << sh;
            set_mac_ir(g, r, (acc + (int64_t)ir(g, 0) * ir(g, r)) >> sh, g.lm);
        }
        push_colour(g);
        return true;
    case 0x10:
        for (int r = 0; r < 3; r++) m[r] = rgbc(g, r) << 16;
        depth_cue(g, m);
        return true;
    case 0x2A:
        for (int k = 0; k < 3; k++) {
            for (int r = 0; r < 3; r++) m[r] = (int64_t)((g.d[GTE_D_RGB0] >> (8 * r)) & 0xFF) << 16;
            depth_cue(g, m);
        }
        return true;
    case 0x11:
        for (int r = 0; r < 3; r++) m[r] = (int64_t)ir(g, r + 1) << 12;
        depth_cue(g, m);
        return true;
    case 0x29:
        colour_ir(g, m);
        depth_cue(g, m);
        return true;
    case 0x1E:
        light(g, 0);
        colour_step(g);
        push_colour(g);
        return true;
    case 0x20: {
        for (int n = 0; n < 3; n++) {
            light(g, n);
            colour_step(g);
            push_colour(g);
        }
        return true;
    }
    case 0x1B:
        light(g, 0);
        colour_step(g);
        colour_tint(g);
        return true;
    case 0x3F: {
        for (int n = 0; n < 3; n++) {
            light(g, n);
            colour_step(g);
            colour_tint(g);
        }
        return true;
    }
    case 0x1C:
        colour_step(g);
        colour_tint(g);
        return true;
    case 0x13:
        light(g, 0);
        colour_step(g);
        colour_ir(g, m);
        depth_cue(g, m);
        return true;
    case 0x16: {
        for (int n = 0; n < 3; n++) {
            light(g, n);
            colour_step(g);
            colour_ir(g, m);
            depth_cue(g, m);
        }
        return true;
    }
    case 0x14:
        colour_step(g);
        colour_ir(g, m);
        depth_cue(g, m);
        return true;
    default: return false;
    }
}

// Entry: the context's words with the console's write rules, in place.
void load(Gte &g, CPUState *cpu)
{
    uint32_t *d = g.d = cpu->cop2_data;
    uint32_t *c = g.c = cpu->cop2_ctrl;
    d[GTE_D_VZ0] = gte_regs_sext16(d[GTE_D_VZ0]);
    d[GTE_D_VZ1] = gte_regs_sext16(d[GTE_D_VZ1]);
    d[GTE_D_VZ2] = gte_regs_sext16(d[GTE_D_VZ2]);
    d[GTE_D_IR0] = gte_regs_sext16(d[GTE_D_IR0]);
    d[GTE_D_IR1] = gte_regs_sext16(d[GTE_D_IR1]);
    d[GTE_D_IR2] = gte_regs_sext16(d[GTE_D_IR2]);
    d[GTE_D_IR3] = gte_regs_sext16(d[GTE_D_IR3]);
    d[GTE_D_OTZ] &= 0xFFFFu;
    d[GTE_D_SZ0] &= 0xFFFFu;
    d[GTE_D_SZ1] &= 0xFFFFu;
    d[GTE_D_SZ2] &= 0xFFFFu;
    d[GTE_D_SZ3] &= 0xFFFFu;
    d[GTE_D_RES1] = 0;
    d[GTE_D_LZCR] = gte_regs_lzcr(d[GTE_D_LZCS]);
    c[GTE_C_RT33] = gte_regs_sext16(c[GTE_C_RT33]);
    c[GTE_C_L33] = gte_regs_sext16(c[GTE_C_L33]);
    c[GTE_C_LB3] = gte_regs_sext16(c[GTE_C_LB3]);
    c[GTE_C_DQA] = gte_regs_sext16(c[GTE_C_DQA]);
    c[GTE_C_ZSF3] = gte_regs_sext16(c[GTE_C_ZSF3]);
    c[GTE_C_ZSF4] = gte_regs_sext16(c[GTE_C_ZSF4]);
    c[GTE_C_H] &= 0xFFFFu;
    g.flag = c[GTE_C_FLAG] & GTE_FLAG_WRITABLE;
}

// Exit: every word as a read returns it.
void store(Gte &g)
{
    g.d[GTE_D_SXYP] = g.d[GTE_D_SXY2];
    uint32_t rgb = 0;
    for (int i = 0; i < 3; i++) {
        int32_t c = (int32_t)g.d[GTE_D_IR1 + i] >> 7;
        c = c < 0 ? 0 : (c > 31 ? 31 : c);
        rgb |= (uint32_t)c << (5 * i);
    }
    g.d[GTE_D_IRGB] = g.d[GTE_D_ORGB] = rgb;
    g.c[GTE_C_FLAG] = g.flag;
}

} // namespace

extern "C" void gte_execute(CPUState *cpu, uint32_t command)
{
    if (!gte_diag_gate.ready) gte_diag_init();
    Gte g;
    load(g, cpu);
    g.lm = (command >> 10) & 1;
    const uint32_t op = command & 0x3F;
    const uint32_t frame = tindrel_frame;
    GteSnapshot before;
    const bool traced = gte_diag_gate.any && gte_diag_before(frame, op, g, &before);
    if (g_RefX_RenderProbe == 1) gte_diag_probe_count(g, op);

    const uint32_t written_flag = g.flag;
    g.flag = 0;
    if (run(g, command)) {
        if (g.flag & GTE_FLAG_ERROR_MASK) g.flag |= 0x80000000u;
        if ((op == 0x01 || op == 0x30) && (g.flag & 0x80000000u)) gte_diag_flag_report(g);
    } else {
        g.flag = written_flag;
        gte_diag_unknown(op, command);
    }
    store(g);
    if (traced) gte_diag_trace_command(frame, command, before, g);
}
