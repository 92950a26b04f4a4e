// The UI sprite path on synthetic primitives and ordering-table chains in guest RAM: claims by
// the hook on the primitive-add routine, releases at DrawOTag, the frame change and the
// callbacks, the emission of each kind, exact UVs, widening, ranking, the stale check, the panel,
// the backdrop and shaded polygons short of their vertices.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/game_profile.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/paths/text/ui_sprite.h"
#include "core/runtime/feature_modules.h"
#include "core/runtime/native_services.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const uint32_t ADD_PRIM = 0x800168DCu, CLEAR = 0x800190D4u;
const uint32_t OT = 0x80170000u;

void no_routine(CPUState *, uint32_t) {}

class UiSprite : public ::testing::Test {
  protected:
    void SetUp() override
    {
        cpu = gf_reset();
        native_scene_reset_for_tests();
        ui_sprite_reset_for_test();
        sdk_gpu_reset();
        g_RefX_NullGPU = 1;
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_ot_setup(OT);
        gf_fake_function(ADD_PRIM, no_routine);
        gf_fake_function(CLEAR, no_routine);
        g_native.active = 1;
        g_native.owns_display = 1;
        tindrel_frame = 100;
    }
    void TearDown() override
    {
        host_set_speculating(0);
        ui_sprite_binding_set_for_test(nullptr);
        native_services_set_ops(nullptr);
        native_mod_services_set_ops(nullptr);
        test_capture_stderr([] { native_set_aspect(-1.0f); });
        g_native.active = 0;
        g_native.owns_display = 0;
        ui_sprite_reset_for_test();
        native_scene_reset_for_tests();
    }
    // The game adds prim through its routine: the hook claims it.
    int add(uint32_t prim)
    {
        cpu->gpr[4] = prim;
        return ui_sprite_native_hook(cpu, ADD_PRIM);
    }
    uint32_t draw_mode(uint32_t tpage)
    {
        const uint32_t w[1] = {0xE1000000u | tpage};
        return gf_packet(w, 1);
    }
    uint32_t sprite(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t flags = GF_TEXTURED)
    {
        GfRect r = {};
        r.size = 0;
        r.flags = flags;
        r.rgb = 0x203040;
        r.x = x;
        r.y = y;
        r.w = w;
        r.h = h;
        r.u = 8;
        r.v = 16;
        return gf_rect(r);
    }
    uint32_t flat_quad(int16_t x0, int16_t x1, uint32_t flags = 0)
    {
        GfVertex v[4] = {{x0, 10, 0, 0, 0x112233}, {x1, 10, 0, 0, 0}, {x0, 20, 0, 0, 0}, {x1, 20, 0, 0, 0}};
        return gf_poly(GF_QUAD | flags, v);
    }
    // A textured quad on a 16-bit page whose blend code is abr.
    uint32_t ft4(uint32_t abr, uint32_t flags = GF_SEMI)
    {
        GfVertex v[4] = {{10, 10, 0, 0, 0x808080}, {42, 12, 32, 0, 0}, {8, 40, 0, 32, 0}, {40, 42, 32, 32, 0}};
        return gf_poly(GF_TEXTURED | GF_QUAD | flags, v, 0, (uint16_t)(abr << 5 | 2 << 7 | 5));
    }
    std::vector<SceneTri> tris() { return gf_scene_tris(); }
    CPUState *cpu = nullptr;
};

TEST_F(UiSprite, HookListFollowsTheBinding)
{
    const FeatureHook *h = ui_sprite_native_hooks();
    EXPECT_EQ(h[0].guest_addr, ADD_PRIM);
    EXPECT_EQ(h[1].guest_addr, CLEAR);
    EXPECT_EQ(h[2].guest_addr, 0u);
    UiSpriteBinding b = ui_sprite_binding();
    b.add_prim_b = 0x80020000u;
    b.clear = 0;
    ui_sprite_binding_set_for_test(&b);
    h = ui_sprite_native_hooks();
    EXPECT_EQ(h[0].guest_addr, ADD_PRIM);
    EXPECT_EQ(h[1].guest_addr, 0x80020000u);
    EXPECT_EQ(h[2].guest_addr, 0u);
}

TEST_F(UiSprite, WithoutTheNativeDisplayNothingIsClaimed)
{
    g_native.owns_display = 0;
    EXPECT_EQ(add(sprite(0, 0, 8, 8)), 0);
    EXPECT_EQ(ui_sprite_queue_length(), 0u);
    g_native.owns_display = 1;
    EXPECT_EQ(add(sprite(0, 0, 8, 8)), 1);
    EXPECT_EQ(gf_calls(ADD_PRIM).dispatched, 1);
    EXPECT_EQ(ui_sprite_queue_length(), 1u);
    // a0 = 0 names nothing: the routine runs, nothing is claimed.
    EXPECT_EQ(add(0), 1);
    EXPECT_EQ(ui_sprite_queue_length(), 1u);
}

struct Annotation {
    int calls, x, y, w, h;
    std::string name;
};
Annotation s_annotation;

// The first hook call binds the binding's rectangle for the texture packs once; a binding without
// a rectangle binds none.
TEST_F(UiSprite, TheFirstHookCallAnnotatesTheBindingsRectangle)
{
    s_annotation = {};
    NativeModServices ops = {};
    ops.texpack_annotate = [](int x, int y, int w, int h, const char *name) {
        s_annotation.calls++;
        s_annotation.x = x;
        s_annotation.y = y;
        s_annotation.w = w;
        s_annotation.h = h;
        s_annotation.name = name ? name : "";
    };
    native_mod_services_set_ops(&ops);
    g_native.owns_display = 0;
    add(sprite(0, 0, 8, 8));
    EXPECT_EQ(s_annotation.calls, 0);
    g_native.owns_display = 1;
    add(sprite(0, 0, 8, 8));
    add(sprite(0, 0, 8, 8));
    EXPECT_EQ(s_annotation.calls, 1);
    EXPECT_EQ(s_annotation.x, 512);
    EXPECT_EQ(s_annotation.y, 256);
    EXPECT_EQ(s_annotation.w, 512);
    EXPECT_EQ(s_annotation.h, 256);
    EXPECT_EQ(s_annotation.name, "title_ui");

    ui_sprite_reset_for_test();
    UiSpriteBinding b = ui_sprite_binding();
    b.annotate_w = 0;
    ui_sprite_binding_set_for_test(&b);
    add(sprite(0, 0, 8, 8));
    EXPECT_EQ(s_annotation.calls, 1);
}

TEST_F(UiSprite, SpritesOfZeroSizeDrawNothing)
{
    add(draw_mode(2 << 7 | 12));
    add(sprite(10, 10, 0, 12));
    add(sprite(10, 10, 8, 0));
    ui_sprite_native_feed(ui_sprite_queue_length());
    EXPECT_TRUE(tris().empty());
    add(sprite(10, 10, 8, 12));
    ui_sprite_native_feed(ui_sprite_queue_length());
    const std::vector<SceneTri> t = tris();
    ASSERT_EQ(t.size(), 2u);
    // The page of the draw mode; corners and UVs from the sprite.
    EXPECT_EQ(t[0].tpage_x, 12 * 64);
    EXPECT_EQ(t[0].bpp, 16);
    EXPECT_EQ(t[0].category, SCENE_CAT_HUD);
    EXPECT_FLOAT_EQ(t[0].v[1].x, 18.0f);
    EXPECT_FLOAT_EQ(t[0].v[2].y, 22.0f);
    EXPECT_EQ(t[0].v[0].rgba, 0xFF203040u);
    EXPECT_EQ(ui_sprite_stats().sprites, 1u);
}

TEST_F(UiSprite, BlendedTexturedQuadsSplitIntoAnOpaqueCopyAndThemselves)
{
    const struct {
        uint32_t abr;
        size_t tris;
        int32_t blend;
    } cases[] = {{0, 2, 1}, {1, 4, 2}, {2, 4, 3}, {3, 4, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.abr);
        native_scene_reset_for_tests();
        tindrel_frame++;
        add(ft4(c.abr));
        ui_sprite_native_feed(ui_sprite_queue_length());
        const std::vector<SceneTri> t = tris();
        ASSERT_EQ(t.size(), c.tris);
        if (c.tris == 4) {
            EXPECT_EQ(t[0].mode, 1u);
            EXPECT_EQ(t[0].blend, 0);
            EXPECT_EQ(t[2].mode, 2u);
            EXPECT_EQ(t[2].blend, c.blend);
        } else {
            EXPECT_EQ(t[0].mode, 0u);
            EXPECT_EQ(t[0].blend, c.blend);
        }
        EXPECT_EQ(t[0].kind, SCENE_KIND_CARRY);
    }
    // An opaque quad of an additive page draws once, opaque.
    native_scene_reset_for_tests();
    tindrel_frame++;
    add(ft4(1, 0));
    ui_sprite_native_feed(ui_sprite_queue_length());
    ASSERT_EQ(tris().size(), 2u);
    EXPECT_EQ(tris()[0].blend, 0);
}

TEST_F(UiSprite, WideFlatQuadsAreWidenedNarrowOnesAreNot)
{
    test_capture_stderr([] { native_set_aspect(16.0f / 9.0f); });
    const float k = native_widen_factor();
    ASSERT_GT(k, 1.0f);
    add(flat_quad(0, 512));
    add(flat_quad(0, 511));
    ui_sprite_native_feed(ui_sprite_queue_length());
    const std::vector<SceneTri> t = tris();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_FLOAT_EQ(t[0].v[0].x, (float)(std::trunc(-256.0 * k - 4) + 256));
    EXPECT_FLOAT_EQ(t[0].v[1].x, (float)(std::trunc(256.0 * k + 4) + 256));
    EXPECT_EQ(t[0].category, SCENE_CAT_OVERLAY);
    EXPECT_EQ(t[0].blend, 0);
    EXPECT_FLOAT_EQ(t[2].v[0].x, 0.0f);
    EXPECT_FLOAT_EQ(t[2].v[1].x, 511.0f);
    EXPECT_EQ(t[2].category, SCENE_CAT_HUDPANEL);
    EXPECT_EQ(t[2].blend, 1);
    EXPECT_EQ(t[2].v[0].rgba, 0xFF112233u);
}

TEST_F(UiSprite, AClaimInTheNextFrameReleasesTheOpenBatchFirst)
{
    add(sprite(0, 0, 8, 8));
    add(sprite(8, 0, 8, 8));
    EXPECT_EQ(ui_sprite_queue_length(), 2u);
    tindrel_frame++;
    add(sprite(16, 0, 8, 8));
    EXPECT_EQ(ui_sprite_queue_length(), 1u);
    EXPECT_EQ(ui_sprite_stats().sprites, 2u);
    // The new batch opened the new frame's scene.
    EXPECT_EQ(native_scene_frame(), (int32_t)tindrel_frame);
}

TEST_F(UiSprite, TheStaleCheckSeesRewritesButNotRelinks)
{
    const uint32_t a = sprite(0, 0, 8, 8), b = sprite(8, 0, 8, 8);
    add(a);
    add(b);
    ui_sprite_native_feed(ui_sprite_queue_length());
    gf_write32(a + 8, 0x00100010u);               // a moved
    gf_write32(b, (gf_read32(b) & 0xFF000000u) | 0x123458u); // b linked elsewhere
    ui_sprite_native_drawotag_check();
    EXPECT_EQ(ui_sprite_stats().stale, 1u);
    EXPECT_EQ(ui_sprite_stats().verified, 2u);
    // The fed table lives until the check.
    ui_sprite_native_drawotag_check();
    EXPECT_EQ(ui_sprite_stats().verified, 2u);
    // A change between claim and release counts as mutated.
    add(a);
    gf_write32(a + 8, 0x00200020u);
    ui_sprite_native_feed(ui_sprite_queue_length());
    EXPECT_EQ(ui_sprite_stats().mutated, 1u);
}

// Three sprites drawn far, mid, near; the previous frame's table, of the other buffer, holds
// none of them. Released at the game's DrawOTag of a chain it links itself (outside the table
// it fills) or at the frame's end before it submits its table, each draws by its place in the
// table being submitted.
TEST_F(UiSprite, SequenceNumbersFollowTheSubmittedTable)
{
    static const NativeServices SERVICES = {
        .ui_sprite_native_drawotag_check = ui_sprite_native_drawotag_check,
        .ui_sprite_native_drawotag_feed = ui_sprite_native_drawotag_feed,
    };
    native_services_set_ops(&SERVICES);
    for (const bool at_frame_end : {false, true}) {
        SCOPED_TRACE(at_frame_end ? "frame end" : "DrawOTag");
        native_scene_reset_for_tests();
        ui_sprite_reset_for_test();
        sdk_gpu_reset();
        gf_ot_setup(OT);
        const uint32_t previous = sprite(24, 0, 8, 8);
        gf_write32(previous, (gf_read32(previous) & 0xFF000000u) | 0xFFFFFFu);
        cpu->gpr[4] = previous;
        psyq_DrawOTag(cpu);
        const uint32_t far = sprite(0, 0, 8, 8), mid = sprite(8, 0, 8, 8), near = sprite(16, 0, 8, 8);
        uint32_t head = far;
        if (at_frame_end) {
            gf_ot_add(0, near);
            gf_ot_add(5, mid);
            gf_ot_add(9, far);
            head = gf_ot_chain();
        } else {
            gf_write32(far, (gf_read32(far) & 0xFF000000u) | (mid & 0xFFFFFFu));
            gf_write32(mid, (gf_read32(mid) & 0xFF000000u) | (near & 0xFFFFFFu));
            gf_write32(near, (gf_read32(near) & 0xFF000000u) | 0xFFFFFFu);
        }
        add(near);
        add(far);
        add(mid);
        if (at_frame_end) native_scene_canon_hook()();
        cpu->gpr[4] = head;
        psyq_DrawOTag(cpu);
        EXPECT_EQ(thunk_recent_ot(0), head);
        EXPECT_EQ(ui_sprite_queue_length(), 0u);
        EXPECT_EQ(ui_sprite_stats().last_ranked, 3u);
        EXPECT_EQ(ui_sprite_stats().canon_releases, at_frame_end ? 1u : 0u);
        const std::vector<SceneTri> t = tris();
        ASSERT_EQ(t.size(), 6u);
        for (const SceneTri &tri : t) {
            const uint32_t want = tri.prim == far ? 1u : tri.prim == mid ? 2u : 3u;
            EXPECT_EQ(tri.seq, want);
        }
    }
}

TEST_F(UiSprite, TexturedQuadUvsAreTheConsolesGradients)
{
    // Corners (10,10) (42,12) (8,40) (40,42) with UVs (0,0) (32,0) (0,32) (32,32).
    add(ft4(0, 0));
    ui_sprite_native_feed(ui_sprite_queue_length());
    const std::vector<SceneTri> t = tris();
    ASSERT_EQ(t.size(), 2u);
    // Triangle (0, 1, 2): A = 32 * 28 - 2 * (-34) = 964;
    // du/dx = ((28 * 32 - 2 * (-32)) << 12) / 964 << 12 = 4079 << 12,
    // du/dy = ((32 * (-32) - (-34) * 32) << 12) / 964 << 12 = 271 << 12,
    // dv/dx = ((28 * 0 - 2 * 32) << 12) / 964 << 12 = -271 << 12,
    // dv/dy = ((32 * 32 - (-34) * 0) << 12) / 964 << 12 = 4350 << 12.
    // x0 < x1 and x2 < x0: the origin is vertex 2 (u 0, v 32) at (8, 40).
    const double e = 1.0 / 8192.0;
    auto at = [&](double dx, double dy, double base, double gx, double gy) {
        return ((base * 16777216.0 + 8388608.0) + gx * 4096.0 * dx + gy * 4096.0 * dy) / 16777216.0 + e;
    };
    const double u0 = at(10 - 0.5 - 8, 10 - 0.5 - 40, 0, 4079, 271);
    const double v0 = at(10 - 0.5 - 8, 10 - 0.5 - 40, 32, -271, 4350);
    const double u1 = at(42 - 0.5 - 8, 12 - 0.5 - 40, 0, 4079, 271);
    EXPECT_NEAR(t[0].v[0].u, u0, 1e-4);
    EXPECT_NEAR(t[0].v[0].v, v0, 1e-4);
    EXPECT_NEAR(t[0].v[1].u, u1, 1e-4);
}

TEST_F(UiSprite, PanelBordersAreDroppedAndItsColourFreezes)
{
    GfVertex v[4] = {{20, 100, 0, 0, 0x40804C}, {200, 100, 0, 0, 0}, {20, 180, 0, 0, 0}, {200, 180, 0, 0, 0}};
    const uint16_t clut = (uint16_t)(224 << 6 | 512 / 16);
    const uint32_t panel = gf_poly(GF_TEXTURED | GF_QUAD, v, clut, 2 << 7);
    GfVertex edge[2] = {{200, 180, 0, 0, 0}, {20, 180, 0, 0, 0}};
    const uint32_t border = gf_line(0, edge, 2);
    GfVertex other[2] = {{20, 170, 0, 0, 0}, {200, 170, 0, 0, 0}};
    const uint32_t line = gf_line(0, other, 2);
    add(panel);
    add(border);
    add(line);
    EXPECT_EQ(ui_sprite_stats().border_dropped, 1u);
    EXPECT_EQ(ui_sprite_queue_length(), 2u);
    ui_sprite_native_feed(ui_sprite_queue_length());
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.freeze_word, 0x80000000u | 0x4C8040u);
    EXPECT_EQ(tris().size(), 2u); // the other line
}

TEST_F(UiSprite, ClaimsAreRefusedWhileSpeculating)
{
    host_set_speculating(1);
    EXPECT_EQ(add(sprite(0, 0, 8, 8)), 1);
    EXPECT_EQ(ui_sprite_queue_length(), 0u);
    EXPECT_EQ(ui_sprite_stats().refused, 1u);
}

// Run-ahead's led frame: the committed frame's claim, released by the led frame's DrawOTag, goes
// unseen; the led frame's own claim is taken and reaches the picture, and its 2D alone is carried.
TEST_F(UiSprite, RunAheadsLedFrameAloneReachesThePicture)
{
    add(sprite(0, 0, 8, 8)); // the committed frame's
    host_set_speculating(1);
    tindrel_frame += 2;
    host_set_led_picture(1);
    ui_sprite_native_drawotag_feed();
    EXPECT_EQ(ui_sprite_queue_length(), 0u);
    EXPECT_EQ(add(sprite(100, 0, 8, 8)), 1);
    EXPECT_EQ(ui_sprite_queue_length(), 1u) << "the led frame's claim is refused";
    EXPECT_EQ(ui_sprite_stats().refused, 0u);
    ui_sprite_native_drawotag_feed(); // the led frame's end, before the restore back
    host_set_led_picture(0);
    host_set_speculating(0);
    EXPECT_EQ(ui_sprite_stats().sprites, 1u);
    const std::vector<SceneTri> t = tris();
    ASSERT_FALSE(t.empty());
    for (const SceneTri &tri : t)
        EXPECT_GE(tri.v[0].x, 99.0f) << "a committed frame's sprite is in the picture";
    int carried = 0;
    const SceneTri *c = native_scene_carry_building(nullptr, &carried, nullptr);
    EXPECT_EQ(carried, (int)t.size());
    for (int i = 0; i < carried; i++) EXPECT_GE(c[i].v[0].x, 99.0f);
}

TEST_F(UiSprite, TheClearHookSetsTheColourWord)
{
    cpu->gpr[4] = 1;
    cpu->gpr[5] = 10;
    cpu->gpr[6] = 20;
    cpu->gpr[7] = 30;
    EXPECT_EQ(ui_sprite_native_clear_hook(cpu, CLEAR), 1);
    EXPECT_EQ(gf_calls(CLEAR).dispatched, 1);
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.color_word, 0x81000000u | 10u << 16 | 20u << 8 | 30u);
    EXPECT_EQ(ui_sprite_stats().fade, 1u);
}

TEST_F(UiSprite, TheBackdropCheckFreezesWhenTheGameDoesNotClear)
{
    UiSpriteBinding b = ui_sprite_binding();
    ui_sprite_native_backdrop_check(); // this game keeps no backdrop
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.freeze_word, 0u);
    b.retained_backdrop = 1;
    ui_sprite_binding_set_for_test(&b);
    native_scene_begin_frame(5);
    gf_drawenv(1, 0, 0, 320, 240, 0, 0, 1, 0, 0, 0);
    gf_set_drawn(1);
    ui_sprite_native_backdrop_check();
    native_scene_words(&w);
    EXPECT_EQ(w.freeze_word, 0u);
    gf_drawenv(1, 0, 0, 320, 240, 0, 0, 0, 0, 0, 0);
    ui_sprite_native_backdrop_check();
    native_scene_words(&w);
    EXPECT_EQ(w.freeze_word, 0x80FFFFFFu);
}

TEST_F(UiSprite, LinesAndShadedPolygons)
{
    GfVertex g[2] = {{10, 10, 0, 0, 0x0000FF}, {30, 14, 0, 0, 0x00FF00}};
    add(gf_line(GF_GOURAUD, g, 2));
    GfVertex p[3] = {{0, 0, 0, 0, 0x101010}, {10, 0, 0, 0, 0x202020}, {0, 10, 0, 0, 0x303030}};
    add(gf_poly(GF_GOURAUD, p));
    ui_sprite_native_feed(ui_sprite_queue_length());
    const std::vector<SceneTri> t = tris();
    ASSERT_EQ(t.size(), 3u);
    // The line: 0.5 further at both ends along x, half a pixel either side in y.
    EXPECT_FLOAT_EQ(t[0].v[0].x, 10.0f);
    EXPECT_FLOAT_EQ(t[0].v[0].y, 10.5f - 0.1f - 0.5f);
    EXPECT_EQ(t[0].v[0].rgba, 0xFF0000FFu);
    EXPECT_EQ(t[0].v[2].rgba, 0xFF00FF00u);
    EXPECT_EQ(t[2].v[1].rgba, 0xFF202020u);
    EXPECT_EQ(t[2].category, SCENE_CAT_HUD);
}

// A shaded polygon is claimed only when its packet holds every vertex the code names: six words
// for a triangle, eight for a quad.
TEST_F(UiSprite, ShadedPolygonsShortOfTheirVerticesAreNotClaimed)
{
    struct Case {
        uint32_t code, words;
        uint32_t claimed;
    };
    const Case cases[] = {{0x30, 6, 1}, {0x30, 5, 0}, {0x38, 8, 1}, {0x38, 7, 0}, {0x38, 6, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " in " << c.words << " words");
        ui_sprite_reset_for_test();
        uint32_t w[8] = {};
        for (uint32_t k = 0; k < 8; k += 2) {
            w[k] = (k ? 0 : c.code << 24) | 0x204060u;
            w[k + 1] = (k * 4) << 16 | (k * 4);
        }
        add(gf_packet(w, c.words));
        EXPECT_EQ(ui_sprite_queue_length(), c.claimed);
    }
}

// The dormant text-sprite feature: a text routine's appended packets fed at once, sprites only
// after a draw mode.
void text_routine(CPUState *, uint32_t)
{
    GfRect r = {};
    r.flags = GF_TEXTURED;
    r.rgb = 0x808080;
    r.w = 8;
    r.h = 12;
    gf_rect(r); // before any draw mode: not a glyph
    const uint32_t mode[1] = {0xE1000000u | 2u << 7 | 12u};
    gf_packet(mode, 1);
    r.x = 8;
    gf_rect(r);
    r.x = 16;
    gf_rect(r);
}

TEST_F(UiSprite, TheTextSpriteFeatureFeedsWhatItsRoutineAppends)
{
    const uint32_t TEXT = 0x80030000u;
    UiSpriteBinding b = ui_sprite_binding();
    b.text_routines[1] = TEXT;
    b.text_conditions[1] = 7;
    ui_sprite_binding_set_for_test(&b);
    text_sprt_native_init(nullptr);
    const FeatureHook *h = text_sprt_native_hooks();
    EXPECT_EQ(h[0].guest_addr, TEXT);
    EXPECT_EQ(h[0].condition, 7u);
    EXPECT_EQ(h[1].guest_addr, 0u);
    gf_fake_function(TEXT, text_routine);
    native_scene_begin_frame((int32_t)tindrel_frame);
    EXPECT_EQ(text_sprt_native_hook(cpu, TEXT), 1);
    const std::vector<SceneTri> t = tris();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].tpage_x, 12 * 64);
    EXPECT_FLOAT_EQ(t[0].v[0].x, 8.0f);
    EXPECT_NE(t[0].prim, 0u);
    EXPECT_EQ(ui_sprite_queue_length(), 0u); // fed at once, not queued
}

TEST_F(UiSprite, CensusAndTraceLines)
{
    setenv("TINDREL_UISPRITE_CENSUS", "1", 1);
    setenv("TINDREL_UISPRITE_TRACE", "1", 1);
    setenv("TINDREL_UISPRITE_BBOX", "100", 1);
    env_switches_reread();
    const std::string log = test_capture_stderr([&] {
        add(draw_mode(2 << 7 | 12));
        add(sprite(10, 20, 8, 12));
        add(gf_packet((const uint32_t[]){0x02000000u}, 1)); // a fill: unclaimed
        ui_sprite_native_feed(ui_sprite_queue_length());
        tindrel_frame = 200;
        add(0);
    });
    unsetenv("TINDREL_UISPRITE_CENSUS");
    unsetenv("TINDREL_UISPRITE_TRACE");
    unsetenv("TINDREL_UISPRITE_BBOX");
    env_switches_reread();
    for (const char *line :
         {"[uirank f=100] chain=0 ranked=0\n", "[uispec f=100] refused=0\n",
          "[census f=100 UI-UNCLAIMED] 02=1\n",
          "[census f=100 UI-SEMI] sprt=0/0/0/0 ft4=0/0/0/0 f4=0/0/0/0 g=0/0/0/0 line=0/0/0/0 split=0\n",
          "[bbox vbl=100 sprt] n=1 x=[10,18] y=[20,32]\n",
          // The draw mode's and the sprite's identities take in the packets written after them.
          "[census f=200 UI-SPRITE] fed=1 sprt=1 mutated=2 lost=0 verified=0 stale=0 abr=0 ft4=0 "
          "bar=0 panel=0 line=0 sprt_n=1 fade=0 freeze_mask=0\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

} // namespace
