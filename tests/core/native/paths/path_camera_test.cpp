// The render paths' geometry kit on a real guest image: the camera snapshot and its copy, the
// matrix words, both projections (and the clamped one against the runtime's own RTPS), the
// game's sine table, colours, texture words and the screen winding.
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/paths/path_camera.h"
#include "core/runtime/gte.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <random>

namespace {

const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};

// The fields not set here stay zero, including the matrix, screen offsets and bounds, so a test
// that reads them must fill them in first.
NativeCamera plain_camera(double h)
{
    NativeCamera c = {};
    c.h = c.eff_h = h;
    c.fov_factor = 1.0;
    return c;
}

class PathCamera : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        fov_census_on.store(0);
    }
    void TearDown() override
    {
        // Each of these settings outlives a test, so one left behind would change what the next
        // test's snapshot sees.
        game_profile_set_for_test(nullptr);
        canon_set_interp_on(0);
        canon_positions_clear();
        test_capture_stderr([] {
            native_set_aspect(-1.0f);
            native_set_fov(0);
        });
    }
};

TEST_F(PathCamera, MatrixWordsSignExtendEachHalf)
{
    int32_t m[9];
    // Each word holds two elements, low half first: 0x80007FFF gives 32767, then -32768. The fifth
    // word supplies only its low half, so 0xABCD is dropped.
    path_matrix_from_words(0x80007FFFu, 0x0001FFFFu, 0x12348000u, 0xFFFF0000u, 0xABCD8001u, m);
    const int32_t want[9] = {32767, -32768, -1, 1, -32768, 0x1234, 0, -1, -32767};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(m[i], want[i]) << "element " << i;

    // The product's 64-bit sums and arithmetic shift: -1 x 1 >> 12 is -1, not 0.
    const int32_t a[9] = {-1, 0, 0, 0, 32767, 0, 0, 0, -32768};
    const int32_t b[9] = {1, 0, 0, 0, 32767, 0, 0, 0, -32768};
    int32_t c[9];
    path_matrix_mul(a, b, c);
    EXPECT_EQ(c[0], -1);
    // The products come to 262128 and 262144, well past 16 bits, so the result is not saturated to
    // the range of a matrix element.
    EXPECT_EQ(c[4], (int32_t)((int64_t)32767 * 32767 >> 12));
    EXPECT_EQ(c[8], (int32_t)((int64_t)32768 * 32768 >> 12));
}

TEST_F(PathCamera, SnapshotReadsTheCameraBlockAndTheScreenRegisters)
{
    const int16_t m[9] = {4096, -2, 3, -4, 4096, 6, 7, -32768, 4096};
    const int32_t pos[3] = {-100000, 25, 70000};
    gf_camera(m, IDENTITY, pos, 0x00112233u);
    // The offsets are 16.16 fixed point: 256 << 16 with 0x8000 is 256.5. H is a plain integer.
    gf_gte_screen(256 << 16 | 0x8000, -(120 << 16), 341);
    NativeCamera c;
    path_camera_snapshot(gf_cpu(), &c);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(c.matrix[i], m[i]);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(c.pos[i], pos[i]);
        EXPECT_EQ(c.eff_pos[i], pos[i]);
    }
    EXPECT_EQ(c.interpolated, 0u);
    EXPECT_EQ(c.ofx, 256.5);
    EXPECT_EQ(c.ofy, -120.0);
    EXPECT_EQ(c.h, 341.0);
    EXPECT_EQ(c.fov_factor, 1.0);
    EXPECT_EQ(c.eff_h, 341.0);
    EXPECT_EQ(c.stretched, 0u);

    // An interpolated position of the camera's record for this present.
    canon_positions_clear();
    canon_set_interp_on(1);
    const int32_t prev[3] = {0, 0, 0}, cur[3] = {100, 200, -300};
    // The record is keyed by the profile's camera address, which is where the snapshot looks it
    // up. A quarter of the way from 0 to (100, 200, -300) is (25, 50, -75).
    canon_store_lerp_position(game_profile().camera, prev, cur, 0.25);
    path_camera_snapshot(gf_cpu(), &c);
    EXPECT_EQ(c.interpolated, 1u);
    EXPECT_EQ(c.eff_pos[0], 25.0);
    EXPECT_EQ(c.eff_pos[1], 50.0);
    EXPECT_EQ(c.eff_pos[2], -75.0);
    // Interpolation replaces only the effective position; pos still holds what the guest wrote.
    EXPECT_EQ(c.pos[2], 70000.0);
}

TEST_F(PathCamera, StretchedFromTheWidenFactorOrANarrowerFov)
{
    gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
    gf_gte_screen(0, 0, 341);
    // The aspect whose widen factor is 1.0001 exactly (the bound is exclusive), and the next.
    float at_edge = 0;
    test_capture_stderr([&] {
        // Starts one float below the computed aspect, because rounding may put the exact match on
        // a neighbour, then tries up to 64 successive floats.
        float a = std::nextafter(1.0001f * (4.0f / 3.0f), 0.0f);
        for (int i = 0; i < 64 && !at_edge; i++, a = std::nextafter(a, 10.0f)) {
            native_set_aspect(a);
            if (native_widen_factor() == 1.0001f) at_edge = a;
        }
    });
    // A zero here would turn the edge row below into another "follow the window" case and test
    // nothing about the bound.
    ASSERT_NE(at_edge, 0.0f);
    float above = at_edge;
    test_capture_stderr([&] {
        do {
            // Neighbouring aspects can round to the same factor, so this steps on until the factor
            // really changes.
            above = std::nextafter(above, 10.0f);
            native_set_aspect(above);
        } while (native_widen_factor() == 1.0001f);
    });
    struct Case {
        float aspect; // 0: follow the window (no widening headless)
        float fov;
        bool stretched;
    } cases[] = {
        {0, 0, false},
        {at_edge, 0, false},
        {above, 0, true},
        {16.0f / 9.0f, 0, true},
        {0, 120, true},
    };
    for (const Case &k : cases) {
        test_capture_stderr([&] {
            native_set_aspect(k.aspect > 0 ? k.aspect : -1.0f);
            native_set_fov(k.fov);
        });
        NativeCamera c;
        path_camera_snapshot(gf_cpu(), &c);
        EXPECT_EQ(c.stretched != 0, k.stretched) << "aspect " << k.aspect << " fov " << k.fov
                                                 << " stretch " << c.stretch;
        // A set field of view of 120 shortens the effective H, so the factor falls below 1.
        if (k.fov > 0) {
            EXPECT_LT(c.fov_factor, 1.0);
        }
        EXPECT_DOUBLE_EQ(c.eff_h, c.h * c.fov_factor);
        float x0, x1;
        native_widen_x_range(&x0, &x1);
        EXPECT_EQ(c.left_bound, x0);
        EXPECT_EQ(c.right_bound, x1);

        NativeCamera copy;
        path_camera_copy(&c, &copy);
        // The copy drops the field-of-view scaling and goes back to the plain H, but keeps the
        // stretch values of its source.
        EXPECT_EQ(copy.eff_h, c.h);
        EXPECT_EQ(copy.fov_factor, 1.0);
        EXPECT_EQ(copy.stretch, c.stretch);
        EXPECT_EQ(copy.stretched, c.stretched);
    }
}

TEST_F(PathCamera, BasisNormalisesRowsButLeavesAZeroRow)
{
    NativeCamera c = plain_camera(300);
    // Row 0 is (0, 3, 4) in 4.12 with length 5, so it normalises to (0, 0.6, 0.8). Row 1 has
    // length zero and must stay zero, since dividing by its length would give NaN.
    const int32_t m[9] = {0, 3 * 4096, 4 * 4096, 0, 0, 0, -4096, 0, 0};
    for (int i = 0; i < 9; i++)
        c.matrix[i] = m[i];
    c.eff_pos[0] = 1.5;
    CameraBasis b;
    path_camera_basis(&c, &b);
    EXPECT_EQ(b.valid, 1u);
    EXPECT_FLOAT_EQ(b.rows[0][1], 0.6f);
    EXPECT_FLOAT_EQ(b.rows[0][2], 0.8f);
    EXPECT_EQ(b.rows[1][0], 0.0f);
    EXPECT_EQ(b.rows[2][0], -1.0f);
    // The basis takes the effective position, which may be interpolated, rather than pos.
    EXPECT_EQ(b.position[0], 1.5f);
}

TEST_F(PathCamera, PlainProjectionSaturation)
{
    const int32_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    // The flag is set when H is at least twice the depth, or when a component leaves the signed
    // 16-bit range. It only reports: the coordinates are still computed from the unclamped values,
    // as in the fourth row, where x stays 32768.
    struct Case {
        double x, y, z, h;
        int saturated;
        double sx; // with ofx 10
    } cases[] = {
        {5, 0, 0, 200, 1, 10 + 200 * 5},     // on the camera plane: divides by 1
        {10, 0, 100, 200, 1, 10 + 20},       // H = 2 z'
        {101, 0, 101, 200, 0, 10 + 200},     // just past it
        {32768, 0, 5000, 200, 1, 10 + 200 * 32768.0 / 5000},
        {0, -32769, 5000, 200, 1, 10},
        {0, 0, -1, 200, 1, 10},
    };
    for (const Case &k : cases) {
        NativeCamera cam = plain_camera(k.h);
        double sx, sy;
        // Starts at -1 so that a flag left unwritten fails the comparison.
        int32_t sat = -1;
        const double zp = path_project(id, nullptr, k.x, k.y, k.z, 10, 20, &cam, &sx, &sy, &sat);
        EXPECT_EQ(zp, k.z);
        EXPECT_EQ(sat, k.saturated) << k.x << "," << k.y << "," << k.z;
        EXPECT_DOUBLE_EQ(sx, k.sx) << k.z;
    }
    // A translation and the matrix's 4.12 scale.
    const int32_t half[9] = {2048, 0, 0, 0, 2048, 0, 0, 0, 2048};
    const double t[3] = {1, 2, 300};
    NativeCamera cam = plain_camera(200);
    double sx, sy;
    // Halving and then translating gives (5, 6, 400): 8 / 2 + 1, 8 / 2 + 2 and 200 / 2 + 300. The
    // saturation pointer may be null.
    EXPECT_EQ(path_project(half, t, 8, 8, 200, 0, 0, &cam, &sx, &sy, nullptr), 400.0);
    EXPECT_DOUBLE_EQ(sx, 200 * 5 / 400.0);
    EXPECT_DOUBLE_EQ(sy, 200 * 6 / 400.0);
}

TEST_F(PathCamera, ClampedProjectionRepeatsTheSaturatingDivide)
{
    // This is 0x1FFFF / 65536, the largest quotient the GTE's divide can return.
    const double ratio = 1.9999847412109375;
    // Here the inputs are clamped before the divide: x to 32767 and z to 65535 in the fourth row,
    // giving 32767 * 200 / 65535. Saturation is decided on the plain H, and the field-of-view
    // factor multiplies the result afterwards. With clamp set, the screen position is also held to
    // -1024..1023, so 600 * ratio becomes 1023.
    struct Case {
        double x, y, z, h, fov;
        int clamp;
        int saturated;
        double sx, sy; // ofx 0, ofy 0
    } cases[] = {
        {10, 20, 100, 200, 1, 0, 1, 10 * ratio, 20 * ratio},
        {10, 20, 100, 200, 1.5, 0, 1, 10 * ratio * 1.5, 20 * ratio * 1.5},
        {101, 0, 101, 200, 1, 0, 0, 200, 0},
        {65535, 0, 70000, 200, 1, 0, 0, 32767 * 200 / 65535.0, 0},
        {10, 0, 70000, 65535, 1, 0, 0, 10 * 65535 / 65535.0, 0},
        {10, 0, 70000, 65535 * 2, 1, 0, 1, 10 * ratio, 0},
        {10, 0, -5, 200, 1, 0, 1, 10 * ratio, 0},
        {10, 0, 0, 200, 1, 0, 1, 10 * ratio, 0},
        {-40000, 600, 0, 200, 1, 1, 1, -1024, 1023},
        {600, -600, 1, 200, 1, 1, 1, 1023, -1024},
        {300, 300, 1000, 200, 1, 1, 0, 60, 60},
    };
    for (const Case &k : cases) {
        NativeCamera cam = plain_camera(k.h);
        cam.fov_factor = k.fov;
        cam.eff_h = k.h * k.fov;
        ProjectedVertex v;
        path_project_clamped(k.x, k.y, k.z, 0, 0, &cam, k.clamp, &v);
        EXPECT_EQ((int)v.saturated, k.saturated) << k.x << "," << k.z << " H " << k.h;
        EXPECT_DOUBLE_EQ(v.sx, k.sx) << k.x << "," << k.z << " H " << k.h;
        EXPECT_DOUBLE_EQ(v.sy, k.sy) << k.x << "," << k.z << " H " << k.h;
        // The vertex keeps the view position as it was passed in; the clamped values serve the
        // divide alone.
        EXPECT_EQ(v.x, k.x);
        EXPECT_EQ(v.z, k.z);
    }
}

TEST_F(PathCamera, ProjectionCensusCounts)
{
    fov_census_on.store(1);
    // The counters run for the whole process, so the test compares differences from these starting
    // values.
    const uint32_t raw0 = fov_census.raw_sat, raw_eff0 = fov_census.raw_sat_eff,
                   gte0 = fov_census.gte_sat, gte_eff0 = fov_census.gte_sat_eff,
                   bound0 = fov_census.sxy_bound;
    NativeCamera cam = plain_camera(200);
    // Plain H 200 saturates down from z 100 and effective H 300 from z 150, so a point at z 120
    // counts only for the effective H.
    cam.eff_h = 300; // a widened camera: saturates later under the effective H
    cam.fov_factor = 1.5;
    const int32_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    double sx, sy;
    int32_t sat;
    path_project(id, nullptr, 0, 0, 0, 0, 0, &cam, &sx, &sy, &sat);   // both
    path_project(id, nullptr, 0, 0, 120, 0, 0, &cam, &sx, &sy, &sat); // eff only
    path_project(id, nullptr, 0, 0, 100, 0, 0, &cam, &sx, &sy, &sat); // both
    path_project(id, nullptr, 0, 0, 100, 0, 0, &cam, &sx, &sy, nullptr); // not asked
    EXPECT_EQ(fov_census.raw_sat - raw0, 2u);
    EXPECT_EQ(fov_census.raw_sat_eff - raw_eff0, 3u);

    ProjectedVertex v;
    path_project_clamped(0, 0, 100, 0, 0, &cam, 1, &v);      // saturated, eff
    path_project_clamped(0, 0, 120, 0, 0, &cam, 1, &v);      // eff only
    // At z 200 neither H saturates, so this point reaches only the screen-bound counter.
    path_project_clamped(9000, 9000, 200, 0, 0, &cam, 1, &v); // both sx and sy out: one count
    EXPECT_EQ(fov_census.gte_sat - gte0, 1u);
    EXPECT_EQ(fov_census.gte_sat_eff - gte_eff0, 2u);
    EXPECT_EQ(fov_census.sxy_bound - bound0, 1u);

    fov_census_on.store(0);
    // This point saturates, but with the census off the counter must not move.
    path_project_clamped(0, 0, -1, 0, 0, &cam, 1, &v);
    EXPECT_EQ(fov_census.gte_sat - gte0, 1u);
}

TEST_F(PathCamera, CameraProjectTakesTheComponentsRotated)
{
    NativeCamera cam = plain_camera(100);
    const int32_t m[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    for (int i = 0; i < 9; i++)
        cam.matrix[i] = m[i];
    cam.ofx = 160;
    cam.ofy = 120;
    // The components are taken in the order depth, x, y: 400 becomes z, 40 becomes x and -20
    // becomes y.
    const double p[3] = {400, 40, -20};
    ProjectedVertex v;
    path_camera_project(&cam, p, &v);
    EXPECT_EQ(v.x, 40.0);
    EXPECT_EQ(v.y, -20.0);
    EXPECT_EQ(v.z, 400.0);
    EXPECT_DOUBLE_EQ(v.sx, 160 + 40 * 100 / 400.0);
    EXPECT_DOUBLE_EQ(v.sy, 120 - 20 * 100 / 400.0);
}

// RTPS on an identity rotation with no translation against the clamped projection.
TEST_F(PathCamera, ClampedProjectionAgreesWithTheRuntimesRtps)
{
    CPUState *cpu = gf_cpu();
    // The fixed seed makes a failing point come up again on the next run.
    std::mt19937 rng(57);
    // Depth starts at 1 and ends at 32767, the largest positive value a vertex's signed 16-bit z
    // can hold.
    std::uniform_int_distribution<int> s16(-32768, 32767), zdist(1, 32767), hdist(120, 1000),
        off(-(1024 << 16), 1024 << 16);
    int mismatched_flags = 0, far_off = 0, saturated = 0;
    // The runtime names each flagged RTPS on stderr: kept out of the test log.
    test_capture_stderr([&] {
        for (int i = 0; i < 100000; i++) {
            const int x = s16(rng), y = s16(rng), z = zdist(rng), h = hdist(rng);
            const int32_t ofx = off(rng), ofy = off(rng);
            uint32_t *c = cpu->cop2_ctrl, *d = cpu->cop2_data;
            // Control words 0, 2 and 4 carry the diagonal in their low halves, so the rotation is
            // 1.0 and the input vertex is already the view position.
            c[0] = 0x1000;
            c[1] = 0;
            c[2] = 0x1000;
            c[3] = 0;
            c[4] = 0x1000;
            c[5] = c[6] = c[7] = 0;
            c[24] = (uint32_t)ofx;
            c[25] = (uint32_t)ofy;
            c[26] = (uint32_t)h;
            c[31] = 0;
            // x is narrowed to 16 bits first; otherwise the sign bits of a negative x would
            // overwrite y.
            d[0] = (uint32_t)(uint16_t)y << 16 | (uint16_t)x;
            d[1] = (uint32_t)z;
            gte_rtps(cpu, 0x00080001u);
            // Bit 17 of the GTE flag register is the divide overflow.
            const bool rtps_sat = (c[31] >> 17) & 1;
            const double rx = (int16_t)(d[14] & 0xFFFF), ry = (int16_t)(d[14] >> 16);

            NativeCamera cam = plain_camera(h);
            ProjectedVertex v;
            path_project_clamped(x, y, z, ofx / 65536.0, ofy / 65536.0, &cam, 1, &v);
            if ((v.saturated != 0) != rtps_sat) mismatched_flags++;
            if (rtps_sat) {
                // Overflowed points are compared by flag only, and their pixels are left out.
                saturated++;
                continue;
            }
            // RTPS keeps the pixel its divide floors to; the projection is sub-pixel.
            if (std::fabs(std::floor(v.sx) - rx) > 1 || std::fabs(std::floor(v.sy) - ry) > 1) {
                // Every mismatch is counted, but only the first five are printed.
                if (far_off++ < 5)
                    ADD_FAILURE() << x << "," << y << "," << z << " H " << h << ": " << v.sx << ","
                                  << v.sy << " vs " << rx << "," << ry;
            }
        }
    });
    EXPECT_EQ(mismatched_flags, 0);
    EXPECT_EQ(far_off, 0);
    EXPECT_GT(saturated, 0); // the seeded points reach the divide's overflow
}

TEST_F(PathCamera, SineTableInterpolatesAndWraps)
{
    gf_sine_table();
    CPUState *cpu = gf_cpu();
    double s, c, s2, c2;
    // A full turn is 256 steps, so -1 and 255 are the same angle.
    path_guest_sincos(cpu, -1, &s, &c);
    path_guest_sincos(cpu, 255, &s2, &c2);
    EXPECT_EQ(s, s2);
    EXPECT_EQ(c, c2);
    EXPECT_EQ(s, gf_sine_entry(255));
    path_guest_sincos(cpu, 255.5, &s, &c);
    EXPECT_DOUBLE_EQ(s, (gf_sine_entry(255) + gf_sine_entry(0)) / 2.0);
    // The cosine is the sine entry 64 further on. The angle wraps before that offset is added: 255
    // reads entry 319, while its neighbour 256 becomes 0 and reads entry 64.
    EXPECT_DOUBLE_EQ(c, (gf_sine_entry(319) + gf_sine_entry(64)) / 2.0);
    path_guest_sincos(cpu, 512 + 32.25, &s, &c);
    EXPECT_DOUBLE_EQ(s, gf_sine_entry(32) + (gf_sine_entry(33) - gf_sine_entry(32)) * 0.25);

    int32_t si, ci;
    path_guest_sincos_rounded(cpu, 200.5, &si, &ci); // halves round away from zero
    path_guest_sincos(cpu, 200.5, &s, &c);
    EXPECT_EQ(si, (int32_t)std::round(s));
    EXPECT_EQ(ci, (int32_t)std::round(c));

    int32_t pairs[6];
    // The angles are packed one per byte from bits 16-23 downwards, here 0x40, 0x20 and 0x01, and
    // the top byte 0xAA is ignored. Each yields a sine and then a cosine.
    path_guest_sincos3(cpu, 0xAA402001u, pairs);
    EXPECT_EQ(pairs[0], gf_sine_entry(0x40));
    EXPECT_EQ(pairs[1], gf_sine_entry(0x80));
    EXPECT_EQ(pairs[2], gf_sine_entry(0x20));
    EXPECT_EQ(pairs[3], gf_sine_entry(0x60));
    EXPECT_EQ(pairs[4], gf_sine_entry(0x01));
    EXPECT_EQ(pairs[5], gf_sine_entry(0x41));

    double dc, ds;
    // Equal angles return false and still write the identity turn, so the outputs can be used
    // either way. They are plain factors, not 4.12.
    EXPECT_FALSE(path_guest_angle_delta(cpu, 10, 10, &dc, &ds));
    EXPECT_EQ(dc, 1.0);
    EXPECT_EQ(ds, 0.0);
    ASSERT_TRUE(path_guest_angle_delta(cpu, 0, 64, &dc, &ds)); // a quarter turn
    EXPECT_NEAR(dc, 0.0, 1e-6);
    EXPECT_NEAR(ds, 1.0, 1e-6);

    // A quarter turn about y: the rotation's first row becomes (0, 0, -1) (4.12).
    int32_t sc[6];
    // Only the first packed angle is set, to 64 steps; the other two pairs are for angle 0 and
    // leave the rotation alone.
    path_guest_sincos3(cpu, 0x400000u, sc);
    const int32_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    int32_t r[9];
    path_rotation_from_angles(id, sc, r);
    const int32_t want[9] = {0, 0, -4096, 0, 4096, 0, 4096, 0, 0};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(r[i], want[i]) << i;
}

TEST_F(PathCamera, WithoutASineTable)
{
    GameProfile p = game_profile();
    p.sine_table = 0;
    game_profile_set_for_test(&p);
    // A helper that ignored the missing table would pick up this value instead of the sine 0 and
    // cosine 4096 of angle 0.
    gf_write32(0, 0x12345678u); // anything the reads would find at address 0
    double s, c;
    path_guest_sincos(gf_cpu(), 33.3, &s, &c);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(c, 4096.0);
    int32_t pairs[6];
    path_guest_sincos3(gf_cpu(), 0x102030u, pairs);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(pairs[2 * k], 0);
        EXPECT_EQ(pairs[2 * k + 1], 4096);
    }
    double dc, ds;
    // The return value depends on the two angles being different, not on the turn that results, so
    // it is true even for an identity turn.
    EXPECT_TRUE(path_guest_angle_delta(gf_cpu(), 0, 64, &dc, &ds)); // every angle is angle 0
    EXPECT_EQ(dc, 1.0);
    EXPECT_EQ(ds, 0.0);
}

TEST_F(PathCamera, DepthCueAndColourLerp)
{
    struct Cue {
        int c, far8, ir0, want;
    } cues[] = {
        {10, 200, 4096, 200}, {10, 200, 0, 10}, {255, 0, 4096, 0},
        {0, 255, 4096, 255},  {100, 200, 2048, 150}, {200, 100, 2048, 150},
    };
    for (const Cue &k : cues)
        EXPECT_EQ(path_depth_cue(k.c, k.far8 << 4, k.ir0), k.want)
            << k.c << " to " << k.far8 << " at " << k.ir0;
    // The factor beyond 1 saturates at the channel's ends.
    EXPECT_EQ(path_depth_cue(100, 250 << 4, 8192), 255);
    EXPECT_EQ(path_depth_cue(100, 10 << 4, 8192), 0);

    // Each channel is blended and rounded on its own. At 2047, 10 to 11 gives 10.4998, and adding
    // 0.5 still truncates to 10. At 8192 the low channel runs past its end, 0x10 + 2 * 0x10 =
    // 0x30, while the others clamp. The top byte of both inputs is dropped.
    struct Lerp {
        uint32_t a, b;
        int32_t t;
        uint32_t want;
    } lerps[] = {
        {0x000000, 0xFFFFFF, 2048, 0x808080}, // 127.5 + 0.5 truncates to 128
        {0x0A0A0A, 0x0B0B0B, 2047, 0x0A0A0A},
        {0xFF00FF, 0x00FF00, 4096, 0x00FF00},
        {0x00FF10, 0xFF0020, 8192, 0xFF0030}, // clamps at both ends
        {0xFF000000u | 0x102030, 0xEE000000u | 0x102030, 1000, 0x102030},
    };
    for (const Lerp &k : lerps)
        EXPECT_EQ(path_rgb_lerp412(k.a, k.b, k.t), k.want) << std::hex << k.a << " " << k.b;
}

TEST_F(PathCamera, FarColourInBothFormats)
{
    GameProfile p = game_profile();
    for (uint32_t format : {0u, 1u}) {
        p.far_colour_format = format;
        game_profile_set_for_test(&p);
        gf_far_colour(0x4080C0u);
        if (format == 0) gf_write32(p.far_colour, 0xAB4080C0u); // the top byte is not colour
        EXPECT_EQ(path_guest_far_colour(gf_cpu()), 0x4080C0u) << "format " << format;
    }
    // Four fraction bits per channel word: only bits 4-11 count.
    gf_write32(p.far_colour, 0xF0Fu);
    EXPECT_EQ(path_guest_far_colour(gf_cpu()) & 0xFF, 0xF0u);

    // No field: 0 with no guest read (a read callback that would fail the test).
    p.far_colour = 0;
    game_profile_set_for_test(&p);
    CPUState *cpu = gf_cpu();
    const psx_read32_fn saved = cpu->read32;
    cpu->read32 = [](CPUState *, uint32_t) -> uint32_t {
        ADD_FAILURE() << "guest read";
        return 0;
    };
    EXPECT_EQ(path_guest_far_colour(cpu), 0u);
    // The CPU is shared with other tests, so its callback is put back. ADD_FAILURE does not stop
    // the test, so this line is reached even after a failure.
    cpu->read32 = saved;
}

TEST_F(PathCamera, TexturePageWords)
{
    // In the first row page 3 is x 3 * 64 = 192, and CLUT 0x7FC2 is x 2 * 16 = 32 and y 0x7FC2 >>
    // 6 = 511. The raw case needs both colour mode 3 and flag bit 0; the CLUT word is then
    // sign-extended and returned in tpage_x and raw, so 0xFFFE gives -2. In mode 2 the flag
    // changes nothing.
    struct Case {
        uint32_t tpage, clut, flags;
        TexPageInfo want;
    } cases[] = {
        {0x0003, 0x7FC2, 0, {192, 0, 32, 511, 4, 0, 0, -1}},
        {0x00B5, 0x0041, 0, {320, 256, 16, 1, 8, 1, 1, -1}},
        {0x0140, 0x0000, 1, {0, 0, 0, 0, 16, 2, 2, -1}},
        {0x01EF, 0x0083, 0, {960, 0, 48, 2, 16, 3, 3, -1}},   // mode 3 without the raw flag
        {0x01EF, 0xFFFE, 1, {-2, 0, 0, 0, 32, 3, 3, -2}},     // the raw case
        {0x0180, 0x1234, 3, {0x1234, 0, 0, 0, 32, 0, 3, 0x1234}},
    };
    for (const Case &k : cases) {
        TexPageInfo t;
        path_tpage_decode(k.tpage, k.clut, k.flags, &t);
        const int32_t got[8] = {t.tpage_x, t.tpage_y, t.clut_x, t.clut_y,
                                t.bpp,     t.abr,     t.colour_mode, t.raw};
        const int32_t want[8] = {k.want.tpage_x, k.want.tpage_y, k.want.clut_x, k.want.clut_y,
                                 k.want.bpp,     k.want.abr,     k.want.colour_mode, k.want.raw};
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(got[i], want[i]) << std::hex << "tpage " << k.tpage << " field " << i;
    }
    // Only the low two bits of the mode count, so 6 acts as 2. For mode 3 only bit 0 of the flag
    // matters: 1 gives 2, but 2 gives 4 just as 0 does.
    struct Bpp {
        uint32_t mode;
        int32_t flag, want;
    } bpps[] = {{0, 0, 1}, {1, 1, 2}, {2, 0, 3}, {3, 1, 2}, {3, 0, 4}, {3, 2, 4}, {6, 0, 3}};
    for (const Bpp &k : bpps)
        EXPECT_EQ(path_tpage_bpp(k.mode, k.flag), k.want) << k.mode << "," << k.flag;
}

TEST_F(PathCamera, WindingRoundsTiesToEven)
{
    EXPECT_EQ(path_winding2d(0, 0, 10, 0, 0, 10, 0), 100.0); // twice the area
    EXPECT_EQ(path_winding2d(0, 0, 0, 10, 10, 0, 0), -100.0);
    // 0.5 -> 0, 1.5 -> 2, 2.5 -> 2: (0,0) (2,0) (0,2) after rounding.
    EXPECT_EQ(path_winding2d(0.5, -0.5, 2.5, 0.4, -0.4, 1.5, 1), 4.0);
    // With rounding off the same points give 4.81, so the last argument really decides. Rounding
    // halves away from zero would have given 7 above instead of 4.
    EXPECT_DOUBLE_EQ(path_winding2d(0.5, -0.5, 2.5, 0.4, -0.4, 1.5, 0),
                     0.5 * (0.4 - 1.5) + 2.5 * (1.5 + 0.5) - 0.4 * (-0.5 - 0.4));
}

} // namespace
