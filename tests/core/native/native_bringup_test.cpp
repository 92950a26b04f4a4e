// The native renderer's bring-up and shutdown on lavapipe with the validation layer on (a
// validation line fails the test): the headless device of screenshot runs, the runs that want
// no renderer, pipeline groups that fail whole, required pipelines that abort the bring-up, and
// (under Xvfb) the window that a failed bring-up destroys.
#include "core/host/base/env_switches.h"
#include "core/native/native_overlay_lists.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/rhi/rhi_vulkan.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Zeroing first leaves the fields not named here at 0. Renderer, headless and wants_captures are
// all 1 because a headless run makes a device just when captures are wanted; the tests copy these
// options and change single fields.
NativeOptions headless_shots(void)
{
    NativeOptions o = {};
    o.renderer = 1;
    o.headless = 1;
    o.wants_captures = 1;
    o.vsync = -1;
    o.raster_quantize = -1;
    return o;
}

// Runs bring-up then shutdown with stderr captured; the bring-up's result through rc.
std::string bring_up_and_down(const NativeOptions *o, int w, int h, int *rc,
                              void (*while_up)(void) = nullptr)
{
    // Bring-up, callback and shutdown share one capture, so a validation line printed while the
    // device is torn down is caught as well. Shutdown runs whatever the bring-up returned, which
    // also puts it through the failed and refused bring-ups.
    const std::string out = test_capture_stderr([&] {
        *rc = native_bring_up(o, w, h);
        // The callback is a plain function pointer, so the lambdas passed here capture nothing and
        // read g_native instead. It runs even when rc is not 0, and an ASSERT inside it leaves
        // just the callback, so the shutdown still follows.
        if (while_up) while_up();
        native_shutdown();
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    EXPECT_FALSE(native_is_active());
    return out;
}

// One embedded module found nowhere: the pipelines using it fail.
void break_shader(const char *module) { rhi_withhold_shader_for_tests(module); }
// The tests call this straight after the captured run and before their checks, so that a later
// bring-up finds the module again.
void unbreak_shaders(void) { rhi_withhold_shader_for_tests(nullptr); }

TEST(NativeBringUp, RunsThatWantNoRenderer)
{
    // The bring-ups here give 0 or 1, so a start value of -1 shows a result that was never stored.
    int rc = -1;
    std::string out = test_capture_stderr([&] { rc = native_bring_up(nullptr, 640, 480); });
    // A result of 0 means that nothing failed, not that a renderer exists. Hence the separate
    // check of native_is_active.
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(native_is_active());

    NativeOptions refcore = headless_shots();
    refcore.renderer = 0;
    out = bring_up_and_down(&refcore, 640, 480, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.find("Vulkan"), std::string::npos) << "headless refcore made a device: " << out;

    // Here the renderer is asked for but nothing would read its pictures. The request is dropped
    // with a message and still counts as success, unlike renderer 0, which is expected to leave no
    // Vulkan text at all.
    NativeOptions no_shots = headless_shots();
    no_shots.wants_captures = 0;
    out = bring_up_and_down(&no_shots, 640, 480, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("--renderer vk ignored under --headless (no screenshots requested)"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("[sbox]"), std::string::npos) << "the probe is not armed: " << out;
    EXPECT_EQ(out.find("Vulkan vk window up"), std::string::npos) << out;
}

// This runs as part of a while_up callback, between bring-up and shutdown, since the handles exist
// just then. It returns void because ASSERT_NE needs that, and a null device ends the checks
// before the long lists.
void expect_every_builtin(void)
{
    const NativeState &n = g_native;
    EXPECT_TRUE(n.active);
    EXPECT_TRUE(n.headless);
    EXPECT_EQ(n.window, nullptr);
    ASSERT_NE(n.dev, nullptr);
    // The order fixes the index in a failure message: "required pipeline 12" is pipe_tex_sub.
    rhi_pipeline *const required[] = {
        n.pipe_blit,        n.pipe_vram_sample, n.pipe_ut_opaque,      n.pipe_ut_alpha,
        n.pipe_shadow_decal, n.pipe_ut_sub,     n.pipe_ut_sub_flat,    n.pipe_prepass,
        n.pipe_ut_add,      n.pipe_tex_opaque,  n.pipe_tex_alpha,      n.pipe_tex_add,
        n.pipe_tex_sub,     n.pipe_freeze_overlay, n.pipe_freeze_blit, n.pipe_resolve,
    };
    for (size_t i = 0; i < sizeof required / sizeof required[0]; i++)
        EXPECT_NE(required[i], nullptr) << "required pipeline " << i;
    // A bring-up can succeed without pipelines of this list, as KeyGroupFailsWhole shows, so rc
    // alone would not reveal a missing one.
    rhi_pipeline *const optional[] = {
        n.pipe_portal_inside, n.pipe_portal_mask, n.pipe_tex_qadd,   n.pipe_ut_qadd,
        n.pipe_shadow_decal_tex, n.pipe_hd_overlay, n.pipe_hd_cutout, n.pipe_holefill_hd,
        n.pipe_front_ut,    n.pipe_front_tex,   n.pipe_front_hd,     n.pipe_hd_alpha,
        n.pipe_hd_add,      n.pipe_overlay_resolve, n.pipe_occl_downsample,
        n.pipe_holefill_ut, n.pipe_holefill_tex, n.pipe_holefill_fill,
        n.pipe_terrain_key, n.pipe_terrain_key_cutout, n.pipe_moby_rank, n.pipe_moby_rank_cutout,
    };
    for (size_t i = 0; i < sizeof optional / sizeof optional[0]; i++)
        EXPECT_NE(optional[i], nullptr) << "optional pipeline " << i << " on lavapipe";
    for (int b = 0; b < 5; b++) EXPECT_NE(n.pipe_overlay_ut[b], nullptr) << "overlay_ut " << b;
    // STP_SELECT 0 with every blend, 1 with blend 0, 2 with blends 2..4.
    const int made[15] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    // A slot is STP_SELECT * 5 + blend: slot 5 is select 1 with blend 0, and slots 12 to 14 are
    // select 2 with blends 2 to 4. Comparing both ways also fails on a pipeline in a slot that
    // must stay null.
    for (int s = 0; s < 15; s++)
        EXPECT_EQ(n.pipe_overlay_tex[s] != nullptr, made[s] == 1) << "overlay_tex slot " << s;
    rhi_buffer *const bufs[] = {n.display_quad_vb, n.scene_vb, n.full_quad_vb, n.stats_vb,
                                n.mod_overlay_vb, n.stats_quad_vb, n.menu_quad_vb, n.toast_vb,
                                n.toast_quad_vb[0], n.toast_quad_vb[1], n.prepass_vb, n.key_vb,
                                n.menu_panel_vb, n.menu_text_vb};
    for (size_t i = 0; i < sizeof bufs / sizeof bufs[0]; i++)
        EXPECT_NE(bufs[i], nullptr) << "buffer " << i;
    EXPECT_EQ(n.version_vb, nullptr) << "made by the frame function on first need";
    EXPECT_NE(n.vram_image, nullptr);
    EXPECT_NE(n.white_tex, nullptr);
    EXPECT_NE(n.occl_grid, nullptr);
    EXPECT_TRUE(native_occlusion_available());
}

TEST(NativeBringUp, HeadlessDeviceMakesEveryBuiltin)
{
    // The width of 0 and the height of -5 below try both kinds of unusable size in one run.
    const NativeOptions o = headless_shots();
    int rc = -1;
    const std::string out = bring_up_and_down(&o, 0, -5, &rc, [] {
        expect_every_builtin();
        // A window size of 0 or less brings up 1280 x 720.
        EXPECT_EQ(g_native.window_w, 1280);
        EXPECT_EQ(g_native.window_h, 720);
    });
    EXPECT_EQ(rc, 0);
    // The pattern stops inside the quoted device name, because the text after llvmpipe varies with
    // the driver build.
    EXPECT_NE(out.find("Vulkan vk window up (1280x720, device='llvmpipe"), std::string::npos) << out;
    EXPECT_NE(out.find("depth: screen-affine z_ndc=1-1/vz (default)"), std::string::npos) << out;
    EXPECT_NE(out.find("Vulkan native renderer window shut down"), std::string::npos) << out;
    EXPECT_EQ(out.find("display-seam fence"), std::string::npos) << out;
}

TEST(NativeBringUp, SettingsFromTheOptions)
{
    // Some values are outside what the getters report: ssaa 0 reads back as 1 and aspect -2 as
    // 0.0. The others must arrive unchanged, apart from the derived raster_quantize.
    NativeOptions o = headless_shots();
    o.ssaa = 0;
    o.vertex_precision = 1;
    o.raster_quantize = -1; // integer vertices: 1
    o.dither = 1;
    o.aspect = -2;
    o.texture_mapping = 1;
    test_setenv("TINDREL_DEPTH_AFFINE", "0");
    // A changed variable takes effect through this reread, so it has to come before the bring-up
    // that logs the depth mode.
    env_switches_reread();
    int rc = -1;
    const std::string out = bring_up_and_down(&o, 320, 240, &rc, [] {
        EXPECT_EQ(native_get_ssaa(), 1);
        EXPECT_EQ(native_get_vertex_precision(), 1);
        EXPECT_EQ(native_get_raster_quantize(), 1);
        EXPECT_EQ(native_get_dither(), 1);
        EXPECT_EQ(native_get_aspect(), 0.0f);
        EXPECT_EQ(native_get_texture_mapping(), 1);
        EXPECT_TRUE(native_owns_display());
    });
    // Cleared and reread before the checks, so that later bring-ups log the default depth mode
    // again, which HeadlessDeviceMakesEveryBuiltin expects.
    test_setenv("TINDREL_DEPTH_AFFINE", nullptr);
    env_switches_reread();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("depth: legacy z=vz/(vz+4096) (TINDREL_DEPTH_AFFINE=0)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("texture-mapping: affine (PSX screen-linear)"), std::string::npos) << out;
    // Puts the settings back once the run is over, so that the affine mapping and integer vertices
    // chosen here do not carry into other tests.
    native_settings_reset_for_tests();
}

TEST(NativeBringUp, RequiredPipelineFailureAbortsHeadless)
{
    const NativeOptions o = headless_shots();
    // pipe_tex_sub uses this module and is on the required list, so withholding it must end the
    // whole bring-up with rc 1 rather than leave a renderer with gaps.
    break_shader("psx_scene.frag.spv");
    int rc = -1;
    const std::string out = bring_up_and_down(&o, 640, 480, &rc);
    unbreak_shaders();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("pipe_tex_sub"), std::string::npos) << out;
    EXPECT_NE(out.find("RHI setup failed; continuing without native renderer"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Vulkan vk window up"), std::string::npos) << out;
    // Read after the shutdown has run too, so this covers the failed bring-up together with a
    // shutdown on what it left.
    EXPECT_EQ(g_native.dev, nullptr);
}

TEST(NativeBringUp, KeyGroupFailsWhole)
{
    const NativeOptions o = headless_shots();
    // Breaking the vertex module of the first key pipeline takes the rest of the group with it:
    // the key vertex buffer, both cutouts, the moby rank pass and with them occlusion. The
    // bring-up itself still returns 0.
    break_shader("terrain_key.vert.spv");
    int rc = -1;
    const std::string out = bring_up_and_down(&o, 640, 480, &rc, [] {
        EXPECT_TRUE(native_is_active()) << "the key group is optional";
        EXPECT_EQ(g_native.pipe_terrain_key, nullptr);
        EXPECT_EQ(g_native.key_vb, nullptr);
        EXPECT_EQ(g_native.pipe_terrain_key_cutout, nullptr);
        EXPECT_EQ(g_native.pipe_moby_rank, nullptr);
        EXPECT_EQ(g_native.pipe_moby_rank_cutout, nullptr);
        EXPECT_FALSE(native_occlusion_available());
    });
    unbreak_shaders();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("terrain key pass unavailable; LP key-resolve disabled"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("moby rank pass unavailable"), std::string::npos)
        << "the moby rank pipelines are never tried: " << out;
}

// Without the rank pass its cutout is not made; the key pass itself stays.
TEST(NativeBringUp, MobyRankMissingSkipsItsCutout)
{
    const NativeOptions o = headless_shots();
    int rc = -1;
    // The dependency runs one way. The rank pass needs the key pass, but losing the rank pass
    // costs just its own cutout, and the terrain cutout stays.
    break_shader("moby_rank.frag.spv");
    const std::string out = bring_up_and_down(&o, 640, 480, &rc, [] {
        EXPECT_NE(g_native.pipe_terrain_key, nullptr);
        EXPECT_EQ(g_native.pipe_moby_rank, nullptr);
        EXPECT_EQ(g_native.pipe_moby_rank_cutout, nullptr) << "not made without the rank pass";
        EXPECT_NE(g_native.pipe_terrain_key_cutout, nullptr);
    });
    unbreak_shaders();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("moby rank pass unavailable; same-moby painter select disabled"),
              std::string::npos) << out;
}

// A quad of two triangles from (x0, y0) to (x1, y1) in the list's units.
void quad(Native2dVertex *v, float x0, float y0, float x1, float y1, uint32_t rgba)
{
    // Both triangles share the diagonal from (x0, y0) to (x1, y1) and turn the same way. The
    // caller provides room for six vertices.
    const float p[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 6; i++) v[i] = {p[i][0], p[i][1], 0, rgba};
}

// The menu text and the mods' overlay text reach the picture where their units put them; the
// version line stays hidden until the frame set-up gives it an alpha.
TEST(NativeBringUp, OverlayListsDraw)
{
    const NativeOptions o = headless_shots();
    int rc = -1;
    bring_up_and_down(&o, 320, 240, &rc, [] {
        Native2dVertex menu[6], mods[6];
        quad(menu, 0, 0, 0.5f, 0.5f, 0xFF0000FFu);        // red: the top-left quarter (sx = sy = 2)
        // The unit is the window height, so a 320 x 240 window is 4/3 wide. The quad's x from
        // 0.833 to 1.333 becomes pixels 200 to 320 and its y from 0.5 to 1 becomes 120 to 240,
        // which holds the probe at (280, 200).
        quad(mods, 4.0f / 3 - 0.5f, 0.5f, 4.0f / 3, 1, 0xFF00FF00u); // green: bottom-right, window heights
        native_set_menu_tris(menu, 6);
        native_set_mod_overlay_tris(mods, 6);
        rhi_device *dev = g_native.dev;
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        // The pass starts from black, which the check for an empty top right corner relies on. The
        // draws must lie between this call and rhi_end_pass.
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        EXPECT_EQ(native_draw_menu_text(2, 2), 1);
        EXPECT_EQ(native_draw_mod_overlay(), 1);
        // The counter is compared with its own earlier value, since the test does not reset it. A
        // hidden version line must return 0 and leave the count alone.
        const uint32_t before = native_version_lines_drawn();
        EXPECT_EQ(native_draw_version_line(), 0);
        EXPECT_EQ(native_version_lines_drawn(), before);
        rhi_end_pass(dev);
        rhi_end_frame(dev);
        std::vector<uint8_t> px(320 * 240 * 4);
        uint32_t w = 0, h = 0;
        // The picture is read after the frame has ended. The buffer holds 320 * 240 pixels of 4
        // bytes.
        ASSERT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
        ASSERT_EQ(w, 320u);
        auto at = [&](int x, int y) { return &px[((size_t)y * w + x) * 4]; };
        EXPECT_EQ(at(40, 30)[0], 255) << "menu text, top left";
        EXPECT_EQ(at(40, 30)[1], 0);
        EXPECT_EQ(at(280, 200)[1], 255) << "mod text, bottom right";
        EXPECT_EQ(at(280, 200)[0], 0);
        // The OR is 0 just when red and green are both 0, so either list drawn in the wrong corner
        // fails here.
        EXPECT_EQ(at(280, 30)[0] | at(280, 30)[1], 0) << "nothing top right";
        // Emptied before the local vertex arrays go out of scope, so that no later draw finds this
        // test's lists.
        native_set_menu_tris(nullptr, 0);
        native_set_mod_overlay_tris(nullptr, 0);
    });
    EXPECT_EQ(rc, 0);
}

// Under Xvfb: a windowed bring-up that fails destroys its window, also an adopted one.
TEST(NativeBringUpWindow, FailureDestroysTheAdoptedWindow)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (the test runs under xvfb-run)";
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    NativeOptions o = headless_shots();
    o.headless = 0;
    // The window is made ahead of the bring-up with the same size, and the following bring-up
    // adopts it. That bring-up then owns it and must destroy it when it fails.
    const std::string pre = test_capture_stderr([&] { native_precreate_window(&o, 320, 240); });
    EXPECT_NE(pre.find("window precreated on the host thread (320x240)"), std::string::npos) << pre;
    break_shader("psx_scene.frag.spv");
    int rc = -1;
    const std::string out = bring_up_and_down(&o, 320, 240, &rc);
    unbreak_shaders();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("adopted precreated window (320x240)"), std::string::npos) << out;
    EXPECT_NE(out.find("RHI setup failed; continuing without native renderer"), std::string::npos)
        << out;
    // SDL numbers windows from 1 upwards and returns null for an id without a window, so scanning
    // the low ids finds a leftover without needing its pointer.
    for (Uint32 id = 1; id < 16; id++)
        EXPECT_EQ(SDL_GetWindowFromID(id), nullptr) << "window " << id << " is left";

    // The same windowed bring-up without the broken shader comes up in its window.
    const std::string up = bring_up_and_down(&o, 320, 240, &rc, [] {
        // The precreated window went with the failed run, so this bring-up has to make its own.
        EXPECT_NE(native_window(), nullptr);
        EXPECT_FALSE(native_is_fullscreen());
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(up.find("Vulkan vk window up (320x240, device='llvmpipe"), std::string::npos) << up;
    EXPECT_NE(up.find("no window icon available (icon data not linked)"), std::string::npos) << up;
    // Balances the SDL_InitSubSystem above, after the last shutdown has finished with its window.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace
