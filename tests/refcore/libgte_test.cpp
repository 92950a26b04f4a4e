// RefCore's LIBGTE: set-up, the matrix stack, products, transforms and the table functions.
#include "refcore/libgte.h"
#include "refcore/gte_interp.h"
#include <gtest/gtest.h>
#include <cmath>
#include <string>

namespace {

// Checks the fixed-point geometry library against hand-worked numbers and against double-precision
// maths. Set-up calls leave their matrices, offsets and depth-cue factors in the GTE control
// registers, where later transforms pick them up, so the tests read results either from output
// arguments or back through GTE_CFC2. That register state outlives a test, which is why those that
// depend on it start with GTE_Reset and load rotation, translation or lights before transforming.
// The helpers work in 4.12 matrices, where 4096 is 1.0, and in angles of 4096 units a turn.
GteMatrix identity(void)
{
    GteMatrix m = {};
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 4096;
    return m;
}

// Row-major 3x3 product in doubles of 4.12 matrices, for comparison.
void reference_product(const GteMatrix &a, const GteMatrix &b, double out[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            out[i][j] = 0;
            // A single division by 4096 keeps the sum in 4.12 units, so 1.0 x 1.0 is 4096 * 4096 /
            // 4096 = 4096 and compares directly with a library matrix.
            for (int k = 0; k < 3; k++) out[i][j] += a.m[i][k] * (double)b.m[k][j] / 4096.0;
        }
}

// Turns an identity matrix about axis 0, 1 or 2 (x, y, z), so the result is the pure rotation;
// another axis number gives the identity back.
GteMatrix axis(int which, int angle)
{
    GteMatrix m = identity();
    if (which == 0) GteRotateX(angle, &m);
    if (which == 1) GteRotateY(angle, &m);
    if (which == 2) GteRotateZ(angle, &m);
    return m;
}

// Compares the nine rotation entries only, with the tolerance in units of 1/4096; a test that
// cares about the translation checks t itself.
void expect_near(const GteMatrix &got, const double want[3][3], double tolerance)
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(got.m[i][j], want[i][j], tolerance) << i << "," << j;
}

} // namespace

TEST(LibGte, InitGeomWritesOnlyTheLowHalves)
{
    GTE_Reset();
    uint32_t regs[64] = {};
    GTE_GetRegisters(regs);
    // Marks the upper halves so that a full-width write shows: -98 written whole would read
    // 0xFFFFFF9E, while a low-half write gives 0xBBBBFF9E.
    regs[32 + 26] = 0xAAAA0000;
    regs[32 + 27] = 0xBBBB0000;
    regs[32 + 29] = 0xCCCC0000;
    regs[32 + 30] = 0xDDDD0000;
    GTE_SetRegisters(regs);
    InitGeom();
    EXPECT_EQ(GTE_CFC2(26), 0xAAAA0000u | 1000);
    EXPECT_EQ(GTE_CFC2(27), 0xBBBB0000u | (uint16_t)-98);
    EXPECT_EQ(GTE_CFC2(29), 0xCCCC0000u | 341);
    EXPECT_EQ(GTE_CFC2(30), 0xDDDD0000u | 256);
    EXPECT_EQ(GTE_CFC2(28), 340u);
    EXPECT_EQ(GTE_CFC2(24), 0u);
    // The offsets are held as 16.16 fixed point, so 160 becomes 0x00A00000 and -120 becomes
    // 0xFF880000.
    SetGeomOffset(160, -120);
    EXPECT_EQ(GTE_CFC2(24), 160u << 16);
    EXPECT_EQ(GTE_CFC2(25), (uint32_t)-120 << 16);
    SetGeomScreen(512);
    EXPECT_EQ(GTE_CFC2(26), 0xAAAA0000u | 512);
}

TEST(LibGte, MatrixStackLimits)
{
    GTE_Reset();
    testing::internal::CaptureStdout();
    PopMatrix();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error: Can't pop matrix,stack is empty!\n");
    // The failed pop must leave rotation and translation (registers 0 to 7) as the reset left
    // them.
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(GTE_CFC2((int)i), 0u);

    testing::internal::CaptureStdout();
    // One push more than the stack holds: TRX 0 to 19 are stored and the push of 20 is refused
    // with the message.
    for (int i = 0; i < 21; i++) {
        GTE_CTC2((uint32_t)i, 5);  // TRX tells the entries apart
        PushMatrix();
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error: Can't push matrix,stack(max 20) is full!\n");

    testing::internal::CaptureStdout();
    // Pops come back last in, first out, starting at 19, which shows that the refused push did not
    // overwrite the top entry.
    for (int i = 19; i >= 0; i--) {
        PopMatrix();
        EXPECT_EQ(GTE_CFC2(5), (uint32_t)i);
    }
    // A value never pushed: it must survive the pop from the empty stack, and the single message
    // captured shows that the 20 pops before it succeeded.
    GTE_CTC2(77, 5);
    PopMatrix();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error: Can't pop matrix,stack is empty!\n");
    EXPECT_EQ(GTE_CFC2(5), 77u);
}

TEST(LibGte, SetupFunctions)
{
    GTE_Reset();
    GteMatrix m = {};
    m.m[0][0] = 1;
    m.m[0][1] = 2;
    m.m[0][2] = 3;
    m.m[1][0] = 4;
    m.m[2][2] = -5;
    m.t[0] = 100;
    m.t[2] = -7;
    GteSetRotation(&m);
    // Entries are packed in row order, two to a register with the earlier one in the low half; the
    // ninth stands alone in register 4, sign-extended, so -5 reads 0xFFFFFFFB.
    EXPECT_EQ(GTE_CFC2(0), 0x00020001u);
    EXPECT_EQ(GTE_CFC2(1), 0x00040003u);
    EXPECT_EQ(GTE_CFC2(4), 0xFFFFFFFBu);
    GteSetLightMatrix(&m);
    EXPECT_EQ(GTE_CFC2(8), 0x00020001u);
    GteSetLightColorMatrix(&m);
    EXPECT_EQ(GTE_CFC2(20), 0xFFFFFFFBu);
    SetTransMatrix(&m);
    EXPECT_EQ(GTE_CFC2(5), 100u);
    EXPECT_EQ(GTE_CFC2(7), (uint32_t)-7);
    GteSetBackgroundColor(1, 2, 3);
    // Colour components are stored times 16: blue 3 becomes 48, and the far colour's red 16
    // becomes 256.
    EXPECT_EQ(GTE_CFC2(15), 48u);
    GteSetFarColor(16, 0, 0);
    EXPECT_EQ(GTE_CFC2(21), 256u);

    GteSetFogNear(100, 320);
    EXPECT_EQ((int32_t)GTE_CFC2(27), -100);
    EXPECT_EQ(GTE_CFC2(28), 0x1400000u);
    GteSetFogRange(1000, 1099, 512);  // a range of 99 changes nothing
    EXPECT_EQ((int32_t)GTE_CFC2(27), -100);
    GteSetFogRange(1000, 3000, 512);
    // 1000 * 3000 / 2000 = 1500, scaled by 256 / 512, gives a depth factor of -750.
    EXPECT_EQ((int32_t)GTE_CFC2(27), -1500 * 256 / 512);
    EXPECT_EQ(GTE_CFC2(28), (uint32_t)((3000 * 4096 / 2000) << 12));
    // The same sum with a screen distance of 1 would be -2000 * 256 = -512000, far outside 16
    // bits, so it stops at -0x7FFF.
    GteSetFogRange(1000, 2000, 1);  // the depth factor is clamped
    EXPECT_EQ((int32_t)GTE_CFC2(27), -0x7FFF);
}

TEST(LibGte, TableFunctions)
{
    const struct { int angle, sin, cos; } trig[] = {
        {0, 0, 4096}, {1024, 4096, 0}, {512, 2896, 2896}, {-1024, -4096, 0}, {2048, 0, -4096},
        {4096 + 1024, 4096, 0}, {-512, -2896, 2896},
    };
    for (const auto &t : trig) {
        EXPECT_EQ(GteSin(t.angle), t.sin) << t.angle;
        EXPECT_EQ(GteCos(t.angle), t.cos) << t.angle;
    }
    // Every table entry: the nearest integer to 4096 sin and cos.
    for (int i = 0; i < 4096; i++) {
        ASSERT_EQ(GteSin(i), std::lround(4096.0 * std::sin(2.0 * M_PI * i / 4096.0))) << i;
        ASSERT_EQ(GteCos(i), std::lround(4096.0 * std::cos(2.0 * M_PI * i / 4096.0))) << i;
    }
    // INT32_MIN is a whole number of turns, hence 0; it is also the one int that cannot be
    // negated, so folding negative angles by a plain minus would overflow.
    EXPECT_EQ(GteSin(INT32_MIN), 0);
    // The arctangent table: its first entries, then within a unit of the angle and rising.
    const int first[] = {0, 1, 2, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 9, 9, 10};
    for (int i = 0; i < 16; i++) EXPECT_EQ(GteAtan2(i, 1024), first[i]) << i;
    for (int i = 1; i <= 1024; i++) {
        ASSERT_NEAR(GteAtan2(i, 1024), std::atan(i / 1024.0) * 2048.0 / M_PI, 1.0) << i;
        ASSERT_GE(GteAtan2(i, 1024), GteAtan2(i - 1, 1024)) << i;
    }
    EXPECT_EQ(GteAtan2(1024, 1024), 512);
    // Covers the undefined direction (0, 0), which gives 0, the axes and the quadrants; with 1 <<
    // 30, scaling by 1024 before the division would not fit 32 bits.
    const struct { int y, x, want; } atan[] = {
        {0, 0, 0},     {0, -1, 2048}, {-1, 0, -1024}, {1, 1, 512},  {0, 5, 0},
        {1, -1, 1536}, {-1, -1, -1536}, {1 << 30, 1, 1024}, {1, 1 << 30, 0},
    };
    for (const auto &a : atan) EXPECT_EQ(GteAtan2(a.y, a.x), a.want) << a.y << "," << a.x;
    // Off the axes the table lies within a unit of the true angle, small and wide inputs alike.
    const struct { int y, x; } slopes[] = {{1, 2}, {1 << 22, 1 << 23}, {-300, 1000}, {999, -1000},
                                           {1 << 29, 3}, {7, 1 << 30}};
    for (const auto &a : slopes)
        EXPECT_NEAR(GteAtan2(a.y, a.x), std::atan2((double)a.y, (double)a.x) * 2048.0 / M_PI, 1.0)
            << a.y << "," << a.x;

    // Zero and powers of four have exact roots, for example 0x40000000 = 4^15 gives 2^15 = 32768.
    const struct { int n, want; } roots[] = {
        {0, 0}, {1, 1}, {4, 2}, {0x40000000, 32768}, {4096 * 4096, 4096},
    };
    for (const auto &r : roots) EXPECT_EQ(GteSqrt(r.n), r.want) << r.n;
    // Elsewhere the root comes from eight bits of the input: within 1%.
    for (int n : {3, 1000, 1000000, 123456789, 0x7FFFFFFF})
        EXPECT_NEAR(GteSqrt(n), std::sqrt((double)n), std::sqrt((double)n) / 100 + 1) << n;
}

TEST(LibGte, MatrixProducts)
{
    GTE_Reset();
    const GteMatrix rx = axis(0, 300), ry = axis(1, -700), rz = axis(2, 1234);
    double want[3][3];

    GteMatrix m2 = {};
    // A marker in the output's translation, to tell a product that leaves it alone from one that
    // clears it.
    m2.t[1] = 99;
    MulMatrix0(&rx, &ry, &m2);
    reference_product(rx, ry, want);
    expect_near(m2, want, 1.0);
    EXPECT_EQ(m2.t[1], 99) << "MulMatrix0 leaves the translation";

    GteMatrix m0 = rx;
    m0.t[0] = 5;
    // The product is the same rx x ry as above, but it replaces the first operand here, and the
    // second one in GteMulMatrixInto.
    MulMatrix(&m0, &ry);
    expect_near(m0, want, 1.0);
    EXPECT_EQ(m0.t[0], 0) << "MulMatrix clears the translation";

    GteMatrix into = ry;
    into.t[2] = 3;
    GteMulMatrixInto(&rx, &into);
    expect_near(into, want, 1.0);
    EXPECT_EQ(into.t[2], 0);

    // Composition: rotation of the second translation plus the first translation.
    GteMatrix a = rz, b = identity(), c = {};
    a.t[0] = 10;
    b.t[0] = 1000;
    GteComposeMatrix(&a, &b, &c);
    // With the second translation along x only, the first column of rz decides the result: 10 +
    // 1000 * -1297 / 4096 is about -307.
    EXPECT_NEAR(c.t[0], 10 + 1000 * rz.m[0][0] / 4096.0, 1.0);
    EXPECT_NEAR(c.t[1], 1000 * rz.m[1][0] / 4096.0, 1.0);
    // Cut to 16 bits, 3000000 would become -14656.
    b.t[0] = 3000000;  // beyond 16 bits: the long form keeps it
    GteComposeMatrixLong(&a, &b, &c);
    EXPECT_NEAR(c.t[0], 10 + 3000000.0 * rz.m[0][0] / 4096.0, 2.0);
    EXPECT_NEAR(c.t[1], 3000000.0 * rz.m[1][0] / 4096.0, 2.0);
}

TEST(LibGte, ClosedFormRotations)
{
    const GteSVector angles = {300, -700, 1234, 0};
    const GteMatrix rx = axis(0, angles.x), ry = axis(1, angles.y), rz = axis(2, angles.z);
    double xy[3][3], want[3][3];
    GteMatrix rxry = {};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            reference_product(rx, ry, xy);
            // The first product is rounded back to 4.12 so that it can be an operand again; that
            // rounding is one reason the tolerance is 3 units here and not 1.
            rxry.m[i][j] = (int16_t)std::lround(xy[i][j]);
        }
    GteMatrix m = {};
    GteRotationXYZ(&angles, &m);
    reference_product(rxry, rz, want);
    expect_near(m, want, 3.0);

    GteMatrix ryrx = {};
    reference_product(ry, rx, xy);
    for (int i = 0; i < 9; i++) ryrx.m[i / 3][i % 3] = (int16_t)std::lround(xy[i / 3][i % 3]);
    // m still holds the previous result, so the call has to overwrite all nine entries to pass.
    GteRotationYXZ(&angles, &m);
    reference_product(ryrx, rz, want);
    expect_near(m, want, 3.0);

    // ZYX: Rz x Ry x Rx, built by the single-axis rotations.
    GteMatrix rzry = {};
    reference_product(rz, ry, xy);
    for (int i = 0; i < 9; i++) rzry.m[i / 3][i % 3] = (int16_t)std::lround(xy[i / 3][i % 3]);
    GteRotationZYX(&angles, &m);
    reference_product(rzry, rx, want);
    expect_near(m, want, 3.0);
}

TEST(LibGte, VectorTransforms)
{
    GTE_Reset();
    const GteMatrix rz = axis(2, 1024);  // a quarter turn: (x, y) -> (-y, x)
    GteSetRotation(&rz);
    GteMatrix t = identity();
    t.t[0] = 50;
    SetTransMatrix(&t);
    const GteSVector v = {100, 20, 7, 0};
    GteVector out;
    // A nonzero start value, so that the 0 expected below proves the flag was written.
    int32_t flag = -1;
    EXPECT_EQ(GteRotateTranslate(&v, &out, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(out.x, 50 - 20);
    EXPECT_EQ(out.y, 100);
    EXPECT_EQ(out.z, 7);
    GteSVector s;
    GteRotateTranslateShort(&v, &s, &flag);
    EXPECT_EQ(s.x, 30);

    // The translation of 50 is still loaded but must not be added: x is -20, not 30.
    GteApplyRotation(&v, &out);
    EXPECT_EQ(out.x, -20);
    // Components beyond 16 bits, which a GteSVector could not hold; the quarter turn moves them
    // between x and y without loss.
    const GteVector big = {1 << 20, -(3 << 18), 12345, 0};
    GteApplyRotationLong(&big, &out);
    EXPECT_EQ(out.x, 3 << 18);
    EXPECT_EQ(out.y, 1 << 20);
    EXPECT_EQ(out.z, 12345);

    GteMatrix rows = identity();
    // Uses the rotation still loaded from rz and treats each row as a vector, so (0, 1, 0) becomes
    // (-1, 0, 0).
    GteRotateRows(&rows);
    EXPECT_EQ(rows.m[0][1], 4096);  // row (1, 0, 0) turned to (0, 1, 0)
    EXPECT_EQ(rows.m[1][0], -4096);

    GteMatrix scaled = identity();
    const GteVector k = {2048, 4096, 8192, 0};
    GteScaleRows(&scaled, &k);
    EXPECT_EQ(scaled.m[0][0], 2048);
    EXPECT_EQ(scaled.m[2][2], 8192);
}

TEST(LibGte, ProjectionAndWinding)
{
    GTE_Reset();
    InitGeom();
    SetGeomOffset(160, 120);
    // Must follow InitGeom, which sets the screen distance to 1000.
    SetGeomScreen(256);
    const GteMatrix id = identity();
    GteSetRotation(&id);
    SetTransMatrix(&id);
    const GteSVector a = {0, 0, 512, 0}, b = {100, 0, 512, 0}, c = {0, 100, 512, 0},
                     d = {100, 100, 512, 0};
    int32_t sxy, p, flag;
    EXPECT_EQ(GteProject(&b, &sxy, &p, &flag), 512 >> 2);
    // y is packed in the high half and x in the low: x = 160 + 100 * 256 / 512 = 210, y = 120.
    EXPECT_EQ(sxy, (int32_t)(120u << 16 | 210u));
    // With the factors -98 and 340 and a quotient of 256 / 512 = 0x8000, the cue is -98 * 32768 +
    // 340, which is negative, so it is clamped to 0 and bit 12 is raised.
    EXPECT_EQ(flag, 1 << 12) << "InitGeom's depth cue is below 0 here";

    int32_t s0, s1, s2, s3;
    GteProject3(&a, &b, &c, &s0, &s1, &s2, &p, &flag);
    EXPECT_EQ(s0, (int32_t)(120u << 16 | 160u));
    EXPECT_EQ(s2, (int32_t)(170u << 16 | 160u));
    // Whatever the arguments say, the winding is that of the last three projections.
    EXPECT_GT(GteWinding(0, 0, 0), 0);

    int32_t otz = -1;
    EXPECT_GT(GteProjectQuadCulled(&a, &b, &c, &d, &s0, &s1, &s2, &s3, &p, &otz, &flag), 0);
    EXPECT_EQ(s3, (int32_t)(170u << 16 | 210u));
    // The four depths of 512 sum to 2048, and the averaging factor 256 from InitGeom makes that
    // 2048 * 256 / 4096 = 128.
    EXPECT_EQ(otz, 512 * 4 * 256 >> 12);
    otz = -1;
    s3 = -1;
    // Swapping b and c reverses the winding to -2500; the outputs were set to -1 beforehand to
    // show they stay untouched.
    EXPECT_LT(GteProjectQuadCulled(&a, &c, &b, &d, &s0, &s1, &s2, &s3, &p, &otz, &flag), 0);
    EXPECT_EQ(s3, -1) << "a back face projects no fourth vertex";
    EXPECT_EQ(otz, -1);

    GteProject4(&a, &b, &c, &d, &s0, &s1, &s2, &s3, &p, &flag);
    EXPECT_EQ(s0, (int32_t)(120u << 16 | 160u));
    EXPECT_EQ(s3, (int32_t)(170u << 16 | 210u));
}

TEST(LibGte, LightingAndColour)
{
    GTE_Reset();
    GteMatrix l = {};
    l.m[0][2] = 4096;  // light along z
    GteSetLightMatrix(&l);
    GteMatrix lc = {};
    // The first column carries the first light's strength into red, green and blue alike.
    lc.m[0][0] = lc.m[1][0] = lc.m[2][0] = 4096;  // white light
    GteSetLightColorMatrix(&lc);
    GteSetBackgroundColor(0, 0, 0);
    const GteSVector n = {0, 0, 2048, 0};  // half facing
    GteVector dot;
    GteLightDot(&n, &dot);
    EXPECT_EQ(dot.x, 2048);
    GteColor out;
    // The half-strength 2048 becomes 2048 / 16 = 0x80 in each component.
    EXPECT_EQ(GteLightColor(&n, &out), 0x00808080u);
    const GteColor c = {200, 100, 50, 0x30};
    GteLightColorTint(&n, &c, &out);
    // Half light halves the colour, 200 to 100 and 100 to 50, while the code byte passes through
    // unchanged.
    EXPECT_EQ(out.r, 100);
    EXPECT_EQ(out.g, 50);
    EXPECT_EQ(out.code, 0x30);
    GteSetFarColor(255, 255, 255);
    // The second argument blends towards the far colour: 0 keeps the input and 4096 replaces it.
    GteDepthColor(&c, 0, &out);
    EXPECT_EQ(out.r, 200);
    GteDepthColor(&c, 4096, &out);
    EXPECT_EQ(out.r, 255) << "full depth cue reaches the far colour";
    const GteVector half = {2048, 2048, 2048, 0};
    // Takes the light as a ready vector instead of working it out from a normal: blue is 50 * 2048
    // / 4096 = 25.
    GteColorTint(&half, &c, &out);
    EXPECT_EQ(out.b, 25);
}
