// The probe string of the demo font through the 2D list draw into an offscreen target on
// lavapipe (validation on): the picture is saved, and each digit's lit columns sit where
// text_measure puts its cell.
#include "core/native/native_layout.h"
#include "core/native/paths/text/glyph_font.h"
#include "core/native/paths/text/text_mesh.h"
#include "core/rhi/rhi_vulkan.h"
#include "refcore/refgpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_font.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char PROBE[] = "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ .:'%/?+^";
const uint32_t W = 1280, H = 128;
const float X0 = 0.1f, Y0 = 0.2f, HEIGHT = 0.25f;

TEST(TextPicture, ProbeStringDigitsSitWhereTheMeasurePutsThem)
{
    gf_reset();
    glyph_font_reset_for_test();
    gf_font1_demo(0x80100000u);
    glyph_harvest(gf_cpu());
    ASSERT_TRUE(glyph_font_loaded());
    std::vector<TextVertex> v(32768);
    const int n = text_build_mesh(PROBE, X0, Y0, HEIGHT, 0x606000, v.data(), (int)v.size());
    ASSERT_GT(n, 0);
    std::vector<uint8_t> px(W * H * 4);
    const std::string out = test_capture_stderr([&] {
        rhi_device *dev = rhi_create_headless("text-picture-test", W, H);
        if (!dev) {
            ADD_FAILURE() << "no headless device";
            return;
        }
        native_layout_set_device(dev);
        native_layout_set_window_size((int32_t)W, (int32_t)H);
        rhi_pipeline_desc d;
        memset(&d, 0, sizeof d);
        d.vertex_shader = "quad.vert.spv";
        d.fragment_shader = "quad.frag.spv";
        rhi_pipeline *pipe = rhi_create_pipeline(dev, &d);
        rhi_buffer *buf = rhi_create_ring_buffer_single(dev, (size_t)n * sizeof(rhi_vertex));
        if (pipe && buf && rhi_begin_frame(dev) == 1) {
            rhi_begin_main_pass(dev, 0, 0, 0, 1);
            // Panel units are window heights.
            EXPECT_EQ(native_draw_2d_list(v.data(), n, buf, n, 2.0f * H / W, 2.0f, 0, 0, pipe, -1), 1);
            rhi_end_pass(dev);
            rhi_end_frame(dev);
            uint32_t w = 0, h = 0;
            EXPECT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
            EXPECT_EQ(w, W);
            EXPECT_EQ(h, H);
        } else {
            ADD_FAILURE() << "no pipeline, buffer or frame";
        }
        if (buf) rhi_destroy_buffer(dev, buf);
        if (pipe) rhi_destroy_pipeline(dev, pipe);
        native_layout_shutdown();
        rhi_destroy(dev);
    });
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    const std::string dir = test_binary_dir() + "/test-pictures/text";
    mkdir((test_binary_dir() + "/test-pictures").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(png_write_rgba((dir + "/probe.png").c_str(), px.data(), (int)W, (int)H), 0);

    // A column is lit when any of its pixels is (the text is 0x606000, lit or not).
    auto lit = [&](int x) {
        for (uint32_t y = 0; y < H; y++)
            if (px[(y * W + (uint32_t)x) * 4] > 40) return true;
        return false;
    };
    const float s = HEIGHT / 152.0f;
    for (int d = 0; d < 10; d++) {
        SCOPED_TRACE(d);
        const std::string prefix(PROBE, (size_t)d);
        const float left = (X0 + text_measure(prefix.c_str(), HEIGHT)) * H, right = left + 90.0f * s * H;
        // Every demo digit lights its first and its last column.
        EXPECT_TRUE(lit((int)left + 1)) << left;
        EXPECT_TRUE(lit((int)right - 2)) << right;
    }
    // Nothing left of the first cell, nothing past the string's measured end.
    for (int x = 0; x < (int)(X0 * H) - 1; x++) EXPECT_FALSE(lit(x)) << x;
    const float end = (X0 + text_measure(PROBE, HEIGHT)) * H;
    for (int x = (int)end + 1; x < (int)W; x++) EXPECT_FALSE(lit(x)) << x;
}

} // namespace
