// The terrain's geometry and texture helpers and its shared settings, as tables of cases worked
// out by hand: the portal-rim classification, the high-detail face test, the plane margin, the
// face UV pattern, the fog blend, the texture key, the art fix, the near-plane clip with its
// pushes, the whole-pixel snap, the sector cull test and the point-in-triangle test.
#include "core/host/base/env_switches.h"
#include "core/native/game_lookups.h"
#include "core/native/game_profile.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_settings.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_geometry.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/native/paths/terrain/terrain_tunables.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// The environment switches that the fixture unsets before and after each test. A test that sets a
// switch missing from this list would leave it set for the tests that run after it.
const char *const SWITCHES[] = {
    "TINDREL_PORTAL_PLANE_MARGIN", "TINDREL_PORTAL_RIM_EPS",   "TINDREL_PORTAL_RIM_NEAR",
    "TINDREL_PORTAL_RIM_REACH",    "TINDREL_PORTAL_RIM_ANGLE", "TINDREL_TERRAIN_HQSCALE",
    "TINDREL_TERRAIN_ARTFIX",
};

// Changes one switch and makes the change visible to the terrain settings. A null value removes
// the variable, which brings the default back. A bare setenv is not enough for a setting that has
// already been read, as the end of the high-detail test shows with scale 3.
void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    // Both resets come after the environment change: a settings read between a reset and the
    // change could keep the old value.
    env_switches_reread();
    terrain_native_tunables_reset_for_tests();
}

class TerrainHelpers : public ::testing::Test {
  protected:
    // Starts each test from a reset guest and from default settings, whatever the environment of
    // the test process held.
    void SetUp() override
    {
        gf_reset();
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        terrain_native_tunables_reset_for_tests();
    }
    void TearDown() override
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        terrain_native_tunables_reset_for_tests();
        // The tests also change state that outlives them: the vertex precision, the fog mode and
        // scale, and the art-fix table. They go back to neutral values here, so the order of the
        // tests does not matter. The projection is not restored, so each clip or writer test sets
        // its own.
        native_set_vertex_precision(0);
        terrain_native_fog_configure(1.0, 0, 0);
        kelto_artfix_set_table_for_test(nullptr, 0);
    }
};

// ---- Portal rims ----

const double H = 256, CX = 256, CY = 120, Z0 = 1600; // the portal plane z = 1600 (world units)

// A square 400 units wide, centred on the view axis and facing the camera. Only c is set among the
// plane's coefficients, so c times z is 1 at z = 1600, whatever x and y are. The corners run round
// the outline in order.
PortalPlane square_portal(void)
{
    PortalPlane p = {};
    p.c = 1.0 / Z0;
    const double corners[4][2] = {{-200, -200}, {200, -200}, {200, 200}, {-200, 200}};
    for (int i = 0; i < 4; i++) {
        p.cx[i] = corners[i][0];
        p.cy[i] = corners[i][1];
        p.cz[i] = Z0;
    }
    p.point_count = 4;
    return p;
}

// A triangle of camera-space points (world units), projected with H and the centre.
TerrainTri tri_at(const double pts[3][3])
{
    // The depth of a point must not be 0, as the projection divides by it. The point (50, 0, 1600)
    // lands at x = 256 + 50 x 256 / 1600 = 264, y = 120.
    TerrainTri t = {};
    for (int k = 0; k < 3; k++) {
        t.x[k] = (float)(CX + pts[k][0] * H / pts[k][2]);
        t.y[k] = (float)(CY + pts[k][1] * H / pts[k][2]);
        // Triangle depths are world units divided by 16, so the portal plane at 1600 lies at depth
        // 100.
        t.z[k] = pts[k][2] / 16.0;
    }
    return t;
}

// The verdict is a set of bits, one for each test that failed: 1 for the outline, 2 for the
// distance from the plane, 4 for the angle. 0 means that the triangle passes as a rim, and all
// bits set means that it was not considered. The tilted triangle has a cosine of 0.707 to the
// plane, below the default limit of 0.866. In the straddling cases the first two vertices lie 50
// outside the outline, so a reach of 128 accepts them and a reach of 40 does not.
TEST_F(TerrainHelpers, RimClassification)
{
    const PortalPlane portal = square_portal();
    struct Case {
        const char *name;
        double pts[3][3];
        const char *angle, *reach;
        uint32_t verdict;
    } cases[] = {
        {"in the plane inside the outline",
         {{0, 0, Z0}, {50, 0, Z0}, {0, 50, Z0}},
         nullptr,
         nullptr,
         0},
        {"all vertices 401 off: not considered",
         {{0, 0, Z0 + 401}, {50, 0, Z0 + 401}, {0, 50, Z0 + 401}},
         nullptr,
         nullptr,
         0xFFFFFFFFu},
        {"tilted 45 degrees: the angle bit",
         {{0, 0, Z0}, {50, 0, Z0}, {0, 50, Z0 + 50}},
         nullptr,
         nullptr,
         4},
        {"tilted, RIM_ANGLE 120 (cos 90)",
         {{0, 0, Z0}, {50, 0, Z0}, {0, 50, Z0 + 50}},
         "120",
         nullptr,
         0},
        {"tilted, RIM_ANGLE 0", {{0, 0, Z0}, {50, 0, Z0}, {0, 50, Z0 + 50}}, "0", nullptr, 4},
        {"flat, RIM_ANGLE 0 (exactly parallel)",
         {{0, 0, Z0}, {50, 0, Z0}, {0, 50, Z0}},
         "0",
         nullptr,
         0},
        {"straddling the outline within the reach",
         {{150, 250, Z0}, {250, 150, Z0}, {300, 300, Z0}},
         nullptr,
         nullptr,
         0},
        {"straddling, reach 40 (50 away)",
         {{150, 250, Z0}, {250, 150, Z0}, {300, 300, Z0}},
         nullptr,
         "40",
         1},
        {"straddling, reach 0", {{150, 250, Z0}, {250, 150, Z0}, {300, 300, Z0}}, nullptr, "0", 1},
        {"200 off the plane: the plane bit (above NEAR)",
         {{0, 0, Z0 + 200}, {50, 0, Z0 + 200}, {0, 50, Z0 + 200}},
         nullptr,
         nullptr,
         2},
    };
    for (const Case &c : cases) {
        // A null entry unsets the switch, so a case never inherits the angle or reach of the one
        // before it.
        set_switch("TINDREL_PORTAL_RIM_ANGLE", c.angle);
        set_switch("TINDREL_PORTAL_RIM_REACH", c.reach);
        // Prepare runs after the switches are set and before the classification. It must get the
        // same H and centre as tri_at, since the classifier is handed projected points only.
        terrain_native_rim_prepare(&portal, 1, H, CX, CY);
        const TerrainTri t = tri_at(c.pts);
        EXPECT_EQ(terrain_native_rim_classify(&t), c.verdict) << c.name;
    }
    // With the switch unset the limit is 30 degrees, whose cosine is 0.866. A negative angle gives
    // the same cosine as 0 degrees, which is 1.
    set_switch("TINDREL_PORTAL_RIM_ANGLE", nullptr);
    EXPECT_DOUBLE_EQ(terrain_native_rim_angle_cos(), 0.8660254037844387);
    set_switch("TINDREL_PORTAL_RIM_ANGLE", "-3");
    EXPECT_EQ(terrain_native_rim_angle_cos(), 1.0);

    // No portals, a projection below 1, a degenerate outline.
    const double inside[3][3] = {{0, 0, Z0}, {50, 0, Z0}, {0, 50, Z0}};
    // This triangle lies flat in the plane inside the outline and would get verdict 0 with the
    // portal in place. The all-ones verdicts below therefore come from what prepare was given, not
    // from the triangle.
    const TerrainTri t = tri_at(inside);
    // Preparing with no portals must also drop the portal left by the last case of the table.
    terrain_native_rim_prepare(nullptr, 0, H, CX, CY);
    EXPECT_EQ(terrain_native_rim_classify(&t), 0xFFFFFFFFu);
    terrain_native_rim_prepare(&portal, 1, 0.5, CX, CY);
    EXPECT_EQ(terrain_native_rim_classify(&t), 0xFFFFFFFFu);
    PortalPlane two = portal;
    two.point_count = 2;
    terrain_native_rim_prepare(&two, 1, H, CX, CY);
    EXPECT_EQ(terrain_native_rim_classify(&t), 0xFFFFFFFFu);
}

TEST_F(TerrainHelpers, PointInPolygon)
{
    const double square[4][2] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_EQ(terrain_native_point_in_polygon(square, 4, 5, 5), 1);
    EXPECT_EQ(terrain_native_point_in_polygon(square, 4, 15, 5), 0);
    // A count of 0 or less holds no point, even though (5, 5) is inside when all four corners are
    // counted.
    EXPECT_EQ(terrain_native_point_in_polygon(square, 0, 5, 5), 0);
    EXPECT_EQ(terrain_native_point_in_polygon(square, -1, 5, 5), 0);
}

// ---- Settings and the high-detail test ----

TEST_F(TerrainHelpers, HighDetailFaceTest)
{
    // Each depth is multiplied by the scale, 4 by default, and the sum must be above 0 and below
    // 8192. Four depths of 511.75 give 4 x 2047 = 8188 and pass. Flag 0x80 rejects even a near
    // face. Flag 0x40 rejects a face only if its smallest scaled depth is 320 or more, so 79.75 x
    // 4 = 319 passes and 80 x 4 = 320 does not.
    struct Case {
        const char *scale;
        double d[4];
        uint32_t flags;
        int pass;
    } cases[] = {
        {nullptr, {10, 10, 10, 10}, 0, 1},                    // near
        {nullptr, {10, 10, 10, 10}, 0x80, 0},                 // b7
        {nullptr, {512, 512, 512, 512}, 0, 0},                // sum 8192
        {nullptr, {511.75, 511.75, 511.75, 511.75}, 0, 1},    // sum 8188, not near
        {nullptr, {511.75, 511.75, 511.75, 511.75}, 0x40, 0}, // ... and b6
        {nullptr, {80, 500, 500, 500}, 0x40, 0},    // smallest 320: not below the near depth
        {nullptr, {79.75, 500, 500, 500}, 0x40, 1}, // 319: near, b6 does not matter
        {nullptr, {-5, 0, 10, 10}, 0, 1},           // depths <= 0 count as 0
        {"0", {10, 10, 10, 10}, 0, 0},              // HQSCALE 0: the sum is 0
        {"-1", {10, 10, 10, 10}, 0, 0},             // negative: every depth counts as 0
        {"1", {2048, 2048, 2048, 2047}, 0, 1},      // sum 8191
    };
    for (const Case &c : cases) {
        set_switch("TINDREL_TERRAIN_HQSCALE", c.scale);
        EXPECT_EQ(terrain_native_hq_face(c.d[0], c.d[1], c.d[2], c.d[3], c.flags), c.pass)
            << (c.scale ? c.scale : "default") << " " << c.d[0];
    }
    // A negative scale is read again at each use.
    set_switch("TINDREL_TERRAIN_HQSCALE", "-1");
    EXPECT_EQ(terrain_native_hq_scale(), -1.0);
    // Plain setenv on purpose, with no reset after it: the 2 can only show up because the negative
    // value was not kept.
    setenv("TINDREL_TERRAIN_HQSCALE", "2", 1);
    EXPECT_EQ(terrain_native_hq_scale(), 2.0);
    // Goes through set_switch again, so that the 3 is read afresh; the plain setenv to 5 that
    // follows must then have no effect.
    set_switch("TINDREL_TERRAIN_HQSCALE", "3");
    EXPECT_EQ(terrain_native_hq_scale(), 3.0);
    setenv("TINDREL_TERRAIN_HQSCALE", "5", 1);
    EXPECT_EQ(terrain_native_hq_scale(), 3.0); // kept
}

TEST_F(TerrainHelpers, PlaneMarginAndRimSettings)
{
    // The defaults, which the rim table relies on: 401 off the plane is beyond the eps of 384,
    // while 200 is within it but beyond the near distance of 128.
    EXPECT_EQ(terrain_native_plane_margin(), 128.0f);
    EXPECT_EQ(terrain_native_rim_eps(), 384.0);
    EXPECT_EQ(terrain_native_rim_near(), 128.0);
    EXPECT_EQ(terrain_native_rim_reach(), 128.0);
    // A negative distance becomes 0 rather than falling back to the default; the eps below follows
    // the same rule.
    set_switch("TINDREL_PORTAL_PLANE_MARGIN", "-5");
    EXPECT_EQ(terrain_native_plane_margin(), 0.0f);
    set_switch("TINDREL_PORTAL_PLANE_MARGIN", "");
    EXPECT_EQ(terrain_native_plane_margin(), 128.0f);
    set_switch("TINDREL_PORTAL_PLANE_MARGIN", "64.5");
    EXPECT_EQ(terrain_native_plane_margin(), 64.5f);
    set_switch("TINDREL_PORTAL_RIM_EPS", "-1");
    EXPECT_EQ(terrain_native_rim_eps(), 0.0);
}

// ---- Texture records, fog, key ----

TEST_F(TerrainHelpers, FaceUvPattern)
{
    // A record holds one u, v pair in the low half of each of its first two words, with u in the
    // low byte. The bits from 25 up in the second word give the offset of a pattern, and 0 means
    // no pattern.
    CPUState *cpu = gf_cpu();
    const uint32_t rec = 0x80130000u;
    // u0 250, v0 20; u1 0x28, v1 0x1E
    gf_write32(rec, 0x000014FAu);
    gf_write32(rec + 4, 0x00001E28u);
    TerrainTexAttr a;
    float u[4], v[4];
    terrain_native_tex_clear(&a);
    terrain_native_tex_decode(cpu, rec, 0, &a, u, v);
    // Corners 0 and 1 come straight from the record. Corner 2 is corner 0 with 31 added to v, and
    // corner 3 has 31 added to both u and v, so v is 20 + 31 = 51.
    const float du[4] = {250, 0x28, 250, 25}, dv[4] = {20, 30, 51, 51}; // 250 + 31 wraps to 25
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(u[k], du[k]);
        EXPECT_EQ(v[k], dv[k]);
    }
    EXPECT_EQ(terrain_native_face_uv(cpu, rec, u, v), 0u); // offset 0: the corners kept
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(u[k], du[k]);

    gf_write32(rec + 4, 8u << 25 | 0x00001E28u); // pattern offset 8
    // Each half word of the pattern is added to a whole u, v pair: the low half of the first word
    // for corner 0, its high half for corner 1, then the same for corners 2 and 3. Corner 1 starts
    // from the record's second pair, 0x1E28 + 0x0105 = 0x1F2D. The others start from the first
    // pair, so corner 3 is 0x14FA + 0x0200 = 0x16FA.
    gf_terrain_uv_pattern(8, 0x0105000Au, 0x02000003u);
    EXPECT_EQ(terrain_native_face_uv(cpu, rec, u, v), 8u);
    // 250 + 10 carries into v: 0x14FA + 0x000A = 0x1504.
    const float pu[4] = {0x04, 0x2D, 0xFD, 0xFA}, pv[4] = {0x15, 0x1F, 0x14, 0x16};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(u[k], pu[k]) << k;
        EXPECT_EQ(v[k], pv[k]) << k;
    }
    // The smallest u and the smallest v are found separately and may come from different corners:
    // here u 0x04 is from corner 0 and v 0x14 from corner 2.
    int32_t mu = 0, mv = 0;
    EXPECT_EQ(terrain_native_tex_record(cpu, rec, &a, &mu, &mv), 8u);
    EXPECT_EQ(mu, 0x04);
    EXPECT_EQ(mv, 0x14);
}

TEST_F(TerrainHelpers, FogBlend)
{
    // In both modes the near colour's weight is the reference less the depth, out of 4096. The
    // depth-cue mode works in whole numbers and cuts the result: a weight of 1 takes 255 to 254.9,
    // hence 0xFE. The other mode clamps the weight to 0..1 and rounds, so 127.5 becomes 0x80.
    struct Case {
        int depth_cue;
        uint32_t near_colour, far_colour;
        double depth;
        int32_t ref;
        uint32_t out;
    } cases[] = {
        {1, 0x000000, 0xFFFFFF, 0, 4096, 0x000000},    // p 4096: the near colour
        {1, 0x000000, 0xFFFFFF, 0, 1, 0xFEFEFE},       // p 1: one step off the far colour
        {1, 0x000000, 0xFFFFFF, 10, 10, 0xFFFFFF},     // p 0: the far colour
        {1, 0x123456, 0x000000, 0.5, 4096, 0x123456},  // trunc(0.5) = 0: p 4096
        {0, 0x000000, 0x0000FF, 0, 2048, 0x000080},    // half way: 127.5 + 0.5
        {0, 0x0000FF, 0x000000, 0, 8192, 0x0000FF},    // t clamped to 1
        {0, 0x0000FF, 0x000000, 9000, 8192, 0x000000}, // t clamped to 0
    };
    for (const Case &c : cases) {
        terrain_native_fog_configure(1.0, c.depth_cue, 0);
        EXPECT_EQ(terrain_native_fog_colour(c.near_colour, c.far_colour, c.depth, c.ref), c.out)
            << c.depth_cue << " " << c.ref;
    }
    // A depth of 1024 counts as 2048, which leaves (4096 - 2048) / 4096 = one half.
    terrain_native_fog_configure(2.0, 0, 0); // the scale doubles the depth
    EXPECT_EQ(terrain_native_fog_colour(0x000000, 0x0000FF, 1024, 4096), 0x000080u);
}

TEST_F(TerrainHelpers, TextureKey)
{
    TerrainTexAttr a;
    terrain_native_tex_clear(&a);
    a.textured = 1;
    a.page_x = 64;
    a.page_y = 256;
    a.depth = 8;
    // The key packs the attributes into bit fields: page x in the low bits, 0x40000 for page y
    // 256, 0x80000 for depth 8 and 0x800000 for a textured face.
    const uint32_t base = 64 | 0x40000 | 0x80000 | 0x800000;
    // Blend 0 and blend 4 must share a key; blend 2 below has a bit of its own.
    for (int blend : {0, 4}) {
        a.blend = blend;
        EXPECT_EQ(terrain_native_tex_key(&a), base) << blend;
    }
    a.blend = 2;
    EXPECT_EQ(terrain_native_tex_key(&a), base | 0x400000);
    a.blend = 0;
    a.depth = 4;
    EXPECT_EQ(terrain_native_tex_key(&a), base & ~0x80000u);
    a.depth = 16;
    a.textured = 0;
    // Both the textured bit and the depth-8 bit go away, and depth 16 sets 0x100000 in their
    // place. Depth 4 above sets neither depth bit.
    EXPECT_EQ(terrain_native_tex_key(&a), (base & ~0x880000u) | 0x100000);
}

TEST_F(TerrainHelpers, ArtFixSwitch)
{
    CPUState *cpu = gf_cpu();
    // The row holds the level, the two numbers passed to the lookup and the colour to return, so
    // the level word has to be 7 for it to match.
    const ArtFixRow rows[] = {{7, 3, 4, 0x00ABCDEFu}};
    kelto_artfix_set_table_for_test(rows, 1);
    gf_write32(game_profile().level_word, 7);
    uint32_t colour = 0;
    EXPECT_EQ(terrain_native_artfix(cpu, 3, 4, &colour), 1);
    EXPECT_EQ(colour, 0x00ABCDEFu);
    EXPECT_EQ(terrain_native_artfix(cpu, 3, 5, &colour), 0);
    set_switch("TINDREL_TERRAIN_ARTFIX", "0");
    // Cleared first, so the last check proves that a switched-off fix leaves the caller's colour
    // alone.
    colour = 0;
    EXPECT_EQ(terrain_native_artfix(cpu, 3, 4, &colour), 0);
    EXPECT_EQ(colour, 0u);
}

TEST_F(TerrainHelpers, ColourAverageAndMidpoint)
{
    // Each channel is averaged separately and cut to a whole number: 0xFF and 0x00 give 0x7F,
    // while 0xFF and 0x01 add up to 0x100 and give 0x80 without spilling into the next channel.
    EXPECT_EQ(terrain_native_colour_average(0xFF0000FFu, 0x00FF0001u), 0x007F0080u); // top byte 0
    TerrainClipVertex a = {}, b = {}, m;
    a.x = 2, a.y = 4, a.z = 6, a.colour = 0x000010;
    b.x = 4, b.y = 8, b.z = 10, b.colour = 0x000020;
    a.u = 7;
    terrain_native_midpoint(&m, &a, &b);
    EXPECT_EQ(m.x, 3.0);
    EXPECT_EQ(m.y, 6.0);
    EXPECT_EQ(m.z, 8.0);
    EXPECT_EQ(m.colour, 0x000018u);
    // The u of a is 7 and that of b is 0, so an average would be 3.5. The midpoint leaves texture
    // coordinates out and writes 0; m was not initialised, so the 0 cannot be left over.
    EXPECT_EQ(m.u, 0.0f);
}

// Texture packs of the test's own: a page-x 64 face resolves and fits (gain 2, offset 0.1 on
// every channel), a page-x 128 face fits with gain 4 and offset 0.3, any other page misses.
int fake_resolve(int tp_x, int, int, int, int, int u_min, int v_min, int, int, TexKey *key)
{
    if (tp_x != 64 && tp_x != 128) return 0;
    key->x = u_min;
    key->y = v_min;
    // Carries the page through the key, because fake_fit sees only the key and chooses its gain by
    // it.
    key->bpp = tp_x;
    return 1;
}
const uint8_t PIXEL[4] = {1, 2, 3, 4};
int fake_image(const TexKey *, TexPackImage *img)
{
    img->pixels = PIXEL;
    return 1;
}
int fake_fit(const TexKey *key, const TexPackImage *, int, int, int, int, int, int u0, int v0,
             float gain[3], float offset[3])
{
    if (u0 != 0 || v0 != 0) return 0; // the corner lands on the image's origin
    for (int k = 0; k < 3; k++) {
        gain[k] = key->bpp == 64 ? 2.0f : 4.0f;
        offset[k] = key->bpp == 64 ? 0.1f : 0.3f;
    }
    return 1;
}
// Stands for the texture packs' generation number. The test raises it to make a stored fit out of
// date.
uint32_t s_generation = 5;
uint32_t fake_generation(void)
{
    return s_generation;
}

TEST_F(TerrainHelpers, ColourFitAndGrade)
{
    NativeModServices ops = {};
    ops.texpack_resolve_draw = fake_resolve;
    ops.texpack_lookup_image = fake_image;
    ops.texpack_grade_fit = fake_fit;
    ops.texpack_generation = fake_generation;
    native_mod_services_set_ops(&ops);
    TerrainFace faces[3] = {};
    // Page 256 does not resolve, so it must be left out of the mean: the gain is (2 + 4) / 2 = 3,
    // not a sum divided by three faces.
    const int pages[3] = {64, 128, 256};
    for (int i = 0; i < 3; i++) {
        terrain_native_tex_clear(&faces[i].far_block);
        faces[i].far_block.textured = 1;
        faces[i].far_block.page_x = pages[i];
    }
    TerrainHostSector e = {};
    e.hp_faces = faces;
    e.hp_face_count = 3;
    terrain_native_fog_fit(&e);
    EXPECT_EQ(e.fit.state, 1);
    EXPECT_EQ(e.fit.generation, 5u);
    EXPECT_FLOAT_EQ(e.fit.gain[1], 3.0f); // the mean of the two fits
    EXPECT_FLOAT_EQ(e.fit.offset[1], 0.2f);
    // Per channel trunc(c x 3 + 0.2 x 255 + 0.5), clamped; the top byte 0.
    EXPECT_EQ(terrain_native_colour_grade(&e, 0xFF000A50u), 0x003351FFu);

    // Computed for this generation: kept; a new generation with no fits leaves state 2.
    e.fit.gain[0] = 9;
    // The 9 written into the gain is a marker that a second computation would overwrite.
    terrain_native_fog_fit(&e);
    EXPECT_EQ(e.fit.gain[0], 9.0f);
    s_generation = 6;
    faces[0].far_block.page_x = faces[1].far_block.page_x = 256;
    terrain_native_fog_fit(&e);
    EXPECT_EQ(e.fit.state, 2);
    EXPECT_EQ(terrain_native_colour_grade(&e, 0x123456u), 0x123456u); // no fit: unchanged
    // Index 0 is the low byte. The top channel becomes 128 x 0.5 = 64 (0x40), the middle one 64 +
    // 127.5 + 0.5 = 192 (0xC0), and the low one stays 0x20.
    const float gain[3] = {1, 1, 0.5f}, offset[3] = {0, 0.5f, 0};
    terrain_native_set_level_fit(gain, offset, 1);
    EXPECT_EQ(terrain_native_colour_grade(&e, 0x804020u), 0x40C020u); // the level's fit
    // TearDown resets neither the level's fit nor the service table, so the test takes both back
    // itself.
    terrain_native_set_level_fit(nullptr, nullptr, 0);
    native_mod_services_set_ops(nullptr);
}

// ---- The triangle writer ----

struct Emit {
    // Room for eight triangles, zeroed. The buffer points into this vector, so the vector must not
    // be resized, and an Emit should be built in place rather than copied.
    std::vector<TerrainTri> tris = std::vector<TerrainTri>(8);
    TerrainEmitBuffer buf = {};
    Emit()
    {
        buf.tris = tris.data();
        buf.capacity = (uint32_t)tris.size();
    }
};

// A camera-space vertex with all else zero. As pre_projected is 0, the writer projects it itself.
TerrainClipVertex cv(double x, double y, double z)
{
    TerrainClipVertex v = {};
    v.x = x, v.y = y, v.z = z;
    return v;
}

TEST_F(TerrainHelpers, NearPlaneClip)
{
    const TerrainProjection proj = {256, 256, 120, 16};
    terrain_native_set_projection(&proj);
    TerrainTexAttr attr;
    terrain_native_tex_clear(&attr);
    // A vertex exactly at the near depth of 16 counts as in front, and one at 15.9 as behind. The
    // clipped counter goes up once for each input triangle, even when the cut leaves two
    // triangles.
    struct Case {
        const char *name;
        TerrainClipVertex v[3];
        uint32_t tris, clipped, culled;
    } cases[] = {
        {"one in front: one triangle", {cv(0, 0, 32), cv(32, 0, 8), cv(0, 32, 8)}, 1, 1, 0},
        {"two in front: two triangles", {cv(0, 0, 32), cv(32, 0, 32), cv(0, 32, 8)}, 2, 1, 0},
        {"all at depth n: whole, not counted",
         {cv(0, 0, 16), cv(32, 0, 16), cv(0, 32, 16)},
         1,
         0,
         0},
        {"all behind: culled", {cv(0, 0, 8), cv(32, 0, 8), cv(0, 32, 15.9)}, 0, 0, 1},
    };
    for (const Case &c : cases) {
        Emit e;
        terrain_native_clip_near(&e.buf, &c.v[0], &c.v[1], &c.v[2], &attr);
        EXPECT_EQ(e.buf.count, c.tris) << c.name;
        EXPECT_EQ(e.buf.near_clipped, c.clipped) << c.name;
        EXPECT_EQ(e.buf.clip_culled, c.culled) << c.name;
        for (uint32_t i = 0; i < e.buf.count; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_GE(e.tris[i].z[k], 16.0) << c.name;
    }
    // One in front: the fan keeps the front vertex and adds the two crossings at depth 16.
    Emit e;
    // The edge from depth 32 to depth 8 meets depth 16 at (32 - 16) / (32 - 8) = 2/3 of its
    // length.
    const TerrainClipVertex a = cv(0, 0, 32), b = cv(32, 0, 8), c = cv(0, 32, 8);
    terrain_native_clip_near(&e.buf, &a, &b, &c, &attr);
    EXPECT_EQ(e.tris[0].z[0], 32.0);
    EXPECT_EQ(e.tris[0].z[1], 16.0);
    EXPECT_EQ(e.tris[0].z[2], 16.0);
    // (32 * 2/3) * 256 / 16 + 256
    EXPECT_NEAR(e.tris[0].x[1], 256 + 32.0 * 2 / 3 * 16, 1e-3);
}

TEST_F(TerrainHelpers, NearPlanePushes)
{
    const TerrainProjection proj = {256, 256, 120, 16};
    terrain_native_set_projection(&proj);
    TerrainTexAttr attr;
    terrain_native_tex_clear(&attr);
    // B behind at x 317.6: its crossing at 16 lands 317.6 x 0.984 x 16 = 5000 pixels off centre,
    // at 32 2459, at 64 1189: two pushes, the crossings at depth 64.
    {
        Emit e;
        const TerrainClipVertex a = cv(0, 0, 1000), b = cv(317.6, 0, 0), c = cv(0, 10, 1000);
        terrain_native_clip_near(&e.buf, &a, &b, &c, &attr);
        ASSERT_EQ(e.buf.count, 2u);
        // The triangle counts as clipped once, however many times the plane was pushed.
        EXPECT_EQ(e.buf.near_clipped, 1u);
        EXPECT_EQ(e.tris[0].z[1], 64.0);
        EXPECT_EQ(e.tris[0].z[2], 64.0);
        EXPECT_LE(std::fabs(e.tris[0].x[1] - 256.0f), 2048.0f);
    }
    // Never fitting: 16 doublings at most, then written as it is.
    {
        Emit e;
        // The front vertices lie at 1e8 so that they stay in front even after 16 doublings, when
        // the plane is at 16 x 65536 = 1048576. With fewer doublings or a nearer front vertex the
        // limit itself would not be tested.
        const TerrainClipVertex a = cv(0, 0, 1e8), b = cv(1e15, 0, 0), c = cv(0, 10, 1e8);
        terrain_native_clip_near(&e.buf, &a, &b, &c, &attr);
        ASSERT_EQ(e.buf.count, 2u);
        EXPECT_EQ(e.buf.near_clipped, 1u);
        EXPECT_EQ(e.tris[0].z[1], 16.0 * 65536);
    }
}

TEST_F(TerrainHelpers, WriterStampsAndSnaps)
{
    const TerrainProjection proj = {256, 256, 120, 16};
    terrain_native_set_projection(&proj);
    TerrainTexAttr attr;
    terrain_native_tex_clear(&attr);
    attr.textured = 1;
    attr.tile = 9;
    attr.depth = 8;
    attr.blend = 2;
    Emit e;
    e.buf.face.sector = 12;
    e.buf.face.face = 34;
    e.buf.face.depth_key = 5.5f;
    TerrainClipVertex v[3] = {cv(0, 0, 100), cv(0, 0, 100), cv(0, 0, 100)};
    // The snap rounds down, so -0.5 becomes -1 where cutting the fraction would give 0. A float of
    // the third value's size has no fraction bits left, so it is whole already.
    const float sx[3] = {-0.5f, 0.5f, -8388608.5f};
    for (int k = 0; k < 3; k++) {
        // Makes the writer use sx and sy as given. Projected from (0, 0, 100), all three vertices
        // would land on the centre at (256, 120).
        v[k].pre_projected = 1;
        v[k].sx = sx[k];
        v[k].sy = 3.75f;
    }
    native_set_vertex_precision(1);
    terrain_native_write_tri(&e.buf, &v[0], &v[1], &v[2], &attr);
    ASSERT_EQ(e.buf.count, 1u);
    EXPECT_EQ(e.tris[0].x[0], -1.0f);
    EXPECT_EQ(e.tris[0].x[1], 0.0f);
    EXPECT_EQ(e.tris[0].x[2], sx[2]); // 2^23 and beyond: left alone
    EXPECT_EQ(e.tris[0].y[0], 3.0f);
    EXPECT_EQ(e.tris[0].tile, 9);
    EXPECT_EQ(e.tris[0].sector, 12);
    EXPECT_EQ(e.tris[0].face, 34);
    EXPECT_EQ(e.tris[0].depth_key, 5.5f);
    EXPECT_EQ(e.buf.textured_tris, 1u);
    attr.textured = 0;
    native_set_vertex_precision(0);
    terrain_native_write_tri(&e.buf, &v[0], &v[1], &v[2], &attr);
    // An untextured triangle gets the tile 0xFFFF, although the attribute still holds tile 9.
    EXPECT_EQ(e.tris[1].tile, 0xFFFF);
    EXPECT_EQ(e.tris[1].x[0], -0.5f);
    // Only the stated capacity shrinks; the vector still has room for eight, so the writer has to
    // go by the capacity.
    e.buf.capacity = 2; // full: dropped
    terrain_native_write_tri(&e.buf, &v[0], &v[1], &v[2], &attr);
    EXPECT_EQ(e.buf.count, 2u);
}

// ---- Cull and point tests ----

TEST_F(TerrainHelpers, SectorOutside)
{
    // A sphere is outside when its offset, less a share of the radius, reaches the view edge at
    // its depth; equality counts as outside. The sign of x does not matter. A sphere with r + z of
    // 0 or less is behind the viewer and outside at once.
    struct Case {
        int32_t x, y, z, r;
        int outside;
    } cases[] = {
        {0, 0, 0, 0, 1},          // radius 0 at z 0: r + z <= 0
        {0, 0, 1000, 100, 0},     // ahead
        {0, 0, -200, 100, 1},     // behind
        {1000, 0, 1000, 100, 1},  // (1000 - 78) x 4 = 3688 >= (50 + 6 + 3 + 1000) x 3 = 3177
        {-1000, 0, 1000, 100, 1}, // |x|
        {700, 0, 1000, 100, 0},   // 2488 < 3177
        {0, 900, 1000, 100, 1},   // (900 - 88) x 32 = 25984 >= (50 - 6 + 1000) x 17 = 17748
        {0, 400, 1000, 100, 0},   // 9984 < 17748
        {0, 0, 40000, 0, 0},      // z clamped to 32767
    };
    for (const Case &c : cases)
        EXPECT_EQ(terrain_native_sector_outside(c.x, c.y, c.z, c.r, 1.0, 1.0), c.outside)
            << c.x << " " << c.y << " " << c.z << " " << c.r;
    // A wider horizontal factor takes the 1000 case in: 3688 < 3177 x 1.25.
    EXPECT_EQ(terrain_native_sector_outside(1000, 0, 1000, 100, 1.25, 1.0), 0);
}

TEST_F(TerrainHelpers, PointInTriangleBothWindings)
{
    // The long side is the line x + y = 10, so (2, 2) is inside and (8, 8) is beyond it. Points on
    // a side, such as (5, 0), and on a corner count as inside.
    struct Case {
        double px, py;
        int in;
    } cases[] = {{2, 2, 1}, {8, 8, 0}, {5, 0, 1}, {0, 0, 1}, {-1, 1, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(terrain_native_point_in_tri(c.px, c.py, 0, 0, 10, 0, 0, 10), c.in);
        // The same triangle with its last two corners swapped, which reverses the winding and must
        // not change the answer.
        EXPECT_EQ(terrain_native_point_in_tri(c.px, c.py, 0, 0, 0, 10, 10, 0), c.in);
    }
    // A triangle shrunk to one point holds that point and no other.
    EXPECT_EQ(terrain_native_point_in_tri(-512, -512, -512, -512, -512, -512, -512, -512), 1);
    // With all corners equal every edge product is 0, so a test of signs alone would accept any
    // point at all.
    EXPECT_EQ(terrain_native_point_in_tri(4, 4, -512, -512, -512, -512, -512, -512), 0);
    // Two equal corners leave a segment, which holds none of the points beside it.
    EXPECT_EQ(terrain_native_point_in_tri(4, 4, 0, 0, 0, 0, 10, 0), 0);
}

} // namespace
