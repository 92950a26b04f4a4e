// Host-built moby triangles: the face context an object or a screen anchor sets, the camera and
// offsets picked for it, the projection of camera-space points with its near-point flag, and one
// emitted triangle with the context's fields.
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_host_tri.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/path_camera.h"
#include "core/runtime/guest_window.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_moby.h"
#include <gtest/gtest.h>
#include <cstdint>

namespace {

// The two guest addresses differ in one way that matters here: only HUD falls inside the range
// that SetUp registers, HUD to HUD + 0x1000, and that decides the route each object gets.
const uint32_t WORLD = 0x80120000u, HUD = 0x80140000u;
const uint32_t FOCUS_WORD = 0x800770B8u; // the binding's third focus word

// Each test starts from the same camera, HUD range and two level objects. The range and the face
// context live outside the fixture, so TearDown must undo them or they would carry over into later
// tests.
class MobyHostTri : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        moby_native_tables_reset();
        moby_native_feed_reset_for_test();
        // The moby camera widened (H 256 x 0.75); its console copy projects with H 256.
        NativeCamera cam{};
        // 4096 is 1.0 in the console's 4.12 fixed point, so the rotation is the identity.
        cam.matrix[0] = cam.matrix[4] = cam.matrix[8] = 4096;
        cam.h = 256;
        cam.fov_factor = 0.75;
        // Set by hand to match h x fov_factor. Keeping it different from h lets a projected point
        // show which camera was used: at x 10, z 200 the shift is 9.6 with 192 and 12.8 with 256.
        cam.eff_h = 192;
        cam.ofx = 256;
        cam.ofy = 120;
        moby_native_set_camera(&cam);
        guest_hud_object_range_set(HUD, HUD + 0x1000);
        GfLevelObject o{};
        o.cls = 0x1A5;
        // Read as a signed byte, 0xFD is 253 - 256 = -3, so this row also covers the sign
        // extension.
        o.angles[3] = 0xFD; // depth offset -3
        gf_level_object(WORLD, o);
        o.cls = 7;
        o.angles[3] = 2;
        gf_level_object(HUD, o);
    }
    void TearDown() override
    {
        guest_hud_object_range_set(0, 0);
        moby_native_face_begin(gf_cpu(), 0);
    }
};

TEST_F(MobyHostTri, FaceBeginSetsTheObjectsContext)
{
    struct Case {
        const char *name;
        uint32_t object, focus;
        uint16_t cls;
        int8_t depth_offset;
        uint8_t route, front;
    } cases[] = {
        {"a world object", WORLD, 0, 0x1A5, -3, 0, 0},
        {"the focus object", WORLD, WORLD, 0x1A5, -3, 0, 1},
        {"a HUD object is drawn as 3D", HUD, 0, 7, 2, 2, 0},
        {"a HUD object is never in front", HUD, HUD, 7, 2, 2, 0},
        {"no object", 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Written before the begin because the front flag is settled there, from the focus at that
        // moment.
        gf_write32(FOCUS_WORD, c.focus);
        MobyFaceContext *ctx = moby_native_face_context();
        // Stale values from an earlier face: the zeros expected below only mean something because
        // these two were set first.
        ctx->key = 0x12345u;
        ctx->special = 4;
        moby_native_face_begin(gf_cpu(), c.object);
        EXPECT_EQ(ctx->moby, c.object) << c.name;
        EXPECT_EQ(ctx->klass, c.cls) << c.name;
        EXPECT_EQ(ctx->depth_offset, c.depth_offset) << c.name;
        EXPECT_EQ(ctx->route, c.route) << c.name;
        // In the last row object and focus are both 0, so being equal is not enough to put a face
        // in front.
        EXPECT_EQ(ctx->front, c.front) << c.name;
        EXPECT_EQ(ctx->key, 0u) << c.name;
        EXPECT_EQ(ctx->special, 0) << c.name;
    }
    gf_write32(FOCUS_WORD, 0);
}

TEST_F(MobyHostTri, CameraOffsetsAndProjection)
{
    // Point (10, 20, z): sx = H' x 10 / z + ofx, sy = H' x 20 / z + ofy with H' the picked
    // camera's effective H. Near (2 z <= H = 256) or behind: re-projected with the clamp, flag 1.
    struct Case {
        const char *name;
        uint32_t object;
        bool anchor;
        double z;
        const NativeCamera *cam;
        double ofx, ofy;
        int flag;
        float sx, sy; // checked when the flag is 0
    } cases[] = {
        {"a world object: the moby camera", WORLD, false, 200, moby_native_camera(), 256, 120, 0, 265.6f, 139.2f},
        {"a HUD object: the console camera", HUD, false, 200, moby_native_console_camera(), 256, 120, 0, 268.8f,
         145.6f},
        {"anchored: the console camera at the anchor", WORLD, true, 200, moby_native_console_camera(), 30, 40, 0,
         42.8f, 65.6f},
        {"just far enough", WORLD, false, 128.5, moby_native_camera(), 256, 120, 0, 270.9416f, 149.8833f},
        {"at half H: near", WORLD, false, 128, moby_native_camera(), 256, 120, 1, 0, 0},
        {"behind the camera", WORLD, false, -50, moby_native_camera(), 256, 120, 1, 0, 0},
    };
    for (const Case &c : cases) {
        moby_native_face_begin(gf_cpu(), c.object);
        // The anchor has to follow the begin, which would clear it.
        if (c.anchor) moby_native_face_screen_anchor(30, 40);
        // Neither -1 is an expected offset, so an output left unwritten fails.
        double off[2] = {-1, -1};
        EXPECT_EQ(moby_native_pick_camera(off), c.cam) << c.name;
        EXPECT_EQ(off[0], c.ofx) << c.name;
        EXPECT_EQ(off[1], c.ofy) << c.name;
        const double p[3] = {10, 20, c.z};
        float sx = 0, sy = 0;
        EXPECT_EQ(moby_native_project_point(p, &sx, &sy), c.flag) << c.name;
        // Flagged rows carry no expected position; their zeros in the table are only filler.
        if (c.flag) continue;
        // The tolerance covers the table's rounding: 192 x 10 / 128.5 + 256 is 270.94163...,
        // listed as 270.9416.
        EXPECT_NEAR(sx, c.sx, 1e-3) << c.name;
        EXPECT_NEAR(sy, c.sy, 1e-3) << c.name;
    }
}

TEST_F(MobyHostTri, AnAnchorRoutesAsHud3dUntilTheNextBegin)
{
    gf_write32(FOCUS_WORD, WORLD);
    moby_native_face_begin(gf_cpu(), WORLD);
    // Without a front of 1 here, the 0 expected after the anchor would prove nothing.
    ASSERT_EQ(moby_native_face_context()->front, 1);
    moby_native_face_screen_anchor(30, 40);
    EXPECT_EQ(moby_native_face_context()->route, 2);
    EXPECT_EQ(moby_native_face_context()->front, 0);
    moby_native_face_begin(gf_cpu(), WORLD);
    double off[2];
    EXPECT_EQ(moby_native_pick_camera(off), moby_native_camera()) << "the begin clears the anchor";
    EXPECT_EQ(off[0], 256);
    gf_write32(FOCUS_WORD, 0);
}

TEST_F(MobyHostTri, EmitPointsStoresOneTriangleWithTheContext)
{
    moby_native_face_begin(gf_cpu(), WORLD);
    // Set after the begin, which zeroes it. The stored triangle is still expected to hold 0, so
    // this value alone does not mark a triangle as special.
    moby_native_face_context()->special = 4;
    const double p[3][3] = {{0, 0, 200}, {100, 0, 200}, {0, 100, 400}};
    const uint32_t col[3] = {0x112233u, 0x445566u, 0x778899u};
    const int32_t uv[6] = {1, 2, 3, 4, 5, 6};
    // Three values packed 10 bits apart: 3 + 4 x 1024 + 5 x 1048576 = 0x501003.
    const uint32_t key = 3u | 4u << 10 | 5u << 20;
    moby_native_emit_points(p, col, uv, 1, 640, 256, 0, 480, 8, 2, key);
    const MobyTriSink &s = *moby_native_main_sink();
    // Stops the test before entry 0 is read from an empty sink.
    ASSERT_EQ(s.count, 1);
    const MobyFeedTri &t = s.tris[0];
    EXPECT_FLOAT_EQ(t.v[0].sx, 256.0f);
    EXPECT_FLOAT_EQ(t.v[1].sx, 352.0f); // 192 x 100 / 200 + 256
    EXPECT_FLOAT_EQ(t.v[2].sy, 168.0f); // 192 x 100 / 400 + 120
    EXPECT_FLOAT_EQ(t.v[2].depth, 400.0f);
    EXPECT_EQ(t.v[1].colour, 0x445566u);
    EXPECT_EQ(t.v[2].u, 5);
    EXPECT_EQ(t.v[2].v, 6);
    EXPECT_EQ(t.textured, 1);
    EXPECT_EQ(t.tpage_x, 640);
    EXPECT_EQ(t.clut_y, 480);
    EXPECT_EQ(t.bpp, 8);
    EXPECT_EQ(t.blend, 2);
    // The sink keeps these fields in arrays beside the triangles, and the same index ties them
    // together.
    EXPECT_EQ(s.key[0], key);
    EXPECT_EQ(s.moby[0], WORLD);
    EXPECT_EQ(s.klass[0], 0x1A5);
    EXPECT_EQ(s.depth_offset[0], -3);
    EXPECT_EQ(s.special[0], 0) << "face mode 0";
    EXPECT_EQ(s.limited[0], 0);

    // A point behind the camera has no depth: nothing is emitted.
    const double behind[3][3] = {{0, 0, 200}, {100, 0, 200}, {0, 100, -10}};
    moby_native_emit_points(behind, col, uv, 0, 0, 0, 0, 0, 16, 0, 0);
    // One bad corner drops the whole triangle, so the count stays at 1 from the first call. A
    // single point behind the camera is treated differently by moby_native_project_point, which
    // still projects it and returns the flag.
    EXPECT_EQ(s.count, 1);
}

} // namespace
