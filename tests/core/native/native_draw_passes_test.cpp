// The scene draw's and the key passes' calls of the retained terrain cache and the drawing
// decision, on a headless lavapipe device with the validation layer on (a validation line fails
// the test). A terrain cache double records the pass kinds it is asked to draw, each with the
// number of draws recorded before it, so the log shows where each pass falls among the scene's.
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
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

} // namespace
