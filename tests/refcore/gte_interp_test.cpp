// RefCore's GTE interpreter: register access, the documented quirks it keeps, its own
// departures (NCLIP on the projected-vertex FIFO, LZCR, unknown opcodes) and the PGXP index.
#include "refcore/gte_interp.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {

enum : uint32_t { SF = 1u << 19, LM = 1u << 10 };
enum { FLAG = 31, IR0 = 8, IR1 = 9, IR2 = 10, IR3 = 11, SXY0 = 12, SXY2 = 14, SZ3 = 19,
       MAC0 = 24, MAC1 = 25, MAC3 = 27, IRGB = 28, LZCS = 30, LZCR = 31 };

uint32_t bits(std::initializer_list<int> b)
{
    uint32_t f = 0;
    for (int i : b) f |= 1u << i;
    return f;
}

// A reset interpreter with the identity rotation and H = 0x100.
void identity(void)
{
    GTE_Reset();
    GTE_CTC2(0x1000, 0);
    GTE_CTC2(0x1000, 2);
    GTE_CTC2(0x1000, 4);
    GTE_CTC2(0x100, 26);
}

void vertex(int n, int16_t x, int16_t y, int16_t z)
{
    GTE_MTC2((uint32_t)(uint16_t)x | (uint32_t)(uint16_t)y << 16, 2 * n);
    GTE_MTC2((uint32_t)(int32_t)z, 2 * n + 1);
}

} // namespace

TEST(GteInterp, RegisterAccess)
{
    GTE_Reset();
    GTE_MTC2(0x7FFF, IRGB);
    EXPECT_EQ(GTE_MFC2(IR1), 0xF80u);
    EXPECT_EQ(GTE_MFC2(IR2), 0xF80u);
    EXPECT_EQ(GTE_MFC2(IR3), 0xF80u);

    GTE_MTC2(0x1000, IR1);
    GTE_MTC2(0xFFFFFFFF, IR2);
    GTE_MTC2(0x0F80, IR3);
    EXPECT_EQ(GTE_MFC2(IRGB), 0x7C1Fu);
    uint32_t regs[64];
    GTE_GetRegisters(regs);
    EXPECT_EQ(regs[IRGB], 0x7C1Fu) << "a converting read stores what it returns";

    GTE_MTC2(0x12348001, 1);
    EXPECT_EQ(GTE_MFC2(1), 0xFFFF8001u);
    GTE_MTC2(0xFFFF8001, SZ3);
    EXPECT_EQ(GTE_MFC2(SZ3), 0x8001u);
    GTE_MTC2(5, LZCR);
    GTE_MTC2(0x0000F000, LZCS);
    EXPECT_EQ(GTE_MFC2(LZCR), 16u);
    GTE_MTC2(0xFFFF0000, LZCS);
    EXPECT_EQ(GTE_MFC2(LZCR), 0u) << "a negative LZCS counts leading zeros only";

    GTE_MTC2(1, SXY0);
    GTE_MTC2(2, SXY0 + 1);
    GTE_MTC2(3, SXY2);
    GTE_MTC2(4, 15);
    EXPECT_EQ(GTE_MFC2(SXY0), 2u);
    EXPECT_EQ(GTE_MFC2(SXY2), 4u);

    const struct {
        uint32_t value, want;
    } flags[] = {{0x80000000, 0}, {0x00001000, 0x00001000}, {0x00002000, 0x80002000},
                 {0x00400000, 0x00400000}, {0x00800000, 0x80800000}};
    for (const auto &f : flags) {
        GTE_CTC2(f.value, FLAG);
        EXPECT_EQ(GTE_CFC2(FLAG), f.want) << std::hex << f.value;
    }
    GTE_CTC2(0x0000F000, 26);
    EXPECT_EQ(GTE_CFC2(26), 0xFFFFF000u) << "H reads sign-extended";
    GTE_CTC2(0xFFFF1234, 26);
    GTE_CTC2Low(0x00AB, 26);
    EXPECT_EQ(GTE_CFC2(26), 0x000000ABu);
}

TEST(GteInterp, Division)
{
    EXPECT_EQ(GTE_Divide(0x155, 0xFFFF), 0x155u);
    EXPECT_EQ(GTE_Divide(0x4000, 0x8000), 0x8000u);
    EXPECT_EQ(GTE_Divide(0x1FF, 0x100), 0x1FF00u);
    EXPECT_EQ(GTE_Divide(0x200, 0x100), 0xFFFFFFFFu);
    EXPECT_EQ(GTE_Divide(1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(GTE_LeadingZeros(0), 32);
    EXPECT_EQ(GTE_LeadingZeros(1), 31);
}

TEST(GteInterp, ProjectionQuirks)
{
    // SZ3 = 0 with H > 0: overflow, d = 0x1FFFF (MAC0 = d with DQA = 1, DQB = 0).
    identity();
    GTE_CTC2(1, 27);
    EXPECT_EQ(GTE_RTP(0, 0), 0x1FFFFu);
    GTE_RunCommand(0x01 | SF);
    EXPECT_EQ(GTE_MFC2(MAC0), 0x1FFFFu);
    EXPECT_EQ(GTE_CFC2(FLAG), bits({31, 17}));

    // lm = 1 and a negative camera-space x: IR1 = 0 with bits 31 and 24.
    identity();
    vertex(0, -100, 0, 0x200);
    ASSERT_EQ(GTE_RunCommand(0x01 | SF | LM), 1);
    EXPECT_EQ(GTE_MFC2(IR1), 0u);
    EXPECT_EQ(GTE_CFC2(FLAG), bits({31, 24}));

    // sf = 0 with a MAC3 sum of 0x9000 (TRZ = 9): IR3 saturates without bit 22, whose test
    // looks at the sum >> 12.
    identity();
    GTE_CTC2(9, 7);
    GTE_RunCommand(0x01);
    EXPECT_EQ(GTE_MFC2(IR3), 0x7FFFu);
    EXPECT_EQ(GTE_CFC2(FLAG) & bits({22}), 0u);

    // sf = 1 with sum >> 12 = -0x9000: IR3 = -0x8000 and bit 22, which raises no bit 31 of its
    // own; SZ3 at 0 (bit 18) and the division overflow (bit 17) do.
    identity();
    GTE_CTC2((uint32_t)-0x9000, 7);
    GTE_RunCommand(0x01 | SF);
    EXPECT_EQ(GTE_MFC2(IR3), 0xFFFF8000u);
    EXPECT_EQ(GTE_CFC2(FLAG), bits({31, 22, 18, 17}));
}

TEST(GteInterp, MacOverflowBits)
{
    const struct {
        const char *what;
        int32_t trx;
        uint32_t want;
    } cases[] = {
        {"-2^40 is in range", -(1 << 28), 0},
        {"-2^43 is the least value", INT32_MIN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        GTE_Reset();
        GTE_CTC2((uint32_t)c.trx, 5);
        GTE_RunCommand(0x12 | SF);  // MVMVA RT x V0 + TR with RT = 0
        EXPECT_EQ(GTE_CFC2(FLAG) & 0x7E000000u, c.want);
    }
    // Below -2^43: TRX << 12 = -2^43, then RT11 x VX takes it further down.
    GTE_Reset();
    GTE_CTC2((uint32_t)INT32_MIN, 5);
    GTE_CTC2(0x7FFF, 0);
    vertex(0, -0x8000, 0, 0);
    GTE_RunCommand(0x12 | SF);
    EXPECT_EQ(GTE_CFC2(FLAG) & bits({31, 27}), bits({31, 27}));
}

TEST(GteInterp, NclipReadsTheProjectedVertices)
{
    identity();
    vertex(0, 0, 0, 0x100);
    vertex(1, 64, 0, 0x100);
    vertex(2, 0, 64, 0x100);
    ASSERT_EQ(GTE_RunCommand(0x30 | SF), 1);
    GTE_MTC2(0, SXY0);
    GTE_MTC2(0, SXY0 + 1);
    GTE_MTC2(0, SXY2);
    GTE_RunCommand(0x06);
    EXPECT_EQ((int32_t)GTE_MFC2(MAC0), 64 * 64);
    EXPECT_EQ(GTE_CFC2(FLAG), 0u);
    const GteProjectedVertex *pv = GTE_ProjectedVertices();
    EXPECT_EQ(pv[0].sx, 0);
    EXPECT_EQ(pv[0].sy, 64);
    EXPECT_EQ(pv[1].sx, 64);
    EXPECT_FLOAT_EQ(pv[1].x, 64.0f * 4096.0f / 524288.0f);
}

TEST(GteInterp, AverageDepthOverflow)
{
    GTE_Reset();
    GTE_CTC2(0x4000, 29);  // ZSF3 x (0xFFFF + 0xFFFF + 2) = 0x80000000
    GTE_MTC2(0xFFFF, 17);
    GTE_MTC2(0xFFFF, 18);
    GTE_MTC2(2, 19);
    GTE_RunCommand(0x2D);
    EXPECT_EQ(GTE_CFC2(FLAG), 0x80050000u);
    EXPECT_EQ(GTE_MFC2(7), 0xFFFFu);
}

TEST(GteInterp, UnknownOpcodeOnlyClearsFlag)
{
    GTE_Reset();
    GTE_MTC2(0x1234, MAC1);
    GTE_CTC2(0x00400000, FLAG);
    uint32_t before[64], after[64];
    GTE_GetRegisters(before);
    EXPECT_EQ(GTE_RunCommand(0x02), 0);
    GTE_GetRegisters(after);
    before[32 + FLAG] = 0;
    EXPECT_EQ(memcmp(before, after, sizeof before), 0);
    EXPECT_EQ(GTE_RunCommand(0x00 | SF), 1) << "opcode 0 is RTPS";
}

TEST(GteInterp, PgxpIndex)
{
    identity();
    PGXP_ClearCache();
    EXPECT_EQ(PGXP_GetIndex(1), -1) << "nothing recorded yet";
    vertex(0, 1, 2, 0x100);
    GTE_RunCommand(0x01 | SF);
    GTE_RunCommand(0x01 | SF);
    EXPECT_EQ(PGXP_GetIndex(0), 2);
    EXPECT_EQ(PGXP_GetIndex(1), 2);
    EXPECT_EQ(PGXP_GetIndex(1), -1) << "consumed";
    PGXP_ClearCache();
    EXPECT_EQ(PGXP_GetIndex(0), 0);
}
