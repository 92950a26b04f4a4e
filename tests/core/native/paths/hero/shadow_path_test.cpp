// The object-shadow path on a real guest image: the list copy, the quarter-unit build (depth
// colour, tilt, facing, the centre's screen test, the list limit), the feed with its depth
// mapping, the decal block, the verification lines against the game's FT3 packets, and the
// in-between build from the position table.
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/hero/path_shadow.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture_shadow.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Looks straight down: camera space (a, -b, -h) of the local frame (a, h, b), so an object at
// the origin with ground g sits at depth g, and world x and y move it up and left on screen.
const int16_t DOWN[9] = {4096, 0, 0, 0, 0, -4096, 0, -4096, 0};
// Guest address of the first test object; objects() lays any further ones out 0x40 bytes apart
// from here.
const uint32_t OBJECTS = 0x80130000u;
// The x field counts in steps of 16, so 3 gives 48, and y is stored from bit 6 up.
const uint16_t CLUT = (uint16_t)(100 << 6 | 3);                  // x 48, y 100
// Bit 7 selects 8-bit texels, bits 5 and 6 hold the semi-transparency mode, bit 4 moves the page
// down 256 lines, and the low bits count x in steps of 64, so 5 gives 320.
const uint16_t TPAGE = (uint16_t)(1 << 7 | 2 << 5 | 1 << 4 | 5); // 8 bit, mode 2, (320, 256)

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches would count as
    // well.
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Tests stage objects and a list in guest memory, then call run(), which enters through the hook
// and hands back the scene's triangles. With a projection distance of 1000 and a ground of 1000,
// one quarter unit covers one pixel, so a radius of 100 puts the corners 100 px from the centre.
class Shadow : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        shadow_native_reset_for_test();
        gf_sine_table();
        gf_camera(DOWN, DOWN, (const int32_t[3]){0, 0, 0}, 0);
        // The screen centre is given in 16.16 fixed point, followed by the projection distance.
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_shadow_descriptor(gf_shadow_uv0(10, 20, CLUT), gf_shadow_uv1(40, 50, TPAGE), 0);
        // A fake stands at the hooked address and writes whatever packets gf_packets_set last
        // received, so verification has a game draw to compare with.
        gf_fake_function(game_profile().shadow_hook, gf_packets_draw);
        GfPacket g3 = {};
        g3.v[1] = {8, 0, 0, 0, 0};
        g3.v[2] = {0, 8, 0, 0, 0};
        gf_packets_set({g3}); // the game's routine fills a non-empty interval
        // With both flags clear the hook returns 0 and builds nothing, and the expectation inside
        // run() would fail.
        g_native.active = g_native.owns_display = 1;
        tindrel_frame = next_frame_++;
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        // The variables go first, then the reread, then the shadow reset, so that neither the
        // switches nor the shadow state carry a setting into the next test.
        for (const char *v : {"TINDREL_SHADOW_VERIFY", "TINDREL_SHADOW_BIAS_MOBY",
                              "TINDREL_SHADOW_VERIFY_DETAIL", "TINDREL_SHADOW_WALL_HEIGHT"})
            unsetenv(v);
        env_switches_reread();
        shadow_native_reset_for_test();
        // Interpolation and the position table are global; left as they are, a later test could
        // draw its objects at positions from this one.
        canon_set_interp_on(0);
        canon_positions_clear();
    }
    // One object at the origin per entry, ground g, radius r.
    void objects(const std::vector<uint32_t> &grounds, int16_t radius = 100, int16_t height = 0)
    {
        std::vector<GfShadowEntry> list;
        for (size_t i = 0; i < grounds.size(); i++) {
            // The objects differ only in address and ground, so they all project to the same
            // centre.
            const uint32_t o = OBJECTS + 0x40u * (uint32_t)i;
            gf_shadow_object(o, 0, 0, 0, grounds[i]);
            list.push_back({o, radius, height});
        }
        gf_shadow_list(list);
    }
    // Draws one frame. It uses EXPECT_EQ for the hook's result because the fatal ASSERT macros do
    // not compile in a function that returns a value.
    std::vector<SceneTri> run()
    {
        // A fresh frame number and an emptied scene for each call keep triangles of an earlier run
        // out of the result.
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        EXPECT_EQ(shadow_native_hook(gf_cpu(), game_profile().shadow_hook), 1);
        return gf_scene_tris();
    }
    void verify_on()
    {
        // The switch has to be set and reread before the reset, the same order the bias test uses.
        setenv("TINDREL_SHADOW_VERIFY", "1", 1);
        env_switches_reread();
        shadow_native_reset_for_test();
    }
    // Shared by all tests of the fixture and never set back, so no two runs in one process use the
    // same frame number.
    static inline uint32_t next_frame_ = 9000;
};

TEST_F(Shadow, TwoListedObjectsOneWithoutGroundGiveOneTexturedDiamond)
{
    // The second object's ground word is 0, which means it has no ground to cast a shadow on.
    objects({gf_shadow_ground(1000), 0});
    const std::vector<SceneTri> tris = run();
    // One shadow is a fan of four triangles around the centre, hence 4 for the single object that
    // draws.
    ASSERT_EQ(tris.size(), 4u);
    // Centre (256, 120); corners 100 px up, right, down and left.
    const float corner[5][2] = {{256, 20}, {356, 120}, {256, 220}, {156, 120}, {256, 20}};
    // Triangle k joins the centre to corners k and k + 1; the table repeats its first corner at
    // the end so that the last triangle closes the diamond.
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        const SceneTri &t = tris[(size_t)k];
        EXPECT_EQ(t.category, SCENE_CAT_SHADOW);
        EXPECT_EQ(t.tag, SHADOW_MOBY_TAG);
        EXPECT_EQ(t.textured, 1);
        EXPECT_EQ(t.tpage_x, 320);
        EXPECT_EQ(t.tpage_y, 256);
        EXPECT_EQ(t.clut_x, 48);
        EXPECT_EQ(t.clut_y, 100);
        EXPECT_EQ(t.bpp, 8);
        EXPECT_EQ(t.blend, 3) << "semi-transparency mode 2 + 1";
        EXPECT_FLOAT_EQ(t.v[0].x, 256.0f);
        EXPECT_FLOAT_EQ(t.v[0].y, 120.0f);
        EXPECT_NEAR(t.v[1].x, corner[k][0], 1e-3);
        EXPECT_NEAR(t.v[1].y, corner[k][1], 1e-3);
        EXPECT_NEAR(t.v[2].x, corner[k + 1][0], 1e-3);
        EXPECT_NEAR(t.v[2].y, corner[k + 1][1], 1e-3);
        // The centre takes the descriptor's first pair (10, 20) and the next corner the second
        // pair (40, 50). The last corner combines the first u with the second v plus one, giving
        // (10, 51).
        const float want_u[3] = {10, 40, 10}, want_v[3] = {20, 50, 51};
        for (int j = 0; j < 3; j++) {
            EXPECT_EQ(t.v[j].u, want_u[j]);
            EXPECT_EQ(t.v[j].v, want_v[j]);
            EXPECT_EQ(t.v[j].rgba, 0xFF808080u);
            // Depth 1000 in quarter units is 4000 world units, and the scene stores d / (d +
            // 4096), so 4000 / 8096.
            EXPECT_FLOAT_EQ(t.v[j].z, 4000.0f / 8096.0f) << "quarter units back to world units";
        }
    }
    const ShadowListEntry *list;
    int32_t n;
    // The return value is the guest address of the list, while the out arguments describe the host
    // copy.
    EXPECT_EQ(shadow_native_list(&list, &n), game_profile().shadow_list);
    EXPECT_EQ(n, 2) << "the ground-0 object keeps its list slot but draws nothing";
}

TEST_F(Shadow, DepthGivesTheColourAndFarShadowsAreDropped)
{
    // The rows agree with (4096 - depth) / 8, rounded down and capped at 0x80. Depth 3080 gives
    // 1016 / 8 = 127 = 0x7F; depth 4095 gives black but is still drawn, and 4096 is the first
    // depth that is dropped.
    struct Case {
        uint16_t ground;
        int drawn;
        uint32_t rgb;
    } cases[] = {
        {3071, 1, 0x808080u}, {3072, 1, 0x808080u}, {3080, 1, 0x7F7F7Fu},
        {4095, 1, 0u},        {4096, 0, 0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ground);
        shadow_native_reset_for_test();
        // The larger radius keeps the far diamonds a good size: 400 at depth 4095 is still about
        // 98 px.
        objects({gf_shadow_ground(c.ground)}, 400);
        const std::vector<SceneTri> tris = run();
        ASSERT_EQ(tris.size(), c.drawn ? 4u : 0u);
        if (c.drawn) { EXPECT_EQ(tris[0].v[0].rgba & 0xFFFFFFu, c.rgb); }
    }
}

TEST_F(Shadow, TheTiltTurnsTheMatrixWithTheCarryQuirkOfTheFirstRow)
{
    // Rotation entries are fixed point with 4096 as 1. The values are uneven on purpose, so that a
    // swapped column or a wrong sign changes the result.
    const int32_t m[9] = {4096, 100, -200, 300, 0, -4096, -4, -4096, 50};
    // The table has 256 entries to a turn and the cosine lies 64 entries after the sine. One tilt
    // index is four entries, so index 8 reads entry 32 and, for the cosine, entry 96.
    const int32_t s8 = gf_sine_entry(32), c8 = gf_sine_entry(96); // index 8: 45 degrees
    const int32_t s1 = gf_sine_entry(4), c1 = gf_sine_entry(68);  // index 1
    // Expected tilt B turn of row r: it mixes columns 1 and 2 and leaves column 0 alone. The
    // products carry 12 fraction bits too many, which the shift takes off again.
    auto rowB = [&](int r, int32_t *p, int32_t *q) {
        *p = (m[3 * r + 1] * c8 + m[3 * r + 2] * s8) >> 12;
        *q = (m[3 * r + 2] * c8 - m[3 * r + 1] * s8) >> 12;
    };
    int32_t m2[9];
    memcpy(m2, m, sizeof m2);
    shadow_tilt_matrix(gf_cpu(), gf_shadow_ground(1000), m2);
    EXPECT_EQ(0, memcmp(m2, m, sizeof m2)) << "indexes 0 and 0 leave the matrix";

    memcpy(m2, m, sizeof m2);
    // The second argument is tilt B and the third tilt A; here only B turns the matrix.
    shadow_tilt_matrix(gf_cpu(), gf_shadow_ground(1000, 8, 0), m2);
    int32_t p, q;
    rowB(0, &p, &q);
    EXPECT_EQ(m2[0], 4096);
    // The first row does not follow rowB in its second element: a carry from the first element
    // lands there instead of p, while the third element is q as in the other rows.
    EXPECT_EQ(m2[1], 0) << "no carry";
    EXPECT_EQ(m2[2], q);
    for (int r = 1; r < 3; r++) {
        rowB(r, &p, &q);
        EXPECT_EQ(m2[3 * r], m[3 * r]);
        EXPECT_EQ(m2[3 * r + 1], p);
        EXPECT_EQ(m2[3 * r + 2], q);
    }

    // Tilt A 1 on a first element of -4: 0xFFFC + 8 carries; then the tilt A turn.
    int32_t t[9] = {-4, 100, -200, 300, 0, -4096, -4, -4096, 50};
    shadow_tilt_matrix(gf_cpu(), gf_shadow_ground(1000, 8, 1), t);
    int32_t want[9];
    // The copy comes from m although t starts with -4. That is harmless because element 0 is
    // overwritten next and rowB never reads column 0.
    memcpy(want, m, sizeof want);
    // 0xFFFC + 8 is 0x10004: the low 16 bits leave 4 in the first element, and the carry of 1
    // becomes the second.
    want[0] = 4;
    want[1] = 1;
    rowB(0, &p, &q);
    want[2] = q;
    for (int r = 1; r < 3; r++) {
        rowB(r, &p, &q);
        want[3 * r] = m[3 * r];
        want[3 * r + 1] = p;
        want[3 * r + 2] = q;
    }
    // Tilt A mixes columns 0 and 1 of the matrix that tilt B has already turned, so the order of
    // the two turns matters; column 2 passes through.
    for (int r = 0; r < 3; r++) {
        const int32_t a = want[3 * r], b = want[3 * r + 1];
        EXPECT_EQ(t[3 * r], (a * c1 + b * s1) >> 12) << r;
        EXPECT_EQ(t[3 * r + 1], (b * c1 - a * s1) >> 12) << r;
        EXPECT_EQ(t[3 * r + 2], want[3 * r + 2]) << r;
    }
}

TEST_F(Shadow, ANegativeWindingDrawsNothing)
{
    // The screen mirrored top to bottom: the diamond is seen from below.
    const int16_t below[9] = {4096, 0, 0, 0, 0, 4096, 0, -4096, 0};
    // Only the sign of the middle row differs from DOWN, which flips screen y and with it the sign
    // of the triangles' area.
    gf_camera(below, below, (const int32_t[3]){0, 0, 0}, 0);
    objects({gf_shadow_ground(1000)});
    EXPECT_TRUE(run().empty());
    // The same object and list are drawn again under the normal camera, which shows that the
    // winding alone made the first run empty.
    gf_camera(DOWN, DOWN, (const int32_t[3]){0, 0, 0}, 0);
    EXPECT_EQ(run().size(), 4u);
}

// The limits are exclusive at x -8 and y 240. A centre at exactly (0, 0) is dropped as well,
// although (1, 0) and x -7 both draw.
TEST_F(Shadow, OnlyTheCentreIsTestedAgainstTheScreen)
{
    // With ground 1000 the centre is at (256 - y/4, 120 - x/4).
    struct Case {
        int32_t x, y;
        int drawn;
        const char *what;
    } cases[] = {
        {0, 1052, 1, "x -7"},  {0, 1056, 0, "x -8"},     {-476, 0, 1, "y 239"},
        {-480, 0, 0, "y 240"}, {480, 1024, 0, "(0, 0)"}, {480, 1020, 1, "(1, 0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gf_shadow_object(OBJECTS, c.x, c.y, 0, gf_shadow_ground(1000));
        // A radius of 20 reaches past the edge: with the centre at y 239 the lowest corner is at
        // 259, and the shadow still draws whole.
        gf_shadow_list({{OBJECTS, 20, 0}});
        EXPECT_EQ(run().size(), c.drawn ? 4u : 0u);
    }
}

TEST_F(Shadow, TheProfilesCornerRejectReplacesTheCentreTest)
{
    GameProfile p = game_profile();
    // The override is a changed copy of the current profile, and it stays in scope until the
    // nullptr call at the end of the test.
    p.shadow_mode_b = 1;
    game_profile_set_for_test(&p);
    // The radius is 100 px. For x -720 the centre is at y 300, so corner 0 at 200 is on the
    // screen, corners 1 and 3 are at 300 and corner 2 at 400, and nothing draws. For x -320
    // corners 1 and 3 are at 200, which is enough.
    const struct {
        int32_t x, y;
        int drawn;
        const char *what;
    } cases[] = {
        {480, 1024, 1, "centre (0, 0), corners around it"},
        {1680, 0, 0, "every corner above the screen"},
        {-720, 0, 0, "corners 1-3 below: corner 0 on the screen does not keep it"},
        {-320, 0, 1, "centre y 200: corners 1 and 3 on the screen"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gf_shadow_object(OBJECTS, c.x, c.y, 0, gf_shadow_ground(1000));
        gf_shadow_list({{OBJECTS, 100, 0}});
        EXPECT_EQ(run().size(), c.drawn ? 4u : 0u);
    }
    // The expectations above do not leave the function when they fail, so the override is removed
    // in that case too.
    game_profile_set_for_test(nullptr);
}

TEST_F(Shadow, TheListHoldsA1024TriangleBudgetAndAShortListIsEmpty)
{
    // 257 objects would need 1028 triangles, four more than the limit.
    objects(std::vector<uint32_t>(257, gf_shadow_ground(1000)));
    EXPECT_EQ(run().size(), 1024u) << "256 objects fill it; the 257th draws none";
    EXPECT_EQ(shadow_native_tri_count(), SHADOW_MAX_TRIS);

    objects({gf_shadow_ground(1000)});
    // The word at offset 8 is the end of the list. Seven bytes past the start is one short of a
    // whole entry, which takes 8: an address, a radius and a height.
    gf_write32(game_profile().shadow_state + 8, game_profile().shadow_list + 7);
    EXPECT_TRUE(run().empty());
    // Starting from -1 shows that the call really writes the 0.
    int32_t n = -1;
    shadow_native_list(nullptr, &n);
    EXPECT_EQ(n, 0);
}

TEST_F(Shadow, TheRegisterModeTakesTheListStartFromTheGeometryProcessor)
{
    GameProfile p = game_profile();
    p.shadow_mode_a = 1;
    p.shadow_list_reg = 5;
    p.shadow_list_reg_offset = 8;
    game_profile_set_for_test(&p);
    objects({gf_shadow_ground(1000)});
    // The register holds the start minus 8 and the profile's offset adds the 8 back.
    gf_cpu()->cop2_data[5] = p.shadow_list - 8;
    EXPECT_EQ(run().size(), 4u);
    EXPECT_EQ(shadow_native_list(nullptr, nullptr), p.shadow_list);
    // The data registers are numbered 0 to 31, so 32 must be turned away before it is used as an
    // index; the list address then reads as 0.
    p.shadow_list_reg = 32;
    game_profile_set_for_test(&p);
    EXPECT_TRUE(run().empty()) << "no register 32";
    EXPECT_EQ(shadow_native_list(nullptr, nullptr), 0u);
    game_profile_set_for_test(nullptr);
}

TEST_F(Shadow, TheDepthMappingAndItsBias)
{
    // The depth is multiplied by the unit scale and the bias to give d, and the result is d / (d +
    // 4096): 100 x 4 = 400 over 4496.
    EXPECT_FLOAT_EQ(shadow_scene_depth(100, 4, 1), 400.0f / 4496.0f);
    EXPECT_FLOAT_EQ(shadow_scene_depth(100, 4, 2), 800.0f / 4896.0f);
    // d is raised to at least 1, and only after the bias: 0.2 x 4 x 2 = 1.6 passes unchanged in
    // the next line, where raising 0.8 first would have given 2.
    EXPECT_FLOAT_EQ(shadow_scene_depth(0.2, 4, 1), 1.0f / 4097.0f) << "d 0.8";
    EXPECT_FLOAT_EQ(shadow_scene_depth(0.2, 4, 2), 1.6f / 4097.6f);
    setenv("TINDREL_SHADOW_BIAS_MOBY", "2", 1);
    env_switches_reread();
    shadow_native_reset_for_test();
    objects({gf_shadow_ground(1000)});
    const std::vector<SceneTri> tris = run();
    ASSERT_EQ(tris.size(), 4u);
    // 1000 x 4 x 2 = 8000, over 8000 + 4096.
    EXPECT_FLOAT_EQ(tris[0].v[0].z, 8000.0f / 12096.0f);
    setenv("TINDREL_SHADOW_BIAS_MOBY", "none", 1);
    env_switches_reread();
    shadow_native_reset_for_test();
    EXPECT_EQ(shadow_bias_moby(), 0.0) << "a value without a number reads as 0";
}

TEST_F(Shadow, TheDecalBlockForAKnownCameraAndASingularOne)
{
    gf_camera(DOWN, DOWN, (const int32_t[3]){10, 20, -300}, 0);
    gf_write32(game_profile().shadow_ground, (uint32_t)-250);
    setenv("TINDREL_SHADOW_WALL_HEIGHT", "512", 1);
    NativeCamera cam;
    path_camera_snapshot(gf_cpu(), &cam);
    ShadowDecalParams p;
    shadow_publish_decal_params(gf_cpu(), &cam, cam.matrix, cam.ofx, cam.ofy, cam.eff_h, &p);
    // The matrix is its own inverse.
    const float want[19] = {4096, 0,   0,   0,    0,    -4096, 0,    -4096, 0,
                            -300, 256, 120, 1000, -250, 512,   0.5f, 150,   48};
    // The block is read as a run of floats from the first matrix element, so this check depends on
    // the order of the fields as well as on their values.
    for (int i = 0; i < 18; i++)
        EXPECT_FLOAT_EQ((&p.inverse[0][0])[i], want[i]) << i;
    EXPECT_EQ(p.valid, 1);
    const uint8_t *published = native_shadow_decal_params();
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(0, memcmp(published, &p, sizeof p));

    // Two equal rows make the determinant 0. The expected factor 1.6777216e13 is 4096 x 4096 /
    // 1e-6, so a tiny divisor takes the place of 0 and the results stay finite.
    const int32_t singular[9] = {4096, 0, 0, 4096, 0, 0, 0, 0, 4096};
    shadow_publish_decal_params(gf_cpu(), &cam, singular, 0, 0, 1, &p);
    // The cofactor here is -(4096 x 4096) = -16777216, multiplied by that factor.
    EXPECT_FLOAT_EQ(p.inverse[1][0], (float)(-16777216.0 * 1.6777216e13));
    EXPECT_FLOAT_EQ(p.inverse[1][1], (float)(16777216.0 * 1.6777216e13));
    EXPECT_FLOAT_EQ(p.inverse[0][0], 0.0f);
}

TEST_F(Shadow, VerificationComparesTheGamesTexturedTrianglesUpToItsLineLimit)
{
    verify_on();
    objects({gf_shadow_ground(1000)});
    // These are the corners the native build gives for this object, again with the first one
    // repeated.
    const int16_t c[5][2] = {{256, 20}, {356, 120}, {256, 220}, {156, 120}, {256, 20}};
    std::vector<GfPacket> packets;
    for (int k = 0; k < 4; k++) {
        GfPacket p = {};
        p.flags = GF_TEXTURED;
        // The colour sits on the first vertex only. The corners carry 0 and the largest colour
        // difference is still expected to be 0, so their colours are not compared.
        p.v[0] = {256, 120, 10, 20, 0x808080u};
        p.v[1] = {c[k][0], c[k][1], 40, 50, 0};
        p.v[2] = {c[k + 1][0], c[k + 1][1], 10, 51, 0};
        packets.push_back(p);
    }
    gf_packets_set(packets);
    setenv("TINDREL_SHADOW_VERIFY_DETAIL", "", 1);
    // Four triangles of three vertices give the 12 of 12 in the two floor counts.
    std::string err = test_capture_stderr([&] { run(); });
    EXPECT_EQ(count_of(err, "=== [shadow-moby-dump"), 1u);
    EXPECT_NE(err.find("native=4 FT3=4 cmp=4 mean|dSXY|=0.00 worst=0.0px over2px=0/4 floorX=12/12 "
                       "floorY+-1=12/12 dRGBmax=0 rgbMismatch=0"),
              std::string::npos)
        << err;
    EXPECT_EQ(count_of(err, "  tri["), 4u) << "the detail listing once";
    EXPECT_EQ(err.find("VACUOUS"), std::string::npos);

    // Untextured packets only: nothing to compare. The lines stop at 60 in all.
    GfPacket g3 = {};
    g3.v[1] = {8, 0, 0, 0, 0};
    g3.v[2] = {0, 8, 0, 0, 0};
    gf_packets_set({g3});
    err = test_capture_stderr([&] {
        for (int i = 0; i < 70; i++)
            run();
    });
    // The comparison above used one of the 60 lines, so 70 further runs print 59.
    EXPECT_EQ(count_of(err, "] VACUOUS native=4 FT3=0 (nothing compared)"), 59u);
    EXPECT_EQ(count_of(err, "=== [shadow-moby-dump"), 0u);
    EXPECT_EQ(count_of(err, "  tri["), 0u);
}

TEST_F(Shadow, WithoutTheNativeRendererNothingIsBuilt)
{
    objects({gf_shadow_ground(1000)});
    g_native.active = g_native.owns_display = 0;
    // The hook is called directly because run() expects it to return 1.
    EXPECT_EQ(shadow_native_hook(gf_cpu(), game_profile().shadow_hook), 0);
    g_native.active = g_native.owns_display = 1;
    // The hook still reports the call as handled here, as run() checks; only the triangles are
    // missing.
    render_path_set_isolation_quiet("moby");
    EXPECT_TRUE(run().empty()) << "isolated out";
    render_path_set_isolation_quiet("");
}

TEST_F(Shadow, TheInBetweenBuildTakesThePositionTable)
{
    objects({gf_shadow_ground(1000)});
    // An ordinary frame is drawn and latched first, so the in-between build has a drawn frame to
    // work from.
    run();
    render_path_latch_drawn();
    canon_positions_clear();
    canon_set_interp_on(1);
    const double moved[3] = {400, 0, 0}; // 100 quarter units: 100 px up
    // The guest object stays at the origin; only the table says it moved, so a shift on screen can
    // come from nowhere else.
    canon_set_position(OBJECTS, moved);
    tindrel_frame = next_frame_++;
    native_scene_begin_frame((int32_t)tindrel_frame);
    // Called directly, without the hook, which is why the frame is started by hand here.
    shadow_native_inter(gf_cpu());
    std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 4u);
    EXPECT_NEAR(tris[0].v[0].y, 20.0f, 1e-3);
    EXPECT_NEAR(tris[0].v[0].x, 256.0f, 1e-3);

    // Not in the table: the guest position (the moby pass's offsets answer "no pair").
    canon_positions_clear();
    tindrel_frame = next_frame_++;
    native_scene_begin_frame((int32_t)tindrel_frame);
    shadow_native_inter(gf_cpu());
    tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 4u);
    // Back at the screen centre's y of 120, where the guest position projects.
    EXPECT_NEAR(tris[0].v[0].y, 120.0f, 1e-3);
}

} // namespace
