// tests/core/native/native_test_rig.cpp: see native_test_rig.h.
#include "tests/core/native/native_test_rig.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "tests/support/test_env.h"
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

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
    ASSERT_TRUE(g_native.active) << out;
}

void native_rig_shut_down(void)
{
    const std::string out = test_capture_stderr([] { native_shutdown(); });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
}

void native_rig_note_layout(void)
{
    static const int32_t LAYOUT[8] = {0, 0, 512, 240, 0, 8, 512, 224};
    native_note_display_env(LAYOUT[0], LAYOUT[1], LAYOUT[2], LAYOUT[3]);
    native_note_draw_env(LAYOUT[4], LAYOUT[5], LAYOUT[6], LAYOUT[7]);
}

std::vector<uint8_t> native_rig_sample_texture(rhi_texture *tex)
{
    std::vector<uint8_t> px;
    rhi_device *dev = g_native.dev;
    uint32_t w = 0, h = 0;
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
        rhi_draw(dev, 6, 0);
        rhi_end_target_pass(dev, rt);
        rhi_end_frame(dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    px.resize((size_t)w * h * 4);
    if (!rhi_read_texture(dev, rt, px.data(), px.size(), &w, &h)) px.clear();
    rhi_wait_idle(dev);
    rhi_destroy_texture(dev, rt);
    return px;
}
