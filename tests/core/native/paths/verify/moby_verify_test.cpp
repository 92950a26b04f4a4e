// The moby verifications on hand-made walk triangles and kit primitives: the triangle distance,
// greedy matching, the summary line's figures, the primitive box's once-per-pass rule, the
// colour-miss limit, the occlusion verification's two kinds and the shaded vertex check.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "recomp/src/psx_cpu.h"
#include "core/native/paths/moby/moby_build.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/verify/moby_verify.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One flat-coloured triangle in screen pixels. The same values can go to prims() as drawn geometry
// and to walk() as computed geometry, so a test sets the two sides against each other by changing
// a few coordinates.
struct Tri {
    float x[3], y[3];
    uint32_t rgb;
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences would count too;
    // the bracketed tags searched for here cannot overlap.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class MobyVerify : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        for (const char *v : {"TINDREL_MOBY_PRIMBOX", "TINDREL_MOBY_COLMISS_DBG"})
            unsetenv(v);
        // Changing the environment is not enough by itself; the switches are read again after each
        // change, here and in the tests.
        env_switches_reread();
        moby_native_capture_reset_for_test();
        moby_native_verify_reset_for_test();
        moby_native_feed_reset_for_test();
        moby_native_tables_reset();
        gf_prim_buffer(0x80180000u, 0x80190000u);
        // The horizontal bounds 0 to 512 hold every triangle of the summary test and decide which
        // kind the occlusion test gets.
        NativeCamera cam{};
        cam.fov_factor = 1;
        cam.left_bound = 0;
        cam.right_bound = 512;
        moby_native_set_camera(&cam);
    }
    // The environment belongs to the whole process, so a switch left set would reach the tests
    // that run next.
    void TearDown() override
    {
        for (const char *v : {"TINDREL_MOBY_PRIMBOX", "TINDREL_MOBY_COLMISS_DBG"})
            unsetenv(v);
        env_switches_reread();
    }
    // Writes the triangles through the kit as untextured primitives, then decodes just the bytes
    // this call added, from the cursor before to the cursor after. Coordinates are cut to whole
    // 16-bit pixels.
    void prims(const std::vector<Tri> &tris)
    {
        const uint32_t begin = gf_prim_cursor();
        for (const Tri &t : tris) {
            GfVertex v[3];
            for (int k = 0; k < 3; k++)
                v[k] = GfVertex{(int16_t)t.x[k], (int16_t)t.y[k], 0, 0, t.rgb};
            gf_poly(0, v);
        }
        moby_native_prim_decode(gf_cpu(), begin, gf_prim_cursor());
    }
    // Refills the main sink from index 0, so each call replaces the previous walk list while the
    // decoded primitives stay as they are. The count goes up last, because it is the index for all
    // four arrays.
    void walk(const std::vector<Tri> &tris)
    {
        MobyTriSink &s = *moby_native_main_sink();
        s.count = 0;
        for (const Tri &t : tris) {
            MobyFeedTri &o = s.tris[s.count];
            // Clears what an earlier walk left in this slot, since only position and colour are
            // set below.
            o = MobyFeedTri{};
            for (int k = 0; k < 3; k++) {
                o.v[k].sx = t.x[k];
                o.v[k].sy = t.y[k];
                o.v[k].colour = t.rgb;
            }
            s.moby[s.count] = 0x80120000u;
            s.key[s.count] = (uint32_t)s.count;
            s.special[s.count] = 0;
            s.count++;
        }
    }
};

// Three right triangles with 20-pixel legs, their corners over 140 pixels apart, so an offset of a
// few pixels cannot bring one near another's place.
const Tri P1 = {{100, 120, 100}, {100, 100, 120}, 0x102030};
const Tri P2 = {{300, 320, 300}, {100, 100, 120}, 0x102030};
const Tri P3 = {{200, 220, 200}, {200, 200, 220}, 0x102030};

TEST_F(MobyVerify, DistanceIgnoresVertexOrder)
{
    prims({P1});
    // Builds the triangle list from the decoded primitives; it must run before the list is
    // fetched.
    moby_native_prim_tris();
    int32_t n = 0;
    const MobyPrimTri *p = moby_native_prim_tri_list(&n);
    ASSERT_EQ(n, 1);
    walk({{{120, 100, 100}, {100, 120, 100}, 0}});
    EXPECT_EQ(moby_native_tri_distance(moby_native_main_sink()->tris[0], p[0]), 0.0);
    // Best ordering: (123,100)-(120,100) 3, (100,120) exact, (104,100)-(100,100) 4.
    walk({{{123, 100, 104}, {100, 120, 100}, 0}});
    // The result is the largest vertex gap of that ordering, 4, and not the sum 7 or the mean.
    EXPECT_EQ(moby_native_tri_distance(moby_native_main_sink()->tris[0], p[0]), 4.0);
}

TEST_F(MobyVerify, SummaryFiguresAndTheNearerOfTwoCompetitors)
{
    prims({P1, P2, P3});
    // P1 reordered (0 px), P2 one pixel right (1 px), one triangle with no primitive.
    walk({{{120, 100, 100}, {100, 100, 120}, 0x102030},
          {{301, 321, 301}, {100, 100, 120}, 0x102030},
          {{400, 420, 400}, {50, 50, 70}, 0x102030}});
    moby_native_verify_set_pass("REG");
    const std::string out = test_capture_stderr([] { moby_native_boxes(); });
    EXPECT_NE(out.find("walkTris=3 primTris=3"), std::string::npos) << out;
    // Two pairs match out of three on each side, and the mean covers matched pairs only: (0 + 1) /
    // 2 = 0.50.
    EXPECT_NE(out.find("| precision=2/3(66.7%) recall=2/3(66.7%) meanPx=0.50 |"), std::string::npos) << out;
    EXPECT_NE(out.find("ONSCREEN precision=2/3(66.7%) recall=2/3(66.7%) onscrUnmatched=1"), std::string::npos) << out;
    // P3 is the primitive that no walk triangle covers.
    EXPECT_EQ(count_of(out, "[uncovered-prim]"), 1u);

    // Two walk triangles for P1: the one 2 px off loses to the exact one and is the miss.
    moby_native_verify_reset_for_test();
    // The worse candidate comes first, so pairing in list order would give it P1. The primitives
    // decoded at the start of the test are still in use.
    walk({{{102, 122, 102}, {100, 100, 120}, 0x102030}, {{100, 120, 100}, {100, 100, 120}, 0x102030}});
    const std::string two = test_capture_stderr([] { moby_native_boxes(); });
    // The miss still reports its distance to the nearest primitive, P1, although the exact
    // triangle has taken it.
    EXPECT_NE(two.find("  [miss] w(102,100)(122,100)(102,120) best=2.0"), std::string::npos) << two;
    EXPECT_NE(two.find("| precision=1/2(50.0%)"), std::string::npos) << two;
}

TEST_F(MobyVerify, PrimitiveBoxOncePerPassNameAndColourMissLimit)
{
    prims({P1, P2});
    walk({{{100, 120, 100}, {100, 100, 120}, 0x102030}});
    // Sets the pass name before each run, because the box lines are held back per name.
    const auto pbox_lines = [](const char *pass) {
        moby_native_verify_set_pass(pass);
        return count_of(test_capture_stderr([] { moby_native_boxes(); }), "[pbox vbl=");
    };
    setenv("TINDREL_MOBY_PRIMBOX", "0,0,600", 1);
    env_switches_reread();
    moby_native_verify_reset_for_test();
    EXPECT_EQ(pbox_lines("REG"), 0u) << "three numbers: off";
    setenv("TINDREL_MOBY_PRIMBOX", "0,0,600,600", 1);
    env_switches_reread();
    moby_native_verify_reset_for_test();
    // P1 and P2 both lie inside the box, one line each.
    EXPECT_EQ(pbox_lines("REG"), 2u);
    EXPECT_EQ(pbox_lines("REG"), 0u) << "once per pass name";
    EXPECT_EQ(pbox_lines("SIM"), 2u);

    setenv("TINDREL_MOBY_COLMISS_DBG", "1", 1);
    env_switches_reread();
    moby_native_verify_reset_for_test();
    // Exact positions with a different colour: both triangles pair up and both fail the colour
    // comparison.
    walk({{{100, 120, 100}, {100, 100, 120}, 0x405060}, {{300, 320, 300}, {100, 100, 120}, 0x405060}});
    const std::string out = test_capture_stderr([] { moby_native_boxes(); });
    // The switch value 1 allows one line, while the col=0/2 figure below still counts both misses.
    EXPECT_EQ(count_of(out, "[col-miss vbl="), 1u) << out;
    EXPECT_NE(out.find("walk=405060 prim=102030"), std::string::npos) << out;
    EXPECT_NE(out.find("col=0/2"), std::string::npos) << out;
}

TEST_F(MobyVerify, OcclusionVerificationKinds)
{
    std::vector<MobyProjVertex> off(3), on(3);
    // Both sets lie on the line y = 100 at the same depth and differ only in x: -200 to -180 is
    // left of the camera's bound 0, 200 to 220 is inside 0 to 512.
    for (int i = 0; i < 3; i++) {
        off[i].sx = -200.0f + 10 * i;
        off[i].sy = 100;
        off[i].depth = 1000;
        on[i].sx = 200.0f + 10 * i;
        on[i].sy = 100;
        on[i].depth = 1000;
    }
    const std::string a = test_capture_stderr([&] { moby_native_occl_verify(0x80120000u, off.data(), 3); });
    EXPECT_NE(a.find("[occl-VERIFY-zeropx"), std::string::npos) << a;
    // An object wholly outside the bounds is reported but does not raise the wrong count.
    EXPECT_EQ(moby_native_occl_wrong_count(), 0u);
    const std::string b = test_capture_stderr([&] { moby_native_occl_verify(0x80120000u, on.data(), 3); });
    EXPECT_NE(b.find("[occl-VERIFY-WRONG"), std::string::npos) << b;
    EXPECT_EQ(moby_native_occl_wrong_count(), 1u);
}

TEST_F(MobyVerify, ShadedVerifyMatchesTwoObjectsVertices)
{
    // One three-vertex shaded model (x = 2 b1, y = 2 b2) for class 3, two billboard objects.
    const MobyGameOps &o = moby_game_ops();
    const GameProfile &gp = game_profile();
    CPUState *cpu = gf_cpu();
    const uint32_t model = 0x80150000u;
    // Entry 3 of a table of 4-byte pointers, hence offset 12. Pointers are stored here with the
    // top bit cleared.
    gf_write32(gp.class_table + 12, model & 0x7FFFFFFFu);
    cpu->write8(cpu, model, 3);
    // The word at offset 4 points to the vertex bytes, three per vertex, placed 16 bytes into the
    // model.
    gf_write32(model + 4, (model + 16) & 0x7FFFFFFFu);
    const uint8_t v[9] = {0, 0, 0, 0, 10, 0, 0, 0, 10};
    for (uint32_t k = 0; k < 9; k++)
        cpu->write8(cpu, model + 16 + k, v[k]);
    const uint32_t objs[2] = {0x80120000u, 0x80120100u};
    const int32_t pos[2][3] = {{100, 50, 1000}, {300, 100, 1000}};
    for (int i = 0; i < 2; i++) {
        // Zeroes the first 88 bytes of the object, so the fields not set below have a known value.
        for (uint32_t k = 0; k < 88; k += 4)
            gf_write32(objs[i] + k, 0);
        for (uint32_t k = 0; k < 3; k++)
            gf_write32(objs[i] + gp.object_position + 4 * k, (uint32_t)pos[i][k]);
        cpu->write16(cpu, objs[i] + gp.object_class, 3);
        cpu->write8(cpu, objs[i] + o.obj_range, 0x80);
        gf_write32(o.shaded_list + 4u * (uint32_t)i, objs[i]);
    }
    // A zero word after the two addresses ends the list.
    gf_write32(o.shaded_list + 8, 0);
    // Replaces the fixture's camera, which has no projection distance. At depth 1000 a model
    // offset of 20 then gives 10.24 pixels across or 6.4 down.
    NativeCamera cam{};
    cam.h = cam.eff_h = 256;
    cam.fov_factor = 1;
    moby_native_set_camera(&cam);
    // The first object's vertices land at (100,50), (110.24,50), (100,56.4); the second's
    // primitive lies 50 pixels below its vertices.
    prims({{{100, 110, 100}, {50, 50, 56}, 0x808080}, {{300, 310, 300}, {150, 150, 156}, 0x808080}});
    const std::string out = test_capture_stderr([] { moby_native_shaded_verify(gf_cpu()); });
    EXPECT_NE(out.find("mobys=2 nativeVerts=6"), std::string::npos) << out;
    // The first object's vertices are off by less than a pixel from the whole-number primitive, so
    // its three match; the second's three miss by 50, far over the limit of 4.
    EXPECT_NE(out.find("primVerts=6 match<=4px=3/6(50.0%)"), std::string::npos) << out;
}

} // namespace
