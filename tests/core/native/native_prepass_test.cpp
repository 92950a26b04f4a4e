// The depth pre-pass on a headless lavapipe device with the validation layer on (a validation
// line fails the test): the gate, the valid flag of a skipped frame, the depth it writes read
// back through the occlusion grid's downsampling program at one texel per cell, the mapping
// words of the ordinary and the widened layout, the retained terrain's pre-pass draw and the
// debug lines; which scenes keep the freeze capture and which forget it. The depth pictures land
// in <build>/test-pictures/native-passes/.
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_layout.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include "refcore/refgpu.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const uint32_t GREY = 0xFF808080u;

float stored_z(float view_depth)
{
    return view_depth / (view_depth + 4096.0f);
}

SceneTri tri(float x0, float y0, float x1, float y1, float x2, float y2, float depth)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{x0, y0}, {x1, y1}, {x2, y2}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = stored_z(depth);
        t.v[k].w = depth;
        t.v[k].rgba = GREY;
    }
    return t;
}

// Two triangles covering the PSX rectangle, with the given draw state.
void add_rect(float x, float y, float w, float h, float depth, int category, int blend = 0,
              int textured = 0)
{
    SceneTri a = tri(x, y, x + w, y, x, y + h, depth);
    SceneTri b = tri(x + w, y, x + w, y + h, x, y + h, depth);
    for (SceneTri *t : {&a, &b}) {
        t->blend = blend;
        t->textured = textured;
        t->bpp = textured ? 16 : 0;
        native_scene_add_tri(t, category, SCENE_KIND_DEFAULT);
    }
}

// A shadow decal, so the gate lets the pass run.
void add_decal(void)
{
    add_rect(500, 220, 4, 4, 3000, SCENE_CAT_SHADOW, 3);
}

// The terrain cache double: whether a state is selected, and the kinds drawn.
struct TercacheDouble {
    int selected = 0;
    std::vector<uint32_t> kinds;
};
TercacheDouble *s_double = nullptr;

class NativePrepass : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The shadow decals are these tests' consumer: moby occlusion would open every gate.
        test_setenv("TINDREL_MOBY_OCCLUSION", "0");
        native_rig_bring_up();
    }
    static void TearDownTestSuite()
    {
        native_rig_shut_down();
        test_setenv("TINDREL_MOBY_OCCLUSION", nullptr);
    }
    void SetUp() override
    {
        native_scene_reset_for_tests();
        native_prepass_reset_for_tests();
        native_rig_note_layout();
        native_layout_select();
        native_scene_begin_frame(++frame_);
    }
    void TearDown() override
    {
        native_tercache_set_ops(nullptr);
        s_double = nullptr;
    }
    int32_t frame_ = 0;
};

// One frame running the pre-pass, its target made first as the frame function does; the
// stderr it printed.
std::string prepass_frame(void)
{
    return test_capture_stderr([] {
        native_ensure_prepass_target();
        if (!rhi_begin_frame(g_native.dev)) return;
        native_depth_prepass();
        rhi_end_frame(g_native.dev);
    });
}

// The pre-pass depth, one texel per grid cell through the occlusion grid's program: 24-bit
// depths, rows top first.
struct DepthPicture {
    int32_t w = 0, h = 0;
    std::vector<uint32_t> d24;
    std::vector<uint8_t> rgba;
    // The view depth the occlusion grid decodes (3.4e38: infinitely far).
    double view_depth(int x, int y) const
    {
        const uint32_t d = d24[(size_t)y * w + x];
        if (d > 0xFFFFEFu) return 3.4e38;
        return 1.0 / (1.0 - d / 16777215.0);
    }
    // The texel under a PSX screen point through the published mapping.
    double at_psx(float x, float y) const
    {
        const NativePrepassResult *r = native_prepass_result();
        const int px = (int)((x * r->u_scale + r->u_offset) * r->raster_w);
        const int py = (int)((y * r->v_scale + r->v_offset) * r->raster_h);
        return view_depth(px, py);
    }
};

DepthPicture read_depth(const char *name)
{
    DepthPicture p;
    rhi_device *dev = g_native.dev;
    native_ensure_prepass_target();
    uint32_t pw = 0, ph = 0;
    EXPECT_TRUE(rhi_texture_size(native_prepass_target(), &pw, &ph));
    rhi_texture *grid = rhi_create_render_target(dev, pw, ph);
    EXPECT_NE(grid, nullptr);
    if (!grid) return p;
    const std::string out = test_capture_stderr([&] {
        if (!rhi_begin_frame(dev)) return;
        native_depth_prepass();
        rhi_begin_target_pass(dev, grid, 0, 0, 0, 1);
        rhi_set_viewport(dev, pw, ph);
        rhi_bind_pipeline(dev, g_native.pipe_occl_downsample);
        rhi_bind_target_depth_set(dev, native_prepass_target(), 0);
        const int32_t pc[4] = {(int32_t)pw, (int32_t)ph, (int32_t)pw, (int32_t)ph};
        rhi_push_constants(dev, pc, sizeof pc);
        rhi_bind_vertex_buffer(dev, g_native.full_quad_vb);
        rhi_draw(dev, 6, 0);
        rhi_end_target_pass(dev, grid);
        rhi_end_frame(dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    p.rgba.resize((size_t)pw * ph * 4);
    uint32_t rw = 0, rh = 0;
    EXPECT_TRUE(rhi_read_texture(dev, grid, p.rgba.data(), p.rgba.size(), &rw, &rh));
    rhi_wait_idle(dev);
    rhi_destroy_texture(dev, grid);
    p.w = (int32_t)rw;
    p.h = (int32_t)rh;
    p.d24.resize((size_t)rw * rh);
    for (size_t i = 0; i < p.d24.size(); i++) {
        const uint8_t *c = &p.rgba[i * 4];
        p.d24[i] = (uint32_t)c[0] << 16 | (uint32_t)c[1] << 8 | c[2];
        p.rgba[i * 4 + 3] = 255;
    }
    const std::string dir = test_binary_dir() + "/test-pictures/native-passes";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    png_write_rgba((dir + "/prepass-" + name + ".png").c_str(), p.rgba.data(), p.w, p.h);
    return p;
}

TEST_F(NativePrepass, GateAsATable)
{
    struct Row {
        const char *what;
        int category, blend, textured, freeze, occlusion, cached;
        int gate;
    };
    const Row rows[] = {
        {"empty scene", -1, 0, 0, 0, 0, 0, NATIVE_PREPASS_NO_SCENE},
        {"empty scene, occlusion on", -1, 0, 0, 0, 1, 0, NATIVE_PREPASS_NO_SCENE},
        {"cached terrain alone, occlusion on", -1, 0, 0, 0, 1, 1, NATIVE_PREPASS_RUN},
        {"cached terrain alone, occlusion off", -1, 0, 0, 0, 0, 1, NATIVE_PREPASS_NO_CONSUMER},
        {"cached terrain alone, frozen", -1, 0, 0, 1, 1, 1, NATIVE_PREPASS_FREEZE},
        {"freeze word", SCENE_CAT_SHADOW, 3, 0, 1, 0, 0, NATIVE_PREPASS_FREEZE},
        {"no decal, occlusion off", SCENE_CAT_WORLD, 0, 0, 0, 0, 0, NATIVE_PREPASS_NO_CONSUMER},
        {"no decal, occlusion on", SCENE_CAT_WORLD, 0, 0, 0, 1, 0, NATIVE_PREPASS_RUN},
        {"shadow-category decal", SCENE_CAT_SHADOW, 3, 0, 0, 0, 0, NATIVE_PREPASS_RUN},
        {"world-category decal", SCENE_CAT_WORLD, 3, 0, 0, 0, 0, NATIVE_PREPASS_RUN},
        {"decal beside cached terrain", SCENE_CAT_WORLD, 3, 0, 0, 0, 1, NATIVE_PREPASS_RUN},
        {"textured blend 3 is no decal", SCENE_CAT_WORLD, 3, 1, 0, 0, 0, NATIVE_PREPASS_NO_CONSUMER},
        {"HUD-category blend 3", SCENE_CAT_HUD, 3, 0, 0, 0, 0, NATIVE_PREPASS_NO_CONSUMER},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SceneTri t = tri(10, 10, 60, 10, 10, 60, 1000);
        t.category = r.category;
        t.blend = r.blend;
        t.textured = r.textured;
        const int n = r.category < 0 ? 0 : 1;
        EXPECT_EQ(native_prepass_gate(n ? &t : nullptr, n, r.freeze ? 0x80000000u : 0,
                                      r.occlusion, r.cached),
                  r.gate);
    }
}

TEST_F(NativePrepass, EmptySceneRecordsNothingAndASkippedFrameClearsValid)
{
    prepass_frame();
    EXPECT_EQ(native_prepass_result()->valid, 0);
    EXPECT_EQ(native_prepass_vertex_count(), 0) << "nothing recorded";

    add_rect(10, 10, 100, 100, 1000, SCENE_CAT_WORLD);
    add_decal();
    prepass_frame();
    EXPECT_EQ(native_prepass_result()->valid, 1);
    EXPECT_EQ(native_prepass_vertex_count(), 6 + 6) << "the far quad and the world rectangle";

    native_scene_begin_frame(++frame_);
    add_rect(10, 10, 100, 100, 1000, SCENE_CAT_WORLD); // no consumer this frame
    prepass_frame();
    EXPECT_EQ(native_prepass_result()->valid, 0);
    EXPECT_EQ(native_prepass_vertex_count(), 0);
}

TEST_F(NativePrepass, DepthOfTheOpaqueWorldOnly)
{
    add_rect(20, 20, 100, 80, 1000, SCENE_CAT_WORLD);             // opaque world
    add_rect(200, 20, 100, 80, 2000, SCENE_CAT_WORLD, 0, 1);      // textured world
    add_rect(20, 130, 100, 80, 500, SCENE_CAT_WORLD, 1);          // blended world
    add_rect(200, 130, 100, 80, 500, SCENE_CAT_ACTOR);            // actor
    add_rect(350, 20, 100, 80, 1500, SCENE_CAT_WORLDFILL);        // worldfill
    add_decal();
    const DepthPicture p = read_depth("world-only");
    ASSERT_GT(p.w, 0);
    ASSERT_EQ(native_prepass_result()->valid, 1);
    EXPECT_NEAR(p.at_psx(70, 60), 1000.0, 5.0) << "opaque world at 1000";
    EXPECT_NEAR(p.at_psx(250, 60), 2000.0, 10.0) << "textured world writes depth";
    EXPECT_NEAR(p.at_psx(400, 60), 1500.0, 7.5) << "worldfill writes depth";
    EXPECT_GT(p.at_psx(70, 170), 1e38) << "blended world writes none";
    EXPECT_GT(p.at_psx(250, 170), 1e38) << "actor writes none";
    // The uncovered region: behind every triangle, in front of the clear value.
    const uint32_t far = p.d24[(size_t)(p.h - 2) * p.w + 1];
    EXPECT_LT(far, 0xFFFFFFu) << "the far quad, not the clear value";
    EXPECT_GT(p.view_depth(1, p.h - 2), 1e38) << "infinitely far in the grid's decode";
    EXPECT_GT(far, p.d24[(size_t)(p.h / 4) * p.w + p.w / 8]);
}

TEST_F(NativePrepass, MappingWordsOfTheOrdinaryAndTheWidenedLayout)
{
    add_decal();
    prepass_frame();
    const NativePrepassResult *r = native_prepass_result();
    ASSERT_EQ(r->valid, 1);
    EXPECT_NEAR(r->u_scale, 1.0 / 512, 1e-7);
    EXPECT_NEAR(r->u_offset, 0.0, 1e-6);
    EXPECT_NEAR(r->v_scale, 1.0 / 224, 1e-7);
    EXPECT_NEAR(r->v_offset, -8.0 / 224, 1e-6);

    // Headless, a fixed 16:9: the capture mapping widens by (16/9) / (4/3).
    native_set_aspect(16.0f / 9.0f);
    native_layout_select();
    prepass_frame();
    native_set_aspect(0.0f);
    native_layout_select();
    ASSERT_EQ(r->valid, 1);
    EXPECT_NEAR(r->u_scale, 1.0 / 682.67, 1e-7);
    EXPECT_NEAR(r->u_offset, 0.125, 1e-6);
    EXPECT_NEAR(r->v_scale, 1.0 / 224, 1e-7);
    NativeLayoutParams lp;
    EXPECT_EQ(native_layout_params(&lp), 0) << "the mapping is restored after the pass";
}

TEST_F(NativePrepass, TerrainPrepassOnlyWhileAStateIsSelected)
{
    TercacheDouble d;
    s_double = &d;
    TercacheOps ops = {};
    ops.tercache_state_selected = [] { return s_double->selected; };
    ops.tercache_draw = [](uint32_t kind, const NativeLayoutParams *lp, rhi_texture *vram,
                           rhi_texture *k1, rhi_texture *k2, int) {
        EXPECT_NE(lp, nullptr);
        EXPECT_EQ(lp->capture, 1) << "the capture mapping of the pass";
        EXPECT_NE(vram, nullptr);
        EXPECT_EQ(k1, nullptr);
        EXPECT_EQ(k2, nullptr);
        s_double->kinds.push_back(kind);
    };
    native_tercache_set_ops(&ops);
    add_decal();
    prepass_frame();
    EXPECT_TRUE(d.kinds.empty());
    d.selected = 1;
    prepass_frame();
    ASSERT_EQ(d.kinds.size(), 1u);
    EXPECT_EQ(d.kinds[0], 5u);
}

TEST_F(NativePrepass, DebugLinesOnAChangeOnly)
{
    test_setenv("TINDREL_DEPTH_PREPASS_DEBUG", "1");
    add_rect(20, 20, 100, 80, 1000, SCENE_CAT_WORLD);
    add_decal();
    const std::string first = prepass_frame();
    const std::string again = prepass_frame();
    native_scene_begin_frame(++frame_);
    const std::string empty = prepass_frame();
    test_setenv("TINDREL_DEPTH_PREPASS_DEBUG", nullptr);
    const std::string off = prepass_frame();
    char want[160];
    snprintf(want, sizeof want,
             "[depth-prepass] f=%d gate=0 (0=run 1=no-scene 2=freeze 3=no-consumer "
             "occl_active=0)\n",
             frame_ - 1);
    EXPECT_NE(first.find(want), std::string::npos) << first;
    EXPECT_NE(first.find("WORLD-opaque tris=2 (of 4 scene tris) raster 640x448 in"),
              std::string::npos)
        << first;
    EXPECT_EQ(again.find("[depth-prepass]"), std::string::npos) << "nothing changed: " << again;
    EXPECT_NE(empty.find("gate=1 "), std::string::npos) << empty;
    EXPECT_EQ(empty.find("WORLD-opaque"), std::string::npos) << empty;
    EXPECT_EQ(off.find("[depth-prepass]"), std::string::npos) << off;
}

// TINDREL_PREPASS_RECON_DEBUG: the world triangles under the point, back in camera space through
// the shadow-decal parameter block (here the identity basis, screen centre (256, 120),
// projection distance 256); nothing while the block is invalid.
TEST_F(NativePrepass, ReconstructionLinesOfTheTrianglesAtAPoint)
{
    test_setenv("TINDREL_PREPASS_RECON_DEBUG", ("50,50," + std::to_string(frame_)).c_str());
    env_switches_reread();
    SceneTri t = tri(20, 20, 120, 20, 20, 100, 1000);
    native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    SceneTri away = tri(300, 20, 400, 20, 300, 100, 1000);
    native_scene_add_tri(&away, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    add_decal();
    const std::string invalid = prepass_frame();
    float block[NATIVE_SHADOW_DECAL_BYTES / 4] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096,
                                                  0,    256, 120, 256};
    native_set_shadow_decal_params(block);
    const std::string valid = prepass_frame();
    native_set_shadow_decal_params(nullptr);
    test_setenv("TINDREL_PREPASS_RECON_DEBUG", nullptr);
    env_switches_reread();
    EXPECT_EQ(invalid.find("[prepass-recon]"), std::string::npos) << invalid;
    EXPECT_NE(valid.find("[prepass-recon] tri sxy=(20,20)(120,20)(20,100) vz=(1000,1000,1000) "
                         "relY=(-391,-391,-78) ny=0.00 relZ=(1000,1000,1000) nz=1.00\n"),
              std::string::npos)
        << valid;
    EXPECT_EQ(valid.find("[prepass-recon]", valid.find("[prepass-recon]") + 1), std::string::npos)
        << "one triangle holds the point: " << valid;
}

TEST_F(NativePrepass, IdleTerrainCacheTable)
{
    const TercacheOps *tc = native_tercache();
    EXPECT_EQ(tc->tercache_init(g_native.dev), 0);
    EXPECT_EQ(tc->tercache_enabled(), 0);
    EXPECT_EQ(tc->tercache_state_selected(), 0);
    EXPECT_EQ(tc->tercache_state_nonempty(), -1);
    EXPECT_EQ(tc->tercache_state_kind(), 0);
    int32_t v = 7, f2 = 7, f4 = 7, f200 = 7, bins[8];
    memset(bins, 7, sizeof bins);
    tc->tercache_sector_census(&v, &f2, &f4, &f200, bins);
    EXPECT_EQ(v | f2 | f4 | f200, 0);
    for (int32_t b : bins) EXPECT_EQ(b, 0);
    char buf[16] = "x";
    tc->tercache_dump_sectors(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "x");
    EXPECT_EQ(tc->tercache_dump_camera(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(native_terrain_cache_allowed(), 0) << "an idle cache is never enabled";
}

// An enabled cache on lavapipe (a CPU device with shaderFloat64): only the force switch allows
// it, and a tag switch rules it out again. The headless step serves the cache's arenas exactly
// when it is allowed, and never in a run with a window.
TEST_F(NativePrepass, TerrainCacheAllowedRule)
{
    static int arena_steps;
    TercacheOps ops = {};
    ops.tercache_enabled = [] { return 1; };
    ops.tercache_level_arenas = [] { arena_steps++; };
    native_tercache_set_ops(&ops);
    ASSERT_TRUE(g_native.headless) << "the rig runs headless";
    struct Row {
        const char *force, *tint;
        int allowed;
    };
    const Row rows[] = {{nullptr, nullptr, 0}, {"0", nullptr, 0}, {"1", nullptr, 1}, {"1", "1", 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string("force=") + (r.force ? r.force : "unset"));
        if (r.force) test_setenv("TINDREL_TERRAIN_CACHE_FORCE", r.force);
        else test_setenv("TINDREL_TERRAIN_CACHE_FORCE", nullptr);
        if (r.tint) test_setenv("TINDREL_TAG_TINT", r.tint);
        else test_setenv("TINDREL_TAG_TINT", nullptr);
        env_switches_reread();
        native_scene_reset_for_tests();
        EXPECT_EQ(native_terrain_cache_allowed(), r.allowed);
        arena_steps = 0;
        native_headless_tercache_tick();
        EXPECT_EQ(arena_steps, r.allowed);
        g_native.headless = 0;
        native_headless_tercache_tick();
        g_native.headless = 1;
        EXPECT_EQ(arena_steps, r.allowed) << "a windowed run serves the arenas from its frames";
    }
    test_setenv("TINDREL_TERRAIN_CACHE_FORCE", nullptr);
    test_setenv("TINDREL_TAG_TINT", nullptr);
    env_switches_reread();
    native_scene_reset_for_tests();
}

// A scene whose ground is the retained terrain: actors only, kept while the cache holds some.
TEST_F(NativePrepass, RetainedTerrainKeepsASceneWithoutWorld)
{
    SceneTri t = tri(10, 10, 60, 10, 10, 60, 1000);
    t.category = SCENE_CAT_ACTOR;
    EXPECT_EQ(native_scene_is_keepable(&t, 1, 0), 0) << "idle cache";
    static int nonempty = 0;
    TercacheOps ops = {};
    ops.tercache_state_nonempty = [] { return nonempty; };
    native_tercache_set_ops(&ops);
    EXPECT_EQ(native_scene_is_keepable(&t, 1, 0), 0) << "nonempty 0";
    nonempty = 1;
    EXPECT_EQ(native_scene_is_keepable(&t, 1, 0), 1) << "nonempty 1";
}

// A frozen scene is in play when it draws objects or a sky besides the level-transition's own
// world triangles (its fill and sky copy) and the HUD: the title's star, level 10's cube.
TEST(NativeFrozenLive, ObjectsOrASkyBesidesTheTransitionsFill)
{
    const uint32_t FROZEN = 0x804C8040u; // the transition's freeze word at fade level 0
    const struct {
        const char *what;
        uint32_t freeze_word;
        int category;
        uint32_t mark;
        int live;
    } cases[] = {
        {"an object, not frozen", 0, SCENE_CAT_ACTOR, 0, 0},
        {"the fill alone under the HUD", FROZEN, SCENE_CAT_HUD, 0, 0},
        {"an object", FROZEN, SCENE_CAT_ACTOR, 0, 1},
        {"an object in front", FROZEN, SCENE_CAT_ACTORFRONT, 0, 1},
        {"the sky", FROZEN, SCENE_CAT_SKY, 0, 1},
        {"a marked object", FROZEN, SCENE_CAT_ACTOR, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SceneTri t[2] = {tri(0, 0, 320, 0, 0, 240, 4000), tri(10, 10, 60, 10, 10, 60, 1000)};
        t[0].category = SCENE_CAT_WORLD;
        t[1].category = c.category;
        t[1].mark = c.mark;
        EXPECT_EQ(native_scene_is_frozen_live(t, 2, c.freeze_word), c.live);
    }
    EXPECT_EQ(native_scene_is_frozen_live(nullptr, 0, FROZEN), 0) << "no scene";
}

} // namespace
