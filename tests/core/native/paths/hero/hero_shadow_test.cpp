// The hero-shadow path on a real guest image: the over-water rule, the sixteen-triangle fan with
// its colours, blend and tag, the keyframe radii with the blend factor and the 3/4 scale, the
// height offsets, the TINDREL_SHADOW_PLAYER switch, an unbound keyframe handle, the G3
// verification, the decal debug lines, and the dormant player shadow called directly.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/hero/path_player_records.h"
#include "core/native/paths/hero/path_shadow.h"
#include "core/native/paths/hero/path_shadow_kelto.h"
#include "core/native/paths/hero/path_shadow_player.h"
#include "core/native/paths/path_taps.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture_hero.h"
#include "tests/support/guest_fixture_shadow.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Camera space (a, -b, -h) of the local frame (a, h, b): the shadow at z 1000 below the camera
// at the origin is at depth 1000, its centre (256, 120); a rim direction (X, Y) of radius R
// lands at (256 + Y R / 1024, 120 - X R / 1024).
const int16_t DOWN[9] = {4096, 0, 0, 0, 0, -4096, 0, -4096, 0};
// Guest addresses for the two keyframes. The ranges are kept apart so that a test can spoil one
// header or record and leave the other readable; both headers hang off the same model.
const uint32_t MODEL = 0x80140000u, HEADER_A = 0x80141000u, HEADER_B = 0x80142000u;
const uint32_t RECORD_A = 0x80143000u, RECORD_B = 0x80143100u;

// Restarts one character after each hit, so overlapping matches count separately: "aa" occurs
// twice in "aaa". The tests use it to prove that a line was printed an exact number of times, not
// merely that it appeared.
size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Gives a keyframe its eight radii. They feed a rim of sixteen points: even point l takes radius l
// / 2, and the odd points lie midway between their neighbours.
void radii(uint32_t record, uint32_t header, uint32_t anim, uint32_t key, const uint8_t r[8])
{
    gf_kelto_keyframe(MODEL, anim, header, key, record, r);
}

// Sets up a scene whose answers can be worked out by hand: a hero at the origin, a flat shadow
// 1000 below the camera, keyframe A with radius 10 everywhere and keyframe B with 30. Each test
// changes one input of it. Tests either go through run(), which takes the whole hook path, or call
// capture and read the rim or triangles directly.
class HeroShadow : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        shadow_native_reset_for_test();
        shadow_kelto_native_reset_for_test();
        shadow_player_native_reset_for_test();
        player_records_reset_for_test();
        gf_sine_table();
        gf_camera(DOWN, DOWN, (const int32_t[3]){0, 0, 0}, 0);
        // The projection distance equals the shadow's depth, so one unit on the shadow is one
        // pixel on screen. The centre is given in 16.16 fixed point.
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_hero((const int32_t[3]){0, 0, 0});
        shadow({0, 0, 1000}, {0, 0, 0, 0, 0, 0, 0, 0});
        // The last argument is the blend factor; at 0 the rim comes from keyframe A alone, so the
        // default radius is 10.
        gf_kelto_pose(0, 0x0100, 0x0200, 0);
        const uint8_t ten[8] = {10, 10, 10, 10, 10, 10, 10, 10};
        const uint8_t thirty[8] = {30, 30, 30, 30, 30, 30, 30, 30};
        radii(RECORD_A, HEADER_A, 0, 0, ten);
        radii(RECORD_B, HEADER_B, 1, 2, thirty);
        // Axis directions and diagonals of 1024, each twice: every rim point on a whole pixel.
        int16_t x[16], y[16];
        // The diagonals are 1024 on both axes and not normalised, so radius 10 on a diagonal moves
        // a point 10 pixels in x and 10 in y, which keeps the expected values whole.
        const int16_t ax[8] = {1024, 1024, 0, -1024, -1024, -1024, 0, 1024};
        const int16_t ay[8] = {0, 1024, 1024, 1024, 0, -1024, -1024, -1024};
        for (int l = 0; l < 16; l++) {
            x[l] = ax[l / 2];
            y[l] = ay[l / 2];
        }
        gf_shadow_ring(x, y);
        GfPacket g3 = {};
        g3.v[1] = {8, 0, 0, 0, 0};
        g3.v[2] = {0, 8, 0, 0, 0};
        gf_packets_set({g3});
        gf_fake_function(HERO_SHADOW_HOOK, gf_packets_draw);
        g_native.active = g_native.owns_display = 1;
        tindrel_frame = next_frame_++;
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        for (const char *v :
             {"TINDREL_SHADOW_PLAYER", "TINDREL_SHADOW_VERIFY", "TINDREL_SHADOW_DECAL_DEBUG"})
            unsetenv(v);
        // Must follow the unsetenv loop: rereading first would carry this test's switches into the
        // next one.
        env_switches_reread();
        game_profile_set_for_test(nullptr);
        shadow_kelto_native_reset_for_test();
        shadow_native_reset_for_test();
        player_records_reset_for_test();
    }
    // Rewrites the whole shadow record, so arguments left at their defaults go back to 0. The
    // copies take the size of the record's fields, so pos needs three entries and h eight; a
    // shorter vector would be read past its end.
    void shadow(std::vector<int32_t> pos, std::vector<int8_t> h, uint32_t scale = 0,
                int32_t water = 0)
    {
        GfKeltoShadow s = {};
        memcpy(s.pos, pos.data(), sizeof s.pos);
        memcpy(s.height, h.data(), sizeof s.height);
        s.scale_a = scale;
        s.over_water = water;
        gf_kelto_shadow(s);
    }
    // One complete call of the hook in a new frame, returning the triangles that reached the
    // scene. It uses EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value.
    std::vector<SceneTri> run()
    {
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        EXPECT_EQ(shadow_kelto_native_hook(gf_cpu(), HERO_SHADOW_HOOK), 1);
        return gf_scene_tris();
    }
    // Rereads the switches before resetting the two shadow modules, so they start over under the
    // new value. The player records are deliberately left alone: the switched-off test needs its
    // first record to survive this call.
    void env(const char *name, const char *value)
    {
        setenv(name, value, 1);
        env_switches_reread();
        shadow_kelto_native_reset_for_test();
        shadow_native_reset_for_test();
    }
    // Shared by all tests of the fixture and never wound back, so a new frame number cannot match
    // one remembered from an earlier test.
    static inline uint32_t next_frame_ = 11000;
};

TEST_F(HeroShadow, OverWaterDrawsNothingElseASixteenTriangleSubtractiveFan)
{
    // The rule is "greater than zero", not "nonzero": -1 must still draw.
    for (int32_t water : {1, 0, -1}) {
        SCOPED_TRACE(water);
        // Empties the records so that each pass is call 0 again, which the tag check below depends
        // on.
        player_records_reset_for_test();
        shadow({0, 0, 1000}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, water);
        const std::vector<SceneTri> tris = run();
        if (water > 0) {
            EXPECT_TRUE(tris.empty());
            continue;
        }
        ASSERT_EQ(tris.size(), 16u);
        for (const SceneTri &t : tris) {
            EXPECT_EQ(t.category, SCENE_CAT_SHADOW);
            EXPECT_EQ(t.blend, 3);
            EXPECT_EQ(t.textured, 0);
            EXPECT_EQ(t.tag, SHADOW_KELTO_TAG) << "the call's record 0";
            EXPECT_EQ(t.v[0].rgba, 0xFF608080u);
            // The rim is black, and subtracting black changes nothing, so the shadow fades out
            // towards its edge.
            EXPECT_EQ(t.v[1].rgba, 0xFF000000u);
            EXPECT_EQ(t.v[2].rgba, 0xFF000000u);
            EXPECT_FLOAT_EQ(t.v[0].x, 256.0f);
            EXPECT_FLOAT_EQ(t.v[0].y, 120.0f);
        }
        // Triangle i spans rim points i and i + 1. Point 0 has X 1024 and radius 10, so y = 120 -
        // 1024 * 10 / 1024 = 110.
        EXPECT_FLOAT_EQ(tris[0].v[1].y, 110.0f) << "direction 0: X 1024, radius 10";
        EXPECT_FLOAT_EQ(tris[1].v[2].x, 266.0f) << "direction 2: the diagonal";
        EXPECT_FLOAT_EQ(tris[1].v[2].y, 110.0f);
    }
    // The slot goes into the tag; -1 (refused) gives 0.
    const struct {
        // Only the low twelve bits of the slot fit in the tag, at bit 16: 0x1234 keeps 0x234 and
        // gives 0x72340001.
        int32_t slot;
        uint32_t tag;
    } slots[] = {{5, 0x70050001u}, {-1, 0x70000001u}, {0x1234, 0x72340001u}};
    for (const auto &s : slots) {
        native_scene_begin_frame((int32_t)(tindrel_frame = next_frame_++));
        // Capture and feed are called without the hook so that the slot can be chosen freely.
        // Capture comes first, because feed emits what it built.
        shadow_kelto_native_capture(gf_cpu());
        shadow_kelto_native_feed(s.slot);
        const std::vector<SceneTri> tris = gf_scene_tris();
        ASSERT_EQ(tris.size(), 16u);
        EXPECT_EQ(tris[0].tag, s.tag) << s.slot;
    }
}

TEST_F(HeroShadow, TheBlendFactorMixesTheTwoKeyframesRadii)
{
    const struct {
        uint8_t factor;
        // The factor counts in sixteenths from A to B: 10 + (30 - 10) * 8 / 16 = 20, and 16 is
        // entirely B.
        int32_t radius;
    } cases[] = {{0, 10}, {8, 20}, {16, 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.factor);
        gf_kelto_pose(0, 0x0100, 0x0200, c.factor);
        shadow_kelto_native_capture(gf_cpu());
        int32_t r[16], h[16];
        shadow_kelto_native_rim(r, h);
        for (int l = 0; l < 16; l++)
            EXPECT_EQ(r[l], c.radius) << l;
    }
    // Factor 0 reads only keyframe A: an unreadable B does not matter.
    gf_write32(HEADER_B + 0x24 + 4 * 2, 0x7ABCu);
    // The loop left the factor at 16, where B is needed, so it has to go back to 0 before this
    // capture.
    gf_kelto_pose(0, 0x0100, 0x0200, 0);
    shadow_kelto_native_capture(gf_cpu());
    EXPECT_EQ(shadow_kelto_native_tri_count(), 16);
}

TEST_F(HeroShadow, MidpointsTheThreeQuarterScaleAndHeightOffsets)
{
    const uint8_t r[8] = {10, 20, 10, 10, 10, 10, 10, 10};
    radii(RECORD_A, HEADER_A, 0, 0, r);
    const struct {
        uint32_t scale;
        // Point 1 is the midpoint of 10 and 20. Scaling by 3/4 drops the fraction: 10 becomes 7,
        // 15 becomes 11 and 20 becomes 15.
        int32_t r0, r1, r2;
    } cases[] = {{0, 10, 15, 20}, {1, 7, 11, 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scale);
        // A height byte counts four units, so -2 is -8 along h. The camera looks down and negates
        // h, which turns that into 8 more units of depth.
        shadow({0, 0, 1000}, {-2, 0, 0, 0, 0, 0, 0, 0}, c.scale);
        shadow_kelto_native_capture(gf_cpu());
        int32_t rr[16], hh[16];
        shadow_kelto_native_rim(rr, hh);
        EXPECT_EQ(rr[0], c.r0);
        EXPECT_EQ(rr[1], c.r1);
        EXPECT_EQ(rr[2], c.r2);
    }
    shadow({0, 0, 1000}, {-2, 0, 0, 0, 0, 0, 0, 0});
    shadow_kelto_native_capture(gf_cpu());
    // The height component is the depth here: rim point 0 moves 8 units farther.
    EXPECT_FLOAT_EQ(shadow_kelto_native_tris()[0].z[1], 1008.0f);
    EXPECT_FLOAT_EQ(shadow_kelto_native_tris()[0].z[0], 1000.0f);
    EXPECT_FLOAT_EQ(shadow_kelto_native_tris()[4].z[1], 1000.0f);
}

TEST_F(HeroShadow, SwitchedOffNothingIsBuiltButTheCallIsRecorded)
{
    env("TINDREL_SHADOW_PLAYER", "0");
    EXPECT_TRUE(run().empty());
    // Kept so that a later call can rejoin this tick, whose first record was made although nothing
    // was drawn.
    const uint32_t tick = tindrel_frame;
    EXPECT_EQ(gf_calls(HERO_SHADOW_HOOK).required, 1) << "the game's routine ran";
    // Closes the tick's drawing before the in-between frame is built; the same order is used again
    // further down.
    render_path_latch_drawn();
    native_scene_begin_frame((int32_t)(tindrel_frame = next_frame_++));
    shadow_kelto_native_inter(gf_cpu(), 0);
    EXPECT_TRUE(gf_scene_tris().empty()) << "nor in between";
    // Switched on again, a call at another hero position is the tick's second record.
    env("TINDREL_SHADOW_PLAYER", "1");
    gf_hero((const int32_t[3]){5000, 0, 0});
    // Back to the recorded tick: in a new one this call would be record 0 and its tag could not
    // show that the switched-off call was counted.
    tindrel_frame = tick;
    native_scene_begin_frame((int32_t)tick);
    EXPECT_EQ(shadow_kelto_native_hook(gf_cpu(), HERO_SHADOW_HOOK), 1);
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 16u);
    EXPECT_EQ(tris[0].tag, 0x70010001u);
    render_path_latch_drawn();
    native_scene_begin_frame((int32_t)(tindrel_frame = next_frame_++));
    shadow_kelto_native_inter(gf_cpu(), 3);
    ASSERT_EQ(gf_scene_tris().size(), 16u);
    // The in-between tag follows the slot passed in, 3, and not the slot 1 that the call itself
    // was given.
    EXPECT_EQ(gf_scene_tris()[0].tag, 0x70030001u);
}

TEST_F(HeroShadow, AKeyframeWordOfAnUnboundHandleDrawsNoShadow)
{
    // The keyframe words start at 0x24 in the header, four bytes per key, so this is key 0, the
    // one the pose uses.
    gf_write32(HEADER_A + 0x24, 0x7ABCu);
    EXPECT_TRUE(run().empty());
    gf_write32(HERO_SHADOW_MODEL_POINTER, 0x00100000u);
    EXPECT_TRUE(run().empty()) << "a model pointer outside RAM";
}

TEST_F(HeroShadow, VerificationPairsTheGamesG3TrianglesAndTheDecalDebugEvery64th)
{
    // The expected packets are made from the native triangles themselves, so the first comparison
    // must be exact and the second off by precisely the shift added below.
    shadow_kelto_native_capture(gf_cpu());
    std::vector<GfPacket> same, off;
    for (int32_t i = 0; i < shadow_kelto_native_tri_count(); i++) {
        const HeroShadowTri &t = shadow_kelto_native_tris()[i];
        GfPacket p = {};
        p.flags = GF_GOURAUD;
        for (int k = 0; k < 3; k++)
            p.v[k] = {(int16_t)t.sx[k], (int16_t)t.sy[k], 0, 0, t.colour[k]};
        same.push_back(p);
        // The vector already holds its own copy of p, so the shift affects only the second set.
        // One pixel shows in the mean and the worst value but stays under the two-pixel count.
        for (int k = 0; k < 3; k++)
            p.v[k].x++;
        off.push_back(p);
    }
    env("TINDREL_SHADOW_VERIFY", "1");
    gf_packets_set(same);
    std::string err = test_capture_stderr([&] { run(); });
    EXPECT_EQ(count_of(err, "=== [shadow-kelto-dump"), 1u);
    EXPECT_NE(
        err.find("native=16 G3=16 cmp=16 mean|dSXY|=0.00 worst=0.0px over2px=0/16 rgbMismatch=0"),
        std::string::npos)
        << err;
    gf_packets_set(off);
    err = test_capture_stderr([&] {
        for (int i = 0; i < 70; i++)
            run();
    });
    // The exact run above used one line of the limit of 60, so 70 more runs print only 59. The
    // dump came with that first run and does not repeat.
    EXPECT_EQ(count_of(err, "mean|dSXY|=1.00 worst=1.0px over2px=0/16"), 59u) << "60 lines in all";
    EXPECT_EQ(count_of(err, "=== [shadow-kelto-dump"), 0u);

    setenv("TINDREL_SHADOW_DECAL_DEBUG", "", 1);
    err = test_capture_stderr([&] {
        // One capture in 64 prints, so 65 in a row print twice: the first and the last.
        for (int i = 0; i < 65; i++)
            shadow_kelto_native_capture(gf_cpu());
    });
    EXPECT_EQ(
        count_of(err, "[shdecal-dbg] recon=(0 0 1000) truth=(0 0 1000) sxy=(256 120) vz=1000"), 2u)
        << err;
    EXPECT_EQ(count_of(err, "[shdecal-dbg] C=[4096 0 0; 0 0 -4096; 0 -4096 0] of=(256 120) h=1000"),
              2u);
}

TEST_F(HeroShadow, TheDormantPlayerShadowIsInNoRowAndGatesOnDepth)
{
    size_t n = 0;
    const FeatureModule *rows = path_tap_modules(&n);
    bool kelto = false;
    for (size_t i = 0; i < n; i++) {
        EXPECT_STRNE(rows[i].name, "shadow_player_native");
        kelto = kelto || strcmp(rows[i].name, "shadow_kelto_native") == 0;
    }
    // Without this, an empty module table would let the name check in the loop pass without
    // testing anything.
    EXPECT_TRUE(kelto);
    // Init takes the hook address from the current profile, so it has to run again after the
    // profile changes, as it does further down.
    shadow_player_native_init(nullptr);
    EXPECT_EQ(shadow_player_native_module()->hooks[0].guest_addr, 0u)
        << "this game's profile: none";
    shadow_player_native_build(gf_cpu());
    EXPECT_EQ(shadow_player_native_tri_count(), 0) << "no state record";

    // A profile that describes one: the state record, a model table and a ring.
    const uint32_t STATE = 0x80150000u, TABLE_PTR = 0x80150100u, TABLE = 0x80150200u,
                   ANIM = 0x80150400u, BLEND = 0x80150300u, RING = 0x80150500u, HOOK = 0x80051234u;
    GameProfile p = game_profile();
    p.shadow_player_hook = HOOK;
    p.shadow_player_state = STATE;
    p.shadow_player_model_table = TABLE_PTR;
    p.shadow_player_blend_table = BLEND;
    p.shadow_player_ring = RING;
    p.shadow_player_anim_offset = 0x40;
    p.shadow_player_blend_offset = 0x44;
    game_profile_set_for_test(&p);
    // Only z is written; x and y stay zero from the reset.
    gf_write32(STATE + 12, 1000); // position (0, 0, 1000)
    // Two steps of indirection: the profile names a pointer, the pointer leads to the table, and
    // table entry 0 leads to the animation data.
    gf_write32(TABLE_PTR, TABLE);
    gf_write32(TABLE, ANIM);
    for (uint32_t j = 0; j < 8; j += 4)
        gf_write32(ANIM + 32 + j, 0x0A0A0A0Au);
    // All sixteen directions are the same, so the fan has no area. That is enough here, as only
    // the number of triangles is checked.
    for (uint32_t l = 0; l < 16; l++)
        gf_write32(RING + 4 * l, 1024u);
    const struct {
        uint32_t gate;
        int32_t tris;
    } gates[] = {{7, 16}, {8, 0}}; // depths 1000: (3000 + 1000) >> 9 = 7
    // 4000 / 512 is 7.8, cut to 7. A gate equal to the depth value still draws; one above it drops
    // the whole fan.
    for (const auto &g : gates) {
        SCOPED_TRACE(g.gate);
        gf_write32(STATE + 0x14, g.gate);
        shadow_player_native_build(gf_cpu());
        EXPECT_EQ(shadow_player_native_tri_count(), g.tris);
    }
    // Opens the depth gate, so the empty result below can only come from the suppress byte.
    gf_write32(STATE + 0x14, 0);
    gf_write32(STATE + 0x10, 0x01000000u); // byte 3 set: suppressed
    shadow_player_native_build(gf_cpu());
    EXPECT_EQ(shadow_player_native_tri_count(), 0);
    gf_write32(STATE + 0x10, 0);

    env("TINDREL_SHADOW_VERIFY", "1");
    shadow_player_native_init(nullptr);
    EXPECT_EQ(shadow_player_native_module()->hooks[0].guest_addr, HOOK);
    gf_fake_function(HOOK, gf_packets_draw);
    const std::string err = test_capture_stderr([&] {
        // Two calls tell the two kinds of output apart: the state dump appears once, the
        // comparison line on each call.
        for (int i = 0; i < 2; i++) {
            tindrel_frame = next_frame_++;
            EXPECT_EQ(shadow_player_native_hook(gf_cpu(), HOOK), 1);
        }
    });
    EXPECT_EQ(count_of(err, "=== [shadow-player-dump"), 1u) << err;
    EXPECT_EQ(count_of(err, "  state 80150000: flag=00000000 pos=(0,0,1000)"), 1u) << err;
    EXPECT_EQ(count_of(err, "[shadow-player f="), 2u) << err;
}

} // namespace
