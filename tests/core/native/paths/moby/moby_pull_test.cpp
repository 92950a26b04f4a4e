// The moby vertex pull on a three-vertex kit model (identity matrix, OFX 256, OFY 120, H 256):
// screen points, keyframe blend, the scale byte, the ordering-table bias and the nearest-vertex
// lift, vertices behind the camera, the vertex count choice, the animation keys and switch kinds.
#include "core/host/base/env_switches.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/moby/moby_pull.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_objects.h"
#include <gtest/gtest.h>
#include <cstdlib>

namespace {

const uint32_t HEADER = 0x80110000u, KEY_A = 0x80111000u, KEY_B = 0x80111100u;
const uint32_t STREAM_A = 0x80112000u, STREAM_B = 0x80113000u;

// A full vertex word of the stream (no delta codes follow); y a multiple of 4.
uint32_t vword(int32_t x, int32_t y, int32_t z)
{
    return ((uint32_t)z & 0x7FFu) << 21 | ((uint32_t)x & 0x7FFu) << 11 | ((uint32_t)(y / 2) & 0xFFFu);
}

class MobyPull : public ::testing::Test {
  protected:
    NativeCamera cam = {};
    MobyPullInput in = {};
    MobyProjVertex out[8] = {};
    void SetUp() override
    {
        gf_reset();
        clear();
        // Scale exponent 0, stream shift byte 1, three near and two far vertices.
        gf_words(HEADER, {0, 0x00010000u, 0x00000203u});
        gf_model(KEY_A, STREAM_A, {vword(0, 0, 0), vword(64, 0, 0), vword(0, 32, 8)}, {});
        gf_model(KEY_B, STREAM_B, {vword(100, 0, 0), vword(64, 0, 0), vword(0, 32, 8)}, {});
        cam.h = cam.eff_h = 256;
        cam.fov_factor = 1;
        cam.ofx = 256;
        cam.ofy = 120;
        in.header_a = in.header_b = HEADER;
        in.keyframe_a = in.keyframe_b = KEY_A;
        in.scale_override = -1;
        in.pos[2] = 250; // T.z = 1000 with the scale exponent 0
        for (int i = 0; i < 9; i += 4)
            in.matrix[i] = 4096;
        in.camera = &cam;
    }
    void TearDown() override
    {
        clear();
        g_nolod_extended = 0;
    }
    static void clear()
    {
        unsetenv("TINDREL_MOBY_OTBIAS");
        unsetenv("TINDREL_MOBY_VERIFY_NEGCTL");
        env_switches_reread();
        moby_native_pull_reset_for_test();
    }
    int32_t pull()
    {
        return moby_native_prim_pull(gf_cpu(), &in, out, 8);
    }
};

TEST_F(MobyPull, TheScreenPointsOfThePlainPose)
{
    ASSERT_EQ(pull(), 3);
    // (0,0,0), (64,0,0), (0,32,8) at (0,0,1000): x' H / z' + OFX, y' H / z' + OFY.
    EXPECT_FLOAT_EQ(out[0].sx, 256.0f);
    EXPECT_FLOAT_EQ(out[0].sy, 120.0f);
    EXPECT_FLOAT_EQ(out[1].sx, 272.384f);
    EXPECT_FLOAT_EQ(out[2].sy, 120.0f + 256.0f * 32.0f / 1008.0f);
    // The bias (4 z = 1000 > 0) lowers every depth by 127; the nearest stays above 1.
    EXPECT_FLOAT_EQ(out[0].depth, 873.0f);
    EXPECT_FLOAT_EQ(out[2].depth, 881.0f);
    EXPECT_FLOAT_EQ(out[2].w, 1008.0f);
    EXPECT_FLOAT_EQ(out[1].rx, 64.0f);
    EXPECT_FLOAT_EQ(out[2].rz, 8.0f);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(out[i].clamped, 0);
}

TEST_F(MobyPull, KeyframeBlendAndTheScaleByte)
{
    in.keyframe_b = KEY_B;
    in.w0 = 0x2000; // weight 2048 / 4096
    ASSERT_EQ(pull(), 3);
    EXPECT_FLOAT_EQ(out[0].sx, 256.0f + 256.0f * 50.0f / 1000.0f) << "the midpoint of 0 and 100";

    in.keyframe_b = KEY_B & 0x7FFFFFFFu;
    ASSERT_EQ(pull(), 3);
    EXPECT_FLOAT_EQ(out[0].sx, 256.0f) << "keyframe B without bit 31: A alone";

    // Scale byte 16: T = 16 x 4 pos >> 5, D = 4 z - T.z.
    in.w0 = 16;
    ASSERT_EQ(pull(), 3);
    EXPECT_FLOAT_EQ(out[1].sx, 256.0f + 256.0f * 64.0f / 500.0f);
    EXPECT_FLOAT_EQ(out[0].depth, 500.0f + 500.0f - 127.0f);

    in.w0 = 255;
    for (int32_t z : {0x1FFFC, 0x1FFC}) { // 4 z = 0x7FFF0 and 0x7FF0
        in.pos[2] = z;
        EXPECT_EQ(pull(), 0) << z;
    }
    in.header_a &= 0x7FFFFFFFu;
    EXPECT_EQ(pull(), 0) << "header without bit 31";
}

TEST_F(MobyPull, TheBiasAndTheNearestVertex)
{
    in.pos[2] = 30; // T.z = 120: depths 120 - 127 = -7, then lifted by 8
    ASSERT_EQ(pull(), 3);
    EXPECT_FLOAT_EQ(out[0].depth, 1.0f);
    EXPECT_FLOAT_EQ(out[1].depth, 1.0f);
    EXPECT_FLOAT_EQ(out[2].depth, 9.0f);

    setenv("TINDREL_MOBY_OTBIAS", "0", 1);
    env_switches_reread();
    moby_native_pull_reset_for_test();
    ASSERT_EQ(pull(), 3);
    EXPECT_FLOAT_EQ(out[0].depth, 120.0f);
    EXPECT_FLOAT_EQ(out[2].depth, 128.0f);

    // Behind the camera: vertices 0 and 1 at z' = -4 (clamped, not counted), vertex 2 at 4.
    in.pos[2] = -1;
    ASSERT_EQ(pull(), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(out[i].clamped, 1) << i;
    EXPECT_FLOAT_EQ(out[0].depth, -4.0f) << "no lift: the nearest in front sits at 4";
    EXPECT_FLOAT_EQ(out[2].depth, 4.0f);
    EXPECT_GE(out[0].sx, -1024.0f);
    EXPECT_LE(out[0].sx, 1023.0f);
}

TEST_F(MobyPull, TheVertexCountChoice)
{
    const struct {
        int32_t zsf4;
        const char *negctl;
        uint32_t extended;
        int32_t count;
    } cases[] = {{1, nullptr, 0, 3}, {-1, nullptr, 0, 2}, {-1, "1", 0, 3},
                 {1, "1", 0, 2},     {-1, nullptr, 1, 3}, {-1, "0", 0, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zsf4);
        SCOPED_TRACE(c.negctl ? c.negctl : "-");
        clear();
        if (c.negctl) setenv("TINDREL_MOBY_VERIFY_NEGCTL", c.negctl, 1);
        env_switches_reread();
        g_nolod_extended = c.extended;
        in.zsf4 = c.zsf4;
        EXPECT_EQ(pull(), c.count);
    }
    EXPECT_EQ(moby_native_prim_pull(gf_cpu(), &in, out, 1), 1) << "the capacity";
}

TEST_F(MobyPull, AnimationKeysAndSwitchKinds)
{
    const uint32_t model = 0x80114000u, h2 = 0x80115000u;
    gf_words(model + 56, {HEADER, h2, 0x00100000u});
    gf_words(h2, {0, 0, 0x00000004u});
    MobyAnimKeys k = {};
    const uint8_t plain[5] = {0, 1, 3, 2, 0};
    ASSERT_EQ(moby_native_anim_keys(gf_cpu(), model, plain, &k), 1);
    EXPECT_EQ(k.header_a, HEADER);
    EXPECT_EQ(k.header_b, HEADER);
    EXPECT_EQ(k.keyframe_a, HEADER + 36 + 3 * 8);
    EXPECT_EQ(k.keyframe_b, k.keyframe_a);
    const uint8_t blended[5] = {0, 1, 3, 2, 1};
    ASSERT_EQ(moby_native_anim_keys(gf_cpu(), model, blended, &k), 1);
    EXPECT_EQ(k.header_b, h2);
    EXPECT_EQ(k.keyframe_b, h2 + 36 + 2 * 8);
    EXPECT_EQ(k.blend, 1u);
    const uint8_t bad_b[5] = {0, 2, 3, 2, 1};
    ASSERT_EQ(moby_native_anim_keys(gf_cpu(), model, bad_b, &k), 1);
    EXPECT_EQ(k.header_b, HEADER);
    EXPECT_EQ(k.blend, 0u);
    const uint8_t bad_a[5] = {2, 0, 0, 0, 0};
    EXPECT_EQ(moby_native_anim_keys(gf_cpu(), model, bad_a, &k), 0);

    const uint32_t leads = 0x80116000u, pool = 0x80120000u;
    gf_object_pool(pool);
    gf_lead_count(leads, 1);
    int32_t a = 0, b = 0;
    EXPECT_EQ(moby_native_anim_switch_kind(gf_cpu(), pool, HEADER, h2, &a, &b), 1) << "lead";
    EXPECT_EQ(moby_native_anim_switch_kind(gf_cpu(), pool + 88, HEADER, HEADER, &a, &b), 0);
    EXPECT_EQ(moby_native_anim_switch_kind(gf_cpu(), pool + 88, HEADER, h2, &a, &b), 2);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
}

} // namespace
