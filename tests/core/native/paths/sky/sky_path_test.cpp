// The sky path on a real guest image: sky records written by the fixture kit, built, clipped,
// projected and fed into the native scene, the verification against a fake sky draw, strips,
// the bounds and the in-between leg.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/sky/path_cyclorama.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how the sky path turns sector records in emulated guest memory into screen triangles. The
// fixture resets guest and path and sets an identity camera; a test then writes sectors, runs a
// build, clip, hook or in-between call, and reads the outcome from the path's result buffer, the
// scene or the log. That buffer is shared, so a result must be copied or read before the next
// build. The frame counter, the native state and the environment switches are process-wide as
// well, which is why TearDown clears switches and state after a test.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
// The same matrix in the 32-bit form the build call takes; 4096 is 1.0 with the GTE's 12 fraction
// bits.
const int32_t ID9[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
// TABLE holds one 4-byte pointer per sector, so TABLE + 4 is the second sector's entry.
const uint32_t TABLE = 0x80100000u, GROUPS = 0x80100400u, LISTS = 0x80100800u;
const uint32_t SECTORS = 0x80110000u;
const uint32_t BG = 0x00203040u;

// H 1000 and the centre at (256, 120): a point at depth 1000 lands on x + 256, y + 120.
void screen(void)
{
    // The GTE screen offsets are 16.16 fixed point, hence the shifts.
    gf_gte_screen(256 << 16, 120 << 16, 1000);
}

// One triangle at depth 1000 whose corners land on (256 - dx, 120 - dy) for each vertex.
GfSkySector one_face(uint32_t colour, int16_t radius = 100)
{
    GfSkySector s = {};
    // cz is the centre that the radius is measured from, bz the base the vertices are offset from;
    // the two are separate fields, so a sector moved in depth needs both changed.
    s.cz = 1000;
    s.radius = radius;
    s.bx = 0;
    s.by = 0;
    s.bz = 1000;
    s.verts = {gf_sky_vertex(0, 0, 0), gf_sky_vertex(40, 0, 0), gf_sky_vertex(0, 30, 0)};
    s.colours = {colour};
    // The first triple indexes the vertices, the second the colours. One colour index used three
    // times makes the face flat.
    s.faces = {{{0, 1, 2}, {0, 0, 0}}};
    return s;
}

class SkyPath : public ::testing::Test {
  protected:
    // The guest is reset before the camera, the screen and the primitive buffer are written into
    // it.
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        cyclorama_native_reset_for_test();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        screen();
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        // A test starts on a frame number of its own, so frame-bound state of the test before it
        // does not look current.
        tindrel_frame = next_frame_++;
    }
    void TearDown() override
    {
        // Drops the profile override, which the strip test points at one of its own locals.
        game_profile_set_for_test(nullptr);
        unsetenv("TINDREL_CYC_VERIFY");
        unsetenv("TINDREL_CYC_VERIFY_FRAME");
        // The switches are held from their last reading, so removing the variables takes effect
        // with this call.
        env_switches_reread();
        test_capture_stderr([] { native_set_aspect(-1.0f); });
        g_native.active = 0;
        g_native.owns_display = 0;
        cyclorama_native_reset_for_test();
    }
    // Writes the sectors one after the other from SECTORS and points the table at them.
    void sky(const std::vector<GfSkySector> &secs, int format = 0)
    {
        std::vector<uint32_t> ptrs;
        uint32_t at = SECTORS;
        for (const GfSkySector &s : secs) {
            ptrs.push_back(at);
            // gf_sky_sector returns the address behind the record; the next one starts at the
            // following multiple of 16, for example 0x80110034 becomes 0x80110040.
            at = (gf_sky_sector(at, s, format) + 15) & ~15u;
        }
        // Both the table and the sectors start at the same addresses on every call, so a second
        // call in a test replaces the first sky.
        gf_sky((uint32_t)ptrs.size(), TABLE, ptrs, 2, GROUPS, BG);
    }
    std::vector<CycloramaTri> build(int32_t group = -1)
    {
        // A group of -1 takes the whole table. The identity matrices are passed directly, so the
        // camera words in guest memory are not what is tested here.
        cyclorama_native_build(gf_cpu(), group, ID9, ID9, 0, 0);
        int n = 0;
        const CycloramaTri *t = cyclorama_native_buffer(&n);
        // Copies the triangles out, so a test may hold this result while it builds again.
        return std::vector<CycloramaTri>(t, t + n);
    }
    static std::vector<uint32_t> colours(const std::vector<CycloramaTri> &tris)
    {
        // Tests give their sectors distinct colours, so the first vertex's colour tells which
        // sector a triangle came from and the list shows the build order.
        std::vector<uint32_t> out;
        for (const CycloramaTri &t : tris) out.push_back(t.v[0].colour);
        return out;
    }
    // Starts away from the fixed frame numbers some tests set themselves, 1999 to 2001 and 8000
    // upwards.
    static inline uint32_t next_frame_ = 5000;
};

TEST_F(SkyPath, OneSectorFeedsOneSkyTriangleAndTheBackgroundEvenIsolatedOut)
{
    sky({one_face(0x00112233u)});
    build();
    cyclorama_native_feed(gf_cpu());
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 1u);
    EXPECT_EQ(tris[0].category, SCENE_CAT_SKY);
    EXPECT_EQ(tris[0].tag, CYC_SCENE_TAG);
    EXPECT_EQ(tris[0].textured, 0);
    EXPECT_EQ(tris[0].blend, 0);
    // The vertex offsets are subtracted from the centre: 256 - 40 = 216 for the second corner, 120
    // - 30 = 90 for the third.
    const float want[3][2] = {{256, 120}, {216, 120}, {256, 90}};
    for (int k = 0; k < 3; k++) {
        EXPECT_FLOAT_EQ(tris[0].v[k].x, want[k][0]);
        EXPECT_FLOAT_EQ(tris[0].v[k].y, want[k][1]);
        // The scene depth is a constant 1.0 and not the 1000 the corner was projected with.
        EXPECT_EQ(tris[0].v[k].z, 1.0f);
        EXPECT_EQ(tris[0].v[k].rgba, 0xFF112233u);
    }
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.back_color, 0xFF000000u | BG);

    // A new frame, so that the empty list below cannot be confused with the triangle fed before.
    tindrel_frame++;
    // Isolating another path suppresses the sky's triangles, but the feed must still set the
    // background colour.
    test_capture_stderr([] { render_path_set_isolation("moby"); });
    cyclorama_native_feed(gf_cpu());
    EXPECT_TRUE(gf_scene_tris().empty()) << "isolated out";
    native_scene_words(&w);
    EXPECT_EQ(w.back_color, 0xFF000000u | BG) << "the background all the same";
}

// The near plane lies at depth 1. Cutting off one corner leaves a quad, hence two triangles;
// cutting off two leaves a smaller triangle.
TEST_F(SkyPath, TheNearClipKeepsWhatLiesInFront)
{
    NativeCamera cam = {};
    // At depth 10 an offset of 1 becomes 1000 / 10 = 100 pixels, so the uncut corners land at
    // (256, 120), (356, 120) and (256, 220), inside the bounds, and the side rejection does not
    // disturb the counts.
    cam.eff_h = cam.h = 1000;
    cam.ofx = 256;
    cam.ofy = 120;
    cam.left_bound = 0;
    cam.right_bound = 512;
    const struct {
        const char *what;
        double z[3];
        int tris;
    } cases[] = {
        {"all in front", {10, 10, 10}, 1},
        {"one behind", {0.5, 10, 10}, 2},
        {"two behind", {0.5, 0.25, 10}, 1},
        {"all behind", {0.5, 0.25, -3}, 0},
        {"one on the plane counts as in front", {1, 10, 10}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the shared buffer, so that n counts this case alone.
        cyclorama_native_reset_for_test();
        ClipVertex v[3] = {};
        for (int i = 0; i < 3; i++) {
            v[i].x = i == 1 ? 1 : 0;
            v[i].y = i == 2 ? 1 : 0;
            v[i].z = c.z[i];
            v[i].colour = 0x010203u * (uint32_t)(i + 1);
        }
        // The 1 is the gouraud flag, which must reach both halves of a split face.
        cyclorama_native_clip_tri(v, 1, &cam);
        int n = 0;
        const CycloramaTri *t = cyclorama_native_buffer(&n);
        ASSERT_EQ(n, c.tris);
        for (int i = 0; i < n; i++) EXPECT_EQ(t[i].gouraud, 1) << "the face's flag kept";
    }
}

TEST_F(SkyPath, ProjectionDropsWhatLiesWhollyOffOneSide)
{
    NativeCamera cam = {};
    // With a projection distance of 1, a centre of 0 and depth 1, x and y pass through unchanged,
    // so the table's numbers are screen pixels.
    cam.eff_h = cam.h = 1;
    cam.left_bound = -64;
    cam.right_bound = 576;
    // A triangle is dropped when its three corners lie beyond the same edge. The edge itself
    // counts as inside: a corner at 240 keeps the triangle, 241 does not. The sides come from the
    // camera, top and bottom are 0 and 240.
    const struct {
        const char *what;
        double x[3], y[3];
        int kept;
    } cases[] = {
        {"on screen", {10, 20, 10}, {10, 10, 20}, 1},
        {"wholly left", {-70, -65, -100}, {10, 10, 20}, 0},
        {"straddling the left bound", {-70, -60, -100}, {10, 10, 20}, 1},
        {"wholly right", {577, 600, 700}, {10, 10, 20}, 0},
        {"wholly above", {10, 20, 10}, {-1, -5, -0.5}, 0},
        {"wholly below", {10, 20, 10}, {241, 300, 250}, 0},
        {"touching the bottom edge", {10, 20, 10}, {240, 300, 250}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cyclorama_native_reset_for_test();
        ClipVertex v[3] = {};
        for (int i = 0; i < 3; i++) {
            v[i].x = c.x[i];
            v[i].y = c.y[i];
            v[i].z = 1;
        }
        cyclorama_native_project_tri(v, 0, &cam);
        int n = 0;
        cyclorama_native_buffer(&n);
        EXPECT_EQ(n, c.kept);
    }
    // A depth of exactly 0 divides by 1.
    cyclorama_native_reset_for_test();
    // The depths stay 0 from the initialiser; 5 * 1 / 1 must come out as 5 rather than as an
    // infinity.
    ClipVertex v[3] = {};
    v[0].x = 5;
    v[1].x = 6;
    v[2].y = 7;
    cyclorama_native_project_tri(v, 0, &cam);
    int n = 0;
    const CycloramaTri *t = cyclorama_native_buffer(&n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(t[0].v[0].x, 5.0f);
    EXPECT_EQ(t[0].v[2].y, 7.0f);
}

TEST_F(SkyPath, GroupsChooseTheirSectorsInTheirOrder)
{
    sky({one_face(0x0000FFu), one_face(0x00FF00u), one_face(0xFF0000u)});
    // The list order is the reverse of the table order, so the result shows which of the two the
    // build follows.
    gf_sky_group(GROUPS, 0, LISTS, {2, 0});
    gf_sky_group(GROUPS, 2, LISTS + 16, {1, 7, 2}); // 7 names no sector of three
    const std::vector<uint32_t> all = {0x0000FFu, 0x00FF00u, 0xFF0000u};
    EXPECT_EQ(colours(build(-1)), all);
    EXPECT_EQ(colours(build(0)), (std::vector<uint32_t>{0xFF0000u, 0x0000FFu}));
    // Group 1 was given no list, and that means nothing to draw, not a fallback to the whole
    // table.
    EXPECT_TRUE(build(1).empty()) << "a group without a list";
    EXPECT_EQ(colours(build(2)), (std::vector<uint32_t>{0x00FF00u, 0xFF0000u}));

    // A pointer that is not a KSEG0 address is absent, as a pointer of 0 is.
    gf_write32(TABLE + 4, SECTORS & 0x7FFFFFFFu);
    // With the second and third entries unusable the build skips them and still delivers the first
    // sector.
    gf_write32(TABLE + 8, 0);
    EXPECT_EQ(colours(build(-1)), (std::vector<uint32_t>{0x0000FFu}));
    gf_write32(game_profile().sky_occ_groups, 0);
    EXPECT_TRUE(build(0).empty()) << "no group table";
}

TEST_F(SkyPath, TheRadiusCullsUnlessTheViewIsWidened)
{
    // The centre at depth 1000 and a radius of 1000: culled by the console's view.
    sky({one_face(0x00AA00u, 1000), one_face(0x0000AAu, 999)});
    // The limit is exact: a radius equal to the depth of 1000 is culled, 999 is kept.
    EXPECT_EQ(colours(build()), (std::vector<uint32_t>{0x0000AAu}));
    test_capture_stderr([] { native_set_aspect(4.0f / 3.0f); });
    EXPECT_EQ(colours(build()), (std::vector<uint32_t>{0x0000AAu})) << "1.0 is the plain build";
    // The factor is taken relative to 4:3, so 1.6 / 1.333 gives 1.2, and above 1.0 the cull is off
    // for both sectors.
    test_capture_stderr([] { native_set_aspect(1.2f * 4.0f / 3.0f); });
    EXPECT_EQ(colours(build()), (std::vector<uint32_t>{0x00AA00u, 0x0000AAu}))
        << "widened by 1.2: nothing culled";
}

TEST_F(SkyPath, CountsIndicesAndTheBufferAreBounded)
{
    // 5000 vertices: 4096 decode, and the colours and faces still follow all 5000 words.
    GfSkySector big = one_face(0x000080u);
    // The filler goes behind the three real corners, so the face still uses vertices 0 to 2. A
    // reader that stepped over just 4096 words would take vertex words for colours and faces.
    big.verts.resize(5000, gf_sky_vertex(10, 10, 0));
    sky({big});
    std::vector<CycloramaTri> t = build();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].v[0].colour, 0x000080u);

    GfSkySector cut = one_face(0x000080u);
    cut.vert_count = 2; // the face's third vertex lies past the count
    cut.colour_count = 1;
    GfSkySector black = one_face(0x000080u);
    // Index 3 three times is out of range but uniform, so that face is flat and black; 0, 5, 0
    // mixes a valid and an invalid index and is gouraud.
    black.faces = {{{0, 1, 2}, {3, 3, 3}}, {{0, 1, 2}, {0, 5, 0}}};
    sky({cut, black});
    t = build();
    // Both triangles belong to the second sector: the first sector's face names vertex 2 with a
    // count of 2 and is left out.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].v[0].colour, 0u) << "a colour index past the colours is black";
    EXPECT_EQ(t[0].gouraud, 0);
    EXPECT_EQ(t[1].v[0].colour, 0x000080u);
    EXPECT_EQ(t[1].v[1].colour, 0u);
    EXPECT_EQ(t[1].gouraud, 1);

    // 16385 faces over three sectors: the last is dropped.
    GfSkySector many = one_face(0x000080u);
    // 8191 + 8191 + 3 = 16385, one more than the buffer takes.
    many.faces.assign(8191, {{0, 1, 2}, {0, 0, 0}});
    GfSkySector three = one_face(0x000080u);
    three.faces.assign(3, {{0, 1, 2}, {0, 0, 0}});
    sky({many, many, three});
    EXPECT_EQ(build().size(), (size_t)CYC_MAX_TRIS);
}

TEST_F(SkyPath, StripsShiftOrKeepTheirFirstVertex)
{
    // Works on a copy, so that the sky format is the one profile value that differs.
    GameProfile copy = game_profile();
    copy.sky_format = 1;
    game_profile_set_for_test(&copy);
    GfSkySector s = {};
    s.cz = 1000;
    s.radius = 10;
    s.bz = 1000;
    // The vertices zigzag between y 0 and 10, so any three in a row span a real triangle.
    for (uint32_t i = 0; i < 6; i++) s.verts.push_back(gf_sky_vertex(10 * i, 10 * (i % 2), 0));
    // Vertex i has colour 0x10 * (i + 1), which makes the vertex order readable from the colours.
    for (uint32_t i = 0; i < 6; i++) s.colours.push_back(0x10u * (i + 1));
    // Vertices 0, 1, 2 with colours 0, 1, 2; then 3 shifting (bit 15), 4 keeping the second.
    s.strips = {2u << 24 | 0u << 17 | 1u << 10 | 2u << 3 | 2u};
    s.stream = {0u << 8 | 1u, 0x8000u | 3u << 8 | 3u, 4u << 8 | 4u};
    sky({s}, 1);
    const std::vector<CycloramaTri> t = build();
    ASSERT_EQ(t.size(), 3u);
    // The shift turns 0, 1, 2 into 1, 2, 3. The entry without bit 15 puts the last vertex into the
    // first place, keeps the second and appends its own: 3, 2, 4.
    const uint32_t want[3][3] = {{0x10, 0x20, 0x30}, {0x20, 0x30, 0x40}, {0x40, 0x30, 0x50}};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(t[i].v[k].colour, want[i][k]) << i << "," << k;

    // A stream one entry short ends the sector where the entry would begin.
    s.stream.pop_back();
    sky({s}, 1);
    EXPECT_EQ(build().size(), 2u);
}

// The game's sky draw as the fake module runs it: the G3 or F3 of one_face's triangle.
int g_flat;
void fake_sky_draw(CPUState *, uint32_t)
{
    GfVertex v[3] = {{256, 120, 0, 0, 0x112233u}, {216, 120, 0, 0, 0x112233u},
                     {256, 90, 0, 0, 0x112233u}};
    // The primitive type must agree with the native flag, since the verification counts
    // disagreements between F3 and G3.
    gf_poly(g_flat ? 0u : (uint32_t)GF_GOURAUD, v);
}

TEST_F(SkyPath, TheVerificationPairsTheGamesTrianglesWithTheNativeOnes)
{
    setenv("TINDREL_CYC_VERIFY", "1", 1);
    env_switches_reread();
    const uint32_t hook = game_profile().sky_hook;
    gf_fake_function(hook, fake_sky_draw);
    cyclorama_native_init(nullptr);
    for (int flat : {0, 1}) {
        SCOPED_TRACE(flat ? "flat" : "gouraud");
        GfSkySector s = one_face(0x112233u);
        if (!flat) {
            s.colours = {0x112233u, 0x112233u};
            s.faces = {{{0, 1, 2}, {0, 1, 0}}}; // equal colours, but not one index: gouraud
        }
        sky({s});
        g_flat = flat;
        tindrel_frame = 2000 + flat;
        // Registers 4 to 6 are the MIPS argument registers: the group, then the addresses of the
        // two camera matrices.
        gf_cpu()->gpr[4] = (uint32_t)-1;
        gf_cpu()->gpr[5] = game_profile().camera_matrix_b;
        gf_cpu()->gpr[6] = game_profile().sky_camera_matrix;
        // One hook call runs the fake draw, builds the native triangles and reports how the two
        // sets pair up.
        std::string err = test_capture_stderr([&] { EXPECT_EQ(cyclorama_native_hook(gf_cpu(), hook), 1); });
        EXPECT_NE(err.find("[cyc-verify f=" + std::to_string(2000 + flat) + "] gte=1 native=1 matched=1"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("mean=0.000px max=0.000px floor-match(+-1)=3/3(100.0%)"), std::string::npos)
            << err;
        EXPECT_NE(err.find("colour-exact=1/1(100.0%) F3/G3-disagree=0"), std::string::npos) << err;
        // The dump appears in the first verified frame and not in the second, so this check
        // depends on the gouraud case running first.
        EXPECT_EQ(err.find("[cyc-dump") != std::string::npos, flat == 0) << "the dump once";
    }
    // Before the first verify frame nothing is reported.
    cyclorama_native_reset_for_test();
    tindrel_frame = 1999;
    EXPECT_EQ(test_capture_stderr([&] { cyclorama_native_hook(gf_cpu(), hook); }).find("[cyc-verify"),
              std::string::npos);
}

TEST_F(SkyPath, TheInBetweenLegLerpsOrSnaps)
{
    sky({one_face(0x00FF00u)});
    const uint32_t A1 = 0x80120000u, A2 = 0x80120020u;
    // Matrices of the call's own (not the camera's): a small turn between the two captures.
    auto write_matrix = [](uint32_t at, const int32_t m[9]) {
        // Packs two 16-bit elements per word, the even one in the low half. The cast keeps a
        // negative low element's sign bits out of the high half; the ninth element stands alone.
        for (int k = 0; k < 4; k++)
            gf_write32(at + 4u * k, (uint32_t)(uint16_t)m[2 * k + 1] << 16 | (uint16_t)m[2 * k]);
        gf_write32(at + 16, (uint16_t)m[8]);
    };
    auto capture = [&](uint32_t frame, int32_t m00) {
        const int32_t m[9] = {m00, 0, 0, 0, 4096, 0, 0, 0, 4096};
        write_matrix(A1, ID9);
        write_matrix(A2, m);
        tindrel_frame = frame;
        gf_cpu()->gpr[4] = (uint32_t)-1;
        gf_cpu()->gpr[5] = A1;
        gf_cpu()->gpr[6] = A2;
        EXPECT_EQ(cyclorama_native_pre_call(gf_cpu(), 1, 0), 0) << "not the camera's matrices";
    };
    // Gives the expected value by building directly with the wanted matrix. Vertex 1 is the corner
    // set off in x, so a change of element 0 shows in its x.
    auto built_x = [&](int32_t m00) {
        const int32_t m[9] = {m00, 0, 0, 0, 4096, 0, 0, 0, 4096};
        cyclorama_native_build(gf_cpu(), -1, ID9, m, 0, 0);
        int n = 0;
        return cyclorama_native_buffer(&n)[0].v[1].x;
    };
    g_native.active = 1;
    g_native.owns_display = 1;
    render_path_add_interval(RP_CYCLORAMA, 0x80180000u, 0x80180014u);
    // Latches the interval, so that the sky path counts as drawn when the in-between leg runs.
    render_path_latch_drawn();
    // Half way from 4096 to 3896 is 3996. A jump of 4096 - 2896 = 1200 is still blended to 3496,
    // while 1201 takes the second capture outright, as does a gap of 4 frames.
    const struct {
        const char *what;
        int32_t second;    // the second capture's element 0 (the first's is 4096)
        uint32_t gap;      // frames between the captures
        int interpolate;
        float alpha;
        int32_t want;      // the element the leg builds with
    } cases[] = {
        {"alpha 0 is the first capture", 3896, 1, 1, 0.0f, 4096},
        {"alpha 1 is the second", 3896, 1, 1, 1.0f, 3896},
        {"half way", 3896, 1, 1, 0.5f, 3996},
        {"a camera cut snaps", 3896, 1, 0, 0.5f, 3896},
        {"1200 still lerps", 2896, 1, 1, 0.5f, 3496},
        {"1201 snaps", 2895, 1, 1, 0.5f, 2895},
        {"3 frames old lerps", 3896, 3, 1, 0.5f, 3996},
        {"4 frames old snaps", 3896, 4, 1, 0.5f, 3896},
    };
    uint32_t frame = 8000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        capture(frame, 4096);
        capture(frame + c.gap, c.second);
        // Ten frames on, the next case's first capture is at least 6 frames from the last one,
        // beyond the 3 that still blend.
        frame += 10;
        cyclorama_native_inter(gf_cpu(), c.alpha, c.interpolate);
        int n = 0;
        // Must be read before built_x runs, because that build overwrites the same buffer.
        const float got = cyclorama_native_buffer(&n)[0].v[1].x;
        ASSERT_EQ(n, 1);
        EXPECT_FLOAT_EQ(got, built_x(c.want));
    }
}

TEST_F(SkyPath, ConsumersGetTheWholeSkyAsNineWords)
{
    sky({one_face(0x0000FFu), one_face(0x00FF00u)});
    gf_far_colour(0xFFFFFFu);
    // 2048 of 4096 blends half way: a channel of 0 goes to 127.5 and rounds to 0x80, while the
    // channel already at 0xFF stays.
    gf_write32(game_profile().sky_word, 2048); // half way to the far colour
    uint32_t out[9 * 4] = {};
    EXPECT_EQ(cyclorama_native_tris(gf_cpu(), out, 4), 2);
    float x1;
    // The words carry positions as float bits, hence the copy; word 1 is the second corner's x,
    // word 6 the first corner's colour.
    memcpy(&x1, &out[1], 4);
    EXPECT_FLOAT_EQ(x1, 216.0f);
    EXPECT_EQ(out[6], 0x8080FFu) << "faded towards the far colour, rounded";
    EXPECT_EQ(cyclorama_native_tris(gf_cpu(), out, 1), 1) << "at most max";
}

TEST_F(SkyPath, TheClearColourComesFromTheCurrentDrawEnvironment)
{
    gf_drawenv(1, 0, 240, 512, 240, 0, 240, 1, 10, 20, 30);
    gf_set_drawn(1);
    cyclorama_native_clear_from_drawenv();
    SceneWords w;
    native_scene_words(&w);
    // Red sits in the low byte: 10, 20, 30 are 0x0A, 0x14, 0x1E under an opaque alpha.
    EXPECT_EQ(w.drawenv_clear, 0xFF1E140Au);
    // A pointer that is neither draw environment is ignored.
    gf_drawenv(0, 0, 0, 512, 240, 0, 0, 1, 1, 2, 3);
    // Four bytes into buffer 0 matches neither environment, so the earlier clear colour must stay
    // and not become that buffer's 1, 2, 3.
    gf_write32(game_profile().drawenv, gf_draw_buffer(0) + 4);
    cyclorama_native_clear_from_drawenv();
    native_scene_words(&w);
    EXPECT_EQ(w.drawenv_clear, 0xFF1E140Au);
}

} // namespace
