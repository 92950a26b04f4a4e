// The portal previews on tables of cases: the depth map, the truncating colour lerp, the
// rectangle clip on both axes, the preview matrix from the guest's angle words, the outline
// offset, the aperture margin, the OT push and the sky-depth modes; the fills, the nudge band,
// the dome clipped to its rectangle, the representation switch and the reveal at wide views.
#include "core/host/base/env_switches.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/portal/path_portal.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_portal.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A null value removes the variable, which the tables below use as their unset row; any other text
// replaces what was there. The environment belongs to the whole process, so a value set here stays
// until another call or the fixture's TearDown removes it.
void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    // The switches are read again at once, so a test can change a value and call the portal code
    // on the next line.
    env_switches_reread();
}

// Every test starts from a reset guest image and reset portal state and ends with the portal
// switches unset, so rows and tests cannot pass settings on to each other. PortalFill and
// PortalReveal build on this and must call its SetUp and TearDown.
class PortalPreview : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        portal_native_reset_for_test();
    }
    void TearDown() override
    {
        // A switch that a new test sets has to be added to this list, or its value lives on in the
        // tests that run after it. One reread after the loop is enough for all of them.
        for (const char *v : {"TINDREL_PORTAL_SKY_DEPTH", "TINDREL_PORTAL_SKY_OTPUSH",
                              "TINDREL_PORTAL_APERTURE_MARGIN", "TINDREL_PORTAL_SKY_EPS",
                              "TINDREL_PORTAL_REPR", "TINDREL_PORTAL_DOME_DBG"})
            unsetenv(v);
        env_switches_reread();
    }
};

// The depth map is d / (d + 4096): 4096 gives 4096 / 8192 = 0.5. Depths below 1 count as 1, which
// is why 0.5 and 1.0 both give 1 / 4097.
TEST_F(PortalPreview, DepthMapAndColourLerp)
{
    EXPECT_FLOAT_EQ(portal_native_zmap(0.5), 1.0f / 4097.0f);
    EXPECT_FLOAT_EQ(portal_native_zmap(4096.0), 0.5f);
    EXPECT_FLOAT_EQ(portal_native_zmap(1.0), 1.0f / 4097.0f);
    struct Case {
        uint32_t colour, target;
        double x;
        uint32_t want;
    };
    // Each channel is the start plus trunc((target - start) * x + 0.5), and truncation goes
    // towards zero. A falling channel therefore loses its half: from 200 to 0 at 0.5 the step is
    // -99 and not -100.
    const Case cases[] = {
        {0xAB000000u | 0x102030u, 0xFFFFFF, 0.0, 0x102030u},  // no fraction: the colour's 24 bits
        {0x000000u, 0x0000FFu, 0.5, 0x000080u},               // 127.5 + 0.5 = 128
        {0x0000C8u, 0x000000u, 0.5, 0x000065u},               // 200 + trunc(-99.5) = 101
        {0x102030u, 0x405060u, 2.0, 0x405060u},               // fraction limited to 1
        {0x00FF00u, 0x000000u, 0.25, 0x00C000u},              // 255 + trunc(-63.25) = 192
    };
    for (const Case &c : cases)
        EXPECT_EQ(portal_native_rgb_lerp(c.colour, c.target, c.x), c.want)
            << std::hex << c.colour << " " << c.x;
}

// Red is equal to x at all three corners, so any vertex the clip makes by interpolation must again
// have red equal to x. Green is the same everywhere and must come out unchanged.
TEST_F(PortalPreview, ClipAxisKeepsCutsAndInterpolates)
{
    // A triangle spanning x 0..10 and y 0..10 with red running 0..10 along x.
    const PortalClipVertex tri[3] = {{0, 0, 0, 5, 1}, {10, 0, 10, 5, 1}, {0, 10, 0, 5, 1}};
    struct Case {
        const char *what;
        // 0 cuts along x and 1 along y.
        int axis;
        float bound;
        // Nonzero keeps the side at or above the bound, zero the side at or below it; a vertex
        // exactly on the bound is kept both ways.
        int keep_greater;
        int count;
    };
    // For x <= 5 the corner (10, 0) is cut off and replaced by (5, 0) and (5, 5), which makes 4
    // vertices. For y >= 5 just (0, 10) stays, with (5, 5) and (0, 5). For y <= 0 both base
    // corners are kept and the two crossings fall on the same points, so 4 vertices come out with
    // no area.
    const Case cases[] = {
        {"all inside x >= -1", 0, -1, 1, 3},  {"all outside x >= 11", 0, 11, 1, 0},
        {"crossing x <= 5", 0, 5, 0, 4},      {"equal x >= 0 keeps the edge", 0, 0, 1, 3},
        {"all inside y <= 10", 1, 10, 0, 3},  {"all outside y <= -1", 1, -1, 0, 0},
        {"crossing y >= 5", 1, 5, 1, 3},      {"equal y <= 0: the base twice", 1, 0, 0, 4},
    };
    for (const Case &c : cases) {
        // One cut of a convex polygon adds at most one vertex, so a triangle needs room for 4
        // here.
        PortalClipVertex out[6];
        const int n = portal_native_clip_axis(tri, 3, out, c.axis, c.bound, c.keep_greater);
        EXPECT_EQ(n, c.count) << c.what;
        for (int i = 0; i < n; i++) {
            const float v = c.axis == 0 ? out[i].x : out[i].y;
            // The tolerance covers rounding in the interpolated crossing points; kept vertices are
            // copied from the input.
            EXPECT_TRUE(c.keep_greater ? v >= c.bound - 1e-5f : v <= c.bound + 1e-5f) << c.what;
            EXPECT_NEAR(out[i].r, out[i].x, 1e-5) << c.what << " colour follows position";
            EXPECT_FLOAT_EQ(out[i].g, 5.0f);
        }
    }
}

// The angle words count 4096 to a full turn and the matrix has 4096 for 1.0, stored row by row. In
// the last case 312 + 200 = 512 is the 45 degree turn, pitch 300 and c4e 300 cancel, and c4c 1024
// is the quarter turn about z. The middle row is 4096 * 0.625 = 2560.
TEST_F(PortalPreview, PreviewMatrixIsScaledRotationOfTheAngleWords)
{
    struct Case {
        int32_t yaw, pitch;
        int16_t c4c, c4e, c50;
        int32_t want[9];
    };
    // c = 4096 cos 45 = 2896.3; the second row scaled by 0.625.
    const Case cases[] = {
        {0, 0, 0, 0, 0, {4096, 0, 0, 0, 2560, 0, 0, 0, 4096}},
        {0, 0, 0, 1024, 0, {4096, 0, 0, 0, 0, -2560, 0, 4096, 0}},       // Rx 90
        {312, 300, 1024, 300, 200, {0, 2896, 2896, -2560, 0, 0, 0, -2896, 2896}}, // Ry 45 Rz 90
    };
    for (const Case &c : cases) {
        gf_portal_angles(c.yaw, c.pitch, c.c4c, c.c4e, c.c50);
        int32_t m[9];
        portal_native_preview_matrix(gf_cpu(), m);
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(m[i], c.want[i]) << "element " << i << " of case c4e=" << c.c4e;
    }
}

// The distance is how far a corner itself moves along its diagonal, not how far the edges move: 10
// becomes 10 / sqrt(2) = 7.07 on each axis, so (100, 100) goes to (107.07, 107.07) and not to
// (110, 110).
TEST_F(PortalPreview, OffsetOutlineInwardsAndOutwardsNeverDown)
{
    const PortalScreenPoint sq[4] = {
        {100, 100, 1000}, {200, 100, 1000}, {200, 200, 1000}, {100, 200, 1000}};
    const double k = 10.0 / std::sqrt(2.0);
    struct Case {
        double d;
        float want[4][2];
    };
    // A positive distance shrinks the outline and a negative one grows it. In the second row the
    // corner (200, 200) moves to x 207.07 while its y stays 200, since growing may not push a
    // vertex further down the screen.
    const Case cases[] = {
        {10, {{100 + k, 100 + k}, {200 - k, 100 + k}, {200 - k, 200 - k}, {100 + k, 200 - k}}},
        // Outwards: the two bottom corners (larger y) keep their y.
        {-10, {{100 - k, 100 - k}, {200 + k, 100 - k}, {200 + k, 200}, {100 - k, 200}}},
    };
    for (const Case &c : cases) {
        // The function takes one distance per vertex; the test gives all four the same one.
        const double dist[4] = {c.d, c.d, c.d, c.d};
        float x[4], y[4];
        portal_native_offset_outline(sq, 4, dist, x, y);
        for (int i = 0; i < 4; i++) {
            EXPECT_NEAR(x[i], c.want[i][0], 1e-4) << c.d << " vertex " << i;
            EXPECT_NEAR(y[i], c.want[i][1], 1e-4) << c.d << " vertex " << i;
            if (c.d < 0) {
                EXPECT_LE(y[i], sq[i].sy) << "never moved down";
            }
        }
    }
}

// Unset, the margin is 40 except on levels 14, 62 and 64, where it is 0; 15 and 65 show that the
// neighbours are not affected. A positive setting replaces the 40 but leaves those levels at 0, as
// 12.5 on level 14 shows, while a negative setting such as -8 applies there too.
TEST_F(PortalPreview, ApertureMarginByLevelAndSetting)
{
    const uint32_t PORTAL = 0x80120000u;
    struct Case {
        const char *setting;
        int32_t level;
        double want;
    };
    const Case cases[] = {
        {nullptr, 15, 40}, {nullptr, 14, 0}, {nullptr, 62, 0}, {nullptr, 64, 0},
        {nullptr, 65, 40}, {"12.5", 14, 0},  {"12.5", 20, 12.5}, {"-8", 14, -8},
    };
    for (const Case &c : cases) {
        set_switch("TINDREL_PORTAL_APERTURE_MARGIN", c.setting);
        // The portal is written again for each row with a new level and no outline points; the
        // level and the setting are what the rows vary.
        gf_portal(PORTAL, 0x80130000u, 4, c.level, {});
        EXPECT_DOUBLE_EQ(portal_native_aperture_margin(gf_cpu(), PORTAL), c.want)
            << (c.setting ? c.setting : "unset") << " level " << c.level;
    }
    set_switch("TINDREL_PORTAL_APERTURE_MARGIN", nullptr);
    // Without a portal there is no level to look at, so the default margin holds.
    EXPECT_DOUBLE_EQ(portal_native_aperture_margin(gf_cpu(), 0), 40.0) << "no portal";
}

TEST_F(PortalPreview, OtPushAndSkyDepthModes)
{
    struct Push {
        const char *setting;
        double live, want;
    };
    // The push is 8192 from a live depth of 40960 upwards and 0 one unit below it. A setting whose
    // first character is 0 turns it off, so "00" acts like "0".
    const Push pushes[] = {{nullptr, 40960, 8192}, {nullptr, 40959, 0}, {"0", 50000, 0},
                           {"00", 50000, 0},       {"1", 50000, 8192}};
    for (const Push &p : pushes) {
        set_switch("TINDREL_PORTAL_SKY_OTPUSH", p.setting);
        EXPECT_EQ(portal_native_ot_push(p.live), p.want) << (p.setting ? p.setting : "unset");
    }
    struct Depth {
        const char *mode;
        float depth;
        double live, matched, push;
        float want;
    };
    const float d = 0.9f;
    // Mode "o" takes the smaller of the given depth and the mapped live depth: 4096 maps to 0.5,
    // which replaces 0.9 but not 0.1. Mode "r" maps matched + push + 24. A zero live or matched
    // depth means that there is nothing to map, and an unset or unknown mode hands the depth back.
    const Depth depths[] = {
        {nullptr, d, 8192, 1000, 0, d},
        {"o", d, 0, 1000, 0, d}, // no OT depth: unchanged
        {"o", d, 4096, 0, 0, 0.5f},
        {"o", 0.1f, 4096, 0, 0, 0.1f},
        {"r", d, 0, 4072, 0, 0.5f}, // 4072 + 0 + 24 = 4096
        {"r", d, 0, 2072, 2000, 0.5f}, // the push counts
        {"r", d, 0, 0, 0, d}, // no matched depth: unchanged
        {"x", d, 4096, 4072, 0, d},
    };
    for (const Depth &c : depths) {
        set_switch("TINDREL_PORTAL_SKY_DEPTH", c.mode);
        EXPECT_FLOAT_EQ(portal_native_sky_depth(c.depth, c.live, c.matched, c.push), c.want)
            << (c.mode ? c.mode : "unset") << " " << c.live << " " << c.matched;
    }
}

} // namespace

namespace {

// Guest matrices have 4096 for 1.0.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t PORTAL = 0x80120000u, SKY = 0x80130000u;
// The counter just rises, over all tests of the file, and its value serves both as tick and as
// scene frame. Each new scene needs a fresh number, so every step is taken with ++ before the
// feed.
int32_t g_frame = 2000;

// A square portal at depth 1000 in front of the camera (screen 156..356 x 20..220).
class PortalFill : public PortalPreview {
  protected:
    void SetUp() override
    {
        // The base resets the guest image first; everything written to guest memory below would be
        // lost the other way round.
        PortalPreview::SetUp();
        render_path_reset_for_test();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        // The screen centre is in 16.16 fixed point and the projection distance is 1000, so at
        // depth 1000 one world unit covers one pixel.
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        // No sectors, so this sky has no dome geometry. The second colour is the one the flat
        // fills show.
        gf_portal_sky(SKY, 0, 0, 0x102030u, 0x405060u);
        gf_portal_table(1, {PORTAL});
        tindrel_frame = (uint32_t)++g_frame;
        // Feeding zero triangles opens an empty scene, so what a test reads back comes from its
        // own draws.
        gf_scene_feed(g_frame, 0, 0);
    }
    void portal(int32_t level)
    {
        // The guest's x is the depth here; y runs across the screen and z along its height. With
        // 100 units either way around (256, 120) this gives the square named above.
        gf_portal(PORTAL, SKY, 4, level,
                  {{1000, -100, -100}, {1000, 100, -100}, {1000, 100, 100}, {1000, -100, 100}});
    }
    // The categories come in draw order, which the tests need because a mask has to come before
    // the content it lets through.
    static std::vector<int> categories(void)
    {
        std::vector<int> out;
        for (const SceneTri &t : gf_scene_tris())
            out.push_back(t.category);
        return out;
    }
};

TEST_F(PortalFill, RectangleFillWithoutApertureWritesItsOwnMask)
{
    gf_portal_table(0, {});
    // The rectangle words are in the order top, bottom, left, right: y 10 to 50 and x 20 to 60.
    gf_portal_clip(10, 50, 20, 60);
    portal_native_ot_band(gf_cpu(), SKY, 1, 0, 0xFFFFFFFFu, 0, 0, 0.0);
    // The rectangle is two triangles, and each one is written as a mask directly followed by its
    // content.
    const std::vector<int> want = {SCENE_CAT_PORTALMASK, SCENE_CAT_CYCLORAMA,
                                   SCENE_CAT_PORTALMASK, SCENE_CAT_CYCLORAMA};
    EXPECT_EQ(categories(), want);
    for (const SceneTri &t : gf_scene_tris()) {
        EXPECT_EQ(t.value, (int32_t)SKY);
        // The low bits of the tag hold the kind of the draw, which is 0 here.
        EXPECT_EQ(t.tag, 0x90000000u);
        EXPECT_EQ(t.v[0].rgba, 0xFF405060u) << "the preview word at +24";
    }
}

// A portal reaching behind the eye is filled over its rectangle after another portal's outline
// fill drew its aperture: the rectangle still writes its own mask, or nothing of it would show.
TEST_F(PortalFill, RectangleFillAfterAnotherPortalsApertureWritesItsOwnMask)
{
    portal(15);
    // Through the close draw's driver, which takes the camera first.
    gf_portal_render_fn({{PORTAL_CLOSE_FN, SKY, 20, 220, 156, 356}},
                        [](CPUState *cpu, uint32_t addr) { return portal_native_close_hook(cpu, addr); });
    // The two flags are raised around the render hook alone. The direct call to
    // portal_native_ot_band below draws with them down.
    g_native.active = g_native.owns_display = 1;
    portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN);
    g_native.active = g_native.owns_display = 0;
    const size_t outline = gf_scene_tris().size();
    // If the outline fill had drawn nothing, the rest would merely repeat the test above and say
    // nothing about an earlier aperture.
    ASSERT_GT(outline, 0u);
    // Emptying the table leaves the next fill without a portal and thus without an outline of its
    // own.
    gf_portal_table(0, {});
    gf_portal_clip(10, 50, 20, 60);
    portal_native_ot_band(gf_cpu(), SKY, 1, 0, 0xFFFFFFFFu, 0, 0, 0.0);
    const std::vector<int> all = categories();
    // Triangles are appended to the scene, so everything past the saved count belongs to the
    // rectangle.
    const std::vector<int> rect(all.begin() + (long)outline, all.end());
    const std::vector<int> want = {SCENE_CAT_PORTALMASK, SCENE_CAT_CYCLORAMA,
                                   SCENE_CAT_PORTALMASK, SCENE_CAT_CYCLORAMA};
    EXPECT_EQ(rect, want);
}

TEST_F(PortalFill, OutlineFillAfterItsApertureIsContentOnlyAndLevel14HasNoRim)
{
    struct Case {
        int32_t level;
        int mask, content; // triangles of each category
    };
    // Mask: a 2-triangle fan plus a rim of 8; content: a fan of 2 plus a rim of 8. Level 14 has
    // margin 0: no rims.
    const Case cases[] = {{15, 10, 10}, {14, 2, 2}};
    // Each level gets its own scene, since the counts below run over everything the scene holds.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        tindrel_frame = (uint32_t)++g_frame;
        gf_scene_feed(g_frame, 0, 0);
        portal(c.level);
        // Through the close draw's driver, which takes the camera first.
        gf_portal_render_fn({{PORTAL_CLOSE_FN, SKY, 20, 220, 156, 356}},
                            [](CPUState *cpu, uint32_t addr) {
                                return portal_native_close_hook(cpu, addr);
                            });
        g_native.active = g_native.owns_display = 1;
        portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN);
        g_native.active = g_native.owns_display = 0;
        int mask = 0, content = 0;
        for (int cat : categories()) {
            mask += cat == SCENE_CAT_PORTALMASK;
            content += cat == SCENE_CAT_CYCLORAMA;
        }
        // Content that wrote its own mask as well would add its triangles here and make 20 of the
        // 10 on level 15.
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(content, c.content);
    }
}

const uint32_t SECTORS = 0x80140000u, SECTOR = 0x80140100u;

// One sector under an identity rotation: a flat 0x112233 triangle at view depth 1000 whose
// screen corners are (56, -80), (656, -80) and (56, 520), wider than any test rectangle.
void one_sector_sky(void)
{
    // The vertices are subtracted from the base (400, 400): 400 - 600 = -200 puts a corner at 256
    // - 200 = 56 across and 120 - 200 = -80 down, and 400 - 0 = 400 puts one at 656 and 520.
    GfSkySector sec;
    sec.cx = 0;
    sec.cy = 0;
    sec.cz = 1000;
    sec.radius = 100;
    sec.bx = 400;
    sec.by = 400;
    sec.bz = 1000;
    sec.verts = {gf_sky_vertex(600, 600, 0), gf_sky_vertex(0, 600, 0), gf_sky_vertex(600, 0, 0)};
    sec.colours = {0x112233u};
    sec.faces = {{{0, 1, 2}, {0, 0, 0}}};
    gf_sky_sector(SECTOR, sec);
    // The sky block points to a table of sector addresses, not to the sector, so the single entry
    // is written separately.
    gf_write32(SECTORS, SECTOR);
    gf_portal_sky(SKY, 1, SECTORS, 0x102030u, 0x405060u);
    // The first five control registers of the GTE hold the rotation as packed 16-bit elements, low
    // half first. 0x1000 in the low halves of words 0 and 2 and in word 4 is the diagonal of the
    // identity.
    const uint32_t w[5] = {0x00001000u, 0x00000000u, 0x00001000u, 0x00000000u, 0x1000u};
    for (int i = 0; i < 5; i++)
        gf_cpu()->cop2_ctrl[i] = w[i];
}

TEST_F(PortalFill, NudgeBandOnlyWhenTheOutlinesDifferByMoreThanAHundredthOfAPixel)
{
    portal(99); // no nudge row: the outline as given
    // The drawing functions used below take the camera from this shared snapshot. The hooks fill
    // it when they run; a test that calls the functions directly has to do it itself.
    path_camera_snapshot(gf_cpu(), portal_native_camera());
    PortalScreenPoint raw[PORTAL_MAX_POINTS];
    ASSERT_EQ(portal_native_project_outline_raw(gf_cpu(), portal_native_camera(), PORTAL, raw), 4);
    struct Case {
        float shift;
        int tris; // the fan of 2 and the rim of 8, then the band of 8
    };
    // A shift of 0.005 is below the limit of 0.01 and gives 2 + 8 = 10 triangles; 0.02 is above it
    // and adds the band's 8, making 18.
    const Case cases[] = {{0.005f, 10}, {0.02f, 18}};
    for (const Case &c : cases) {
        tindrel_frame = (uint32_t)++g_frame;
        gf_scene_feed(g_frame, 0, 0);
        PortalScreenPoint given[PORTAL_MAX_POINTS];
        for (int i = 0; i < 4; i++) {
            given[i] = raw[i];
            // All four points move sideways by the same amount, so the outline keeps its shape and
            // differs from the raw projection by the shift alone.
            given[i].sx += c.shift;
        }
        EXPECT_EQ(portal_native_aperture(gf_cpu(), PORTAL, given, 4, 0, 0, 0, 0), 1);
        EXPECT_EQ((int)gf_scene_tris().size(), c.tris) << c.shift;
        for (int cat : categories())
            EXPECT_EQ(cat, SCENE_CAT_PORTALMASK);
    }
}

TEST_F(PortalFill, OneSectorDomeClippedToTheRectangle)
{
    gf_portal_table(0, {});
    one_sector_sky();
    gf_portal_clip(50, 100, 100, 200);
    path_camera_snapshot(gf_cpu(), portal_native_camera());
    // The debug line shows the face count, the span before clipping and the choice of depth
    // source, which the triangles alone do not tell.
    set_switch("TINDREL_PORTAL_DOME_DBG", "1");
    int ret = 0;
    const std::string err = test_capture_stderr(
        [&] { ret = portal_native_dome(gf_cpu(), SKY, 0, 0, 0, 0.0); });
    EXPECT_EQ(ret, 1);
    EXPECT_NE(err.find("sb=80130000 sectors=1 faces=1 (inrect=1, span x[56,656] y[-80,520]) "
                       "rect x[100,200] y[50,100] plane=0"),
              std::string::npos)
        << err;
    // The triangle cut to the rectangle: a quad as two triangles, each as mask and content (no
    // aperture without a portal).
    const std::vector<SceneTri> tris = gf_scene_tris();
    // The long edge of the triangle is the line x + y = 576, and the farthest corner of the
    // rectangle has 200 + 100 = 300, so the rectangle lies wholly inside and becomes the quad.
    ASSERT_EQ(tris.size(), 4u);
    for (const SceneTri &t : tris) {
        EXPECT_EQ(t.value, (int32_t)SKY);
        for (const auto &v : t.v) {
            EXPECT_GE(v.x, 100.0f - 1e-3f);
            EXPECT_LE(v.x, 200.0f + 1e-3f);
            EXPECT_GE(v.y, 50.0f - 1e-3f);
            EXPECT_LE(v.y, 100.0f + 1e-3f);
            EXPECT_EQ(v.rgba, 0xFF112233u);
            // The depth falls below 1 and is raised to 1, the least the map takes, hence 1 / 4097.
            EXPECT_FLOAT_EQ(v.z, 1.0f / 4097.0f) << "no portal: depth 2 less the margin";
        }
    }
    // A portal whose outline is partly behind the camera has no projection: the dome takes its
    // depths from the portal's world plane.
    tindrel_frame = (uint32_t)++g_frame;
    gf_scene_feed(g_frame, 0, 0);
    gf_portal(PORTAL, SKY, 4, 99,
              {{1000, -100, -100}, {1000, 100, -100}, {-100, 100, 100}, {-100, -100, 100}});
    gf_portal_table(1, {PORTAL});
    double a, b, c;
    // The plane gives the reciprocal of the view depth as a * x + b * y + c over screen positions,
    // so it can be evaluated at any pixel even though two corners cannot be projected.
    ASSERT_TRUE(portal_native_world_plane(gf_cpu(), portal_native_camera(), PORTAL, &a, &b, &c));
    const std::string behind =
        test_capture_stderr([] { EXPECT_EQ(portal_native_dome(gf_cpu(), SKY, 0, 0, 0, 0.0), 1); });
    EXPECT_NE(behind.find("plane=1 vz=1000"), std::string::npos) << behind;
    ASSERT_FALSE(gf_scene_tris().empty());
    for (const SceneTri &t : gf_scene_tris())
        for (const auto &v : t.v) {
            // The expected value repeats the path by hand: the plane's depth at the vertex, 128
            // taken off to bring the dome nearer, then the map d / (d + 4096).
            const double d = 1.0 / (a * v.x + b * v.y + c) - 128.0;
            EXPECT_NEAR(v.z, d / (d + 4096.0), 1e-6) << v.x << "," << v.y;
        }
    gf_portal_table(0, {});

    // An empty rectangle draws nothing.
    tindrel_frame = (uint32_t)++g_frame;
    gf_scene_feed(g_frame, 0, 0);
    // Top and bottom are both 50, so the rectangle has no height although it has a width.
    gf_portal_clip(50, 50, 100, 200);
    EXPECT_EQ(portal_native_dome(gf_cpu(), SKY, 0, 0, 0, 0.0), 0);
    EXPECT_TRUE(gf_scene_tris().empty());
}

TEST_F(PortalFill, RepresentationSwitchDropsFlatBandsOrDomes)
{
    gf_portal_table(0, {});
    struct Case {
        const char *repr;
        int flat, dome; // triangles of each colour
    };
    // Rectangle and dome each write their own mask: two triangles each, twice.
    const Case cases[] = {{nullptr, 4, 4}, {"d", 0, 4}, {"dome", 0, 4}, {"flat", 4, 0}};
    for (const Case &c : cases) {
        set_switch("TINDREL_PORTAL_REPR", c.repr);
        tindrel_frame = (uint32_t)++g_frame;
        gf_scene_feed(g_frame, 0, 0);
        one_sector_sky();
        gf_portal_render_fn({{PORTAL_SECONDARY_FN, SKY, 50, 100, 100, 200}},
                            [](CPUState *cpu, uint32_t addr) {
                                return portal_native_secondary_hook(cpu, addr);
                            });
        g_native.active = g_native.owns_display = 1;
        portal_native_render_hook(gf_cpu(), PORTAL_RENDER_FN);
        g_native.active = g_native.owns_display = 0;
        int flat = 0, dome = 0;
        // The two kinds are told apart by colour: the sky's second colour is the flat fill, the
        // sector's colour the dome. Masks carry the colour of their content, so both triangles of
        // a pair are counted.
        for (const SceneTri &t : gf_scene_tris()) {
            flat += t.v[0].rgba == 0xFF405060u;
            dome += t.v[0].rgba == 0xFF112233u;
        }
        EXPECT_EQ(flat, c.flat) << (c.repr ? c.repr : "unset");
        EXPECT_EQ(dome, c.dome) << (c.repr ? c.repr : "unset");
    }
}

class PortalReveal : public PortalFill {
  protected:
    void TearDown() override
    {
        // The aspect is shared by the whole renderer, so it goes back to following the window
        // before the base cleans up.
        test_capture_stderr([] { native_set_aspect(-1.0f); });
        PortalFill::TearDown();
    }
    // A square portal at world depth x whose outline spans screen x 530..560.
    void portal_at(double x)
    {
        NativeCamera cam;
        // The snapshot is taken on each call because the aspect may have changed since the last
        // one.
        path_camera_snapshot(gf_cpu(), &cam);
        // This turns the projection round: screen x = ofx - y * eff_h / x. With ofx 256, eff_h
        // 1000 and depth 14336, screen 530 gives y = -274 * 14.336, which rounds to -3928.
        const int32_t y0 = (int32_t)std::lround(-(530.0 - cam.ofx) * x / cam.eff_h);
        const int32_t y1 = (int32_t)std::lround(-(560.0 - cam.ofx) * x / cam.eff_h);
        const int32_t xi = (int32_t)x;
        gf_portal(PORTAL, SKY, 4, 99, {{xi, y0, -100}, {xi, y1, -100}, {xi, y1, 100}, {xi, y0, 100}});
    }
};

TEST_F(PortalReveal, WideViewsRevealCulledPortalsFadedByDepth)
{
    gf_portal_sky(SKY, 0, 0, 0x102030u, 0x0000C8u);
    struct Case {
        float aspect; // below 0: the window's (no widening headless)
        double depth;
        int captures, dome;
        double t;
        uint32_t far;
    };
    // At 14336 the fade is 0.5 and the far colour is the sky's preview colour; at 12000 there is
    // no fade and the far colour stays 0. At 16384 the opening is still captured, but as a flat
    // fill with kind 0 and no sky address.
    const Case cases[] = {
        {-1.0f, 14336, 0, 0, 0, 0},                     // 4:3: the game showed what it culled
        {16.0f / 9.0f, 14336, 1, 1, 0.5, 0x0000C8u},    // halfway towards the preview colour
        {16.0f / 9.0f, 12000, 1, 1, 0.0, 0},
        {16.0f / 9.0f, 16384, 1, 0, 0.0, 0},            // too far for a dome
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        // The aspect comes first, because portal_at places the portal with the camera that results
        // from it.
        test_capture_stderr([&] { native_set_aspect(c.aspect); });
        // Captures of the row before would otherwise be counted again.
        portal_native_reset_for_test();
        tindrel_frame = (uint32_t)++g_frame;
        gf_scene_feed(g_frame, 0, 0);
        portal_at(c.depth);
        // Four different marker values, so that the check after the reveal can tell whether the
        // guest's rectangle was restored.
        gf_portal_clip(1, 2, 3, 4);
        test_capture_stderr([] { portal_native_reveal(gf_cpu()); });
        int count = 0;
        const PortalCapture *caps = portal_native_captures(&count, nullptr, nullptr);
        ASSERT_EQ(count, c.captures);
        // Each coordinate sits in the upper half of its word; the first word is the top and the
        // fourth the right edge.
        EXPECT_EQ(gf_read32(PORTAL_CLIP_RECT), 1u << 16) << "the guest rectangle put back";
        EXPECT_EQ(gf_read32(PORTAL_CLIP_RECT + 12u), 4u << 16);
        if (!count) continue;
        EXPECT_EQ(caps[0].portal, PORTAL);
        EXPECT_EQ(caps[0].a0, 0u);
        EXPECT_EQ(caps[0].colour, 0x0000C8u);
        EXPECT_EQ(caps[0].is_dome, c.dome);
        EXPECT_EQ(caps[0].kind, c.dome);
        EXPECT_EQ(caps[0].sky, c.dome ? SKY : 0u);
        EXPECT_DOUBLE_EQ(caps[0].fade, c.t);
        EXPECT_EQ(caps[0].far_colour, c.far);
        EXPECT_NEAR(caps[0].x0, 530, 1) << "the outline box, floored";
        EXPECT_NEAR(caps[0].x1, 560, 1) << "ceiled";
        EXPECT_FALSE(gf_scene_tris().empty()) << "the outline fan";
    }
}

} // namespace
