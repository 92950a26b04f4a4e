// The level-exit transition on a real guest image: the fill grid and its corner colours from the
// sky path's triangles, the freeze colour and overlay from the game's phase and fade words, the
// caller rule of the edge fill, speculation and the sky copy's bound.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/sky/path_cyclorama.h"
#include "core/native/paths/sky/path_transition.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t TABLE = 0x80100000u, SECTORS = 0x80110000u;
const uint32_t BG = 0x00406080u;

struct SkyVertex {
    uint32_t dx, dy; // screen position (256 - dx, 120 - dy) at depth 1000 with H 1000
    uint32_t colour;
};

// One sector at depth 1000 whose faces are the given vertex triples.
void sky_of(const std::vector<SkyVertex> &verts, const std::vector<std::array<uint16_t, 3>> &faces,
            uint32_t sectors = 1)
{
    GfSkySector s = {};
    s.cz = 1000;
    s.radius = 10;
    s.bz = 1000;
    for (const SkyVertex &v : verts) {
        s.verts.push_back(gf_sky_vertex(v.dx, v.dy, 0));
        s.colours.push_back(v.colour);
    }
    for (const auto &f : faces) s.faces.push_back({{f[0], f[1], f[2]}, {f[0], f[1], f[2]}});
    std::vector<uint32_t> ptrs(sectors, SECTORS);
    gf_sky_sector(SECTORS, s);
    gf_sky(sectors, TABLE, ptrs, 0, 0, BG);
}

void fill_draw(CPUState *, uint32_t)
{
    const GfVertex v[3] = {};
    gf_poly(0, v);
}

class TransitionPath : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        cyclorama_native_reset_for_test();
        transition_native_reset_for_test();
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 0, 0}, 0);
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_fake_function(TRANSITION_FILL_ADDR, fill_draw);
        gf_fake_function(TRANSITION_FREEZE_ADDR, fill_draw);
        g_native.active = 1;
        g_native.owns_display = 1;
        tindrel_frame = next_frame_++;
    }
    void TearDown() override
    {
        g_native.active = 0;
        g_native.owns_display = 0;
        host_set_speculating(0);
    }
    TransitionFill state()
    {
        TransitionFill f;
        transition_native_state(&f);
        return f;
    }
    int fill_from(uint32_t ra)
    {
        gf_cpu()->gpr[31] = ra;
        return transition_native_fill_hook(gf_cpu(), TRANSITION_FILL_ADDR);
    }
    static inline uint32_t next_frame_ = 7000;
};

// Four corners of a 200 x 100 rectangle, split in two triangles.
const std::vector<SkyVertex> CORNERS = {
    {100, 50, 0x000010u}, {0, 50, 0x000020u}, {100, 0, 0x000030u}, {0, 0, 0x000040u}};

TEST_F(TransitionPath, TheFillIsANineCellGridBehindTheSky)
{
    sky_of(CORNERS, {{0, 1, 2}, {1, 3, 2}});
    EXPECT_EQ(fill_from(0), 1);
    const TransitionFill f = state();
    ASSERT_EQ(f.ready, 1);
    EXPECT_EQ(f.sky_count, 2);
    EXPECT_FLOAT_EQ(f.extent[0], 156);
    EXPECT_FLOAT_EQ(f.extent[1], 70);
    EXPECT_FLOAT_EQ(f.extent[2], 256);
    EXPECT_FLOAT_EQ(f.extent[3], 120);
    // Top-left (156, 70) is vertex 0, top-right 1, bottom-left 2, bottom-right 3.
    EXPECT_EQ(f.corners[0], 0x000010u);
    EXPECT_EQ(f.corners[1], 0x000020u);
    EXPECT_EQ(f.corners[2], 0x000030u);
    EXPECT_EQ(f.corners[3], 0x000040u);

    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 18u + 2u);
    for (size_t i = 0; i < tris.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tris[i].category, SCENE_CAT_WORLD);
        EXPECT_EQ(tris[i].tag, 0u);
        EXPECT_EQ(tris[i].v[0].z, i < 18 ? 0.9995f : 0.999f);
    }
    // The first cell (left column, top row) reaches from (-16384, -4096) to the extent's corner,
    // all of it in the top-left colour; the last cell takes the bottom-right colour.
    EXPECT_EQ(tris[0].v[0].x, -16384.0f);
    EXPECT_EQ(tris[0].v[0].y, -4096.0f);
    EXPECT_EQ(tris[0].v[1].x, 156.0f);
    EXPECT_EQ(tris[0].v[2].y, 70.0f);
    for (int k = 0; k < 3; k++) EXPECT_EQ(tris[0].v[k].rgba, 0xFF000010u);
    EXPECT_EQ(tris[17].v[1].x, 16384.0f);
    EXPECT_EQ(tris[17].v[1].y, 4096.0f);
    for (int k = 0; k < 3; k++) EXPECT_EQ(tris[17].v[k].rgba, 0xFF000040u);
    // The middle cell's corners keep their own corner colours.
    EXPECT_EQ(tris[8].v[0].rgba, 0xFF000010u);
    EXPECT_EQ(tris[8].v[1].rgba, 0xFF000020u);
    EXPECT_EQ(tris[9].v[1].rgba, 0xFF000040u);
}

TEST_F(TransitionPath, ASkyInTheMiddleThirdGivesEveryCornerTheMean)
{
    // A diamond: each vertex at the extent's edge halfway along it, so none lies in a corner.
    sky_of({{50, 100, 0x000000u}, {0, 50, 0x0000C0u}, {50, 0, 0x00C000u}, {100, 50, 0xC00000u}},
           {{0, 1, 2}, {0, 2, 3}});
    fill_from(0);
    const TransitionFill f = state();
    ASSERT_EQ(f.ready, 1);
    // Six vertices: colours 0, C0, C000 and 0, C000, C00000 per channel summed over six.
    for (int c = 0; c < 4; c++) EXPECT_EQ(f.corners[c], 0x204020u) << c;
}

TEST_F(TransitionPath, TheFreezeColoursTheFillAndSetsTheOverlay)
{
    sky_of(CORNERS, {{0, 1, 2}, {1, 3, 2}});
    const uint32_t inside = TRANSITION_FREEZE_ADDR + 0x40;
    gf_write32(TRANSITION_PHASE_WORD, 1);
    gf_write32(TRANSITION_FADE_WORD, 40);
    EXPECT_EQ(transition_native_freeze_hook(gf_cpu(), TRANSITION_FREEZE_ADDR), 1);
    const uint32_t want = 0x80000000u | (0x40 * 31 >> 5) << 16 | (0x60 * 31 >> 5) << 8 | (0x80 * 31 >> 5);
    EXPECT_EQ(state().freeze_colour, want) << "the level capped at 31";
    fill_from(inside);
    EXPECT_EQ(state().freeze_colour, want) << "an edge fill the freeze routine called keeps it";
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_GE(tris.size(), 18u);
    EXPECT_EQ(tris[0].v[0].rgba, 0xFF000000u | (want & 0xFFFFFFu)) << "the fill in the freeze colour";
    tindrel_frame++;
    fill_from(0x80030000u);
    EXPECT_EQ(state().freeze_colour, 0u) << "any other caller clears it";

    const struct {
        uint32_t fade;
        uint32_t alpha;
    } overlay[] = {{0, 0}, {31, 127}, {40, 127}, {1, 4}};
    gf_write32(TRANSITION_PHASE_WORD, 0);
    for (const auto &o : overlay) {
        SCOPED_TRACE(o.fade);
        tindrel_frame++;
        gf_write32(TRANSITION_FADE_WORD, o.fade);
        transition_native_freeze_hook(gf_cpu(), TRANSITION_FREEZE_ADDR);
        SceneWords w;
        native_scene_words(&w);
        EXPECT_EQ(w.freeze_word, 0x80000000u | o.alpha << 24 | 76u << 16 | 128u << 8 | 64u);
        EXPECT_EQ(state().freeze_colour, 0u);
    }
}

TEST_F(TransitionPath, SpeculationFeedsThePreviousBuild)
{
    sky_of(CORNERS, {{0, 1, 2}, {1, 3, 2}});
    fill_from(0);
    ASSERT_EQ(state().sky_count, 2);
    sky_of(CORNERS, {{0, 1, 2}}); // the game's sky changes
    host_set_speculating(1);
    tindrel_frame++;
    fill_from(0);
    EXPECT_EQ(state().sky_count, 2) << "not rebuilt";
    EXPECT_EQ(gf_scene_tris().size(), 20u) << "fed again";
    host_set_speculating(0);
    tindrel_frame++;
    fill_from(0);
    EXPECT_EQ(state().sky_count, 1);
}

TEST_F(TransitionPath, TheSkyCopyKeeps8192Triangles)
{
    // 8193 faces: one sector of 8191 and one of 2 (the same record listed twice would give
    // 2 x 8191, so the second sector is its own).
    std::vector<std::array<uint16_t, 3>> faces(8191, {0, 1, 2});
    sky_of(CORNERS, faces);
    GfSkySector s = {};
    s.cz = 1000;
    s.radius = 10;
    s.bz = 1000;
    for (const SkyVertex &v : CORNERS) {
        s.verts.push_back(gf_sky_vertex(v.dx, v.dy, 0));
        s.colours.push_back(v.colour);
    }
    s.faces = {{{0, 1, 2}, {0, 1, 2}}, {{1, 3, 2}, {1, 3, 2}}};
    const uint32_t second = 0x80150000u;
    gf_sky_sector(second, s);
    gf_sky(2, TABLE, {SECTORS, second}, 0, 0, BG);
    fill_from(0);
    EXPECT_EQ(state().sky_count, TRANSITION_MAX_SKY);
}

TEST_F(TransitionPath, TheReplayRedrawsTheLastCanonicalTransition)
{
    sky_of(CORNERS, {{0, 1, 2}, {1, 3, 2}});
    transition_native_replay(gf_cpu());
    EXPECT_FALSE(state().ready) << "not drawn in the last canonical frame: nothing built";
    fill_from(0);
    render_path_latch_drawn();
    tindrel_frame++;
    setenv("TINDREL_LOAD_CENSUS", "1", 1);
    env_switches_reread();
    const std::string err = test_capture_stderr([] { transition_native_replay(gf_cpu()); });
    unsetenv("TINDREL_LOAD_CENSUS");
    env_switches_reread();
    EXPECT_EQ(gf_scene_tris().size(), 20u);
    EXPECT_NE(err.find("TRANSITION-REPLAY] fires=1"), std::string::npos) << err;
}

TEST_F(TransitionPath, WithoutTheNativeRendererOrAListTheRoutinesRunAsUsual)
{
    g_native.active = 0;
    EXPECT_EQ(fill_from(0), 0);
    EXPECT_EQ(transition_native_freeze_hook(gf_cpu(), TRANSITION_FREEZE_ADDR), 0);
    EXPECT_EQ(gf_calls(TRANSITION_FILL_ADDR).required, 0);
    test_capture_stderr([] { render_path_set_isolation("transition"); });
    EXPECT_EQ(fill_from(0), 1);
    EXPECT_EQ(gf_calls(TRANSITION_FILL_ADDR).required, 1);
    size_t n = 0;
    const PolybufInterval *iv = render_path_intervals(0, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(iv[0].path, (uint32_t)RP_TRANSITION);
    EXPECT_FALSE(state().ready) << "nothing built without the native renderer";
}

} // namespace
