// core/runtime/gte.cpp: the GTE commands on the CPU context's registers, with the console's
// fixed-point shifts, limiters, FLAG bits and unsigned Newton-Raphson division, and the
// environment-switched diagnostics around them (CSV trace against RefCore's interpreter,
// caller histogram, screen-box log, X-offset census, render-probe counts).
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
#include "core/host/base/env_switches.h"
#include "recomp/src/gte_regs.h"
#include "refcore/gte_interp.h"
#include "refcore/refx.h"
#include "core/host/base/log.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int64_t gte_sx_history[3];
uint32_t tindrel_gte_caller_pc;
}

// RefCore's spine and the frame loop own these; the weak copies let the GTE run in tools and
// tests that link neither.
__attribute__((weak)) int g_RefX_RenderProbe = -1;
__attribute__((weak)) RefX_RenderProbeCounts g_RefX_ProbeCounts;
__attribute__((weak)) uint32_t tindrel_frame;

namespace {

// One command's view of the CPU context's GTE words (worked on in place) and its FLAG.
struct Gte {
    uint32_t *d;
    uint32_t *c;
    uint32_t flag;
    int lm;
};
// The registers before a traced command.
struct GteSnapshot {
    uint32_t d[32];
    uint32_t c[32];
};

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

inline int32_t s16(uint32_t w) { return (int16_t)(w & 0xFFFFu); }
inline int32_t hi16(uint32_t w) { return (int16_t)(w >> 16); }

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
inline int32_t vx(const Gte &g, int n) { return s16(g.d[2 * n]); }
inline int32_t vy(const Gte &g, int n) { return hi16(g.d[2 * n]); }
inline int32_t vz(const Gte &g, int n) { return s16(g.d[2 * n + 1]); }
inline int32_t ir(const Gte &g, int i) { return (int32_t)g.d[GTE_D_IR0 + i]; }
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

// ---- Diagnostics: switches read once ------------------------------------------------------

struct Diag {
    int ready;
    int any;  // any switch on besides the render probe
    // TINDREL_GTE_TRACE
    FILE *trace;
    uint32_t trace_lo, trace_hi;
    uint64_t trace_ops;
    // TINDREL_GTE_PCHIST
    int pchist_on;
    uint32_t pchist_frame;
    int pchist_printed;
    uint32_t pchist_n;
    uint32_t pchist_pc[4096];
    uint32_t pchist_count[4096];
    // TINDREL_RTPS_BOXLOG
    int box_on;
    int32_t box[4];
    uint32_t box_frame;
    uint32_t box_lines;
    // TINDREL_OFX_CENSUS
    int ofx_on;
    uint32_t ofx_n;
    struct {
        uint32_t pc;
        int32_t lo, hi;
        uint64_t count;
    } ofx[64];
    // Always on: FLAG-error reports of RTPS/RTPT and unknown command codes.
    uint32_t flag_reports;
    uint32_t unknown;
    uint32_t last_rt[5];
    int have_rt;
};
Diag s_diag;

// Unset, empty or "0" is off.
int env_on(const char *name, const char **value)
{
    const char *v = env_switch_named(name);
    *value = v;
    return v && *v && strcmp(v, "0") != 0;
}

uint32_t env_number(const char *name, uint32_t fallback)
{
    const char *v = env_switch_named(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    const unsigned long n = strtoul(v, &end, 0);
    return end == v ? fallback : (uint32_t)n;
}

const uint64_t kDefaultTraceOps =
    1ull << 0x01 | 1ull << 0x06 | 1ull << 0x2D | 1ull << 0x2E | 1ull << 0x30;

const char kTraceHeader[] =
    "frame,engine,op,vidx,Vx,Vy,Vz,TRx,TRy,TRz,RT00,RT01,RT02,RT10,RT11,RT12,RT20,RT21,RT22,"
    "OFX,OFY,H,DQA,DQB,MAC0,MAC1,MAC2,MAC3,IR0,IR1,IR2,IR3,SZ0,SZ1,SZ2,SZ3,SXY0,SXY1,SXY2,"
    "RGB0,RGB1,RGB2,FLAG,PC";

void ofx_census_report(void)
{
    for (uint32_t i = 0; i < s_diag.ofx_n; i++)
        fprintf(stderr, "[ofx-census] pc=%08X ofx=[%d..%d] rp=%llu off=%llu\n", s_diag.ofx[i].pc,
                s_diag.ofx[i].lo >> 16, s_diag.ofx[i].hi >> 16, 0ull,
                (unsigned long long)s_diag.ofx[i].count);
}

void diag_init(void)
{
    s_diag.ready = 1;
    const char *v;
    if (g_RefX_RenderProbe < 0) g_RefX_RenderProbe = env_on("TINDREL_RENDER_PROBE", &v) ? 1 : 0;
    if (env_on("TINDREL_GTE_TRACE", &v)) {
        s_diag.trace_lo = env_number("TINDREL_GTE_TRACE_LO", 1100);
        s_diag.trace_hi = env_number("TINDREL_GTE_TRACE_HI", 1111);
        uint64_t ops = 0;
        const char *list = env_switch_text(ENV_GTE_TRACE_OPS);
        for (const char *p = list; p && *p;) {
            char *end = nullptr;
            const unsigned long code = strtoul(p, &end, 16);
            if (end != p && code < 64) ops |= 1ull << code;
            p = (end != p) ? end : p + 1;
            while (*p == ',' || *p == ' ') p++;
        }
        s_diag.trace_ops = ops ? ops : kDefaultTraceOps;
        s_diag.trace = fopen(v, "w");
        if (!s_diag.trace) {
            tindrel_logf(TD_LOG_WARN, "gte", "cannot open the GTE trace %s: %s (trace off)", v,
                         strerror(errno));
        } else {
            fprintf(s_diag.trace, "%s\n", kTraceHeader);
            printf("[GTE-TRACE] writing to %s frames [%u,%u) ops=0x%llX\n", v, s_diag.trace_lo,
                   s_diag.trace_hi, (unsigned long long)s_diag.trace_ops);
            fflush(stdout);
        }
    }
    if (env_on("TINDREL_GTE_PCHIST", &v)) {
        s_diag.pchist_on = 1;
        s_diag.pchist_frame = (uint32_t)strtoul(v, nullptr, 0);
    }
    if (env_on("TINDREL_RTPS_BOXLOG", &v)) {
        int b[5];
        if (sscanf(v, "%d,%d,%d,%d,%d", &b[0], &b[1], &b[2], &b[3], &b[4]) == 5) {
            s_diag.box_on = 1;
            memcpy(s_diag.box, b, sizeof s_diag.box);
            s_diag.box_frame = (uint32_t)b[4];
        }
    }
    if (env_on("TINDREL_OFX_CENSUS", &v)) {
        s_diag.ofx_on = 1;
        atexit(ofx_census_report);
    }
    s_diag.any = s_diag.trace || s_diag.pchist_on || s_diag.box_on || s_diag.ofx_on;
}

// Per projected vertex: the screen-box log and the X-offset census.
void diag_vertex(const Gte &g, int64_t x, int64_t y, uint32_t sz3)
{
    const uint32_t pc = tindrel_gte_caller_pc;
    if (s_diag.box_on && tindrel_frame == s_diag.box_frame && s_diag.box_lines < 4000) {
        const int64_t sx = x >> 16, sy = y >> 16;
        if (sx >= s_diag.box[0] && sx <= s_diag.box[2] && sy >= s_diag.box[1] &&
            sy <= s_diag.box[3]) {
            s_diag.box_lines++;
            fprintf(stderr, "[rtps-box] pc=%08X sx=%d sy=%d sz3=%u\n", pc, (int)sx, (int)sy,
                    sz3);
        }
    }
    const int32_t ofx = (int32_t)g.c[GTE_C_OFX];
    if (s_diag.ofx_on && ofx != 0x1000000) {
        uint32_t i = 0;
        while (i < s_diag.ofx_n && s_diag.ofx[i].pc != pc) i++;
        if (i == s_diag.ofx_n) {
            if (s_diag.ofx_n == 64) return;
            s_diag.ofx_n++;
            s_diag.ofx[i].pc = pc;
            s_diag.ofx[i].lo = s_diag.ofx[i].hi = ofx;
            s_diag.ofx[i].count = 0;
            fprintf(stderr, "[ofx-census] NEW pc=%08X ofx=%d rp=%d rot=%u\n", pc, ofx >> 16, 0,
                    tindrel_frame);
        }
        if (ofx < s_diag.ofx[i].lo) s_diag.ofx[i].lo = ofx;
        if (ofx > s_diag.ofx[i].hi) s_diag.ofx[i].hi = ofx;
        s_diag.ofx[i].count++;
    }
}

void pchist_note(uint32_t frame)
{
    if (frame == s_diag.pchist_frame) {
        const uint32_t pc = tindrel_gte_caller_pc;
        for (uint32_t i = 0; i < s_diag.pchist_n; i++) {
            if (s_diag.pchist_pc[i] == pc) {
                s_diag.pchist_count[i]++;
                return;
            }
        }
        if (s_diag.pchist_n < 4096) {
            s_diag.pchist_pc[s_diag.pchist_n] = pc;
            s_diag.pchist_count[s_diag.pchist_n++] = 1;
        }
    } else if (frame > s_diag.pchist_frame && !s_diag.pchist_printed) {
        s_diag.pchist_printed = 1;
        for (uint32_t i = 0; i < s_diag.pchist_n; i++)
            fprintf(stderr, "[gtehist] pc=%08X n=%u cmd?\n", s_diag.pchist_pc[i],
                    s_diag.pchist_count[i]);
    }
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
    if (s_diag.any) diag_vertex(g, sx, sy, (uint32_t)sz3);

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

const char *op_name(uint32_t op)
{
    switch (op) {
    case 0x01: return "RTPS";
    case 0x06: return "NCLIP";
    case 0x0C: return "OP";
    case 0x10: return "DPCS";
    case 0x11: return "INTPL";
    case 0x12: return "MVMVA";
    case 0x13: return "NCDS";
    case 0x14: return "CDP";
    case 0x16: return "NCDT";
    case 0x1B: return "NCCS";
    case 0x1C: return "CC";
    case 0x1E: return "NCS";
    case 0x20: return "NCT";
    case 0x28: return "SQR";
    case 0x29: return "DPCL";
    case 0x2A: return "DPCT";
    case 0x2D: return "AVSZ3";
    case 0x2E: return "AVSZ4";
    case 0x30: return "RTPT";
    case 0x3D: return "GPF";
    case 0x3E: return "GPL";
    case 0x3F: return "NCCT";
    default: return nullptr;
    }
}

void trace_row(uint32_t frame, const char *engine, const char *op, int vidx, const uint32_t *d,
               const uint32_t *c, const uint32_t *vin)
{
    const int n = vidx < 0 ? 0 : vidx;
    const uint32_t z = 0;
    auto D = [&](int r) { return d ? d[r] : z; };
    auto C = [&](int r) { return c ? c[r] : z; };
    fprintf(s_diag.trace,
            "%u,%s,%s,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%u,%d,%d,%d,%d,%d,%d,"
            "%d,%d,%d,%d,%u,%u,%u,%u,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X\n",
            frame, engine, op, vidx, d ? s16(vin[2 * n]) : 0, d ? hi16(vin[2 * n]) : 0,
            d ? s16(vin[2 * n + 1]) : 0, (int32_t)C(GTE_C_TRX), (int32_t)C(GTE_C_TRY),
            (int32_t)C(GTE_C_TRZ), s16(C(0)), hi16(C(0)), s16(C(1)), hi16(C(1)), s16(C(2)),
            hi16(C(2)), s16(C(3)), hi16(C(3)), s16(C(4)), (int32_t)C(GTE_C_OFX),
            (int32_t)C(GTE_C_OFY), C(GTE_C_H) & 0xFFFFu, s16(C(GTE_C_DQA)), (int32_t)C(GTE_C_DQB),
            (int32_t)D(GTE_D_MAC0), (int32_t)D(GTE_D_MAC1), (int32_t)D(GTE_D_MAC2),
            (int32_t)D(GTE_D_MAC3), s16(D(GTE_D_IR0)), s16(D(GTE_D_IR1)), s16(D(GTE_D_IR2)),
            s16(D(GTE_D_IR3)), D(GTE_D_SZ0) & 0xFFFFu, D(GTE_D_SZ1) & 0xFFFFu,
            D(GTE_D_SZ2) & 0xFFFFu, D(GTE_D_SZ3) & 0xFFFFu, D(GTE_D_SXY0), D(GTE_D_SXY1),
            D(GTE_D_SXY2), D(GTE_D_RGB0), D(GTE_D_RGB1), D(GTE_D_RGB2), C(GTE_C_FLAG),
            tindrel_gte_caller_pc);
}

// Writes the rows of one traced command: this GTE ("rec"), RefCore's interpreter run on the
// registers before the command ("psy"), and the unattached third engine ("pcsx").
void trace_command(uint32_t frame, uint32_t cmd, const GteSnapshot &before, const Gte &after)
{
    uint32_t saved[64], regs[64];
    GTE_GetRegisters(saved);
    memcpy(regs, before.d, sizeof before.d);
    memcpy(regs + 32, before.c, sizeof before.c);
    GTE_SetRegisters(regs);
    GTE_RunCommand(cmd);
    GTE_GetRegisters(regs);
    GTE_SetRegisters(saved);

    const uint32_t op = cmd & 0x3F;
    const char *name = op_name(op);
    const bool three = op == 0x30 || op == 0x16 || op == 0x20 || op == 0x3F;
    const int first = name ? 0 : -1, last = name ? (three ? 2 : 0) : -1;
    for (int v = first; v <= last; v++) {
        char label[16];
        if (!name) snprintf(label, sizeof label, "UNK");
        else if (three) snprintf(label, sizeof label, "%s_v%d", name, v);
        else snprintf(label, sizeof label, "%s", name);
        trace_row(frame, "rec", label, v, after.d, after.c, before.d);
        trace_row(frame, "psy", label, v, regs, regs + 32, before.d);
        trace_row(frame, "pcsx", label, v, nullptr, nullptr, before.d);
    }
}

void flag_report(const Gte &g)
{
    if (s_diag.flag_reports >= 60) return;
    s_diag.flag_reports++;
    printf("[GTE-FLAG] RTPS err #%d f%u FLAG=0x%08X V0=(%d,%d,%d) TR=(%d,%d,%d) H=%u SZ3=%u "
           "MAC=(%d,%d,%d) IR=(%d,%d,%d) SXY=0x%08X\n",
           (int)s_diag.flag_reports, tindrel_frame, g.flag, vx(g, 0), vy(g, 0), vz(g, 0),
           (int32_t)g.c[GTE_C_TRX], (int32_t)g.c[GTE_C_TRY], (int32_t)g.c[GTE_C_TRZ],
           g.c[GTE_C_H] & 0xFFFFu, g.d[GTE_D_SZ3], (int32_t)g.d[GTE_D_MAC1],
           (int32_t)g.d[GTE_D_MAC2], (int32_t)g.d[GTE_D_MAC3], ir(g, 1), ir(g, 2), ir(g, 3),
           g.d[GTE_D_SXY2]);
    fflush(stdout);
}

void probe_count(const Gte &g, uint32_t op)
{
    if (op == 0x01) g_RefX_ProbeCounts.rtps++;
    else if (op == 0x30) g_RefX_ProbeCounts.rtpt++;
    else if (op == 0x12) g_RefX_ProbeCounts.mvmva++;
    else g_RefX_ProbeCounts.other++;
    if (!s_diag.have_rt || memcmp(s_diag.last_rt, g.c, sizeof s_diag.last_rt) != 0) {
        if (s_diag.have_rt) g_RefX_ProbeCounts.matrix_changes++;
        memcpy(s_diag.last_rt, g.c, sizeof s_diag.last_rt);
        s_diag.have_rt = 1;
    }
}

} // namespace

extern "C" void gte_execute(CPUState *cpu, uint32_t command)
{
    if (!s_diag.ready) diag_init();
    Gte g;
    load(g, cpu);
    g.lm = (command >> 10) & 1;
    const uint32_t op = command & 0x3F;
    const uint32_t frame = tindrel_frame;
    bool traced = false;
    GteSnapshot before;
    if (s_diag.any) {
        if (s_diag.pchist_on) pchist_note(frame);
        if (s_diag.trace && (s_diag.trace_ops >> op) & 1) {
            if (frame >= s_diag.trace_hi) {
                fclose(s_diag.trace);
                s_diag.trace = nullptr;
                s_diag.any = s_diag.pchist_on || s_diag.box_on || s_diag.ofx_on;
                printf("[GTE-TRACE] window closed at frame %u\n", frame);
                fflush(stdout);
            } else if (frame >= s_diag.trace_lo) {
                traced = true;
                memcpy(before.d, g.d, sizeof before.d);
                memcpy(before.c, g.c, sizeof before.c);
                before.c[GTE_C_FLAG] = g.flag;
            }
        }
    }
    if (g_RefX_RenderProbe == 1) probe_count(g, op);

    const uint32_t written_flag = g.flag;
    g.flag = 0;
    if (run(g, command)) {
        if (g.flag & GTE_FLAG_ERROR_MASK) g.flag |= 0x80000000u;
        if ((op == 0x01 || op == 0x30) && (g.flag & 0x80000000u)) flag_report(g);
    } else {
        g.flag = written_flag;
        if (s_diag.unknown++ < 20) {
            printf("[GTE] unimplemented cmd=0x%02X (full=0x%07X)\n", op, command);
            fflush(stdout);
        }
    }
    store(g);
    if (traced) trace_command(frame, command, before, g);
}

uint32_t gte_unimplemented_count(void)
{
    return s_diag.unknown;
}
