// The scene draw's and the key passes' calls of the retained terrain cache and the drawing
// decision, on a headless lavapipe device with the validation layer on (a validation line fails
// the test). A terrain cache double records the pass kinds it is asked to draw, each with the
// number of draws recorded before it, so the log shows where each pass falls among the scene's.
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include "core/native/vram_mirror.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "refcore/refx_gpu.h"
#include "refcore/refgpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {


struct Call {
    uint32_t kind;
    uint32_t draws_before;
    int stencil, has_keys;
};
struct TercacheDouble {
    int selected = 1, nonempty = 1;
    std::vector<Call> calls;
};
TercacheDouble *s_double = nullptr;

void use_double(TercacheDouble *d)
{
    s_double = d;
    TercacheOps ops = {};
    ops.tercache_state_selected = [] { return s_double->selected; };
    ops.tercache_state_nonempty = [] { return s_double->nonempty; };
    ops.tercache_draw = [](uint32_t kind, const NativeLayoutParams *lp, rhi_texture *vram,
                           rhi_texture *k1, rhi_texture *k2, int stencil) {
        EXPECT_NE(lp, nullptr);
        EXPECT_NE(vram, nullptr);
        s_double->calls.push_back(
            {kind, rhi_draw_count(g_native.dev), stencil, k1 != nullptr && k2 != nullptr});
    };
    native_tercache_set_ops(&ops);
}

class NativeDrawPasses : public ::testing::Test {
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
    void TearDown() override
    {
        native_tercache_set_ops(nullptr);
        native_set_path_isolation(0);
        s_double = nullptr;
    }
    int32_t frame_ = 0;
};

// A triangle at a spot of its own, so nothing hides the next one.
void add_tri(int category, int blend, float x = 20, float y = 20)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{x, y}, {x + 40, y}, {x, y + 40}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 1000.0f / 5096.0f;
        t.v[k].w = 1000.0f;
        t.v[k].rgba = 0xFF808080u;
    }
    t.blend = blend;
    native_scene_add_tri(&t, category, SCENE_KIND_DEFAULT);
}

// Draws the scene in a main pass of its own frame: its result and the draws it recorded.
int draw_in_frame(uint32_t *draws)
{
    rhi_device *dev = g_native.dev;
    int drawn = -1;
    const std::string out = test_capture_stderr([&] {
        if (!rhi_begin_frame(dev)) return;
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        const uint32_t before = rhi_draw_count(dev);
        drawn = native_draw_scene(0);
        *draws = rhi_draw_count(dev) - before;
        rhi_end_pass(dev);
        rhi_end_frame(dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return drawn;
}

TEST_F(NativeDrawPasses, DrawingDecisionAsATable)
{
    struct Row {
        const char *what;
        int isolation;
        uint32_t back;
        int marked_tris, use_double, nonempty;
        int drawn;
    };
    const Row rows[] = {
        {"nothing to draw", 0, 0xFF204060u, 0, 0, 0, 0},
        {"isolation and a background colour", 1, 0xFF204060u, 0, 0, 0, 1},
        {"isolation without a background colour", 1, 0, 0, 0, 0, 0},
        {"only marked triangles", 0, 0, 1, 0, 0, 0},
        {"marked triangles over retained terrain", 0, 0, 1, 1, 1, 1},
        {"selected terrain state without sectors", 0, 0, 1, 1, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        native_scene_reset_for_tests();
        native_scene_begin_frame(++frame_);
        native_layout_select();
        native_set_path_isolation(r.isolation);
        native_scene_set_back_color(r.back);
        TercacheDouble d;
        d.nonempty = r.nonempty;
        if (r.use_double) use_double(&d);
        else native_tercache_set_ops(nullptr);
        if (r.marked_tris) {
            native_scene_set_moby_mark(1);
            add_tri(SCENE_CAT_ACTOR, 0);
            native_scene_set_moby_mark(0);
        }
        uint32_t draws = 0;
        EXPECT_EQ(draw_in_frame(&draws), r.drawn);
        if (r.drawn && !r.marked_tris) {
            EXPECT_GE(draws, 1u) << "the background";
        }
        if (!r.drawn) {
            EXPECT_EQ(draws, 0u);
        }
        native_tercache_set_ops(nullptr);
        s_double = nullptr;
    }
}

TEST_F(NativeDrawPasses, TerrainCallsFallWhereTheSceneWouldDrawThem)
{
    ASSERT_NE(g_native.pipe_holefill_fill, nullptr) << "the hole-fill trio";
    TercacheDouble d;
    use_double(&d);
    add_tri(SCENE_CAT_WORLD, 0, 20, 20);
    add_tri(SCENE_CAT_WORLDFILL, 0, 80, 20);
    add_tri(SCENE_CAT_ACTOR, 0, 140, 20);
    // The blend list in scene order: blend 2, then 1, then 3 (one untextured run each).
    add_tri(SCENE_CAT_WORLD, 2, 200, 20);
    add_tri(SCENE_CAT_WORLD, 1, 260, 20);
    add_tri(SCENE_CAT_WORLD, 3, 320, 20);
    uint32_t draws = 0;
    ASSERT_EQ(draw_in_frame(&draws), 1);
    ASSERT_EQ(d.calls.size(), 5u);
    const uint32_t kinds[5] = {0, 4, 1, 2, 3};
    for (int i = 0; i < 5; i++) EXPECT_EQ(d.calls[i].kind, kinds[i]) << "call " << i;
    EXPECT_EQ(d.calls[0].stencil, 1) << "the main pass with the hole-fill stencil";
    EXPECT_EQ(d.calls[1].stencil, 1);
    // Class 1 before the blend-2 run; class 2 after the runs of blend 2 and 1, before the
    // blend-3 run; class 3 after the list.
    EXPECT_EQ(d.calls[3].draws_before - d.calls[2].draws_before, 2u);
    EXPECT_EQ(d.calls[4].draws_before - d.calls[3].draws_before, 1u);

    // Without a selected state the main pass is left out; the others are the cache's to skip.
    d.calls.clear();
    d.selected = 0;
    ASSERT_EQ(draw_in_frame(&draws), 1);
    ASSERT_FALSE(d.calls.empty());
    EXPECT_NE(d.calls[0].kind, 0u);
}

TEST_F(NativeDrawPasses, KeyCachePassOnlyInTargetOne)
{
    ASSERT_TRUE(native_occlusion_available());
    TercacheDouble d;
    use_double(&d);
    add_tri(SCENE_CAT_WORLD, 0);
    native_ensure_key_targets(640, 448);
    const std::string out = test_capture_stderr([&] {
        if (!rhi_begin_frame(g_native.dev)) return;
        native_key_passes(0, 640, 448);
        rhi_end_frame(g_native.dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    ASSERT_EQ(d.calls.size(), 1u);
    EXPECT_EQ(d.calls[0].kind, 6u);
    EXPECT_EQ(d.calls[0].has_keys, 0) << "the key pass reads no key target";

    d.calls.clear();
    d.selected = 0;
    test_capture_stderr([&] {
        if (!rhi_begin_frame(g_native.dev)) return;
        native_key_passes(0, 640, 448);
        rhi_end_frame(g_native.dev);
    });
    EXPECT_TRUE(d.calls.empty());
}

// The screenshot picture of the scene (saved), read at a PSX point of the layout.
uint32_t shoot_at(const char *name, float x, float y)
{
    uint8_t *px = nullptr;
    int32_t w = 0, h = 0;
    const std::string out = test_capture_stderr([&] {
        EXPECT_EQ(native_screenshot_write(nullptr, &px, &w, &h), 0);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    if (!px) return 0;
    const std::string dir = test_binary_dir() + "/test-pictures/native-passes";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/draw-" + name + ".png").c_str(), px, w, h);
    const int ix = (int)(x * w / 512.0f), iy = (int)((y - 8) * h / 224.0f);
    uint32_t v;
    memcpy(&v, &px[((size_t)iy * w + ix) * 4], 4);
    free(px);
    return v;
}

// Two overlapping half-transparent triangles, red of family 0x100 then blue of family 0x503:
// the one drawn last weighs twice as much in the overlap.
void add_pair(void)
{
    const uint32_t tags[2] = {0x10000000u, 0x50000300u};
    const uint32_t colours[2] = {0xFF0000FFu, 0xFFFF0000u};
    for (int i = 0; i < 2; i++) {
        native_scene_set_tag(tags[i]);
        SceneTri t;
        memset(&t, 0, sizeof t);
        const float xy[3][2] = {{100, 40}, {300, 40}, {100, 200}};
        for (int k = 0; k < 3; k++) {
            t.v[k].x = xy[k][0] + 40 * i;
            t.v[k].y = xy[k][1];
            t.v[k].z = 0.2f;
            t.v[k].rgba = colours[i];
        }
        t.blend = 1;
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    }
    native_scene_set_tag(0);
}
int red(uint32_t c)
{
    return (int)(c & 0xFF);
}
int blue(uint32_t c)
{
    return (int)(c >> 16 & 0xFF);
}

TEST_F(NativeDrawPasses, BlendListFollowsTheCanonicalFamilyOrderInBetween)
{
    add_pair();
    const uint32_t canon = shoot_at("regroup-canonical", 160, 80);
    EXPECT_GT(blue(canon), red(canon)) << "scene order: blue last";

    // A canonical scene whose blended families came 0x503 first, then an in-between one.
    native_scene_begin_frame(++frame_);
    native_scene_set_tag(0x50000300u);
    add_tri(SCENE_CAT_WORLD, 1, 400, 150);
    native_scene_set_tag(0x10000000u);
    add_tri(SCENE_CAT_WORLD, 1, 450, 150);
    native_scene_set_tag(0);
    native_scene_reset_keep_ids();
    uint32_t keys[16];
    ASSERT_EQ(native_scene_family_keys(keys, 16), 2);
    ASSERT_EQ(keys[0], 0x503u);
    add_pair();
    const uint32_t inter = shoot_at("regroup-intermediate", 160, 80);
    EXPECT_GT(red(inter), blue(inter)) << "family order: red last";
}

// ---- shadow decals ----

// The screenshot picture of the scene, saved; pixels as RGBA words, rows top first.
struct Shot {
    int32_t w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at_pixel(int x, int y) const { return px[(size_t)y * w + x]; }
    int column(float psx_x) const { return (int)(psx_x * w / 512.0f); }
    int row(float psx_y) const { return (int)((psx_y - 8) * h / 224.0f); }
    uint32_t at(float x, float y) const { return at_pixel(column(x), row(y)); }
};

Shot shoot(const char *name)
{
    Shot s;
    uint8_t *px = nullptr;
    const std::string out = test_capture_stderr([&] {
        EXPECT_EQ(native_screenshot_write(nullptr, &px, &s.w, &s.h), 0);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    if (!px) return s;
    const std::string dir = test_binary_dir() + "/test-pictures/native-passes";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/draw-" + name + ".png").c_str(), px, s.w, s.h);
    s.px.resize((size_t)s.w * s.h);
    memcpy(s.px.data(), px, s.px.size() * 4);
    free(px);
    return s;
}

float stored_z(float view_depth)
{
    return view_depth / (view_depth + 4096.0f);
}

// Two triangles covering the PSX rectangle at one view depth.
void add_rect(float x, float y, float w, float h, float depth, uint32_t rgba, int category,
              int blend = 0, int textured = 0)
{
    const float c[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    const int tri_corners[2][3] = {{0, 1, 3}, {1, 2, 3}};
    for (const auto &tc : tri_corners) {
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++) {
            t.v[k].x = c[tc[k]][0];
            t.v[k].y = c[tc[k]][1];
            t.v[k].z = stored_z(depth);
            t.v[k].w = depth;
            t.v[k].rgba = rgba;
            t.v[k].u = (float)(tc[k] == 1 || tc[k] == 2 ? 15 : 0);
            t.v[k].v = (float)(tc[k] >= 2 ? 15 : 0);
        }
        t.blend = blend;
        t.textured = textured;
        if (textured) {
            // A 4-bit page at (640, 256) read through the CLUT at (0, 480).
            t.tpage_x = 640;
            t.tpage_y = 256;
            t.clut_x = 0;
            t.clut_y = 480;
            t.bpp = 4;
        }
        native_scene_add_tri(&t, category, SCENE_KIND_DEFAULT);
    }
}

const uint32_t FLOOR = 0xFF808080u, WALL = 0xFF30A030u;

// A floor at view depth 2900, a wall at 1000 in front of its left part (the wall's right edge
// at PSX x 200), and a shadow at 3000 across both: decal mode 0 keeps the shadow where the
// ground the pre-pass saw lies within the band of the shadow's own depth.
void add_shadow_scene(int textured)
{
    add_rect(40, 40, 420, 170, 2900, FLOOR, SCENE_CAT_WORLD);
    add_rect(40, 40, 160, 170, 1000, WALL, SCENE_CAT_WORLD);
    add_rect(100, 80, 300, 90, 3000, textured ? 0xFF808080u : 0xFF404040u, SCENE_CAT_SHADOW, 3,
             textured);
    // Only untextured decals ask for the pre-pass: a small one off to the side.
    if (textured) add_rect(440, 190, 4, 4, 3000, 0xFF404040u, SCENE_CAT_SHADOW, 3);
}

// The shadow texture: every texel index 1, CLUT entry 1 a dark grey (entry 0 transparent).
void fill_shadow_texture(void)
{
    for (int y = 256; y < 272; y++)
        for (int x = 640; x < 644; x++) RefX_VRAM[y * 1024 + x] = 0x1111;
    RefX_VRAM[480 * 1024 + 0] = 0;
    RefX_VRAM[480 * 1024 + 1] = (uint16_t)(8 | 8 << 5 | 8 << 10);
    native_on_vram_changed(0, 0, 1024, 512);
    native_vram_lock();
    native_vram_sync();
    native_vram_unlock();
}

int grey(uint32_t c)
{
    return (int)(c >> 8 & 0xFF);
}

// Along a row through the shadow: the first column right of the wall that the shadow darkened.
int first_dark_column(const Shot &s, float psx_y)
{
    const int y = s.row(psx_y);
    for (int x = s.column(100); x < s.column(400); x++) {
        const uint32_t c = s.at_pixel(x, y);
        if ((c & 0xFFFFFF) != (WALL & 0xFFFFFF) && grey(c) < 0x70) return x;
    }
    return -1;
}

TEST_F(NativeDrawPasses, ShadowDecalFallsOnTheFloorNotOnTheWall)
{
    test_setenv("TINDREL_SHADOW_DECAL_MODE", "0");
    fill_shadow_texture();
    for (int textured = 0; textured <= 1; textured++) {
        SCOPED_TRACE(textured ? "textured decal" : "untextured decal");
        native_scene_reset_for_tests();
        native_scene_begin_frame(++frame_);
        native_layout_select();
        add_shadow_scene(textured);
        const Shot s = shoot(textured ? "shadow-decal-tex" : "shadow-decal");
        ASSERT_FALSE(s.px.empty());
        NativeDrawReport rep;
        native_draw_last_report(&rep);
        EXPECT_EQ(textured ? rep.shadow_decal_tex : rep.shadow_decal_ut, 1);
        EXPECT_LT(grey(s.at(300, 120)), 0x50) << "the floor darkens";
        EXPECT_EQ(grey(s.at(300, 190)), 0x80) << "the floor outside the shadow";
        EXPECT_EQ(s.at(150, 120), WALL) << "the wall's pixels stay";
        // The wall's right edge at PSX x 200 is the kept region's border.
        const int edge = s.column(200);
        for (float y : {90.0f, 120.0f, 160.0f}) {
            const int first = first_dark_column(s, y);
            EXPECT_NEAR(first, edge, 1) << "row at PSX y " << y;
        }
    }
    test_setenv("TINDREL_SHADOW_DECAL_MODE", nullptr);
}

// A mod material on the textured shadow: while tags are split and the whole slot carries the
// material's tag, the decal draws through the material's decal pipeline, subtracting the colour
// its instance block holds (where it falls is the material's own test of the pre-pass depth at
// set 0; this one has none).
uint32_t s_decal_words[4096];
size_t s_decal_count = 0;
uintptr_t s_decal_slot = 0;
uint8_t s_decal_params[256];
int decal_material(uint32_t tag, MaterialDraw *out)
{
    if (tag != 0x10000077u) return -1;
    if (out) {
        memset(out, 0, sizeof *out);
        out->frag_spirv = s_decal_words;
        out->frag_words = (uint32_t)s_decal_count;
        out->decal_slot = &s_decal_slot;
        out->name = "shade";
        out->instance = 3;
    }
    return 0;
}

TEST_F(NativeDrawPasses, ATexturedShadowOfAMaterialDrawsThroughItsDecalPipeline)
{
    FILE *f = fopen(TD_MATERIAL_DECAL_SPV, "rb");
    ASSERT_NE(f, nullptr) << TD_MATERIAL_DECAL_SPV;
    s_decal_count = fread(s_decal_words, 4, 4096, f);
    fclose(f);
    // Subtract (0x80, 0x80, 0) from the grey floor: blue stays.
    const float colour[4] = {128.0f / 255, 128.0f / 255, 0.0f, 1.0f};
    memcpy(s_decal_params + 240, colour, sizeof colour);
    NativeModServices ops = {};
    ops.material_resolve_draw = decal_material;
    ops.material_instance_count = [] { return (int32_t)4; };
    ops.material_instance_params = [](int32_t i, int32_t *size) -> const uint8_t * {
        *size = i == 3 ? 256 : 0;
        return i == 3 ? s_decal_params : nullptr;
    };
    native_mod_services_set_ops(&ops);
    test_setenv("TINDREL_SHADOW_DECAL_MODE", "0");
    fill_shadow_texture();
    native_scene_reset_for_tests();
    native_set_tag_split(1);
    native_scene_begin_frame(++frame_);
    native_layout_select();
    add_rect(40, 40, 420, 170, 2900, FLOOR, SCENE_CAT_WORLD);
    add_rect(40, 40, 160, 170, 1000, WALL, SCENE_CAT_WORLD);
    native_scene_set_tag(0x10000077u);
    add_rect(100, 80, 300, 90, 3000, 0xFF808080u, SCENE_CAT_SHADOW, 3, 1);
    native_scene_set_tag(0);
    add_rect(440, 190, 4, 4, 3000, 0xFF404040u, SCENE_CAT_SHADOW, 3);
    const Shot s = shoot("shadow-decal-material");
    native_set_tag_split(0);
    test_setenv("TINDREL_SHADOW_DECAL_MODE", nullptr);
    native_mod_services_set_ops(nullptr);
    ASSERT_FALSE(s.px.empty());
    NativeDrawReport rep;
    native_draw_last_report(&rep);
    EXPECT_EQ(rep.shadow_decal_tex, 1);
    EXPECT_GT(s_decal_slot, 1u) << "the material's decal slot holds its pipeline";
    EXPECT_EQ(s.at(300, 120) & 0xFFFFFF, 0x800000u) << "the floor less the material's colour";
    EXPECT_EQ(s.at(300, 190), FLOOR) << "the floor outside the shadow";
    rhi_wait_idle(g_native.dev);
    rhi_destroy_pipeline(g_native.dev, (rhi_pipeline *)s_decal_slot);
    s_decal_slot = 0;
}

// The decal mode: 0 without the switch while the scene has no decal parameter block, else the
// switch's number read at every draw (9, past the debug views, keeps every decal pixel).
TEST_F(NativeDrawPasses, DecalModeFromTheSwitchAtEveryDraw)
{
    native_set_shadow_decal_params(nullptr);
    add_shadow_scene(0);
    struct Row {
        const char *mode;
        int wall_kept;
    };
    const Row rows[] = {{nullptr, 1}, {"9", 0}, {"0", 1}, {"", 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode ? r.mode : "unset");
        if (r.mode) test_setenv("TINDREL_SHADOW_DECAL_MODE", r.mode);
        else test_setenv("TINDREL_SHADOW_DECAL_MODE", nullptr);
        const std::string name =
            std::string("shadow-mode-") + (!r.mode ? "unset" : *r.mode ? r.mode : "empty");
        const Shot s = shoot(name.c_str());
        ASSERT_FALSE(s.px.empty());
        EXPECT_EQ(s.at(150, 120) == WALL, r.wall_kept);
        EXPECT_LT(grey(s.at(300, 120)), 0x50) << "the floor darkens";
    }
    test_setenv("TINDREL_SHADOW_DECAL_MODE", nullptr);
}

// The depth-biased subtractive draws: the floor in front of the shadow hides it.
TEST_F(NativeDrawPasses, ShadowTakesTheDepthBiasedBranchesWithoutDecals)
{
    fill_shadow_texture();
    // TINDREL_MOBY_SHADOW_DECAL=0: the textured shadow only (the untextured one stays a decal).
    test_setenv("TINDREL_MOBY_SHADOW_DECAL", "0");
    env_switches_reread();
    native_draw_reset_for_tests();
    add_shadow_scene(1);
    const Shot s = shoot("shadow-no-moby-decal");
    NativeDrawReport rep;
    native_draw_last_report(&rep);
    test_setenv("TINDREL_MOBY_SHADOW_DECAL", nullptr);
    env_switches_reread();
    native_draw_reset_for_tests();
    EXPECT_EQ(rep.shadow_decal_tex, 0);
    EXPECT_EQ(rep.shadow_decal_ut, 1);
    ASSERT_FALSE(s.px.empty());
    EXPECT_EQ(grey(s.at(300, 120)), 0x80) << "the floor hides the biased textured shadow";

    // A frame whose pre-pass did not run: both slots take the biased draw.
    native_prepass_reset_for_tests();
    uint32_t draws = 0;
    ASSERT_EQ(draw_in_frame(&draws), 1);
    native_draw_last_report(&rep);
    EXPECT_EQ(rep.shadow_decal_ut, 0);
    EXPECT_EQ(rep.shadow_decal_tex, 0);
}

// ---- diagnostic switches ----

// Draws the scene in a frame of its own: the stderr it printed.
std::string draw_output(void)
{
    rhi_device *dev = g_native.dev;
    const std::string out = test_capture_stderr([&] {
        if (!rhi_begin_frame(dev)) return;
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        EXPECT_EQ(native_draw_scene(0), 1);
        rhi_end_pass(dev);
        rhi_end_frame(dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return out;
}

// The first line of out that starts with tag (the log's own lines, such as the device's stall
// notes on a busy machine, fall between), with its newline; "" when none.
std::string first_line_of(const std::string &out, const std::string &tag)
{
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(at, end - at);
        if (line.rfind(tag, 0) == 0 && line.rfind("[rhi/", 0) != 0) return line;
        at = end;
    }
    return "";
}

// Sets one switch for the draws that follow (the draw reads its switches once).
void use_switch(const char *name, const char *value)
{
    if (value) test_setenv(name, value);
    else test_setenv(name, nullptr);
    env_switches_reread();
    native_draw_reset_for_tests();
}

// A world triangle, two blended ones of families 0x100 and 0x503, a player triangle reaching
// below screen row 205 and a HUD triangle.
void add_switch_scene(void)
{
    add_tri(SCENE_CAT_WORLD, 0, 20, 20);
    native_scene_set_tag(0x10000000u);
    add_tri(SCENE_CAT_WORLD, 1, 100, 20);
    native_scene_set_tag(0x50000300u);
    add_tri(SCENE_CAT_WORLD, 2, 160, 20);
    native_scene_set_tag(0);
    add_tri(SCENE_CAT_PLAYER, 0, 200, 180);
    add_tri(SCENE_CAT_HUD, 0, 300, 180);
}

TEST_F(NativeDrawPasses, DiagnosticSwitchesAndTheirFirstLines)
{
    const std::string f = std::to_string(frame_);
    const std::string box = "0,0,70,70," + f + "," + f;
    struct Row {
        const char *name;
        std::string value, first_line; // the line's start
    };
    const Row rows[] = {
        {"TINDREL_BLENDORDER", f, "[blendorder f=" + f + "] n=5\n"},
        {"TINDREL_BLENDORDER", f + "-" + f, "[blendorder f=" + f + "] n=5\n"},
        {"TINDREL_BWFAMCENSUS", f + "-" + f, "[bwfam f=" + f + " leg=inline] n=5\n"},
        {"TINDREL_BWDRAWORDER", f, "[bwdo] run=0 key=0100 blend=1 tex=0 tris=1\n"},
        {"TINDREL_SCENE_BOXDBG", box,
         "[sbox] f=" + f + " #0 cat=0 bl=0 tex=0 tp=0,0 cl=0,0 bpp=0 tag=00000000 none id=0 "
                           "slot=0 mord=0 rank=0 koff=0.0 seq="},
        {"TINDREL_PLY_VBDBG", "1", "[ply-vb] t=3 sxy=(200,180) z=(0.1962,0.1962,0.1962)\n"},
        {"TINDREL_HUD6_DBG", f, "[hud6] f=" + f + " i=0/1 t=4 z=0.1962 rgba=FF808080 v0=300.0,180.0"},
    };
    add_switch_scene();
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + "=" + r.value);
        const int probe = !strcmp(r.name, "TINDREL_SCENE_BOXDBG");
        use_switch(r.name, r.value.c_str());
        if (probe) test_capture_stderr(native_sbox_configure);
        const std::string out = draw_output();
        EXPECT_EQ(first_line_of(out, r.first_line.substr(0, r.first_line.find(' '))).rfind(
                      r.first_line, 0),
                  0u)
            << out;
        if (probe) {
            // Disarmed again by a setting it cannot read.
            use_switch(r.name, "x");
            test_capture_stderr(native_sbox_configure);
        }
        use_switch(r.name, nullptr);
    }
    EXPECT_EQ(first_line_of(draw_output(), "["), "") << "nothing without a switch";
    // A frame outside the range prints nothing.
    use_switch("TINDREL_BLENDORDER", std::to_string(frame_ + 1).c_str());
    EXPECT_EQ(first_line_of(draw_output(), "[blendorder"), "");
    use_switch("TINDREL_BLENDORDER", nullptr);
}

// TINDREL_SCENECAT_TINT: one category drawn untextured in the colour (green by default); a
// textured actor over an empty VRAM page would show nothing without it.
TEST_F(NativeDrawPasses, CategoryTintPaintsOneCategory)
{
    GR_ClearVRAM(0, 0, 1024, 512, 0, 0, 0);
    native_on_vram_changed(0, 0, 1024, 512);
    native_vram_lock();
    native_vram_sync();
    native_vram_unlock();
    struct Row {
        const char *value, *picture;
        uint32_t actor;
    };
    const Row rows[] = {{nullptr, "tint-none", 0xFF000000u},
                        {"1", "tint-actor-green", 0xFF00FF00u},
                        {"1,FF0000", "tint-actor-red", 0xFF0000FFu}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "unset");
        use_switch("TINDREL_SCENECAT_TINT", r.value);
        native_scene_reset_for_tests();
        native_scene_begin_frame(++frame_);
        native_layout_select();
        add_rect(40, 40, 150, 150, 1000, FLOOR, SCENE_CAT_WORLD);
        add_rect(250, 40, 150, 150, 1000, 0xFF808080u, SCENE_CAT_ACTOR, 0, 1);
        const Shot s = shoot(r.picture);
        ASSERT_FALSE(s.px.empty());
        EXPECT_EQ(s.at(320, 110), r.actor) << "the actor";
        EXPECT_EQ(s.at(110, 110), FLOOR) << "the world stays";
    }
    use_switch("TINDREL_SCENECAT_TINT", nullptr);
}

// While the profiler records, the draw's build, sort, upload and recording steps are spans of
// their own, balanced (an unbalanced end would print a "[profile]" line).
TEST_F(NativeDrawPasses, ProfilerSpansOfTheDraw)
{
    const std::string trace = test_make_dir("draw-prof") + "/trace.tdpr";
    ASSERT_EQ(td_prof_open(trace.c_str()), 0);
    add_tri(SCENE_CAT_WORLD, 0, 20, 20);
    add_rect(100, 40, 60, 60, 1000, FLOOR, SCENE_CAT_WORLD, 0, 1);
    const std::string out = draw_output();
    td_prof_close();
    EXPECT_EQ(out.find("[profile]"), std::string::npos) << out;
    const std::string file = test_read_file(trace);
    for (const char *name :
         {"cmp.build_ut", "cmp.build_tex", "cmp.sort", "cmp.vb_tex", "cmp.upload", "cmp.record"})
        EXPECT_NE(file.find(name), std::string::npos) << name;
}

} // namespace
