// tests/core/native/native_test_rig.cpp: see native_test_rig.h.
#include "tests/core/native/native_test_rig.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_pipeline.h"
#include "core/native/native_prepass.h"
#include "core/native/native_settings.h"
#include "core/native/vram_mirror.h"
#include "core/native/native_state.h"
#include "tests/support/test_env.h"
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

// The rig's device idle before a test changes the environment (see test_setenv).
static void wait_for_device(void)
{
    // With no device there is nothing to wait for, so the hook does nothing.
    if (g_native.dev) rhi_wait_idle(g_native.dev);
}

void native_rig_bring_up(void)
{
    const std::string out = test_capture_stderr([] {
        NativeOptions opts = {};
        opts.renderer = 1;
        opts.headless = 1;
        opts.wants_captures = 1;
        opts.raster_quantize = -1;
        native_bring_up(&opts, 640, 448);
    });
    // A failed assertion leaves only this function: the wait hook is not registered, but the
    // caller carries on unless it checks for the failure.
    ASSERT_TRUE(g_native.active) << out;
    test_env_set_wait(wait_for_device);
    // A frame of these tests draws with the mod pipelines its first use built.
    native_mod_pipelines_wait_for_tests(1);
}

void native_rig_shut_down(void)
{
    // The hook goes first, because it waits on the device that the shutdown takes down.
    test_env_set_wait(nullptr);
    const std::string out = test_capture_stderr([] { native_shutdown(); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
}

void native_rig_note_layout(void)
{
    // Display area, then draw clip, each as x, y, width, height. The clip starts at row 8 because
    // (240 - 224) / 2 leaves 8 rows above and below.
    static const int32_t LAYOUT[8] = {0, 0, 512, 240, 0, 8, 512, 224};
    native_note_display_env(LAYOUT[0], LAYOUT[1], LAYOUT[2], LAYOUT[3]);
    native_note_draw_env(LAYOUT[4], LAYOUT[5], LAYOUT[6], LAYOUT[7]);
}

std::vector<uint8_t> native_rig_sample_texture(rhi_texture *tex)
{
    std::vector<uint8_t> px;
    rhi_device *dev = g_native.dev;
    uint32_t w = 0, h = 0;
    // The size comes first because the render target and the pixel buffer are both made from it.
    if (!rhi_texture_size(tex, &w, &h)) return px;
    rhi_texture *rt = rhi_create_render_target(dev, w, h);
    if (!rt) return px;
    const std::string out = test_capture_stderr([&] {
        if (!rhi_begin_frame(dev)) return;
        rhi_begin_target_pass(dev, rt, 0, 0, 0, 1);
        rhi_set_viewport(dev, w, h);
        rhi_bind_pipeline(dev, g_native.pipe_blit);
        rhi_bind_texture(dev, tex, 0);
        rhi_bind_vertex_buffer(dev, g_native.full_quad_vb);
        // Six vertices: the two triangles of the full quad.
        rhi_draw(dev, 6, 0);
        rhi_end_target_pass(dev, rt);
        rhi_end_frame(dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    px.resize((size_t)w * h * 4);
    if (!rhi_read_texture(dev, rt, px.data(), px.size(), &w, &h)) px.clear();
    // The target may still be in use by the device, so it is destroyed only once the device is
    // idle.
    rhi_wait_idle(dev);
    rhi_destroy_texture(dev, rt);
    return px;
}

std::string native_rig_draw_scene_frame(std::vector<uint8_t> *rgba, int32_t *w, int32_t *h)
{
    rhi_device *dev = g_native.dev;
    rhi_texture *target = native_render_target();
    uint32_t tw = 0, th = 0;
    EXPECT_TRUE(rhi_texture_size(target, &tw, &th));
    const std::string out = test_capture_stderr([&] {
        // The lock covers only the VRAM sync and is released before any frame work starts.
        native_vram_lock();
        native_vram_sync();
        native_vram_unlock();
        native_ensure_key_targets((int32_t)tw, (int32_t)th);
        // If no frame can begin, rgba, w and h stay as the caller passed them.
        if (!rhi_begin_frame(dev)) return;
        native_vram_upload();
        // Images are made here, before the draws that ask for them, so one first asked for in this
        // frame appears in the next. Tests of replaced textures therefore draw two frames.
        native_hd_cache_upload();
        native_depth_prepass();
        native_key_passes(1, (int32_t)tw, (int32_t)th);
        rhi_begin_target_pass(dev, target, 0, 0, 0, 1);
        // Set for the scene draw, which goes into this target, and put back to 0 x 0 after the
        // frame.
        native_set_current_target_size((int32_t)tw, (int32_t)th);
        native_draw_scene(1);
        rhi_end_target_pass(dev, target);
        // The main pass is opened and closed without draws; the picture is read from the render
        // target instead.
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        rhi_end_pass(dev);
        rhi_end_frame(dev);
        native_set_current_target_size(0, 0);
        rgba->resize((size_t)tw * th * 4);
        uint32_t rw = 0, rh = 0;
        if (!rhi_read_texture(dev, target, rgba->data(), rgba->size(), &rw, &rh)) rgba->clear();
        *w = (int32_t)rw;
        *h = (int32_t)rh;
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    return out;
}
