// Recording: the scaled and clamped scissor, passes on the offscreen target and render
// targets, blits between them, binds of rings, textures and uniform sets with a bound
// pipeline, a drawn picture, and the gpu-audit's counts.
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <thread>

namespace {

rhi_pipeline_desc quad_desc(void)
{
    rhi_pipeline_desc d = {};
    d.vertex_shader = "quad.vert.spv";
    d.fragment_shader = "quad.frag.spv";
    return d;
}

} // namespace

TEST(RhiScissor, ScaledAndClamped)
{
    const struct {
        const char *what;
        uint32_t swap_w, target_w, target_h;
        int32_t x, y, w, h;
        int32_t wx, wy;
        uint32_t ww, wh;
    } cases[] = {
        {"a 2560 target over a 1280 swapchain doubles", 1280, 2560, 1440, 10, 20, 100, 50, 20, 40,
         200, 100},
        {"a 1920 target is not a multiple: as given", 1280, 1920, 1080, 10, 20, 100, 50, 10, 20,
         100, 50},
        {"the swapchain's own size", 1280, 1280, 720, 10, 20, 100, 50, 10, 20, 100, 50},
        {"a negative x shortens the width", 1280, 1280, 720, -10, 0, 30, 30, 0, 0, 20, 30},
        {"a negative y shortens the height", 1280, 1280, 720, 0, -40, 30, 30, 0, 0, 30, 0},
        {"past the edge: cut", 1280, 1280, 720, 1200, 700, 200, 50, 1200, 700, 80, 20},
        {"wholly outside: no width", 1280, 1280, 720, 1300, 0, 20, 20, 1300, 0, 0, 20},
        {"no swapchain width: never scaled", 0, 2560, 1440, 10, 20, 100, 50, 10, 20, 100, 50},
        {"a negative width counts as 0", 1280, 1280, 720, 5, 5, -3, 4, 5, 5, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const VkRect2D r = rhi_vk_scissor(c.swap_w, c.target_w, c.target_h, c.x, c.y, c.w, c.h);
        EXPECT_EQ(r.offset.x, c.wx);
        EXPECT_EQ(r.offset.y, c.wy);
        EXPECT_EQ(r.extent.width, c.ww);
        EXPECT_EQ(r.extent.height, c.wh);
    }
}

TEST(RhiRecord, NothingOutsideAFrame)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_draw(dev, 3, 0);
        EXPECT_EQ(rhi_draw_count(dev), 0u);
        rhi_begin_main_pass(dev, 1, 0, 0, 1);
        rhi_end_pass(dev);
        rhi_set_scissor(dev, 0, 0, 4, 4);
        rhi_bind_vertex_buffer(dev, nullptr);
        uint32_t w = 9, h = 9;
        rhi_target_size(dev, &w, &h);
        EXPECT_EQ(w + h, 0u);
        // A plain texture is no render target: its pass records nothing.
        rhi_texture *plain = rhi_create_texture(dev, 4, 4);
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_begin_target_pass(dev, plain, 1, 1, 1, 1);
        rhi_target_size(dev, &w, &h);
        EXPECT_EQ(w + h, 0u);
        rhi_end_target_pass(dev, plain);
        rhi_end_frame(dev);
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, plain);
    });
}

// A triangle over a cleared main pass, a render target filled by its own pass and blitted
// onto part of the picture, read back and saved.
TEST(RhiRecord, PassesBlitsAndAPicture)
{
    with_device(64, 48, [](rhi_device *dev) {
        rhi_pipeline_desc d = quad_desc();
        rhi_pipeline *p = rhi_create_pipeline(dev, &d);
        rhi_texture *rt = rhi_create_render_target(dev, 16, 16);
        rhi_texture *rt2 = rhi_create_render_target(dev, 8, 8);
        ASSERT_TRUE(p && rt && rt2);
        const std::vector<rhi_vertex> tri = {vertex(-0.8f, -0.8f, 0.5f, rgba8(255, 0, 0, 255)),
                                             vertex(0.8f, -0.8f, 0.5f, rgba8(0, 255, 0, 255)),
                                             vertex(0.0f, 0.8f, 0.5f, rgba8(0, 0, 255, 255))};
        rhi_buffer *ring = rhi_create_ring_buffer_single(dev, tri.size() * sizeof(rhi_vertex));
        rhi_buffer_write(ring, tri.data(), tri.size() * sizeof(rhi_vertex));

        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_begin_target_pass(dev, rt, 1, 1, 0, 1); // yellow
        uint32_t w = 0, h = 0;
        rhi_target_size(dev, &w, &h);
        EXPECT_EQ(w * 100 + h, 1616u);
        rhi_end_target_pass(dev, rt);
        rhi_blit_target(dev, rt2, rt);
        rhi_begin_main_pass(dev, 0.1f, 0.1f, 0.1f, 1);
        rhi_target_size(dev, &w, &h);
        EXPECT_EQ(w * 100 + h, 6448u);
        rhi_bind_pipeline(dev, p);
        rhi_bind_vertex_buffer(dev, ring);
        rhi_set_scissor(dev, 0, 0, 64, 48);
        rhi_draw(dev, 3, 0);
        EXPECT_EQ(rhi_draw_count(dev), 1u);
        rhi_reset_scissor(dev);
        rhi_end_pass(dev);
        // The offscreen picture into a target, then the small target over the whole picture.
        rhi_blit_offscreen_to_texture(dev, rt, 0, 0, 64, 48);
        rhi_offscreen_to_shader_read(dev);
        rhi_blit_target_to_offscreen(dev, rt2);
        rhi_end_frame(dev);

        std::vector<uint8_t> px(64 * 48 * 4);
        ASSERT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
        save_picture("target-blitted-over-offscreen", px, 64, 48);
        EXPECT_EQ(px[0], 255); // rt2 (yellow) stretched over the whole picture
        EXPECT_EQ(px[1], 255);
        EXPECT_EQ(px[2], 0);
        std::vector<uint8_t> tpx(16 * 16 * 4);
        ASSERT_EQ(rhi_read_texture(dev, rt, tpx.data(), tpx.size(), &w, &h), 1);
        save_picture("triangle-in-a-target", tpx, 16, 16);
        const uint8_t *mid = &tpx[(8 * 16 + 8) * 4];
        EXPECT_GT(mid[0] + mid[1] + mid[2], 200); // the triangle's centre
        EXPECT_NEAR(tpx[0], 26, 1);               // the clear colour in a corner
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, ring);
        rhi_destroy_texture(dev, rt);
        rhi_destroy_texture(dev, rt2);
        rhi_destroy_pipeline(dev, p);
    });
}

// Main pass load keeps the colour; the offscreen sampled set is written once per offscreen
// image and bound with a pipeline that reads set 0.
TEST(RhiRecord, LoadPassAndOffscreenSampledSet)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_pipeline_desc d = quad_desc();
        d.fragment_shader = "blit.frag.spv";
        d.vertex_shader = "psx_sample.vert.spv";
        d.uses_set[0] = 1;
        rhi_pipeline *p = rhi_create_pipeline(dev, &d);
        ASSERT_NE(p, nullptr);
        for (int f = 0; f < 3; f++) {
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            rhi_begin_main_pass(dev, 0, 0.5f, 0, 1);
            rhi_end_pass(dev);
            rhi_begin_main_pass_load(dev);
            rhi_end_pass(dev);
            rhi_offscreen_to_shader_read(dev);
            rhi_bind_pipeline(dev, p);
            rhi_bind_offscreen_sampled(dev, 0);
            EXPECT_EQ(dev->off_sampled_generation[dev->frame], dev->offscreen_generation);
            rhi_offscreen_to_transfer_src(dev);
            rhi_end_frame(dev);
            if (f == 1) dev->offscreen_generation++; // as a rebuilt offscreen image does
        }
        std::vector<uint8_t> px(16 * 16 * 4);
        uint32_t w, h;
        ASSERT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
        EXPECT_NEAR(px[1], 128, 1); // the loaded pass kept the clear
        rhi_wait_idle(dev);
        rhi_destroy_pipeline(dev, p);
    });
}

// A ring of G = 4 bound, written and bound again in one frame is bound at generations 0 and 1;
// uniform-set binds need a bound pipeline and mark their blocks.
TEST(RhiRecord, RingAndUniformBinds)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_buffer *ring = rhi_create_ring_buffer(dev, 3 * sizeof(rhi_vertex), 4);
        rhi_ubo *u = rhi_create_ubo(dev, 64, 4);
        rhi_pipeline_desc d = quad_desc();
        d.ubo_set3 = 1;
        rhi_pipeline *p = rhi_create_pipeline(dev, &d);
        ASSERT_TRUE(ring && u && p);
        const std::vector<rhi_vertex> tri(3, vertex(0, 0, 0.5f, 0));
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        rhi_ubo_bind_pair(dev, u, 0, 1); // no pipeline bound yet: nothing
        EXPECT_EQ(u->bound[0], 0);
        rhi_bind_pipeline(dev, p);
        rhi_bind_vertex_buffer(dev, ring);
        EXPECT_EQ(ring->generation, 0u);
        EXPECT_EQ(ring->bound, 1);
        rhi_buffer_write(ring, tri.data(), tri.size() * sizeof(rhi_vertex));
        EXPECT_EQ(ring->generation, 1u);
        rhi_bind_vertex_buffer(dev, ring);
        EXPECT_EQ(ring->generation, 1u);
        rhi_ubo_bind_pair(dev, u, 0, 1);
        EXPECT_EQ(u->bound[0], 1);
        EXPECT_EQ(u->bound[1], 1);
        rhi_ubo_bind_pair(dev, u, 2, 4); // beyond the count: nothing
        EXPECT_EQ(u->bound[2], 0);
        const uint8_t block[64] = {7};
        rhi_ubo_write(u, 0, block, sizeof block);
        EXPECT_EQ(u->generations[0], 1u);
        rhi_ubo_bind_pair(dev, u, 0, 1);
        rhi_draw(dev, 3, 0);
        rhi_end_pass(dev);
        rhi_end_frame(dev);
        rhi_wait_idle(dev);
        rhi_destroy_pipeline(dev, p);
        rhi_destroy_ubo(dev, u);
        rhi_destroy_buffer(dev, ring);
    });
}

// With the audit flag up every Vulkan call and mapped write of the RHI is counted, on the
// audited thread only; 32 names at most are kept, each once.
TEST(RhiAudit, CallsAndWrites)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_pipeline_desc d = quad_desc();
        rhi_pipeline *p = rhi_create_pipeline(dev, &d);
        rhi_buffer *vb = rhi_create_vertex_buffer(dev, 3 * sizeof(rhi_vertex));
        ASSERT_TRUE(p && vb);
        rhi_audit_set_thread();
        const uint32_t calls = rhi_audit_call_count(), writes = rhi_audit_write_count();
        const uint64_t bytes = rhi_audit_write_bytes();
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        rhi_bind_pipeline(dev, p);
        rhi_bind_vertex_buffer(dev, vb);
        rhi_audit_flag = 1;
        rhi_draw(dev, 3, 0);
        rhi_buffer_write(vb, "abcdef", 6);
        std::thread other([] {
            rhi_audit_vk_call("vkCmdDraw");
            rhi_audit_buffer_write(100);
        });
        other.join();
        rhi_audit_flag = 0;
        rhi_draw(dev, 3, 0); // flag down: not counted
        rhi_end_pass(dev);
        rhi_end_frame(dev);
        EXPECT_EQ(rhi_audit_call_count() - calls, 1u);
        EXPECT_EQ(rhi_audit_write_count() - writes, 1u);
        EXPECT_EQ(rhi_audit_write_bytes() - bytes, 6u);
        const char *names[40];
        int n = rhi_audit_call_names(names, 40);
        ASSERT_GE(n, 1);
        EXPECT_STREQ(names[n - 1], "vkCmdDraw");
        // The same name again is counted, not recorded again; past 32 names nothing is kept.
        static std::string made[40];
        for (int i = 0; i < 40; i++)
            made[i] = "vkFake" + std::to_string(i);
        const std::string same_text("vkCmdDraw");
        rhi_audit_vk_call(same_text.c_str());
        EXPECT_EQ(rhi_audit_call_names(names, 40), n);
        for (int i = 0; i < 40; i++)
            rhi_audit_vk_call(made[i].c_str());
        EXPECT_EQ(rhi_audit_call_names(names, 40), 32);
        EXPECT_EQ(rhi_audit_call_count() - calls, 42u);
        EXPECT_EQ(rhi_audit_call_names(names, 3), 3);
        EXPECT_EQ(rhi_audit_call_names(nullptr, 3), 0);
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, vb);
        rhi_destroy_pipeline(dev, p);
    });
}

// Indexed draws of the overlay layout: two quads from one index buffer, the second through a
// vertex offset, in 16- and 32-bit indices, blended over the clear by their alpha; the first
// quad's right half cut by the scissor. The index buffer of each frame slot is its own.
TEST(RhiRecord, IndexedOverlayDraws)
{
    with_device(64, 32, [](rhi_device *dev) {
        rhi_pipeline_desc d = {};
        d.vertex_shader = "devui.vert.spv";
        d.fragment_shader = "devui.frag.spv";
        d.ui_vertex = 1;
        d.uses_set[0] = 1;
        d.push_constant_size = 16;
        d.blend_mode = 5;
        rhi_pipeline *p = rhi_create_pipeline(dev, &d);
        rhi_texture *white = rhi_create_texture(dev, 1, 1);
        ASSERT_TRUE(p && white);
        const uint32_t texel = 0xFFFFFFFFu;
        rhi_update_texture(dev, white, &texel);
        // Quads in pixels (y down): red at x 0..32, green at x 32..64 at half alpha.
        auto quad = [](float x0, float x1, uint32_t color) {
            return std::vector<rhi_ui_vertex>{{{x0, 0}, {0, 0}, color},
                                              {{x1, 0}, {1, 0}, color},
                                              {{x1, 32}, {1, 1}, color},
                                              {{x0, 32}, {0, 1}, color}};
        };
        std::vector<rhi_ui_vertex> verts = quad(0, 32, rgba8(255, 0, 0, 255));
        const std::vector<rhi_ui_vertex> second = quad(32, 64, rgba8(0, 255, 0, 128));
        verts.insert(verts.end(), second.begin(), second.end());
        const uint16_t idx16[6] = {0, 1, 2, 0, 2, 3};
        const uint32_t idx32[6] = {0, 1, 2, 0, 2, 3};
        rhi_buffer *vb = rhi_create_vertex_buffer(dev, verts.size() * sizeof(rhi_ui_vertex));
        rhi_buffer *ib[2] = {rhi_create_index_buffer(dev, sizeof idx32),
                             rhi_create_index_buffer(dev, sizeof idx32)};
        ASSERT_TRUE(vb && ib[0] && ib[1]);
        EXPECT_EQ(rhi_create_index_buffer(dev, 0), nullptr);
        rhi_buffer_write(vb, verts.data(), verts.size() * sizeof(rhi_ui_vertex));
        const float transform[4] = {2.0f / 64, -2.0f / 32, -1.0f, 1.0f};
        for (uint32_t index_bytes : {2u, 4u}) {
            SCOPED_TRACE(index_bytes);
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            const uint32_t slot = rhi_frame_slot(dev);
            EXPECT_LT(slot, 2u);
            if (index_bytes == 2)
                rhi_buffer_write(ib[slot], idx16, sizeof idx16);
            else
                rhi_buffer_write(ib[slot], idx32, sizeof idx32);
            rhi_begin_main_pass(dev, 0, 0, 1, 1);
            rhi_bind_pipeline(dev, p);
            rhi_push_constants(dev, transform, sizeof transform);
            rhi_bind_texture(dev, white, 0);
            rhi_bind_vertex_buffer(dev, vb);
            rhi_bind_index_buffer(dev, ib[slot], 3); // no such index size: nothing bound
            rhi_bind_index_buffer(dev, ib[slot], index_bytes);
            const uint32_t before = rhi_draw_count(dev);
            rhi_set_scissor(dev, 0, 0, 16, 32);
            rhi_draw_indexed(dev, 6, 0, 0);
            rhi_set_scissor(dev, 32, 0, 32, 32);
            rhi_draw_indexed(dev, 6, 0, 4);
            EXPECT_EQ(rhi_draw_count(dev) - before, 2u);
            rhi_end_pass(dev);
            rhi_end_frame(dev);
            std::vector<uint8_t> px(64 * 32 * 4);
            uint32_t w, h;
            ASSERT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
            if (index_bytes == 4) save_picture("indexed-overlay-draws", px, 64, 32);
            auto at = [&](int x, int y) { return &px[((size_t)y * 64 + x) * 4]; };
            const uint8_t *red = at(8, 16), *cut = at(24, 16), *green = at(48, 16);
            EXPECT_EQ(red[0], 255);
            EXPECT_EQ(red[2], 0);
            EXPECT_EQ(cut[0], 0); // outside the scissor: the clear
            EXPECT_EQ(cut[2], 255);
            EXPECT_NEAR(green[1], 128, 1); // half green over blue
            EXPECT_NEAR(green[2], 127, 1);
        }
        rhi_wait_idle(dev);
        rhi_destroy_buffer(dev, vb);
        rhi_destroy_buffer(dev, ib[0]);
        rhi_destroy_buffer(dev, ib[1]);
        rhi_destroy_texture(dev, white);
        rhi_destroy_pipeline(dev, p);
    });
    EXPECT_EQ(rhi_frame_slot(nullptr), 0u);
}
