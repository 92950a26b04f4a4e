// The runtime's GTE: the register move rules compiled code applies, and gte_execute's
// arithmetic, limits, FLAG bits and its deliberate departures from the console.
#include "core/runtime/gte.h"
#include "recomp/src/gte_regs.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

enum : uint32_t {
    RTPS = 0x01, NCLIP = 0x06, OP = 0x0C, DPCS = 0x10, MVMVA = 0x12, SQR = 0x28, AVSZ3 = 0x2D,
    RTPT = 0x30, GPF = 0x3D, SF = 1u << 19, LM = 1u << 10,
};
constexpr uint32_t mvmva(uint32_t mx, uint32_t v, uint32_t cv)
{
    return MVMVA | mx << 17 | v << 15 | cv << 13;
}

struct Reg {
    uint32_t reg;  // 0-31 data, 32-63 control
    uint32_t value;
};

// A CPU context with every GTE register written 0 and then the given registers written in
// order through the move rules.
CPUState context(std::initializer_list<Reg> regs)
{
    CPUState cpu;
    memset(&cpu, 0, sizeof cpu);
    for (uint32_t r = 0; r < 32; r++) {
        gte_regs_mtc2(&cpu, r, 0);
        gte_regs_ctc2(&cpu, r, 0);
    }
    for (const Reg &r : regs) {
        if (r.reg < 32) gte_regs_mtc2(&cpu, r.reg, r.value);
        else gte_regs_ctc2(&cpu, r.reg - 32, r.value);
    }
    return cpu;
}

uint32_t data(const CPUState &cpu, uint32_t r) { return gte_regs_mfc2(&cpu, r); }
bool derived(uint32_t r)
{
    return r == GTE_D_SXYP || r == GTE_D_IRGB || r == GTE_D_ORGB || r == GTE_D_LZCR;
}
uint32_t ctrl(const CPUState &cpu, uint32_t r) { return gte_regs_cfc2(&cpu, r); }
uint32_t flag(const CPUState &cpu) { return cpu.cop2_ctrl[GTE_C_FLAG]; }
uint32_t bits(std::initializer_list<int> b)
{
    uint32_t f = 0;
    for (int i : b) f |= 1u << i;
    return f;
}

constexpr uint32_t C = 32;  // control register offset in Reg
const Reg kIdentityRt[] = {{C + GTE_C_RT11RT12, 0x1000}, {C + GTE_C_RT22RT23, 0x1000},
                           {C + GTE_C_RT33, 0x1000}};

} // namespace

// Writes with their read-back and side effects, one register family per row.
TEST(GteRegs, WriteAndReadRules)
{
    const struct {
        const char *what;
        bool control;
        uint32_t reg, value;
        uint32_t read_reg;
        bool read_control;
        uint32_t want;
    } cases[] = {
        {"VZ0 keeps 16 bits, read sign-extended", false, GTE_D_VZ0, 0x12348001, GTE_D_VZ0, false, 0xFFFF8001},
        {"IR0 sign-extended", false, GTE_D_IR0, 0x0000F000, GTE_D_IR0, false, 0xFFFFF000},
        {"OTZ zero-extended", false, GTE_D_OTZ, 0xFFFF8001, GTE_D_OTZ, false, 0x00008001},
        {"SZ3 zero-extended", false, GTE_D_SZ3, 0x1234FFFF, GTE_D_SZ3, false, 0x0000FFFF},
        {"VXY0 whole word", false, GTE_D_VXY0, 0x80017FFF, GTE_D_VXY0, false, 0x80017FFF},
        {"RES1 not kept", false, GTE_D_RES1, 0x12345678, GTE_D_RES1, false, 0},
        {"ORGB read-only", false, GTE_D_ORGB, 0x7FFF, GTE_D_IR1, false, 0},
        {"LZCR read-only", false, GTE_D_LZCR, 5, GTE_D_LZCR, false, 32},
        {"LZCS 0x0000F000 gives 16", false, GTE_D_LZCS, 0x0000F000, GTE_D_LZCR, false, 16},
        {"LZCS 0xFFFFFFFF gives 32", false, GTE_D_LZCS, 0xFFFFFFFF, GTE_D_LZCR, false, 32},
        {"LZCS 0 gives 32", false, GTE_D_LZCS, 0, GTE_D_LZCR, false, 32},
        {"LZCS 0xFFFF0000 counts leading ones", false, GTE_D_LZCS, 0xFFFF0000, GTE_D_LZCR, false, 16},
        {"IRGB sets IR1", false, GTE_D_IRGB, 0x7FFF, GTE_D_IR1, false, 0xF80},
        {"IRGB sets IR3", false, GTE_D_IRGB, 0x0C00, GTE_D_IR3, false, 0x180},
        {"IRGB reads back its 15 bits", false, GTE_D_IRGB, 0xFFFF, GTE_D_IRGB, false, 0x7FFF},
        {"SXYP reads SXY2", false, GTE_D_SXYP, 0x00050006, GTE_D_SXY2, false, 0x00050006},
        {"RT33 sign-extended", true, GTE_C_RT33, 0x0000A000, GTE_C_RT33, true, 0xFFFFA000},
        {"ZSF4 sign-extended", true, GTE_C_ZSF4, 0x12348000, GTE_C_ZSF4, true, 0xFFFF8000},
        {"H zero-extended", true, GTE_C_H, 0x0000F000, GTE_C_H, true, 0x0000F000},
        {"TRX whole word", true, GTE_C_TRX, 0x80000001, GTE_C_TRX, true, 0x80000001},
        {"FLAG keeps bits 12-30", true, GTE_C_FLAG, 0xFFFFFFFF, GTE_C_FLAG, true, 0x7FFFF000},
        {"FLAG bit 31 alone is dropped", true, GTE_C_FLAG, 0x80000000, GTE_C_FLAG, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPUState cpu = context({});
        if (c.control) gte_regs_ctc2(&cpu, c.reg, c.value);
        else gte_regs_mtc2(&cpu, c.reg, c.value);
        EXPECT_EQ(c.read_control ? ctrl(cpu, c.read_reg) : data(cpu, c.read_reg), c.want);
        // The kept words are in read form: a plain load equals the read, except for the
        // derived SXYP, IRGB, ORGB and LZCR, which the exported form fills in.
        uint32_t exported[32];
        gte_words_export(cpu.cop2_data, exported);
        for (uint32_t r = 0; r < 32; r++) {
            if (!derived(r)) {
                EXPECT_EQ(cpu.cop2_data[r], data(cpu, r)) << "data " << r;
            }
            EXPECT_EQ(exported[r], data(cpu, r)) << "exported data " << r;
            EXPECT_EQ(cpu.cop2_ctrl[r], ctrl(cpu, r)) << "control " << r;
        }
    }
}

TEST(GteRegs, SxypPushesTheScreenFifo)
{
    CPUState cpu = context({{GTE_D_SXY0, 1}, {GTE_D_SXY1, 2}, {GTE_D_SXY2, 3}, {GTE_D_SXYP, 4}});
    EXPECT_EQ(data(cpu, GTE_D_SXY0), 2u);
    EXPECT_EQ(data(cpu, GTE_D_SXY1), 3u);
    EXPECT_EQ(data(cpu, GTE_D_SXY2), 4u);
    EXPECT_EQ(data(cpu, GTE_D_SXYP), 4u);
}

TEST(GteRegs, IrWritesRefreshTheColourView)
{
    CPUState cpu = context({{GTE_D_IR1, 0x1000}, {GTE_D_IR2, 0xFFFFFFFF}, {GTE_D_IR3, 0x0F80}});
    EXPECT_EQ(data(cpu, GTE_D_IRGB), 0x7C1Fu);
    EXPECT_EQ(data(cpu, GTE_D_ORGB), 0x7C1Fu);
    uint32_t exported[32];
    gte_words_export(cpu.cop2_data, exported);
    EXPECT_EQ(exported[GTE_D_IRGB], 0x7C1Fu);
    EXPECT_EQ(exported[GTE_D_ORGB], 0x7C1Fu);
}

// Perspective projection: the divider, the depth FIFO, the screen limits and depth cueing.
// DQA = 1 and DQB = 0 make MAC0 the divider's result n.
TEST(GteExecute, ProjectionEdgeCases)
{
    const struct {
        const char *what;
        uint32_t h;
        int16_t vz;   // with the identity rotation, MAC3 = TRZ + VZ
        int32_t trz;
        uint32_t want_n, want_sz3;
        int32_t want_ir3;
        uint32_t want_flag;
    } cases[] = {
        {"vertex on the eye: n saturates", 0x155, 0, 0, 0x1FFFF, 0, 0, bits({31, 17})},
        {"H = 0x155 over 0xFFFF", 0x155, 0x7FFF, 0x8000, 0x155, 0xFFFF, 0x7FFF, bits({22})},
        {"SZ3 = 0x8000 uses table entry 0", 0x4000, 0, 0x8000, 0x8000, 0x8000, 0x7FFF, bits({22})},
        {"H just below 2 x SZ3", 0x1FF, 0x100, 0, 0x1FF00, 0x100, 0x100, 0},
        {"H = 2 x SZ3 overflows", 0x200, 0x100, 0, 0x1FFFF, 0x100, 0x100, bits({31, 17})},
        {"behind the eye: IR3 and SZ3 limited", 0x100, 0, -0x9000, 0x1FFFF, 0, -0x8000,
         bits({31, 22, 18, 17})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPUState cpu = context({kIdentityRt[0], kIdentityRt[1], kIdentityRt[2],
                                {GTE_D_VZ0, (uint32_t)(int32_t)c.vz}, {C + GTE_C_TRZ, (uint32_t)c.trz},
                                {C + GTE_C_H, c.h}, {C + GTE_C_DQA, 1}, {C + GTE_C_DQB, 0}});
        gte_execute(&cpu, RTPS | SF);
        EXPECT_EQ(data(cpu, GTE_D_MAC0), c.want_n);
        EXPECT_EQ(data(cpu, GTE_D_SZ3), c.want_sz3);
        EXPECT_EQ((int32_t)data(cpu, GTE_D_IR3), c.want_ir3);
        EXPECT_EQ(flag(cpu), c.want_flag);
    }
}

TEST(GteExecute, ProjectionPlacesTheVertexAndKeepsTheScreenXHistory)
{
    // x = 100, y = -50 at depth 0x200 with H = 0x100 lands at half size around (160, 120).
    CPUState cpu = context({kIdentityRt[0], kIdentityRt[1], kIdentityRt[2],
                            {GTE_D_VXY0, 0xFFCE0064}, {GTE_D_VZ0, 0x200},
                            {GTE_D_VXY1, 0x00000010}, {GTE_D_VZ1, 0x200},
                            {GTE_D_VXY2, 0x00000020}, {GTE_D_VZ2, 0x200},
                            {C + GTE_C_OFX, 160u << 16}, {C + GTE_C_OFY, 120u << 16},
                            {C + GTE_C_H, 0x100}});
    gte_execute(&cpu, RTPT | SF);
    EXPECT_EQ(data(cpu, GTE_D_SXY0), (uint32_t)(95u << 16 | 210u));
    EXPECT_EQ(data(cpu, GTE_D_SXY1), (uint32_t)(120u << 16 | 168u));
    EXPECT_EQ(data(cpu, GTE_D_SXY2), (uint32_t)(120u << 16 | 176u));
    EXPECT_EQ(data(cpu, GTE_D_SXYP), data(cpu, GTE_D_SXY2));
    EXPECT_EQ(gte_sx_history[0], (int64_t)176 << 16);  // latest first
    EXPECT_EQ(gte_sx_history[1], (int64_t)168 << 16);
    EXPECT_EQ(gte_sx_history[2], (int64_t)210 << 16);
    EXPECT_EQ(data(cpu, GTE_D_SZ1), 0x200u);
}

namespace {

// Pseudo-random GTE registers for comparing one command with another: by kind, 16-bit fields
// and 32-bit offsets of magnitude 2^k (the small ones keep every value in range), whole words
// that meet the limits, or the 16-bit extremes.
struct Scenes {
    uint64_t seed;
    uint32_t next()
    {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(seed >> 32);
    }
    uint32_t field(uint32_t k) { return ((next() & ((2u << k) - 1)) - (1u << k)) & 0xFFFFu; }
    CPUState make(uint32_t kind, uint32_t k)
    {
        static const uint16_t extremes[] = {0x8000, 0x7FFF, 0, 1, 0xFFFF, 0x1000, 0xF000, 0x8001};
        auto word = [&](uint32_t reg, bool offset) {
            const uint32_t w = next();
            if (kind == 1) return w;
            if (kind == 2) return extremes[w & 7] | (uint32_t)extremes[(w >> 3) & 7] << 16;
            return offset ? gte_regs_sext16(field(k)) : field(k) | field(k) << 16;
        };
        CPUState cpu = context({});
        for (uint32_t r = 0; r < 32; r++) {
            const bool offset = (r >= GTE_C_TRX && r <= GTE_C_TRZ) ||
                                (r >= GTE_C_RBK && r <= GTE_C_BBK) ||
                                (r >= GTE_C_RFC && r <= GTE_C_OFY) || r == GTE_C_DQB;
            gte_regs_mtc2(&cpu, r, word(r, false));
            gte_regs_ctc2(&cpu, r, word(r, offset));
        }
        return cpu;
    }
};

// Two -0x8000 elements in row `row` of the matrix at control word base (the pmaddwd sum of
// a row's first two products reaches 2^31 there).
void wide_row(CPUState *cpu, uint32_t base, uint32_t row)
{
    if (row == 1) {
        gte_regs_ctc2(cpu, base + 1, (gte_regs_cfc2(cpu, base + 1) & 0xFFFFu) | 0x80000000u);
        gte_regs_ctc2(cpu, base + 2, (gte_regs_cfc2(cpu, base + 2) & 0xFFFF0000u) | 0x8000u);
    } else {
        gte_regs_ctc2(cpu, base + 3 * (row / 2), 0x80008000u);
    }
}

// What a three-vertex command must match: the one-vertex command on each vertex in turn.
template <typename Check>
void each_vertex(const CPUState &base, void (*one)(CPUState *, uint32_t), uint32_t word,
                 CPUState *out, uint32_t flags[3], Check check)
{
    *out = base;
    for (int n = 0; n < 3; n++) {
        gte_regs_mtc2(out, GTE_D_VXY0, data(base, 2 * n));
        gte_regs_mtc2(out, GTE_D_VZ0, data(base, 2 * n + 1));
        one(out, word);
        flags[n] = flag(*out);
        check(n);
    }
    gte_regs_mtc2(out, GTE_D_VXY0, data(base, GTE_D_VXY0));
    gte_regs_mtc2(out, GTE_D_VZ0, data(base, GTE_D_VZ0));
}

} // namespace

// RTPT is RTPS on V0, V1 and V2 in turn but for FLAG, which holds every vertex's bits and the
// depth cue's of the last vertex only. Some rounds put two -0x8000 elements in a rotation row
// and in the vertices, with a translation that brings the 2^31 sums back near the range; some
// put the depths at the division's edges.
TEST(GteExecute, RtptIsRtpsOnEachVertex)
{
    Scenes scenes{0x2545F4914F6CDD1Dull};
    const uint32_t depth_bits = bits({31, 16, 15, 12});
    for (int round = 0; round < 4000; round++) {
        const bool wide = round % 5 == 4;
        const uint32_t k = 6 + scenes.next() % (wide ? 4 : 10);
        CPUState base = scenes.make(wide ? 0 : round % 3, k);
        if (wide) {
            const uint32_t row = scenes.next() % 3;
            wide_row(&base, GTE_C_RT11RT12, row);
            gte_regs_ctc2(&base, GTE_C_TRX + row, 0x80000u + (scenes.next() & 0x3FFF) - 0x2000);
            for (uint32_t n = 0; n < 3; n++) gte_regs_mtc2(&base, 2 * n, 0x80008000u);
        } else if (round % 5 == 3) {
            // The division's edges: SZ3 about H / 2 (its overflow) and small.
            for (const Reg &r : kIdentityRt) gte_regs_ctc2(&base, r.reg - C, r.value);
            const uint32_t h = scenes.next() & 0xFFFF;
            gte_regs_ctc2(&base, GTE_C_H, h);
            gte_regs_ctc2(&base, GTE_C_TRZ, 0);
            const uint32_t z[] = {h / 2, h / 2 + 1, h / 2 - 1, 1, 0, scenes.next() & 0x7FFF};
            for (uint32_t n = 0; n < 3; n++)
                gte_regs_mtc2(&base, 2 * n + 1, z[scenes.next() % 6] & 0x7FFF);
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        CPUState a = base, b;
        gte_rtpt(&a, RTPT | SF);
        const int64_t h[3] = {gte_sx_history[0], gte_sx_history[1], gte_sx_history[2]};
        uint32_t flags[3];
        each_vertex(base, gte_rtps, RTPS | SF, &b, flags, [](int) {});
        for (int i = 0; i < 3; i++) EXPECT_EQ(h[i], gte_sx_history[i]);
        for (uint32_t r = 0; r < 32; r++) ASSERT_EQ(data(a, r), data(b, r)) << "data " << r;
        uint32_t want = ((flags[0] | flags[1]) & ~depth_bits) | (flags[2] & ~bits({31}));
        if (want & GTE_FLAG_ERROR_MASK) want |= 1u << 31;
        EXPECT_EQ(flag(a), want);
    }
}

// NCDT is NCDS on V0, V1 and V2 in turn, FLAG holding every vertex's bits, with lm off and on.
// Some rounds saturate IR1 and IR2 at -0x8000 in the light step and put two -0x8000 elements in
// a row of the light colour matrix, or put them in a light matrix row and the vertices.
TEST(GteExecute, NcdtIsNcdsOnEachVertex)
{
    Scenes scenes{0x9E3779B97F4A7C15ull};
    for (int round = 0; round < 4000; round++) {
        const bool wide = round % 5 == 4;
        CPUState base = scenes.make(wide ? 0 : round % 3, 6 + scenes.next() % 10);
        const uint32_t lm = round & 8 ? (uint32_t)LM : 0;
        if (wide && round % 2) {
            gte_regs_ctc2(&base, GTE_C_L11L12, 0x7FFF);
            gte_regs_ctc2(&base, GTE_C_L13L21, 0x7FFF0000u);
            for (uint32_t n = 0; n < 3; n++)
                gte_regs_mtc2(&base, 2 * n, (data(base, 2 * n) & 0xFFFF0000u) | 0x8000u);
            wide_row(&base, GTE_C_LR1LR2, scenes.next() % 3);
        } else if (wide) {
            wide_row(&base, GTE_C_L11L12, scenes.next() % 3);
            for (uint32_t n = 0; n < 3; n++) gte_regs_mtc2(&base, 2 * n, 0x80008000u);
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        CPUState a = base, b;
        gte_ncdt(&a, 0x16 | SF | lm);
        uint32_t flags[3];
        uint32_t rgb[3];
        each_vertex(base, gte_ncds, 0x13 | SF | lm, &b, flags,
                    [&](int n) { rgb[n] = data(b, GTE_D_RGB2); });
        for (uint32_t r = 0; r < 32; r++) ASSERT_EQ(data(a, r), data(b, r)) << "data " << r;
        for (int n = 0; n < 3; n++) EXPECT_EQ(data(a, GTE_D_RGB0 + n), rgb[n]);
        EXPECT_EQ(flag(a), flags[0] | flags[1] | flags[2]);
    }
}

TEST(GteExecute, ScreenLimitsSetTheirBits)
{
    CPUState cpu = context({kIdentityRt[0], kIdentityRt[1], kIdentityRt[2],
                            {GTE_D_VXY0, 0x80007FFF}, {GTE_D_VZ0, 0x100}, {C + GTE_C_H, 0x100}});
    gte_execute(&cpu, RTPS | SF);
    EXPECT_EQ(data(cpu, GTE_D_SXY2), 0xFC0003FFu);
    EXPECT_EQ(flag(cpu), bits({31, 14, 13}));
}

TEST(GteExecute, AverageDepth)
{
    const struct {
        const char *what;
        uint32_t op, zsf, sz;
        uint32_t want_mac0, want_otz, want_flag;
    } cases[] = {
        {"AVSZ3 of 3 x 0x1000 at 0x155", AVSZ3, 0x155, 0x1000, 0x3FF000, 0x3FF, 0},
        {"AVSZ3 negative scale limits OTZ at 0", AVSZ3, 0xFFFF, 0x1000, 0xFFFFD000, 0, bits({31, 18})},
        {"AVSZ4 above 0xFFFF limits OTZ", 0x2E, 0x7FFF, 0xFFFF, 0xFFFA0004, 0xFFFF,
         bits({31, 18, 16})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPUState cpu = context({{GTE_D_SZ0, c.sz}, {GTE_D_SZ1, c.sz}, {GTE_D_SZ2, c.sz},
                                {GTE_D_SZ3, c.sz}, {C + GTE_C_ZSF3, c.zsf}, {C + GTE_C_ZSF4, c.zsf}});
        gte_execute(&cpu, c.op);
        EXPECT_EQ(data(cpu, GTE_D_MAC0), c.want_mac0);
        EXPECT_EQ(data(cpu, GTE_D_OTZ), c.want_otz);
        EXPECT_EQ(flag(cpu), c.want_flag);
    }
}

TEST(GteExecute, NclipWindingAndOverflow)
{
    CPUState ccw = context({{GTE_D_SXY0, 0}, {GTE_D_SXY1, 10}, {GTE_D_SXY2, 10u << 16}});
    gte_execute(&ccw, NCLIP);
    EXPECT_EQ((int32_t)data(ccw, GTE_D_MAC0), 100);
    CPUState cw = context({{GTE_D_SXY0, 0}, {GTE_D_SXY1, 10u << 16}, {GTE_D_SXY2, 10}});
    gte_execute(&cw, NCLIP);
    EXPECT_EQ((int32_t)data(cw, GTE_D_MAC0), -100);
    CPUState big = context({{GTE_D_SXY0, 0x80008000}, {GTE_D_SXY1, 0x7FFF8000}, {GTE_D_SXY2, 0x80007FFF}});
    gte_execute(&big, NCLIP);
    EXPECT_EQ(flag(big), bits({31, 15}));
}

// What this GTE does differently from the console, each shown on the case that separates them.
TEST(GteExecute, ShiftIsHonouredOnlyWhereThisGteHonoursIt)
{
    // GPF with sf = 0 keeps the full product; DPCS with sf = 0 still shifts by 12.
    CPUState gpf = context({{GTE_D_IR0, 0x100}, {GTE_D_IR1, 0x10}});
    gte_execute(&gpf, GPF);
    EXPECT_EQ(data(gpf, GTE_D_MAC1), 0x1000u);
    CPUState dpcs = context({{GTE_D_RGBC, 0x00000080}});
    gte_execute(&dpcs, DPCS);
    EXPECT_EQ(data(dpcs, GTE_D_MAC1), 0x800u);
    // SQR and OP honour it too.
    CPUState sqr = context({{GTE_D_IR1, 0x100}});
    gte_execute(&sqr, SQR | SF);
    EXPECT_EQ(data(sqr, GTE_D_MAC1), 0x10u);
    CPUState op = context({kIdentityRt[0], kIdentityRt[1], kIdentityRt[2], {GTE_D_IR1, 0x1000},
                           {GTE_D_IR2, 0x2000}});
    gte_execute(&op, OP | SF);
    EXPECT_EQ((int32_t)data(op, GTE_D_MAC3), 0x1000);
}

TEST(GteExecute, ProjectionIgnoresLm)
{
    CPUState cpu = context({kIdentityRt[0], kIdentityRt[1], kIdentityRt[2],
                            {GTE_D_VXY0, 0x0000FF00}, {GTE_D_VZ0, 0x100}, {C + GTE_C_H, 0x100}});
    gte_execute(&cpu, RTPS | SF | LM);
    EXPECT_EQ((int32_t)data(cpu, GTE_D_IR1), -0x100);
}

TEST(GteExecute, MvmvaSelectorsAndOverflowBits)
{
    const struct {
        const char *what;
        uint32_t command;
        std::initializer_list<Reg> regs;
        int32_t want_mac1;
        uint32_t want_flag;
    } cases[] = {
        {"RT x V0 + TR", mvmva(0, 0, 0) | SF, {{C + GTE_C_RT11RT12, 0x2000}, {GTE_D_VXY0, 3}, {C + GTE_C_TRX, 5}}, 11, 0},
        {"LLM x V1, no translation", mvmva(1, 1, 3) | SF, {{C + GTE_C_L11L12, 0x1000}, {GTE_D_VXY1, 7}, {C + GTE_C_TRX, 5}}, 7, 0},
        {"LCM x IR + BK", mvmva(2, 3, 1) | SF, {{C + GTE_C_LR1LR2, 0x1000}, {GTE_D_IR1, 9}, {C + GTE_C_RBK, 1}}, 10, 0},
        {"cv = 2 adds FC like a translation", mvmva(0, 0, 2) | SF, {{C + GTE_C_RT11RT12, 0x1000}, {GTE_D_VXY0, 2}, {C + GTE_C_RFC, 3}}, 5, 0},
        {"mx = 3 is a zero matrix", mvmva(3, 0, 0) | SF, {{C + GTE_C_RT11RT12, 0x1000}, {GTE_D_VXY0, 2}, {GTE_D_RGBC, 0xFF}, {C + GTE_C_TRX, 4}}, 4, 0},
        {"sum above 2^43 - 1 sets bit 30", mvmva(0, 0, 0) | SF, {{C + GTE_C_RT11RT12, 0x7FFF}, {GTE_D_VXY0, 0x7FFF}, {C + GTE_C_TRX, 0x7FFFFFFF}}, (int32_t)0x8003FFEF, bits({31, 30, 24})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPUState cpu = context(c.regs);
        gte_execute(&cpu, c.command);
        EXPECT_EQ((int32_t)data(cpu, GTE_D_MAC1), c.want_mac1);
        EXPECT_EQ(flag(cpu), c.want_flag);
    }
    // The same sum through RTPS raises no MAC overflow bit.
    CPUState rtps = context({{C + GTE_C_RT11RT12, 0x7FFF}, {GTE_D_VXY0, 0x7FFF}, {C + GTE_C_TRX, 0x7FFFFFFF}});
    gte_execute(&rtps, RTPS | SF);
    EXPECT_EQ(flag(rtps) & 0x7E000000u, 0u);
}

// Raw words at the context's edge (a state file, another engine) are taken with the write
// rules; a command then runs on them and the exported form is what reads return.
TEST(GteExecute, ImportNormalisesRawContextWords)
{
    CPUState cpu = context({});
    cpu.cop2_data[GTE_D_LZCS] = 0x0000F000;
    cpu.cop2_data[GTE_D_RES1] = 0x12345678;
    cpu.cop2_data[GTE_D_IR1] = 0x12340100;  // IR1 = 0x100, so IRGB/ORGB = 2
    cpu.cop2_data[GTE_D_SXY2] = 0x00070008;
    cpu.cop2_data[GTE_D_SZ1] = 0xABCD0010;
    cpu.cop2_data[GTE_D_IRGB] = 0x1234;
    cpu.cop2_ctrl[GTE_C_H] = 0xFFFF8000;
    cpu.cop2_ctrl[GTE_C_DQA] = 0x0001FFFF;
    cpu.cop2_ctrl[GTE_C_FLAG] = 0x80001FFF;
    gte_words_import(cpu.cop2_data, cpu.cop2_ctrl);
    EXPECT_EQ(cpu.cop2_data[GTE_D_RES1], 0u);
    EXPECT_EQ(cpu.cop2_data[GTE_D_IR1], 0x100u);
    EXPECT_EQ(data(cpu, GTE_D_SXYP), 0x00070008u);
    EXPECT_EQ(cpu.cop2_data[GTE_D_SZ1], 0x10u);
    EXPECT_EQ(cpu.cop2_ctrl[GTE_C_H], 0x8000u);
    EXPECT_EQ(cpu.cop2_ctrl[GTE_C_DQA], 0xFFFFFFFFu);
    EXPECT_EQ(cpu.cop2_ctrl[GTE_C_FLAG], 0x80001000u);
    EXPECT_EQ(data(cpu, GTE_D_IRGB), 2u);
    for (uint32_t r : {GTE_D_SXYP, GTE_D_IRGB, GTE_D_ORGB, GTE_D_LZCR})
        EXPECT_EQ(cpu.cop2_data[r], 0u) << r;
    gte_execute(&cpu, SQR);  // IR2, IR3 are 0: MAC2, MAC3 = 0; IR1 squared
    uint32_t exported[32];
    gte_words_export(cpu.cop2_data, exported);
    EXPECT_EQ(exported[GTE_D_LZCR], 16u);
    EXPECT_EQ(exported[GTE_D_MAC1], 0x10000u);
    EXPECT_EQ(exported[GTE_D_IRGB], 0x1Fu);
    EXPECT_EQ(exported[GTE_D_ORGB], 0x1Fu);
    EXPECT_EQ(cpu.cop2_ctrl[GTE_C_FLAG], bits({31, 24}));
    gte_regs_mtc2(&cpu, GTE_D_LZCS, 0xFFFFFFFF);
    EXPECT_EQ(data(cpu, GTE_D_LZCR), 32u);
}

// Every command's own entry computes what gte_execute does for its code, over register sets
// from a fixed pseudo-random sequence and command words with every sf, lm and MVMVA selector.
TEST(GteExecute, CommandEntriesMatchGteExecute)
{
    const struct {
        uint32_t code;
        void (*entry)(CPUState *, uint32_t);
    } entries[] = {
        {0x01, gte_rtps}, {0x30, gte_rtpt}, {0x06, gte_nclip}, {0x2D, gte_avsz3},
        {0x2E, gte_avsz4}, {0x0C, gte_op}, {0x12, gte_mvmva}, {0x28, gte_sqr},
        {0x3D, gte_gpf}, {0x3E, gte_gpl}, {0x10, gte_dpcs}, {0x2A, gte_dpct},
        {0x11, gte_intpl}, {0x29, gte_dpcl}, {0x1E, gte_ncs}, {0x20, gte_nct},
        {0x1B, gte_nccs}, {0x3F, gte_ncct}, {0x1C, gte_cc}, {0x13, gte_ncds},
        {0x16, gte_ncdt}, {0x14, gte_cdp},
    };
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(seed >> 32);
    };
    for (int round = 0; round < 64; round++) {
        CPUState base = context({});
        // Small values mostly, so the products stay in range and the limits are met sometimes.
        for (uint32_t r = 0; r < 32; r++) {
            const uint32_t w = next(), small = (w & 0x0FFF0FFFu) ^ ((w & 0x80008000u) ? 0xF000F000u : 0);
            gte_regs_mtc2(&base, r, round & 1 ? w : small);
            gte_regs_ctc2(&base, r, round & 2 ? next() : (next() & 0x1FFF1FFFu));
        }
        for (const auto &e : entries) {
            const uint32_t word = 0x4A000000u | (next() & 0x01FFFFC0u) | e.code;
            SCOPED_TRACE(testing::Message() << "round " << round << " word " << std::hex << word);
            CPUState a = base, b = base;
            gte_sx_history[0] = gte_sx_history[1] = gte_sx_history[2] = 0;
            e.entry(&a, word);
            const int64_t h0 = gte_sx_history[0], h1 = gte_sx_history[1], h2 = gte_sx_history[2];
            gte_sx_history[0] = gte_sx_history[1] = gte_sx_history[2] = 0;
            gte_execute(&b, word);
            EXPECT_EQ(h0, gte_sx_history[0]);
            EXPECT_EQ(h1, gte_sx_history[1]);
            EXPECT_EQ(h2, gte_sx_history[2]);
            for (uint32_t r = 0; r < 32; r++) {
                ASSERT_EQ(data(a, r), data(b, r)) << "data " << r;
                ASSERT_EQ(ctrl(a, r), ctrl(b, r)) << "control " << r;
            }
        }
    }
}

TEST(GteExecute, ColourPushAndLimits)
{
    // DPCS with IR0 = 0 passes RGBC through, CODE included; MAC >> 4 above 255 saturates.
    CPUState cpu = context({{GTE_D_RGBC, 0xAB102030}, {GTE_D_RGB1, 0x11}, {GTE_D_RGB2, 0x22}});
    gte_execute(&cpu, DPCS | SF);
    EXPECT_EQ(data(cpu, GTE_D_RGB0), 0x11u);
    EXPECT_EQ(data(cpu, GTE_D_RGB1), 0x22u);
    EXPECT_EQ(data(cpu, GTE_D_RGB2), 0xAB102030u);
    CPUState sat = context({{GTE_D_IR0, 0x1000}, {GTE_D_IR1, 0x7FFF}, {GTE_D_IR2, 0xFFFF8000}});
    gte_execute(&sat, GPF | SF);
    EXPECT_EQ(data(sat, GTE_D_RGB2), 0x0000FFu);
    EXPECT_EQ(flag(sat), bits({21, 20}));
}

// Unknown codes change nothing, keep the written FLAG, and only the first 20 print.
TEST(GteExecute, UnknownCommands)
{
    CPUState cpu = context({{GTE_D_MAC1, 0x1234}, {C + GTE_C_FLAG, 0x00401000}});
    CPUState before = cpu;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 25; i++) gte_execute(&cpu, 0x02);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(memcmp(cpu.cop2_data, before.cop2_data, sizeof cpu.cop2_data), 0);
    EXPECT_EQ(memcmp(cpu.cop2_ctrl, before.cop2_ctrl, sizeof cpu.cop2_ctrl), 0);
    size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    EXPECT_EQ(lines, 20u);
    EXPECT_NE(out.find("[GTE] unimplemented cmd=0x02 (full=0x0000002)"), std::string::npos);
    EXPECT_EQ(gte_unimplemented_count(), 25u);
}
