// The portal path on a real guest image: portal records written by the fixture kit, the game's
// RenderPortals faked to call the three draw functions, the captures, the planes handed to the
// terrain, the outline nudge, the bounds on point counts and depths, the dumps.
#include "core/host/base/env_switches.h"
#include "core/native/native_state.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/portal/path_portal.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_portal.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// 4096 is 1.0 in the GTE's fixed point.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t PORTAL = 0x80120000u, PORTAL2 = 0x80120200u;
const uint32_t SKY = 0x80130000u, SKY2 = 0x80130100u;
const uint32_t PRIMS = 0x80180000u;

// The camera looks along world +x: view depth is x, screen x falls with world y, screen y with z.
// A square tilted so its depth runs 900..1100 across it.
const std::vector<GfPortalPoint> TILTED = {
    {900, -100, -100}, {1100, 100, -100}, {1100, 100, 100}, {900, -100, 100}};
// Depth is a constant 1000 here, so tests that change an outline can state the expected corners
// directly.
const std::vector<GfPortalPoint> SQUARE = {
    {1000, -100, -100}, {1000, 100, -100}, {1000, 100, 100}, {1000, -100, 100}};

// A result of 0 means declined, as with the hooks themselves, and is the answer for an address
// that is none of the three draw functions.
int dispatch_hook(CPUState *cpu, uint32_t addr)
{
    switch (addr) {
    case PORTAL_CLOSE_FN: return portal_native_close_hook(cpu, addr);
    case PORTAL_SECONDARY_FN: return portal_native_secondary_hook(cpu, addr);
    case PORTAL_BLENDED_FN: return portal_native_blended_hook(cpu, addr);
    default: return 0;
    }
}

class PortalPath : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The resets come before the guest writes that follow. Tests then build on this state: one
        // portal with the tilted outline at level 99, ordering-table depth 77, frame 100 and
        // native drawing on.
        gf_reset();
        render_path_reset_for_test();
        portal_native_reset_for_test();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        // The screen centre is in 16.16 fixed point: 256 << 16 is 16777216 and 120 << 16 is
        // 7864320, the OFX and OFY that the dump test expects.
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_write32(PORTAL_PRIM_POINTER, PRIMS);
        gf_portal_sky(SKY, 0, 0, 0x102030u, 0x405060u);
        gf_portal_sky(SKY2, 0, 0, 0x0A0B0Cu, 0x0D0E0Fu);
        gf_portal(PORTAL, SKY, 4, 99, TILTED);
        gf_portal_table(1, {PORTAL});
        gf_portal_ot_depth(77);
        tindrel_frame = 100;
        native(1);
    }
    void TearDown() override
    {
        // The variables are removed before env_switches_reread, because it is the reread that
        // makes a change to the environment take effect. A variable missing from this list would
        // leak into the next test.
        for (const char *v : {"TINDREL_PORTAL_PLANES_DBG", "TINDREL_PORTAL_NUDGE",
                              "TINDREL_PORTAL_DUMP", "TINDREL_PORTAL_FRAME",
                              "TINDREL_PORTAL_MAT_DBG", "TINDREL_NOLOD_DOME_DBG"})
            unsetenv(v);
        g_nolod_extended = 0;
        env_switches_reread();
        native(0);
    }
    static void native(int on)
    {
        g_native.active = on;
        g_native.owns_display = on;
    }
    // Installs a RenderPortals that makes the given calls, then enters through the render hook as
    // the game would. The ASSERT leaves just this helper when it fails; the calling test carries
    // on.
    static void render(const std::vector<GfPortalCall> &calls)
    {
        gf_portal_render_fn(calls, dispatch_hook);
        ASSERT_EQ(portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN), 1);
    }
    // The snapshot is taken from the guest state at the moment of the call, so the camera and
    // screen have to be set up first.
    static NativeCamera camera(void)
    {
        NativeCamera cam;
        path_camera_snapshot(gf_cpu(), &cam);
        return cam;
    }
};

TEST_F(PortalPath, CloseCallCapturesOnePortalWhosePlaneMatchesItsDepths)
{
    // After the function and a0, the rectangle is given as top, bottom, left, right: 60 and 180
    // are y0 and y1, 200 and 300 are x0 and x1.
    render({{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300}});
    int count = 0, valid = 0;
    uint32_t frame = 0;
    const PortalCapture *caps = portal_native_captures(&count, &valid, &frame);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(frame, 100u);
    EXPECT_EQ(caps[0].portal, PORTAL);
    EXPECT_EQ(caps[0].colour, gf_read32(SKY) & 0xFFFFFFu);
    EXPECT_EQ(caps[0].kind, 0);
    EXPECT_EQ(caps[0].ot_depth, 77u);
    EXPECT_EQ(caps[0].x0, 200);
    EXPECT_EQ(caps[0].y1, 180);
    render_path_latch_drawn();
    EXPECT_EQ(render_path_drawn_canon(RP_PORTAL), 1);

    const NativeCamera cam = camera();
    PortalPlane planes[6];
    ASSERT_EQ(portal_native_planes(gf_cpu(), &cam, planes, 6), 1);
    const PortalPlane &p = planes[0];
    EXPECT_EQ(p.portal, PORTAL);
    ASSERT_EQ(p.n, 4);
    // The back depth is that of the farthest corner; the tilted square runs from 900 to 1100.
    EXPECT_NEAR(p.back_depth, 1100.0, 1e-9);
    PortalScreenPoint pts[PORTAL_MAX_POINTS];
    ASSERT_EQ(portal_native_project_outline(gf_cpu(), &cam, PORTAL, pts), 4);
    for (int i = 0; i < 4; i++) {
        double sx, sy;
        const double z = portal_native_project_point(&cam, TILTED[i].x, TILTED[i].y, TILTED[i].z,
                                                     &sx, &sy);
        EXPECT_NEAR(z, pts[i].depth, 1e-9);
        const double inv = 1.0 / z;
        // For points on a flat surface 1/depth is linear in screen x and y, so three coefficients
        // describe the whole portal. Here it runs from 1/1100 to 1/900. The error is divided by
        // inv because values near 0.001 would make an absolute tolerance misleading.
        const double got = p.a * sx + p.b * sy + p.c;
        EXPECT_LT(std::fabs(got - inv) / inv, 1e-9) << "point " << i;
    }
    double a, b, c;
    // Fitting the projected corners must lead to the same coefficients as the plane handed out
    // above.
    ASSERT_TRUE(portal_native_fit_depth_plane(pts, 4, &a, &b, &c));
    EXPECT_NEAR(a, p.a, 1e-10);
    EXPECT_NEAR(b, p.b, 1e-10);
    EXPECT_NEAR(c, p.c, 1e-8);
    EXPECT_TRUE(portal_native_recent());
}

TEST_F(PortalPath, SkyboxPlusSixteenMatchesDirectlyAndSecondaryDrawsADome)
{
    gf_portal(PORTAL2, SKY2, 4, 99, SQUARE);
    gf_portal_table(2, {PORTAL, PORTAL2});
    // The rectangle lies over the first portal; the second is named only by a0.
    render({{PORTAL_CLOSE_FN, SKY2 + 16u, 60, 180, 200, 300},
            {PORTAL_SECONDARY_FN, SKY2, 60, 180, 200, 300}});
    int count = 0;
    const PortalCapture *caps = portal_native_captures(&count, nullptr, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(caps[0].portal, PORTAL2);
    EXPECT_EQ(caps[0].colour, gf_read32(SKY2 + 16u) & 0xFFFFFFu);
    EXPECT_EQ(caps[0].is_dome, 0);
    EXPECT_EQ(caps[1].portal, PORTAL2);
    EXPECT_EQ(caps[1].is_dome, 1);
    EXPECT_EQ(caps[1].sky, SKY2);
    EXPECT_EQ(caps[1].colour, 0x0D0E0Fu); // the preview word at +24
}

TEST_F(PortalPath, PlanesThreeFramesLaterAreStale)
{
    render({{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300}});
    setenv("TINDREL_PORTAL_PLANES_DBG", "1", 1);
    env_switches_reread();
    const NativeCamera cam = camera();
    PortalPlane planes[6];
    // Captures from frame 100 are still used at an age of 2 frames and refused at 3.
    tindrel_frame = 102;
    EXPECT_EQ(portal_native_planes(gf_cpu(), &cam, planes, 6), 1);
    EXPECT_TRUE(portal_native_recent());
    tindrel_frame = 103;
    // Starting at -1 tells a returned 0 from a lambda that did not run.
    int n = -1;
    const std::string err =
        test_capture_stderr([&] { n = portal_native_planes(gf_cpu(), &cam, planes, 6); });
    EXPECT_EQ(n, 0);
    EXPECT_NE(err.find("[pplanes f=103] BAIL stale capframe=100"), std::string::npos) << err;
    EXPECT_FALSE(portal_native_recent());
}

TEST_F(PortalPath, NudgeVariableOverridesOnlyItsOwnLevel)
{
    // Level 41 gets a shift of 0,0, so its outline must stay the plain square, while level 42
    // keeps its built-in row.
    setenv("TINDREL_PORTAL_NUDGE", "41:0,0", 1);
    env_switches_reread();
    struct Case {
        int32_t level;
        double expect[4][3];
    };
    const Case cases[] = {
        {41, {{1000, -100, -100}, {1000, 100, -100}, {1000, 100, 100}, {1000, -100, 100}}},
        // The built-in row of level 42: scaled about the horizontal centre and the bottom, shifted.
        {42,
         {{1000, -91.7, -105}, {1000, 124.7, -105}, {1000, 124.7, 107.58}, {1000, -91.7, 107.58}}},
    };
    for (const Case &c : cases) {
        gf_portal(PORTAL, SKY, 4, c.level, SQUARE);
        double pts[PORTAL_MAX_POINTS][3];
        ASSERT_EQ(portal_native_read_outline(gf_cpu(), PORTAL, pts, 1), 4);
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(pts[i][k], c.expect[i][k], 1e-9)
                    << "level " << c.level << " point " << i << " axis " << k;
    }
}

TEST_F(PortalPath, SeventeenthDrawRunsButIsNotCaptured)
{
    std::vector<GfPortalCall> calls(17, {PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300});
    render(calls);
    int count = 0;
    portal_native_captures(&count, nullptr, nullptr);
    // The capture list stops at its bound, but the game's function must still run for the last
    // call. Each call moves the primitive pointer on by 4 bytes, so 17 calls give 68.
    EXPECT_EQ(count, PORTAL_MAX_CAPTURES);
    EXPECT_EQ(gf_calls(PORTAL_CLOSE_FN).required, 17);
    EXPECT_EQ(gf_read32(PORTAL_PRIM_POINTER), PRIMS + 17u * 4u);
}

TEST_F(PortalPath, PointCountsAndNearPointsGiveNoOutline)
{
    const NativeCamera cam = camera();
    std::vector<GfPortalPoint> many(17, {1000, 0, 0});
    for (int i = 0; i < 17; i++)
        many[i] = {1000, 10 * i, (i % 2) * 50};
    // Two points do not make a polygon and 17 exceed the bound. Such a count must give no outline
    // at all rather than a shortened one, since sp has room for PORTAL_MAX_POINTS entries. The
    // depth query reports this as -1.
    for (int npts : {2, 17}) {
        gf_portal(PORTAL, SKY, npts, 99, many);
        double pts[PORTAL_MAX_POINTS + 1][3];
        PortalScreenPoint sp[PORTAL_MAX_POINTS];
        double a, b, c;
        EXPECT_EQ(portal_native_read_outline(gf_cpu(), PORTAL, pts, 0), 0) << npts;
        EXPECT_FALSE(portal_native_world_plane(gf_cpu(), &cam, PORTAL, &a, &b, &c)) << npts;
        EXPECT_EQ(portal_native_project_outline(gf_cpu(), &cam, PORTAL, sp), 0) << npts;
        EXPECT_EQ(portal_native_max_depth(gf_cpu(), &cam, PORTAL, 0), -1.0) << npts;
    }
    std::vector<GfPortalPoint> near = SQUARE;
    // One corner this close to the eye rejects the whole outline, although the other three project
    // normally.
    near[2].x = 1; // view depth 1
    gf_portal(PORTAL, SKY, 4, 99, near);
    PortalScreenPoint sp[PORTAL_MAX_POINTS];
    EXPECT_EQ(portal_native_project_outline_raw(gf_cpu(), &cam, PORTAL, sp), 0);
}

TEST_F(PortalPath, DumpWithNativeOffRunsTheGameAndPrintsBothKinds)
{
    // With the native renderer off, an active dump still makes the hook take the call and run the
    // game's function itself, so it returns 1. It must add no triangles to the scene and no
    // captures.
    native(0);
    setenv("TINDREL_PORTAL_DUMP", "1", 1);
    setenv("TINDREL_PORTAL_FRAME", "0", 1);
    env_switches_reread();
    gf_portal_render_fn({{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300},
                         {PORTAL_BLENDED_FN, SKY, 60, 180, 200, 300}},
                        dispatch_hook);
    tindrel_frame = 700; // a scene of its own
    gf_scene_feed(700, 0, 0);
    const std::string err = test_capture_stderr(
        [] { EXPECT_EQ(portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN), 1); });
    EXPECT_NE(err.find("[portal-dump f=700] RenderPortals: g_PortalCount=1"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[portal-dump f=700] FEA0(close) a0=80130000"), std::string::npos);
    EXPECT_NE(err.find("[portal-dump f=700] 50240(blended) a0=80130000"), std::string::npos);
    EXPECT_NE(err.find("prims=4 bytes"), std::string::npos);
    EXPECT_EQ(gf_calls(PORTAL_CLOSE_FN).required, 1);
    EXPECT_EQ(gf_calls(PORTAL_BLENDED_FN).required, 1);
    EXPECT_TRUE(gf_scene_tris().empty());
    int count = 0;
    portal_native_captures(&count, nullptr, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(PortalPath, HooksLeaveRotationAndClipWords)
{
    CPUState *cpu = gf_cpu();
    // The rotation occupies GTE control registers 0 to 4, two 16-bit elements to a word and the
    // ninth alone in the last. Distinct values reveal a word that a hook changes and does not put
    // back, which would disturb the game's later transforms.
    const uint32_t rot[5] = {0x00011000u, 0x00220033u, 0x10000044u, 0x00550066u, 0x777u};
    for (int i = 0; i < 5; i++)
        cpu->cop2_ctrl[i] = rot[i];
    render({{PORTAL_CLOSE_FN, SKY, 60, 180, 200, 300},
            {PORTAL_SECONDARY_FN, SKY, 10, 20, 30, 40},
            {PORTAL_BLENDED_FN, SKY, 5, 6, 7, 8}});
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(cpu->cop2_ctrl[i], rot[i]) << i;
    // The clip words keep the rectangle of the last call, the blended one: its top, 5, in the high
    // half of the first word and its right edge, 8, in the fourth.
    EXPECT_EQ(gf_read32(PORTAL_CLIP_RECT), 5u << 16);
    EXPECT_EQ(gf_read32(PORTAL_CLIP_RECT + 12u), 8u << 16);
}

TEST_F(PortalPath, HooksDeclineReentryAndWithNothingToDo)
{
    // With native drawing off and no dump asked for, the hooks return 0 and leave the call to the
    // game.
    native(0);
    EXPECT_EQ(portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN), 0);
    EXPECT_EQ(portal_native_close_hook(gf_cpu(), PORTAL_CLOSE_FN), 0);
    native(1);
    // A RenderPortals that calls itself: the inner call is declined and runs as the game's.
    static int inner = -1;
    gf_fake_function(PORTAL_RENDER_FN, [](CPUState *cpu, uint32_t addr) {
        inner = portal_native_render_hook(cpu, addr);
    });
    EXPECT_EQ(portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN), 1);
    EXPECT_EQ(inner, 0);
}

TEST_F(PortalPath, NoLodCloseCallDrawsTheFoundPortalsDomeUnderThePreviewMatrix)
{
    g_nolod_extended = 1;
    setenv("TINDREL_NOLOD_DOME_DBG", "1", 1);
    env_switches_reread();
    CPUState *cpu = gf_cpu();
    const uint32_t rot[5] = {0x00011000u, 0x00220033u, 0x10000044u, 0x00550066u, 0x777u};
    for (int i = 0; i < 5; i++)
        cpu->cop2_ctrl[i] = rot[i];
    gf_portal_angles(0, 0, 0, 1024, 0); // the preview matrix turns by a quarter about x
    // The centre is ((200 + 300) / 2, (60 + 180) / 2) = (250, 120), close to the screen centre at
    // 256, 120 and inside the projected outline of the one listed portal.
    const uint32_t other = 0x80135000u; // a0 names no portal: the rectangle's centre finds it
    const std::string err =
        test_capture_stderr([&] { render({{PORTAL_CLOSE_FN, other, 60, 180, 200, 300}}); });
    EXPECT_NE(err.find("[nolod-dome f=100] a0=80135000 fp=80120000 sb=80130000"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[nolod-dome f=100] ret=1"), std::string::npos) << err;
    int count = 0;
    const PortalCapture *caps = portal_native_captures(&count, nullptr, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(caps[0].portal, PORTAL);
    EXPECT_EQ(caps[0].colour, 0x102030u) << "the destination's word at +16";
    EXPECT_EQ(caps[0].is_dome, 1);
    EXPECT_EQ(caps[0].sky, SKY);
    int32_t cur[9];
    ASSERT_EQ(portal_native_dome_matrices(cur, nullptr, nullptr), 1);
    // A quarter turn about x swaps the second and third axes. The second row also carries a factor
    // of 5/8, so its element is -4096 * 5/8 = -2560, while the third row keeps the full 4096.
    const int32_t want[9] = {4096, 0, 0, 0, 0, -2560, 0, 4096, 0};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(cur[i], want[i]) << "the preview matrix is the dome matrix, element " << i;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(cpu->cop2_ctrl[i], rot[i]) << i;
}

TEST_F(PortalPath, DumpsOfTheSkyCallsAndTheMatrixLine)
{
    setenv("TINDREL_PORTAL_DUMP", "1", 1);
    setenv("TINDREL_PORTAL_FRAME", "0", 1);
    setenv("TINDREL_PORTAL_MAT_DBG", "1", 1);
    env_switches_reread();
    CPUState *cpu = gf_cpu();
    // This is the identity in the packed register layout: the diagonal elements fall in the low
    // halves of words 0, 2 and 4.
    const uint32_t rot[5] = {0x00001000u, 0, 0x00001000u, 0, 0x1000u};
    for (int i = 0; i < 5; i++)
        cpu->cop2_ctrl[i] = rot[i];
    // The five arguments come back in the matrix line as yaw=7, pitch=3, c4C=1, c4E=2 and c50=5.
    gf_portal_angles(7, 3, 1, 2, 5);
    // The dump follows a chain of pointers: the sky record's word at +4 leads to the sector array,
    // whose first entry leads to sector 0. The words written there are its header start and, 24
    // bytes (hex 18) in, its vertices.
    gf_write32(SKY + 4u, 0x80140000u);
    gf_write32(0x80140000u, 0x80140100u);
    gf_write32(0x80140100u, 0xAABBCCDDu);
    gf_write32(0x80140100u + 24u, 0x01020304u);
    gf_portal_render_fn({{PORTAL_SECONDARY_FN, SKY, 60, 180, 200, 300}}, dispatch_hook);
    native(0); // the dumps with the game's own drawing only
    const std::string err = test_capture_stderr(
        [] { EXPECT_EQ(portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN), 1); });
    EXPECT_NE(err.find("[portal-dump f=100] F4BC(secondary) a0=80130000"), std::string::npos)
        << err;
    EXPECT_NE(err.find("    GTE post: M=00001000 00000000 00001000 00000000 00001000 TR=0,0,0 "
                       "OFX=16777216 OFY=7864320 H=1000\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("    skybox cnt=0 sectorArr=80140000 sec0=80140100  sec0 hdr: [00]=AABBCCDD"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\n    sec0 verts@+18: 01020304 00000000 00000000 00000000\n    prims: "
                       "8004F4BC\n"),
              std::string::npos)
        << err;
    // The matrix line and the OT check come with the native renderer's own drawing.
    native(1);
    tindrel_frame = 101;
    const std::string drawn = test_capture_stderr(
        [] { EXPECT_EQ(portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN), 1); });
    EXPECT_NE(drawn.find("[pmat f=101] gte=[4096 0 0|0 4096 0|0 0 4096] drv=["), std::string::npos)
        << drawn;
    EXPECT_NE(drawn.find("raw c4C=1 c4E=2 c50=5 yaw=7 pitch=3"), std::string::npos) << drawn;
    // The ordering-table depth of 77 set in SetUp corresponds to a view depth of 77 * 128 = 9856.
    EXPECT_NE(drawn.find("[portal-otchk f=101] ok B=77 (vz 9856)"), std::string::npos) << drawn;
}

} // namespace
