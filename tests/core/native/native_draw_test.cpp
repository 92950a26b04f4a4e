// The scene draw on a headless lavapipe device with the validation layer on (a validation line
// fails the test): what an empty scene does, the freeze quad, a scene of more texture states than
// the texture sort's table holds, the HUD's back-to-front order, worldfill and the hole-fill
// trio, a build after another scene, the texture sort across calls, and the key lists' run
// limit. Scenes are drawn through the screenshot writer and read back; pictures land in
// <build>/test-pictures/native/.
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/vram_mirror.h"
#include "refcore/refgpu.h"
#include "refcore/refx_gpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const uint32_t RED = 0xFF0000FFu, GREEN = 0xFF00FF00u, BLUE = 0xFFFF0000u;

class NativeDraw : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        native_rig_bring_up();
    }
    static void TearDownTestSuite()
    {
        native_rig_shut_down();
    }
    void SetUp() override
    {
        native_scene_reset_for_tests();
        native_draw_reset_for_tests();
        native_rig_note_layout();
        native_layout_select();
        native_scene_begin_frame(++frame_);
    }
    int32_t frame_ = 0;
};

SceneTri tri(float x0, float y0, float x1, float y1, float x2, float y2, float z, uint32_t rgba)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{x0, y0}, {x1, y1}, {x2, y2}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = z;
        t.v[k].rgba = rgba;
    }
    return t;
}

// Two triangles covering the PSX rectangle.
void add_rect(float x, float y, float w, float h, float z, uint32_t rgba, int category,
              int textured = 0, int clut = 0)
{
    SceneTri a = tri(x, y, x + w, y, x, y + h, z, rgba);
    SceneTri b = tri(x + w, y, x + w, y + h, x, y + h, z, rgba);
    for (SceneTri *t : {&a, &b}) {
        if (textured) {
            t->textured = 1;
            t->bpp = 16;
            t->tpage_x = 0;
            t->tpage_y = 0;
            t->clut_x = (clut % 64) * 16;
            t->clut_y = clut / 64;
            for (auto &v : t->v) v.rgba = 0xFF808080u;
        }
        native_scene_add_tri(t, category, SCENE_KIND_DEFAULT);
    }
}

struct Picture {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    // The pixel at a PSX screen point of the layout above.
    uint32_t at(float x, float y) const
    {
        const int px = (int)(x * w / 512.0f), py = (int)((y - 8) * h / 224.0f);
        uint32_t v;
        memcpy(&v, &rgba[((size_t)py * w + px) * 4], 4);
        return v;
    }
};

Picture shoot(const char *name)
{
    Picture p;
    uint8_t *px = nullptr;
    const std::string out = test_capture_stderr([&] {
        EXPECT_EQ(native_screenshot_write(nullptr, &px, &p.w, &p.h), 0);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    if (!px) return p;
    p.rgba.assign(px, px + (size_t)p.w * p.h * 4);
    const std::string dir = test_binary_dir() + "/test-pictures/native";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/draw-" + name + ".png").c_str(), px, p.w, p.h);
    free(px);
    return p;
}

// Draws the scene into a main pass of its own frame: the result and the draws recorded.
int draw_in_frame(uint32_t *draws)
{
    rhi_device *dev = g_native.dev;
    int drawn = -1;
    if (!rhi_begin_frame(dev)) return -1;
    rhi_begin_main_pass(dev, 0, 0, 0, 1);
    const uint32_t before = rhi_draw_count(dev);
    drawn = native_draw_scene(0);
    *draws = rhi_draw_count(dev) - before;
    rhi_end_pass(dev);
    rhi_end_frame(dev);
    return drawn;
}

TEST_F(NativeDraw, NothingToDrawRecordsNothing)
{
    const struct {
        const char *what;
        int marked_tri;
        uint32_t back;
    } rows[] = {
        {"empty scene, no background", 0, 0},
        {"empty scene with a background (no isolation list)", 0, 0xFF204060u},
        {"only marked triangles", 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        native_scene_reset_for_tests();
        native_scene_begin_frame(++frame_);
        native_scene_set_back_color(r.back);
        if (r.marked_tri) {
            native_scene_set_moby_mark(1);
            add_rect(10, 10, 50, 50, 0.5f, RED, SCENE_CAT_WORLD);
            native_scene_set_moby_mark(0);
        }
        uint32_t draws = 99;
        EXPECT_EQ(draw_in_frame(&draws), 0);
        EXPECT_EQ(draws, 0u);
        NativeDrawReport rep;
        native_draw_last_report(&rep);
        EXPECT_EQ(rep.drawn, 0);
    }
}

TEST_F(NativeDraw, FreezeQuadSkipsTheGroupsButDrawsTheHud)
{
    // A keepable frame first: compose copies it into the freeze capture.
    add_rect(0, 8, 512, 224, 0.5f, BLUE, SCENE_CAT_WORLD);
    test_capture_stderr([] { native_render_frame(0, 0); });
    ASSERT_TRUE(native_freeze_valid());

    native_scene_begin_frame(++frame_);
    add_rect(100, 100, 100, 100, 0.5f, GREEN, SCENE_CAT_WORLD);
    add_rect(300, 100, 50, 50, 0.5f, RED, SCENE_CAT_HUD);
    native_scene_set_freeze_word(255, 255, 255, 127);
    const Picture p = shoot("freeze-quad");
    NativeDrawReport rep;
    native_draw_last_report(&rep);
    EXPECT_EQ(rep.drawn, 1);
    EXPECT_EQ(rep.freeze_quad, 1);
    EXPECT_EQ(rep.groups_drawn, 0);
    EXPECT_EQ(rep.hud_drawn, 1);
    ASSERT_FALSE(p.rgba.empty());
    EXPECT_EQ(p.at(320, 120), RED) << "the HUD is drawn over the freeze quad";
    EXPECT_NE(p.at(150, 150), GREEN) << "the world group is not drawn";
}

TEST_F(NativeDraw, MoreTextureStatesThanTheSortTableAllDrawn)
{
    // Every VRAM word green: every texture state samples a visible texel.
    GR_ClearVRAM(0, 0, 1024, 512, 0, 255, 0);
    native_on_vram_changed(0, 0, 1024, 512);
    native_vram_lock();
    native_vram_sync();
    native_vram_unlock();
    enum { STATES = 1100, COLS = 44 };
    const float cw = 512.0f / (float)COLS, ch = 224.0f / 25;
    for (int i = 0; i < STATES; i++)
        add_rect((float)(i % COLS) * cw, 8 + (float)(i / COLS) * ch, cw, ch, 0.5f, 0, SCENE_CAT_WORLD,
                 1, i);
    const Picture p = shoot("texture-states");
    NativeDrawReport rep;
    native_draw_last_report(&rep);
    EXPECT_EQ(rep.tex_count[0], 3 * 2 * STATES);
    EXPECT_EQ(rep.texture_runs, STATES);
    ASSERT_FALSE(p.rgba.empty());
    int green = 0;
    for (int i = 0; i < STATES; i++)
        green += (p.at((float)(i % COLS) * cw + cw / 2, 8 + (float)(i / COLS) * ch + ch / 2) &
                  0xFFFFFF) == 0x00FF00;
    EXPECT_EQ(green, STATES);
}

TEST_F(NativeDraw, HudTrianglesBackToFront)
{
    // Scene order red (near), green (far), blue (middle), yellow (as far as green, later).
    add_rect(100, 50, 200, 150, 0.2f, RED, SCENE_CAT_HUD);
    add_rect(150, 80, 200, 150, 0.8f, GREEN, SCENE_CAT_HUD);
    add_rect(120, 60, 200, 150, 0.5f, BLUE, SCENE_CAT_HUD);
    add_rect(400, 100, 50, 50, 0.8f, GREEN, SCENE_CAT_HUD);
    add_rect(420, 120, 50, 50, 0.8f, 0xFF00FFFFu, SCENE_CAT_HUD);
    const Picture p = shoot("hud-order");
    NativeDrawReport rep;
    native_draw_last_report(&rep);
    ASSERT_EQ(rep.ut_count[6], 5 * 6);
    const rhi_vertex *v = native_draw_vertices() + rep.ut_first[6];
    const float want[5] = {0.8f, 0.8f, 0.8f, 0.5f, 0.2f};
    for (int i = 0; i < 5; i++) EXPECT_FLOAT_EQ(v[i * 6].pos[2], want[i]) << "rectangle " << i;
    // The far ones in scene order (each rectangle is two triangles, six vertices).
    EXPECT_EQ(v[0].color, GREEN);
    EXPECT_EQ(v[6].color, GREEN);
    EXPECT_EQ(v[12].color, 0xFF00FFFFu);
    EXPECT_EQ(v[18].color, BLUE);
    ASSERT_FALSE(p.rgba.empty());
    EXPECT_EQ(p.at(200, 150), RED) << "the nearest is drawn last";
    EXPECT_EQ(p.at(340, 210), GREEN) << "only the far one covers this";
    EXPECT_EQ(p.at(440, 140), 0xFF00FFFFu) << "equal depth: the later one on top";
}

TEST_F(NativeDraw, HudTrianglesAreDepthTestedUnderTheZPipeSwitch)
{
    // In scene order (no back-to-front sort): the near red first, the far green over it.
    test_setenv("TINDREL_HUD6_NOSORT", "1");
    for (int zpipe = 0; zpipe < 2; zpipe++) {
        if (zpipe) test_setenv("TINDREL_HUD6_ZPIPE", "1");
        env_switches_reread();
        native_scene_reset_for_tests();
        native_draw_reset_for_tests();
        native_scene_begin_frame(++frame_);
        add_rect(100, 50, 200, 150, 0.2f, RED, SCENE_CAT_HUD);
        add_rect(150, 80, 200, 150, 0.8f, GREEN, SCENE_CAT_HUD);
        const Picture p = shoot(zpipe ? "hud-zpipe" : "hud-nosort");
        ASSERT_FALSE(p.rgba.empty());
        EXPECT_EQ(p.at(200, 150), zpipe ? RED : GREEN) << "zpipe " << zpipe;
        EXPECT_EQ(p.at(340, 210), GREEN);
    }
    test_setenv("TINDREL_HUD6_NOSORT", nullptr);
    test_setenv("TINDREL_HUD6_ZPIPE", nullptr);
    env_switches_reread();
}

TEST_F(NativeDraw, WorldfillOnlyWithTheHoleFillTrio)
{
    add_rect(50, 50, 100, 100, 0.5f, GREEN, SCENE_CAT_WORLDFILL);
    add_rect(300, 50, 100, 100, 0.5f, RED, SCENE_CAT_WORLD);
    ASSERT_TRUE(g_native.pipe_holefill_ut && g_native.pipe_holefill_tex &&
                g_native.pipe_holefill_fill);
    Picture p = shoot("worldfill-trio");
    ASSERT_FALSE(p.rgba.empty());
    EXPECT_EQ(p.at(100, 100), GREEN);
    EXPECT_EQ(p.at(350, 100), RED);
    rhi_pipeline *saved = g_native.pipe_holefill_tex;
    g_native.pipe_holefill_tex = nullptr;
    p = shoot("worldfill-no-trio");
    g_native.pipe_holefill_tex = saved;
    ASSERT_FALSE(p.rgba.empty());
    EXPECT_EQ(p.at(100, 100) & 0xFFFFFF, 0u) << "worldfill needs all three pipelines";
    EXPECT_EQ(p.at(350, 100), RED) << "the world falls back to the plain opaque pipelines";
}

// A scene of every category, blend class and textured flag, with a spread of texture states,
// depths, colours and portal values, the same for the same seed.
std::vector<SceneTri> mixed_scene(int32_t n, uint32_t seed)
{
    std::vector<SceneTri> tris((size_t)n);
    uint32_t r = seed;
    auto next = [&r] { return r = r * 1664525u + 1013904223u; };
    for (int32_t i = 0; i < n; i++) {
        const float x = (float)(next() % 480), y = (float)(8 + next() % 200);
        SceneTri t = tri(x, y, x + 20, y, x, y + 16, (float)(next() % 1000) / 1000.0f, next());
        t.category = (int)(next() % SCENE_CAT_COUNT);
        t.blend = (int)(next() % 7) - 1;
        t.textured = (int)(next() % 2);
        t.bpp = t.textured ? 16 : 0;
        t.tpage_x = (int)(next() % 16) * 64;
        t.clut_x = (int)(next() % 8) * 16;
        t.value = (int32_t)(next() % 3);
        for (auto &v : t.v) {
            v.u = (float)(next() % 256);
            v.v = (float)(next() % 256);
        }
        tris[(size_t)i] = t;
    }
    return tris;
}

TEST_F(NativeDraw, BuildAfterAnotherSceneWritesWhatAFreshBuildWrites)
{
    const std::vector<SceneTri> small = mixed_scene(300, 7);
    const int32_t fresh_nv = native_draw_build(small.data(), (int32_t)small.size(), 0);
    ASSERT_GT(fresh_nv, 0);
    const std::vector<rhi_vertex> fresh(native_draw_vertices(), native_draw_vertices() + fresh_nv);
    const struct {
        const char *what;
        int32_t n;
        int capture;
    } before[] = {
        {"an empty scene", 0, 0},
        {"a larger scene", 5000, 0},
        {"a scene filling the vertex buffer", MAX_SCENE_TRIS, 0},
        {"a larger scene in capture form", 5000, 1},
    };
    for (const auto &b : before) {
        SCOPED_TRACE(b.what);
        const std::vector<SceneTri> first = mixed_scene(b.n, 11);
        native_draw_build(first.data(), b.n, b.capture);
        ASSERT_EQ(native_draw_build(small.data(), (int32_t)small.size(), 0), fresh_nv);
        EXPECT_EQ(memcmp(native_draw_vertices(), fresh.data(), fresh.size() * sizeof fresh[0]), 0);
    }
}

// The texture sort groups indices by state, states ascending and scene order within one, and a
// call that follows others with other states (the sort's table is reused) sorts the same.
TEST(NativeTextureSort, StatesAscendingSceneOrderWithinAndCallsIndependent)
{
    const std::vector<std::vector<int>> calls = {
        {3, 1, 2, 1, 3, 7}, {900, 5, 4, 5, 900}, {1, 1}, {2, 3, 1, 2, 5, 4, 900, 7, 3}};
    for (const auto &states : calls) {
        const int n = (int)states.size();
        std::vector<SceneTri> tris((size_t)n);
        std::vector<int32_t> idx((size_t)n), want((size_t)n);
        for (int i = 0; i < n; i++) {
            memset(&tris[(size_t)i], 0, sizeof(SceneTri));
            tris[(size_t)i].textured = 1;
            tris[(size_t)i].bpp = 4;
            tris[(size_t)i].tpage_x = states[(size_t)i];
            idx[(size_t)i] = want[(size_t)i] = i;
        }
        std::stable_sort(want.begin(), want.end(),
                         [&](int32_t a, int32_t b) { return states[(size_t)a] < states[(size_t)b]; });
        native_sort_by_texture(tris.data(), idx.data(), n);
        EXPECT_EQ(idx, want) << "call with " << n << " triangles";
    }
}

TEST(NativeKeyList, TextureRunsPast255DrawnUntextured)
{
    const struct {
        int states, runs, last_bpp, last_tris;
    } rows[] = {{255, 255, 16, 1}, {256, 256, -1, 1}, {300, 256, -1, 45}};
    std::vector<SceneTri> tris(300);
    std::vector<rhi_vertex> verts(393231);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.states);
        for (int i = 0; i < r.states; i++) {
            tris[i] = tri(0, 0, 10, 0, 0, 10, 0.5f, RED);
            tris[i].koff = 0.5f;
            tris[i].textured = 1;
            tris[i].bpp = 16;
            tris[i].clut_x = (i % 64) * 16;
            tris[i].clut_y = i / 64;
        }
        NativeKeyRun runs[NATIVE_KEY_RUNS_MAX];
        int32_t untextured = -1, nruns = -1;
        const int n = native_build_key_list(tris.data(), r.states, 0, 0, verts.data(), &untextured,
                                            runs, &nruns);
        EXPECT_EQ(n, 3 * r.states);
        EXPECT_EQ(untextured, 0);
        ASSERT_EQ(nruns, r.runs);
        EXPECT_EQ(runs[nruns - 1].bpp, r.last_bpp);
        EXPECT_EQ(runs[nruns - 1].count, 3 * r.last_tris);
        EXPECT_EQ(runs[nruns - 1].first + runs[nruns - 1].count, n);
    }
}

// A scene for the key lists: world, actor and player triangles, opaque and additive, textured
// or not, with key offsets, actor and hero keys and ranks on both sides of each list's limit;
// the same for the same seed. Without players, when asked (a terrain run holds none).
std::vector<SceneTri> key_scene(int32_t n, uint32_t seed, bool players = true)
{
    std::vector<SceneTri> tris((size_t)n);
    uint32_t r = seed;
    auto next = [&r] { return r = r * 1664525u + 1013904223u; };
    const int CATS[] = {SCENE_CAT_WORLD, SCENE_CAT_WORLD, SCENE_CAT_ACTOR, SCENE_CAT_PLAYER};
    for (int32_t i = 0; i < n; i++) {
        const float x = (float)(next() % 480), y = (float)(8 + next() % 200);
        SceneTri t = tri(x, y, x + 20, y, x, y + 16, (float)(next() % 1000) / 1000.0f, next());
        t.category = CATS[next() % (players ? 4 : 3)];
        t.blend = next() % 5 == 0 ? 2 : 0;
        t.textured = (int)(next() % 2);
        t.bpp = t.textured ? 16 : 0;
        t.tpage_x = (int)(next() % 4) * 64;
        t.clut_x = (int)(next() % 4) * 16;
        t.koff = next() % 4 ? 0.5f + (float)(next() % 100) : 0.0f;
        t.actor_key = next() % 3 == 0;
        t.hero_key = t.category == SCENE_CAT_PLAYER && next() % 2 ? 2.0f : 0.0f;
        t.rank = t.blend == 2 ? -2.0f : next() % 3 == 0 ? 1.0f : 0.0f;
        t.mord = next() % 8;
        for (auto &v : t.v) {
            v.u = (float)(next() % 256);
            v.v = (float)(next() % 256);
            v.w = (float)(next() % 3) * 100.0f;
        }
        tris[(size_t)i] = t;
    }
    return tris;
}

struct KeyList {
    int32_t n = 0, untextured = 0, runs = 0;
    std::vector<rhi_vertex> verts;
    std::vector<NativeKeyRun> run;
};

KeyList key_list(const std::vector<SceneTri> &scene, int cls, const SceneKeptRun *kept)
{
    KeyList l;
    l.verts.resize(393231);
    l.run.resize(NATIVE_KEY_RUNS_MAX);
    const int32_t n = (int32_t)scene.size();
    l.n = kept ? native_build_key_list_kept(scene.data(), n, 0, cls, kept, l.verts.data(),
                                            &l.untextured, l.run.data(), &l.runs)
               : native_build_key_list(scene.data(), n, 0, cls, l.verts.data(), &l.untextured,
                                       l.run.data(), &l.runs);
    l.verts.resize((size_t)l.n);
    l.run.resize((size_t)l.runs);
    return l;
}

void expect_same(const KeyList &a, const KeyList &b)
{
    ASSERT_EQ(a.n, b.n);
    EXPECT_EQ(a.untextured, b.untextured);
    ASSERT_EQ(a.runs, b.runs);
    EXPECT_EQ(memcmp(a.run.data(), b.run.data(), a.run.size() * sizeof(NativeKeyRun)), 0);
    EXPECT_EQ(memcmp(a.verts.data(), b.verts.data(), a.verts.size() * sizeof(rhi_vertex)), 0);
}

// The same triangles 3 pixels to the right: every list chooses and orders them alike.
std::vector<SceneTri> moved(const std::vector<SceneTri> &tris)
{
    std::vector<SceneTri> m(tris);
    for (SceneTri &t : m)
        for (SceneVertex &v : t.v)
            v.x += 3.0f;
    return m;
}

std::vector<SceneTri> joined(const std::vector<SceneTri> &before, const std::vector<SceneTri> &run,
                             const std::vector<SceneTri> &after)
{
    std::vector<SceneTri> s(before);
    s.insert(s.end(), run.begin(), run.end());
    s.insert(s.end(), after.begin(), after.end());
    return s;
}

// A scene's kept run is taken from the last list that held it: the lists equal fresh ones
// wherever the run moves and whatever surrounds it. The keep is proved by moving the run's
// triangles behind the serial's back (a producer never does): the list still shows the kept ones.
// A new serial, length, setting or mapping makes the run again; so does, in class 2, a run
// whose player triangles are chosen by the additive boxes of the whole scene.
TEST(NativeKeyList, AKeptRunIsReusedAndRebuiltWhenItChanges)
{
    native_compose_reset_for_tests();
    const std::vector<SceneTri> run_a = key_scene(400, 21, false), run_b = moved(run_a);
    const std::vector<SceneTri> before1 = key_scene(200, 23), after1 = key_scene(150, 24);
    const std::vector<SceneTri> before2 = key_scene(60, 25), after2 = key_scene(300, 26);
    const std::vector<SceneTri> players = key_scene(400, 27), players_b = moved(players);
    const std::vector<SceneTri> short_a(run_a.begin(), run_a.end() - 1),
        short_b(run_b.begin(), run_b.end() - 1);
    const std::vector<SceneTri> scene_a1 = joined(before1, run_a, after1),
                                scene_a2 = joined(before2, run_a, after2);
    for (int cls = 0; cls < 4; cls++) {
        SCOPED_TRACE(cls);
        SceneKeptRun kept = {(int32_t)before1.size(), (int32_t)run_a.size(), 7, 0};
        expect_same(key_list(scene_a1, cls, &kept), key_list(scene_a1, cls, nullptr));
        kept.first = (int32_t)before2.size();
        expect_same(key_list(scene_a2, cls, &kept), key_list(scene_a2, cls, nullptr));
        const struct {
            const char *what;
            const std::vector<SceneTri> &run;
            uint32_t serial, transform;
            int capture; // the mapping to NDC in its capture form
            const std::vector<SceneTri> &shows;
        } rows[] = {
            {"the same serial", run_b, 7, 0, 0, run_a},
            {"a new serial", run_b, 8, 0, 0, run_b},
            {"a shorter run", short_a, 8, 0, 0, short_a},
            {"the shorter run under its serial", short_b, 8, 0, 0, short_a},
            {"another setting", short_b, 8, 1, 0, short_b},
            {"another mapping", short_a, 8, 1, 1, short_a},
            {"the first mapping again", short_b, 8, 1, 0, short_b},
            {"the same again", short_a, 8, 1, 0, short_b},
            {"players in the run", players, 9, 0, 0, players},
            {"players under the same serial", players_b, 9, 0, 0, cls == 2 ? players_b : players},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.what);
            if (r.capture) native_set_capture_mode(1, 1.25f);
            const std::vector<SceneTri> shown = joined(before1, r.run, after1);
            const SceneKeptRun k = {(int32_t)before1.size(), (int32_t)r.run.size(), r.serial,
                                    r.transform};
            expect_same(key_list(shown, cls, &k),
                        key_list(joined(before1, r.shows, after1), cls, nullptr));
            if (r.capture) native_set_capture_mode(0, 1.25f);
        }
    }
}

} // namespace
