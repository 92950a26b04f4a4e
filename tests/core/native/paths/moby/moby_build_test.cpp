// The moby face builder on hand-made records, vertices and face sets over the kit's guest
// image: the near-to-far and fog fades with their weights and CLUT rows, which halves of a
// face are drawn, tint, crossfade, the metal and environment-mapped special faces, rejected
// indices, a colour table that ends at the end of guest RAM, kind-2 special faces and a bound
// special-face handler.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_build.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/path_camera.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_moby.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const uint32_t OBJECT = 0x80120000u;
const uint32_t HEADER = 0x80130000u;
const uint32_t NEAR = 0x80131000u;
const uint32_t FAR = 0x80132000u;
const uint32_t LIST = 0x80133000u;

// Index 0xFFFF marks the missing fourth corner. The colours are byte offsets into the header's
// tables, so corner k reads word k.
ModelFaceItem tri(uint16_t a, uint16_t b, uint16_t c)
{
    ModelFaceItem f{};
    f.vertex[0] = a;
    f.vertex[1] = b;
    f.vertex[2] = c;
    f.vertex[3] = 0xFFFF;
    f.colour[0] = 0;
    f.colour[1] = 4;
    f.colour[2] = 8;
    f.depth = 16;
    return f;
}

// The fourth corner lies across the edge from b to c, and the face may be drawn as two halves
// along that edge.
ModelFaceItem quad(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    ModelFaceItem f = tri(a, b, c);
    f.vertex[3] = d;
    f.colour[3] = 12;
    f.quad = 1;
    return f;
}

// Writes straight into the projected vertex table, past the projection. The whole entry is cleared
// first, so rx, ry and rz set earlier for this vertex are lost.
void vertex(int32_t i, float x, float y, float depth = 10.0f)
{
    MobyProjVertex &v = moby_native_vertices()[i];
    v = MobyProjVertex{};
    v.sx = x;
    v.sy = y;
    v.depth = depth;
}

// The face builder works on global tables, which the tests fill directly: vertices, one record and
// one walk slot. build() then runs the builder and returns the main sink with the triangles.
class MobyBuild : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        moby_native_tables_reset();
        moby_native_build_reset_for_test();
        moby_native_feed_reset_for_test();
        moby_native_face_set_reset();
        env_switches_reread();
        gf_write32(HEADER + MOBY_ANIM_NEAR_COLOURS, NEAR);
        gf_write32(HEADER + MOBY_ANIM_FAR_COLOURS, FAR);
        // Each word differs from its neighbours in the lowest byte, so an expected colour tells
        // which corner it came from: 0x00406083 is corner 3 of the near table.
        for (uint32_t k = 0; k < 4; k++) {
            gf_write32(NEAR + 4 * k, 0x00406080u + k);
            gf_write32(FAR + 4 * k, 0x00C0A020u + k);
        }
        // Corners 0, 1, 2 facing the camera (positive area), 3 across edge 1-2.
        vertex(0, 0, 0);
        vertex(1, 10, 0);
        vertex(2, 0, 10);
        vertex(3, 10, 10);
    }
    // Starts again from a cleared record 0, which also drops a tint or colour set before. The
    // default zsf4 of 2000 is above 1024, where the fade begins, so the near colours come out
    // unchanged.
    MobyBuildRecord &record(int32_t zsf4 = 2000, int32_t vertices = 4)
    {
        MobyBuildRecord &r = moby_native_records()[0];
        r = MobyBuildRecord{};
        r.object = OBJECT;
        r.header_a = HEADER;
        r.face_list = LIST;
        r.zsf4 = zsf4;
        r.vertex_count = vertices;
        // The vertex count is the limit for face indices: with 4, indices 0 to 3 are accepted.
        moby_native_set_counts(1, vertices);
        return r;
    }
    // The result refers to the one shared sink, so the next build overwrites what an earlier
    // reference shows.
    const MobyTriSink &build(const MobyFaceSet *set, int special = 0)
    {
        moby_native_walk_slots()[0].set = set;
        // Emptied first, as the builder would otherwise add to the triangles of the previous
        // build.
        moby_native_main_sink()->count = 0;
        moby_native_build_faces(gf_cpu(), special, 0, moby_native_record_count());
        return *moby_native_main_sink();
    }
};

// Expected colour of a fade, worked out channel by channel. The far channel goes in multiplied by
// 16, and w runs from 0 for near towards 4096 for far.
uint32_t cue(uint32_t near, uint32_t far, int32_t w)
{
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8)
        out |= (uint32_t)path_depth_cue((int32_t)((near >> s) & 0xFF), (int32_t)((far >> s) & 0xFF) * 16, w) << s;
    return out;
}

TEST_F(MobyBuild, NearToFarFadeWeightsAndClutRows)
{
    // Below 1024 the weight is (1024 - zsf4) x 4, and the CLUT row moves down by weight / 512
    // rounded down: zsf4 1 gives 4092 and 7 rows, 512 gives 2048 and 4 rows.
    struct Case {
        int32_t zsf4, weight, shift;
    } cases[] = {{1024, 0, 0}, {1023, 4, 0}, {1, 4092, 7}, {512, 2048, 4}};
    for (const Case &c : cases) {
        record(c.zsf4);
        GfFaceSet fs;
        fs.faces.push_back(tri(0, 1, 2));
        fs.faces[0].clut_y = 100;
        const MobyTriSink &s = build(fs.done(LIST));
        ASSERT_EQ(s.count, 1) << c.zsf4;
        EXPECT_EQ(s.tris[0].clut_y, 100 + c.shift) << c.zsf4;
        EXPECT_EQ(s.tris[0].v[0].colour, cue(0x00406080u, 0x00C0A020u, c.weight)) << c.zsf4;
        EXPECT_EQ(s.tris[0].v[2].colour, cue(0x00406082u, 0x00C0A022u, c.weight)) << c.zsf4;
    }
}

TEST_F(MobyBuild, FogFadeWeightsAndTheFogSwitch)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    // An address of 0 would mean that the profile lacks this item, and the writes below would go
    // to the wrong place.
    ASSERT_NE(o.fog_enable, 0u);
    ASSERT_NE(gp.sky_back_colour, 0u);
    gf_write32(gp.sky_back_colour, 0x00102030u);
    // Below -2048 the weight is (-2048 - zsf4) x 2, with zsf4 held at -4095: both -4095 and -30000
    // give 4094. Fog acts for the value 1 but not for 0 or all ones.
    struct Case {
        int32_t zsf4;
        uint32_t fog;
        int32_t weight;
    } cases[] = {{-2048, 1, 0}, {-2049, 1, 2}, {-4095, 1, 4094}, {-30000, 1, 4094},
                 {-30000, 0, 0}, {-30000, 0xFFFFFFFFu, 0}, {0, 1, 0}};
    for (const Case &c : cases) {
        gf_write32(o.fog_enable, c.fog);
        record(c.zsf4);
        GfFaceSet fs;
        fs.faces.push_back(tri(0, 1, 2));
        fs.faces[0].clut_y = 50;
        const MobyTriSink &s = build(fs.done(LIST));
        ASSERT_EQ(s.count, 1) << c.zsf4;
        // At these distances the first fade is complete, so the blend starts from the far colour
        // and goes towards the sky's back colour.
        EXPECT_EQ(s.tris[0].v[0].colour, cue(0x00C0A020u, 0x00102030u, c.weight)) << c.zsf4 << " fog " << c.fog;
        EXPECT_EQ(s.tris[0].clut_y, 50) << "the fog fade moves no CLUT row";
    }
}

TEST_F(MobyBuild, WhichHalvesOfAFaceAreEmitted)
{
    // Second half only: corners 0, 1, 2 wound away from the camera (A > 0 is a hidden quad
    // half), corner 3 across edge 1-2 facing (B > 0).
    record();
    vertex(3, -10, -10);
    {
        GfFaceSet fs;
        fs.faces.push_back(quad(0, 1, 2, 3));
        const MobyTriSink &s = build(fs.done(LIST));
        ASSERT_EQ(s.count, 1);
        // The key packs the three vertex indices, ten bits each, in the order in which the corners
        // are emitted.
        EXPECT_EQ(s.key[0], 3u | 1u << 10 | 2u << 20) << "(i3, i1, i2)";
        EXPECT_EQ(s.tris[0].v[0].colour, 0x00406083u) << "corner 3 first";
        EXPECT_EQ(s.tris[0].v[1].colour, 0x00406081u);
        EXPECT_EQ(s.tris[0].v[2].colour, 0x00406082u);
    }
    // Both halves: 0, 1, 2 with A < 0 and 3 with B > 0.
    vertex(1, 0, 10);
    vertex(2, 10, 0);
    vertex(3, 10, 10);
    {
        GfFaceSet fs;
        fs.faces.push_back(quad(0, 1, 2, 3));
        const MobyTriSink &s = build(fs.done(LIST));
        ASSERT_EQ(s.count, 2);
        EXPECT_EQ(s.key[0], 0u | 1u << 10 | 2u << 20);
        // With both halves drawn, this order gives the second one a signed area of -100, the same
        // as the first, so the pair winds alike.
        EXPECT_EQ(s.key[1], 1u | 3u << 10 | 2u << 20) << "(i1, i3, i2)";
        EXPECT_EQ(s.tris[1].v[1].colour, 0x00406083u);
        EXPECT_EQ(moby_native_build_stats()->quads_both, 1u);
    }
    // A two-sided triangle of zero area is rejected, one of either winding drawn.
    vertex(1, 10, 0);
    // Corners 0, 1 and 2 now lie on one line, which makes the area 0.
    vertex(2, 20, 0);
    {
        GfFaceSet fs;
        fs.faces.push_back(tri(0, 1, 2));
        fs.faces[0].two_sided = 1;
        EXPECT_EQ(build(fs.done(LIST)).count, 0);
        // The area is now -100, a winding that a one-sided triangle would not be drawn with.
        vertex(2, 0, -10);
        EXPECT_EQ(build(fs.done(LIST)).count, 1);
    }
}

TEST_F(MobyBuild, TintCrossfadeAndRejectedIndices)
{
    record();
    // Red is the lowest byte: red 112, green 80, blue 48.
    gf_write32(NEAR, 0x00305070u);
    for (int32_t t : {0, 255, 40}) {
        moby_native_records()[0].tint = (uint8_t)t;
        GfFaceSet fs;
        fs.faces.push_back(tri(0, 1, 2));
        fs.faces[0].depth = 32;
        const MobyTriSink &s = build(fs.done(LIST));
        ASSERT_EQ(s.count, 1);
        // The tint is added to red and taken from green and blue, held within 0 to 255. For 40:
        // 112 + 40 = 152 = 0x98, 80 - 40 = 0x28, 48 - 40 = 8. For 255 only red is left, at full
        // strength.
        const uint32_t want = t == 0 ? 0x00305070u : t == 255 ? 0x000000FFu : 0x00082898u;
        EXPECT_EQ(s.tris[0].v[0].colour, want) << t;
    }
    moby_native_records()[0].tint = 0;

    // Crossfade: the partner's corner 0 reads offset 4 (0x00406081); own 0x00305070 lies below.
    // Red: 0x81 + round((0x70 - 0x81) x 0.5) = 129 + round(-8.5) = 129 - 9 = 120.
    GfFaceSet own, partner;
    // Both sets must stay alive until the build is done, since the slot holds pointers to them.
    own.faces.push_back(tri(0, 1, 2));
    partner.faces.push_back(tri(0, 1, 2));
    partner.faces[0].colour[0] = 4;
    moby_native_walk_slots()[0].partner = partner.done(LIST);
    moby_native_walk_slots()[0].weight = 0.5f;
    const MobyTriSink &s = build(own.done(LIST));
    ASSERT_EQ(s.count, 1);
    // Green goes from 96 halfway to 80 and blue from 64 halfway to 48, a step of 8 each.
    const uint32_t r = 0x81 - 9, g = 0x60 - 8, b = 0x40 - 8;
    EXPECT_EQ(s.tris[0].v[0].colour, r | g << 8 | b << 16);
    // Unlinked again so that the build below has no partner set to blend with.
    moby_native_walk_slots()[0].partner = nullptr;

    GfFaceSet bad;
    bad.faces.push_back(tri(0, 1, 4));
    bad.faces.push_back(tri(7, 1, 2));
    bad.faces.push_back(quad(0, 1, 2, 9)); // i3 out of range: no second half
    // Cleared so that the tally covers this build alone. The quad is not part of it: its bad
    // fourth index only costs it the second half.
    moby_native_build_stats()->rejected = 0;
    EXPECT_EQ(build(bad.done(LIST)).count, 0) << "the quad's first half faces away";
    EXPECT_EQ(moby_native_build_stats()->rejected, 2u);
}

TEST_F(MobyBuild, MetalAndEnvironmentMappedSpecialFaces)
{
    const MobyGameOps &o = moby_game_ops();
    ASSERT_NE(o.spec_env, 0u);
    gf_write32(o.spec_env + 0x0C, 0);
    gf_write32(o.spec_env + 0x10, 0);
    gf_write32(o.spec_env + 0x14, 4096);
    // The setup has to follow the writes, because it takes the light vector from guest memory.
    moby_native_env_setup(gf_cpu());
    MobyBuildRecord &r = record();
    r.colour = 0x00123456u;
    MobyProjVertex *v = moby_native_vertices();
    // Corner 0 stays at the origin, so these two unit steps along x and y make the face normal
    // point along z.
    v[1].rx = 1;
    v[2].ry = 1;
    GfFaceSet fs;
    fs.faces.push_back(tri(0, 1, 2));
    fs.faces[0].special = 1;
    // Not the special pass and no solo flag: a plain face.
    EXPECT_EQ(build(fs.done(LIST)).tris[0].v[0].colour, 0x00406080u);
    // N = (0, 0, 1), L = (0, 0, 4096): k = trunc(0x12 x -1.19) = -21; red (0x48D & 0xFF) = 141,
    // green 0x45 = 69, blue 0x58 = 88.
    const MobyTriSink &s = build(fs.done(LIST), 1);
    ASSERT_EQ(s.count, 1);
    // One k serves the whole face, so all corners get the same colour: 141 - 21 = 120, 69 - 21 =
    // 48 and 88 - 21 = 67.
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(s.tris[0].v[k].colour, 120u | 48u << 8 | 67u << 16) << k;
    // A special face is emitted at a slightly smaller depth than a plain one, 9.98 in place of 10.
    EXPECT_FLOAT_EQ(s.tris[0].v[0].depth, 10.0f * 0.998f);

    // Environment-mapped: u unwrapped into a window of 64 around u0, none negative.
    r.colour_top = 1;
    r.colour = 0x00200000u;
    v[0].rx = 3000;
    v[0].ry = -2000;
    v[1].rz = -3000;
    v[2].rx = -3000;
    const MobyTriSink &e = build(fs.done(LIST), 1);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.tris[0].textured, 1);
    int32_t lo = e.tris[0].v[0].u;
    for (int k = 0; k < 3; k++) {
        int32_t raw_u, raw_v;
        moby_native_env_uv(v[k].rx, v[k].ry, v[k].rz, r.bearing, &raw_u, &raw_v);
        // Unwrapping may add only multiples of 128 to the raw u. The remainder is taken twice
        // because it is negative for a negative difference in C++.
        EXPECT_EQ(((e.tris[0].v[k].u - raw_u) % 128 + 128) % 128, 0) << k;
        EXPECT_LE(std::abs(e.tris[0].v[k].u - e.tris[0].v[0].u), 64) << k;
        lo = std::min(lo, e.tris[0].v[k].u);
        // Tinted by the colour word's byte 2 (32).
        EXPECT_EQ(e.tris[0].v[k].colour, (0xA0u + (uint32_t)k) | 0x40u << 8 | 0x20u << 16) << k;
    }
    EXPECT_GE(lo, 0);
}

// What a bound special-face handler gives back, and what it saw.
struct HandlerCase {
    int32_t result;
    uint32_t colour; // every corner's colour out
    int32_t textured;
    MobySpecialTex tex;
};
// The handler is a plain function without a context argument, so its case and its records pass
// through globals.
const HandlerCase *g_handler;
int g_handler_calls;
uint32_t g_handler_object;

int32_t test_special_face(CPUState *, uint32_t, const int32_t *, uint32_t object, uint32_t,
                          const ModelFaceItem *, uint32_t colours[4], const float (*)[3],
                          int32_t *textured, MobySpecialTex *tex)
{
    g_handler_calls++;
    g_handler_object = object;
    // On 0 the outputs stay untouched, so the test can check that the face keeps its own colours
    // and texture.
    if (g_handler->result == 0) return 0;
    for (int k = 0; k < 4; k++)
        colours[k] = g_handler->colour;
    *textured = g_handler->textured;
    *tex = g_handler->tex;
    return g_handler->result;
}

TEST_F(MobyBuild, KindTwoFacesAndTheBoundSpecialFaceHandler)
{
    // Kind 2 never occurs for this game's faces; hand-made ones take face mode 4 in the special
    // pass and are tallied as bit4 by the census.
    const MobyGameOps &o = moby_game_ops();
    gf_write32(o.spec_env + MOBY_ENV_LIGHT + 8, 4096);
    moby_native_env_setup(gf_cpu());
    MobyProjVertex *v = moby_native_vertices();
    v[1].rx = 1;
    v[2].ry = 1;
    // The pass decides the mode, while the tally goes by the face's kind alone: kind 2 counts as
    // bit4 both inside and outside the special pass.
    struct Kind {
        const char *name;
        uint8_t special;
        int pass;
        uint8_t mode;
        uint32_t special2;
        const char *census;
    } kinds[] = {
        {"kind 2 in the special pass", 2, 1, 4, 1, " bit5=0(mat0=0) bit4=1(m=80120000 vbl=0) modes"},
        {"kind 2 outside it: no mode", 2, 0, 0, 1, " bit4=1(m=80120000 vbl=0)"},
        {"kind 1 in the special pass", 1, 1, 0, 0, " bit5=1(mat0=0) bit4=0(m=00000000 vbl=0)"},
    };
    setenv("TINDREL_MOBY_SPECIAL_CENSUS", "1", 1);
    env_switches_reread();
    for (const Kind &k : kinds) {
        // Reset for each case, so the census and the special2 count start from nothing.
        moby_native_build_reset_for_test();
        moby_native_build_set_special_face(nullptr);
        record().colour = 0x00123456u;
        GfFaceSet fs;
        fs.faces.push_back(tri(0, 1, 2));
        fs.faces[0].special = k.special;
        std::string out;
        const MobyFaceSet *set = fs.done(LIST);
        out = test_capture_stderr([&] { build(set, k.pass); });
        const MobyTriSink &s = *moby_native_main_sink();
        ASSERT_EQ(s.count, 1) << k.name;
        EXPECT_EQ(s.special[0], k.mode) << k.name;
        EXPECT_EQ(moby_native_build_stats()->special2, k.special2) << k.name;
        EXPECT_NE(out.find(k.census), std::string::npos) << k.name << "\n" << out;
    }
    unsetenv("TINDREL_MOBY_SPECIAL_CENSUS");
    env_switches_reread();

    // The handler: called for special faces only; 0 leaves the face; k becomes its mode, counted.
    MobySpecialTex block{};
    block.tpage_x = 320;
    block.tpage_y = 256;
    block.clut_x = 16;
    block.clut_y = 480;
    block.bpp = 8;
    block.replace = 1;
    block.coords = 1;
    for (int k = 0; k < 4; k++) {
        block.u[k] = (uint8_t)(10 + k);
        block.v[k] = (uint8_t)(20 + k);
    }
    // Neither replace nor coords is set, so the 99 must not reach the triangle; its u is expected
    // to stay 0.
    MobySpecialTex colours_only{};
    colours_only.u[0] = 99;
    // Faces of kind 1 and 2 are both offered to the handler, and a nonzero result also brings the
    // smaller depth with it. The texture page, CLUT, bpp and coordinates change only when the
    // block asks for it.
    struct Case {
        const char *name;
        uint8_t special;
        HandlerCase h;
        int calls;
        uint8_t mode;
        uint32_t colour;
        int32_t textured, tpage_x, clut_y, bpp, u0;
        float depth;
    } cases[] = {
        {"a plain face is not offered", 0, {3, 0x111111, 1, block}, 0, 0, 0x00406080u, 0, 0, 0, 16, 0, 10.0f},
        {"a result of 0 leaves the face", 1, {0, 0x111111, 1, block}, 1, 0, 0x00406080u, 0, 0, 0, 16, 0, 10.0f},
        {"replaced texture and coordinates", 1, {3, 0x111111, 1, block}, 1, 3, 0x111111u, 1, 320, 480, 8, 10,
         10.0f * 0.998f},
        {"colours and textured flag only", 2, {5, 0x222222, 0, colours_only}, 1, 5, 0x222222u, 0, 0, 0, 16, 0,
         10.0f * 0.998f},
    };
    for (const Case &c : cases) {
        moby_native_build_reset_for_test();
        moby_native_build_set_special_face(test_special_face);
        // The pointer refers to the current row of cases, which outlives the build that reads it.
        g_handler = &c.h;
        g_handler_calls = 0;
        g_handler_object = 0;
        record();
        GfFaceSet fs;
        fs.faces.push_back(tri(0, 1, 2));
        fs.faces[0].special = c.special;
        fs.faces[0].semi = 1;
        fs.faces[0].blend = 1;
        // This is the ordinary pass: being offered to the handler depends on the face, not on the
        // pass.
        const MobyTriSink &s = build(fs.done(LIST));
        ASSERT_EQ(s.count, 1) << c.name;
        EXPECT_EQ(g_handler_calls, c.calls) << c.name;
        if (c.calls) { EXPECT_EQ(g_handler_object, OBJECT) << c.name; }
        EXPECT_EQ(s.special[0], c.mode) << c.name;
        EXPECT_EQ(s.tris[0].v[0].colour, c.colour) << c.name;
        EXPECT_EQ(s.tris[0].textured, c.textured) << c.name;
        EXPECT_EQ(s.tris[0].tpage_x, c.tpage_x) << c.name;
        EXPECT_EQ(s.tris[0].clut_y, c.clut_y) << c.name;
        EXPECT_EQ(s.tris[0].bpp, c.bpp) << c.name;
        EXPECT_EQ(s.tris[0].v[0].u, c.u0) << c.name;
        EXPECT_FLOAT_EQ(s.tris[0].v[0].depth, c.depth) << c.name;
        // The face's blend 1 becomes class 2 when it is left alone.
        EXPECT_EQ(s.tris[0].blend, c.mode ? 0 : 2) << c.name << ": a handled face has blend class 0";
        for (uint32_t m = 1; m < 8; m++)
            EXPECT_EQ(moby_native_special_mode_counts()[m], m == c.mode ? 1u : 0u) << c.name << " mode " << m;
    }
    // Unbound so that later tests do not call the handler with a pointer to a case that is gone.
    moby_native_build_set_special_face(nullptr);
}

TEST_F(MobyBuild, ColourTableAtTheEndOfGuestRam)
{
    // A near table whose last word is the last word of RAM: offsets past it read through the
    // CPU context (which answers for the mirror), never past the host view.
    const uint32_t table = 0x801FFFF8u;
    gf_write32(HEADER + MOBY_ANIM_NEAR_COLOURS, table);
    gf_write32(table, 0x00010203u);
    gf_write32(table + 4, 0x00040506u);
    record();
    GfFaceSet fs;
    ModelFaceItem f = tri(0, 1, 2);
    f.colour[0] = 4;
    // Offsets 0x7FC and 8 both pass the end; 8 is the first word beyond it, at 0x80200000.
    f.colour[1] = 0x7FC;
    f.colour[2] = 8;
    fs.faces.push_back(f);
    const MobyTriSink &s = build(fs.done(LIST));
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.tris[0].v[0].colour, 0x00040506u);
    // The expected value comes from the same CPU read, cut to the 24 colour bits, so the test does
    // not depend on what the mirror holds.
    EXPECT_EQ(s.tris[0].v[1].colour, gf_cpu()->read32(gf_cpu(), table + 0x7FC) & 0xFFFFFFu);
    EXPECT_EQ(s.tris[0].v[2].colour, gf_cpu()->read32(gf_cpu(), table + 8) & 0xFFFFFFu);
}

} // namespace
