// The interpolation period, the clamped Hermite and its s16/s32 forms, the camera of a yaw and a
// pitch, and the per-present position table.
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/game_profile.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace {

const uint32_t HERO = 0x80078A58u, CAMERA = 0x80076DD0u; // the game's hero record and camera

void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    env_switches_reread();
}

class CanonCurves : public testing::Test {
  protected:
    void SetUp() override
    {
        set_switch("TINDREL_INTERP_PERIOD_UNCAP", nullptr);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        canon_positions_clear();
        canon_set_interp_on(1);
        canon_set_camera_swapped(0);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(CanonCurves, ProfileHoldsTheKeysTheTableUses)
{
    EXPECT_EQ(game_profile().hero, HERO);
    EXPECT_EQ(game_profile().camera, CAMERA);
}

// The period of a pair: one tick when the times do not advance, the gap up to one tick, and a
// longer gap (held or skipped ticks) over one tick unless TINDREL_INTERP_PERIOD_UNCAP.
TEST_F(CanonCurves, PeriodOfAPair)
{
    const int64_t T = 33430222, t = 5000000000;
    const struct {
        const char *what;
        const char *uncap;
        int64_t previous, current;
        double want;
    } cases[] = {
        {"previous = current", nullptr, t, t, T},
        {"a negative gap", nullptr, t, t - 1000, T},
        {"1 ns", nullptr, t, t + 1, 1},
        {"a tick less 1 ns", nullptr, t, t + T - 1, T - 1},
        {"exactly a tick", nullptr, t, t + T, T},
        {"a tick and 1 ns, capped", nullptr, t, t + T + 1, T},
        {"three ticks, capped", nullptr, t, t + 3 * T, T},
        {"three ticks, uncapped", "1", t, t + 3 * T, 3.0 * T},
        {"uncapped, previous = current", "1", t, t, T},
        {"\"0\" leaves the cap", "0", t, t + 3 * T, T},
        {"\"0x\" leaves the cap", "0x", t, t + 3 * T, T},
        {"empty leaves the cap", "", t, t + 3 * T, T},
        {"the widest gap, uncapped", "yes", INT64_MIN, INT64_MAX, 18446744073709551615.0},
        {"the widest gap, capped", nullptr, INT64_MIN, INT64_MAX, T},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_switch("TINDREL_INTERP_PERIOD_UNCAP", c.uncap);
        EXPECT_EQ(canon_period_ns(c.previous, c.current), c.want);
    }
    // The cap is the tick period the frame loop wrote (tick scale 2: two VBLs of 8,357,556 ns).
    set_switch("TINDREL_INTERP_PERIOD_UNCAP", nullptr);
    canon_set_tick_period_ns(16715112);
    EXPECT_EQ(canon_period_ns(t, t), 16715112.0);
    EXPECT_EQ(canon_period_ns(t, t + T), 16715112.0);
}

// The Hermite ends exactly on the pair, and an older point far beyond either end (a steep
// tangent) never pushes the curve outside the pair.
TEST_F(CanonCurves, HermiteStaysOnThePair)
{
    const int32_t o[3] = {-1000000, 2000000, 7}, p[3] = {0, 100, 7}, c[3] = {100, -50, 7};
    double v[3];
    canon_store_hermite_position(1, o, p, c, 0.0);
    canon_store_hermite_position(2, o, p, c, 1.0);
    ASSERT_TRUE(canon_lookup_position(1, v));
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 100.0);
    EXPECT_EQ(v[2], 7.0);
    ASSERT_TRUE(canon_lookup_position(2, v));
    EXPECT_EQ(v[0], 100.0);
    EXPECT_EQ(v[1], -50.0);
    for (int i = 1; i < 20; i++) {
        const double t = i / 20.0;
        canon_positions_clear();
        canon_store_hermite_position(3, o, p, c, t);
        ASSERT_TRUE(canon_lookup_position(3, v));
        EXPECT_GE(v[0], 0.0) << t;
        EXPECT_LE(v[0], 100.0) << t;
        EXPECT_GE(v[1], -50.0) << t;
        EXPECT_LE(v[1], 100.0) << t;
        EXPECT_EQ(v[2], 7.0) << t;
    }
    // The older point moving in step: the curve is the straight line, unrounded.
    const int32_t o2[3] = {-4, 0, 0}, p2[3] = {0, 0, 0}, c2[3] = {4, 1, 0};
    canon_positions_clear();
    canon_store_hermite_position(4, o2, p2, c2, 0.25);
    ASSERT_TRUE(canon_lookup_position(4, v));
    EXPECT_DOUBLE_EQ(v[0], 1.0);
    EXPECT_DOUBLE_EQ(v[1], 23.0 / 128) << "h01 + h10 / 2 + h11 at t = 1/4";
}

// With older = 2 previous - current the curve at t = 1/2 is the midpoint: x.5 values, which the
// s16 and s32 forms round half away from zero (-2.5 -> -3, -0.5 -> -1, 0.5 -> 1, 2.5 -> 3),
// starting at a byte offset and leaving the bytes before it alone.
TEST_F(CanonCurves, HermiteIntegerFormsRoundHalfAwayFromZero)
{
    struct Element {
        int32_t p, c, want;
    };
    const Element s16[9] = {{-3, -2, -3}, {-1, 0, -1}, {0, 1, 1},           {2, 3, 3},
                            {9, 9, 9},    {32766, 32767, 32767}, {-32768, -32767, -32768},
                            {5, -5, 0},   {-100, 100, 0}};
    const uint32_t off16 = 6;
    int16_t o[12], p[12], c[12], out[12];
    for (int i = 0; i < 12; i++) o[i] = p[i] = c[i] = out[i] = (int16_t)(0x5A5A);
    for (int i = 0; i < 9; i++) {
        p[3 + i] = (int16_t)s16[i].p;
        c[3 + i] = (int16_t)s16[i].c;
        o[3 + i] = (int16_t)(2 * s16[i].p - s16[i].c);
    }
    // 2p - c of the lowest pair leaves s16: with older -32768 the curve is at -32767.5625.
    o[3 + 6] = -32768;
    canon_hermite_s16(out, o, p, c, off16, 0.5);
    for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], 0x5A5A) << "before the offset";
    for (int i = 0; i < 9; i++) EXPECT_EQ(out[3 + i], s16[i].want) << "element " << i;

    const Element s32[2][3] = {{{-3, -2, -3}, {0, 1, 1}, {2, 3, 3}},
                               {{-1, 0, -1}, {2147483646, 2147483647, 2147483647}, {-7, -7, -7}}};
    for (const auto &row : s32) {
        // At byte offset 2: the elements are not aligned.
        uint8_t ob[14], pb[14], cb[14], outb[14];
        memset(outb, 0xA5, sizeof outb);
        for (int i = 0; i < 3; i++) {
            const int32_t pv = row[i].p, cv = row[i].c;
            const int32_t ov = (int32_t)((int64_t)2 * pv - cv);
            memcpy(pb + 2 + 4 * i, &pv, 4);
            memcpy(cb + 2 + 4 * i, &cv, 4);
            memcpy(ob + 2 + 4 * i, &ov, 4);
        }
        canon_hermite_s32((int32_t *)(void *)outb, (const int32_t *)(void *)ob,
                          (const int32_t *)(void *)pb, (const int32_t *)(void *)cb, 2, 0.5);
        EXPECT_EQ(outb[0], 0xA5);
        EXPECT_EQ(outb[1], 0xA5);
        for (int i = 0; i < 3; i++) {
            int32_t got;
            memcpy(&got, outb + 2 + 4 * i, 4);
            EXPECT_EQ(got, row[i].want) << "p=" << row[i].p << " c=" << row[i].c;
        }
    }
}

// The camera of a yaw and a pitch against hand values: cos and sin x 4096 rounded (cos 45 deg:
// 2896.3; cos 22.5 deg: 3784.2, sin 1567.5 -> 1567), the product shifted right by 12 (2896^2 /
// 4096 = 2047.5: 2047 and, negative, -2048), the second row of scaled x 320 / 512 toward zero.
TEST_F(CanonCurves, CameraFromYawAndPitch)
{
    const struct {
        double yaw, pitch;
        int16_t plain[9], scaled[9];
    } cases[] = {
        {0, 0, {4096, 0, 0, 0, 4096, 0, 0, 0, 4096}, {4096, 0, 0, 0, 2560, 0, 0, 0, 4096}},
        {1024, 0, {0, 0, 4096, 0, 4096, 0, -4096, 0, 0}, {0, 0, 4096, 0, 2560, 0, -4096, 0, 0}},
        {0, 512, {4096, 0, 0, 0, 2896, -2896, 0, 2896, 2896},
         {4096, 0, 0, 0, 1810, -1810, 0, 2896, 2896}},
        {0, 256, {4096, 0, 0, 0, 3784, -1567, 0, 1567, 3784},
         {4096, 0, 0, 0, 2365, -979, 0, 1567, 3784}},
        {512, 512, {2896, 0, 2896, 2047, 2896, -2048, -2048, 2896, 2047},
         {2896, 0, 2896, 1279, 1810, -1280, -2048, 2896, 2047}},
        {-1024, 2048, {0, 0, -4096, 0, -4096, 0, -4096, 0, 0},
         {0, 0, -4096, 0, -2560, 0, -4096, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch);
        int16_t plain[9], scaled[9];
        canon_camera_from_yaw_pitch(c.yaw, c.pitch, plain, scaled);
        for (int k = 0; k < 9; k++) {
            EXPECT_EQ(plain[k], c.plain[k]) << "plain " << k;
            EXPECT_EQ(scaled[k], c.scaled[k]) << "scaled " << k;
        }
    }
}

// The table: 1040 positions, the 1041st ignored; the first of a key wins; the hero drop takes
// only the first hero entry (the last entry moves into its place); lookups answer only while a
// present interpolates, and never for the camera while a saved camera is swapped in.
TEST_F(CanonCurves, PositionTable)
{
    const int32_t zero[3] = {0, 0, 0};
    for (uint32_t i = 0; i < 1041; i++) {
        const int32_t at[3] = {(int32_t)i, 0, 0};
        canon_store_lerp_position(0x1000 + i, zero, at, 1.0);
    }
    double v[3];
    ASSERT_TRUE(canon_lookup_position(0x1000, v));
    EXPECT_EQ(v[0], 0.0);
    ASSERT_TRUE(canon_lookup_position(0x1000 + 1039, v));
    EXPECT_EQ(v[0], 1039.0);
    EXPECT_FALSE(canon_lookup_position(0x1000 + 1040, v)) << "the 1041st";
    canon_positions_clear();
    EXPECT_FALSE(canon_lookup_position(0x1000, v));

    // Lerp keeps doubles: a quarter of the way from (0, 10, -3) to (3, 11, 5).
    const int32_t a[3] = {0, 10, -3}, b[3] = {3, 11, 5};
    const int32_t h1[3] = {1, 1, 1}, h2[3] = {2, 2, 2}, x[3] = {7, 7, 7}, y[3] = {9, 9, 9};
    canon_store_lerp_position(HERO, h1, h1, 0.5);
    canon_store_lerp_position(0x80100000u, a, b, 0.25);
    canon_store_lerp_position(HERO, h2, h2, 0.5);
    canon_store_lerp_position(CAMERA, x, x, 0.0);
    canon_store_lerp_position(0x80200000u, y, y, 0.0);
    ASSERT_TRUE(canon_lookup_position(0x80100000u, v));
    EXPECT_EQ(v[0], 0.75);
    EXPECT_EQ(v[1], 10.25);
    EXPECT_EQ(v[2], -1.0);
    ASSERT_TRUE(canon_lookup_position(HERO, v));
    EXPECT_EQ(v[0], 1.0) << "two entries of one key: the earlier";

    canon_drop_hero_position();
    ASSERT_TRUE(canon_lookup_position(HERO, v));
    EXPECT_EQ(v[0], 2.0) << "only the first hero entry went";
    for (uint32_t key : {0x80100000u, CAMERA, 0x80200000u})
        EXPECT_TRUE(canon_lookup_position(key, v)) << std::hex << key;
    canon_drop_hero_position();
    EXPECT_FALSE(canon_lookup_position(HERO, v));
    canon_drop_hero_position(); // none left: nothing
    for (uint32_t key : {0x80100000u, CAMERA, 0x80200000u})
        EXPECT_TRUE(canon_lookup_position(key, v)) << std::hex << key;

    canon_set_camera_swapped(1);
    EXPECT_FALSE(canon_lookup_position(CAMERA, v));
    EXPECT_TRUE(canon_lookup_position(0x80200000u, v));
    canon_set_camera_swapped(0);
    ASSERT_TRUE(canon_lookup_position(CAMERA, v));
    EXPECT_EQ(v[0], 7.0);

    canon_set_interp_on(0);
    v[0] = -1;
    EXPECT_FALSE(canon_lookup_position(0x80200000u, v));
    EXPECT_EQ(v[0], -1.0) << "out untouched";
}

} // namespace
