// Pipelines: the set-count rules and the device limit, vertex layouts, blend, stencil and
// depth modes as pixels on lavapipe, rebuilds after a toggle, mod words, builds on a worker
// (taken, abandoned, overtaken by a rebuild, outliving the device's destroy), the override
// folder and the embedded table's lookups.
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Derives pipelines from small changes to one quad descriptor and checks them by the tables the
// RHI computes from a descriptor, by the log text a call prints, and by pixels read back from a
// drawn frame. quad_desc supplies the shader pair that later tests vary field by field; render
// draws one frame and returns its picture, which pixel and expect_rgb then sample. Process-wide
// state is shared: the embedded shader table, which is read, and switches for the build delay and
// the shader folder, which a test clears again after use. A worker build is started, then polled
// or abandoned, and the running count must reach 0 before a destroy can free the device.
rhi_pipeline_desc quad_desc(void)
{
    rhi_pipeline_desc d = {};
    d.vertex_shader = "quad.vert.spv";
    d.fragment_shader = "quad.frag.spv";
    return d;
}

// One pipeline with the vertices it draws. render joins the vertices of several draws into a
// single buffer, so the order in the list is also the drawing order.
struct Draw {
    rhi_pipeline *pipeline;
    std::vector<rhi_vertex> vertices;
};

// One frame: the main pass cleared to the background, the draws in order; the picture read
// back as RGBA.
std::vector<uint8_t> render(rhi_device *dev, const float background[4],
                            const std::vector<Draw> &draws)
{
    std::vector<rhi_vertex> all;
    for (const Draw &d : draws)
        all.insert(all.end(), d.vertices.begin(), d.vertices.end());
    rhi_buffer *vb = rhi_create_vertex_buffer(dev, all.size() * sizeof(rhi_vertex));
    rhi_buffer_write(vb, all.data(), all.size() * sizeof(rhi_vertex));
    // EXPECT, not ASSERT: a fatal gtest assertion returns without a value, which does not compile
    // in a function returning a vector.
    EXPECT_EQ(rhi_begin_frame(dev), 1);
    rhi_begin_main_pass(dev, background[0], background[1], background[2], background[3]);
    uint32_t first = 0;
    for (const Draw &d : draws) {
        rhi_bind_pipeline(dev, d.pipeline);
        rhi_bind_vertex_buffer(dev, vb);
        rhi_draw(dev, (uint32_t)d.vertices.size(), first);
        // The running start of the next draw in the shared buffer, moved in the same order as the
        // join above. Draws of 6 and 6 vertices start at 0 and 6; a different order here would
        // draw one pipeline's vertices with another.
        first += (uint32_t)d.vertices.size();
    }
    rhi_end_pass(dev);
    rhi_end_frame(dev);
    uint32_t w = 0, h = 0;
    rhi_swapchain_size(dev, &w, &h);
    // Four bytes per pixel; the size comes from the swapchain first because the buffer must exist
    // before the read, which then reports the size again.
    std::vector<uint8_t> px((size_t)w * h * 4);
    EXPECT_EQ(rhi_read_screen(dev, px.data(), px.size(), &w, &h), 1);
    rhi_destroy_buffer(dev, vb);
    return px;
}

// Rows are tightly packed with four bytes per pixel: in a picture 32 wide, (16, 4) starts at byte
// (4 * 32 + 16) * 4 = 576. The pointer goes into px, so it lives no longer than the vector, and x
// and y are not range-checked.
const uint8_t *pixel(const std::vector<uint8_t> &px, uint32_t w, uint32_t x, uint32_t y)
{
    return &px[((size_t)y * w + x) * 4];
}

// Allows a difference of 1 per channel for rounding in the blend. Alpha is not compared.
void expect_rgb(const uint8_t *p, int r, int g, int b, const char *what)
{
    EXPECT_NEAR(p[0], r, 1) << what;
    EXPECT_NEAR(p[1], g, 1) << what;
    EXPECT_NEAR(p[2], b, 1) << what;
}

} // namespace

TEST(RhiPipelineSets, CountRules)
{
    // The count is the highest set needed plus one, with lower gaps filled by texture sets: set 2
    // alone gives three. Set 1 is the exception and counts for nothing without set 0. A uniform at
    // set 3 or a fullscreen pipeline fixes the count at four even when set 4 is marked, while the
    // PSX vertex raises a fullscreen one to seven.
    const struct {
        const char *what;
        rhi_pipeline_desc desc;
        uint32_t count;
        const char *kinds; // 't' texture, 'u' "ubo", '1' "ubo1"
    } cases[] = {
        {"no set at all", {}, 0, ""},
        {"set 0", {.uses_set = {1, 0, 0, 0, 0}}, 1, "t"},
        {"sets 0 and 1", {.uses_set = {1, 1, 0, 0, 0}}, 2, "tt"},
        {"set 1 without set 0: none", {.uses_set = {0, 1, 0, 0, 0}}, 0, ""},
        {"set 2 only: three texture sets", {.uses_set = {0, 0, 1, 0, 0}}, 3, "ttt"},
        {"set 3", {.uses_set = {0, 0, 0, 1, 0}}, 4, "tttt"},
        {"set 4", {.uses_set = {1, 0, 0, 0, 1}}, 5, "ttttt"},
        {"fullscreen: four sets, the uniform at 3", {.fullscreen = 1}, 4, "tttu"},
        {"uniform at set 3", {.uses_set = {1, 0, 0, 0, 1}, .ubo_set3 = 1}, 4, "tttu"},
        {"seven sets", {.seven_sets = 1}, 7, "tttuttt"},
        {"PSX vertex", {.fullscreen = 1, .psx_vertex = 1}, 7, "tttut11"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Seven entries, the largest count in the table.
        uint8_t kinds[7];
        // Fatal on a mismatch, because the loop below reads c.count entries and a smaller result
        // could leave some of them unwritten.
        ASSERT_EQ(rhi_vk_pipeline_sets(&c.desc, kinds), c.count);
        for (uint32_t i = 0; i < c.count; i++) {
            const char want = c.kinds[i];
            EXPECT_EQ(kinds[i], want == 'u'   ? RHI_SET_UBO
                                : want == '1' ? RHI_SET_UBO1
                                              : RHI_SET_TEXTURE)
                << i;
        }
    }
}

TEST(RhiPipelineSets, DeviceLimit)
{
    with_device(16, 16, [](rhi_device *dev) {
        EXPECT_EQ(dev->max_bound_sets, 8u); // lavapipe
        // The cases overwrite the device's own limit to imitate weaker devices; the real value is
        // kept here and put back after the loop.
        const uint32_t allowed = dev->max_bound_sets;
        // The limit is inclusive: seven sets build at 8 and at 7 and are refused at 6. The last
        // row needs no set, so it builds even with a limit of 0.
        const struct {
            uint32_t limit;
            rhi_pipeline_desc desc;
            int builds;
            const char *line;
        } cases[] = {
            {8, {.seven_sets = 1}, 1, nullptr},
            {7, {.seven_sets = 1}, 1, nullptr},
            {6,
             {.seven_sets = 1},
             0,
             "[rhi/vk] pipeline needs 7 descriptor sets, device allows 6\n"},
            {4, {.ubo_set3 = 1}, 1, nullptr},
            {3,
             {.uses_set = {1, 0, 0, 1, 0}},
             0,
             "[rhi/vk] pipeline needs 4 descriptor sets, device allows 3\n"},
            {0, {}, 1, nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.limit);
            dev->max_bound_sets = c.limit;
            // The table is const, so the shader names go into a copy.
            rhi_pipeline_desc d = c.desc;
            d.vertex_shader = "quad.vert.spv";
            d.fragment_shader = "quad.frag.spv";
            rhi_pipeline *p = nullptr;
            // The pointer and the log are taken from the same call: a refusal must give null and
            // exactly the one line, a success must print nothing.
            const std::string out = rhi_capture([&] { p = rhi_create_pipeline(dev, &d); });
            EXPECT_EQ(p != nullptr, c.builds == 1);
            EXPECT_EQ(out, c.line ? c.line : "");
            // p is null in the refused cases, which the destroy accepts.
            rhi_destroy_pipeline(dev, p);
        }
        dev->max_bound_sets = allowed;
    });
}

TEST(RhiPipelineLayout, VertexStreams)
{
    // The second stream adds a binding and four attributes: the PSX vertex's 9 become 13,
    // whichever stride the stream has. Fullscreen has neither bindings nor attributes.
    const struct {
        const char *what;
        rhi_pipeline_desc desc;
        uint32_t bindings, attrs, stride0, stride1;
    } cases[] = {
        {"default vertex", {}, 1, 6, 40, 0},
        {"fullscreen: no input", {.fullscreen = 1}, 0, 0, 0, 0},
        {"PSX vertex", {.psx_vertex = 1}, 1, 9, 64, 0},
        {"overlay vertex", {.ui_vertex = 1}, 1, 3, 20, 0},
        {"PSX with the 32-byte stream", {.psx_vertex = 1, .second_stream32 = 1}, 2, 13, 64, 32},
        {"both streams: the 24-byte one wins",
         {.psx_vertex = 1, .second_stream32 = 1, .second_stream24 = 1},
         2,
         13,
         64,
         24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Sized for the largest case, two bindings and 13 attributes.
        VkVertexInputBindingDescription b[2];
        VkVertexInputAttributeDescription a[13];
        // No row expects 9 bindings, so a layout call that left nb untouched would fail here
        // instead of passing by luck.
        uint32_t nb = 9, na = 9;
        rhi_vk_vertex_layout(&c.desc, b, &nb, a, &na);
        // Fatal, since the stride checks below index b by this count.
        ASSERT_EQ(nb, c.bindings);
        EXPECT_EQ(na, c.attrs);
        // A stride is compared only for a binding the layout reported; the entries past nb may
        // never have been written.
        if (nb > 0) {
            EXPECT_EQ(b[0].stride, c.stride0);
        }
        if (nb > 1) {
            EXPECT_EQ(b[1].stride, c.stride1);
        }
    }
    // The overlay layout: position, coordinates, colour.
    {
        rhi_pipeline_desc ui = {.ui_vertex = 1};
        VkVertexInputBindingDescription ub[2];
        VkVertexInputAttributeDescription ua[13];
        uint32_t nub, nua;
        rhi_vk_vertex_layout(&ui, ub, &nub, ua, &nua);
        // Each row is location, offset and format. Two floats at 0, two at 8 and four colour bytes
        // at 16 end at 20, the stride the table above expects.
        const uint32_t want[3][3] = {{0, 0, VK_FORMAT_R32G32_SFLOAT},
                                     {1, 8, VK_FORMAT_R32G32_SFLOAT},
                                     {2, 16, VK_FORMAT_R8G8B8A8_UNORM}};
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(ua[i].location, want[i][0]) << i;
            EXPECT_EQ(ua[i].offset, want[i][1]) << i;
            EXPECT_EQ((uint32_t)ua[i].format, want[i][2]) << i;
        }
    }
    // The default layout's locations and offsets.
    rhi_pipeline_desc d = {};
    VkVertexInputBindingDescription b[2];
    VkVertexInputAttributeDescription a[13];
    uint32_t nb, na;
    rhi_vk_vertex_layout(&d, b, &nb, a, &na);
    // Pairs of location and offset in the order the attributes are written, which follows the
    // offsets and not the locations: location 5 lies at byte 24, ahead of 3 at 28. The last
    // attribute starts at 36, within the 40-byte stride.
    const uint32_t want[6][2] = {{0, 0}, {1, 12}, {2, 20}, {5, 24}, {3, 28}, {4, 36}};
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_EQ(a[i].location, want[i][0]) << i;
        EXPECT_EQ(a[i].offset, want[i][1]) << i;
    }
}

TEST(RhiPipelineState, BlendAndStencilTables)
{
    // Modes 1 and 5 blend colour alike and differ in the alpha they leave. For a source alpha of
    // 128 over 255, mode 1 stores 128, while mode 5 stores 128 + 255 * 127 / 255 = 255, so the
    // target stays opaque. The row for 7 shows that blending can be enabled and still copy the
    // source.
    const struct {
        uint32_t mode;
        int enable;
        VkBlendFactor src, dst;
        VkBlendOp op;
        VkBlendFactor asrc, adst;
        VkBlendOp aop;
    } blends[] = {
        {0, 0, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ZERO,
         VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD},
        {1, 1, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD,
         VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD},
        {2, 1, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
         VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD},
        {3, 1, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_REVERSE_SUBTRACT,
         VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_REVERSE_SUBTRACT},
        {4, 1, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD,
         VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD},
        {5, 1, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD,
         VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD},
        {7, 1, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE,
         VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD},
    };
    for (const auto &c : blends) {
        SCOPED_TRACE(c.mode);
        const VkPipelineColorBlendAttachmentState b = rhi_vk_blend_state(c.mode, 1);
        EXPECT_EQ((int)b.blendEnable, c.enable);
        EXPECT_EQ(b.colorWriteMask, 0xFu);
        // With blending off Vulkan ignores the factors and operations, so the zeros in the row for
        // mode 0 are placeholders and are not compared.
        if (!c.enable) continue;
        EXPECT_EQ(b.srcColorBlendFactor, c.src);
        EXPECT_EQ(b.dstColorBlendFactor, c.dst);
        EXPECT_EQ(b.colorBlendOp, c.op);
        EXPECT_EQ(b.srcAlphaBlendFactor, c.asrc);
        EXPECT_EQ(b.dstAlphaBlendFactor, c.adst);
        EXPECT_EQ(b.alphaBlendOp, c.aop);
    }
    // The second argument switches colour writes: 0 empties the mask, which is what a pipeline
    // that only marks the stencil needs.
    EXPECT_EQ(rhi_vk_blend_state(0, 0).colorWriteMask, 0u);

    // Mode 1 writes the reference value wherever it draws; 2 and 3 compare with it and write
    // nothing. The rows for 0 and 4 show that a mode outside 1 to 3 leaves the stencil test off.
    const struct {
        uint32_t mode;
        int on;
        VkCompareOp compare;
        VkStencilOp pass;
        uint32_t write_mask;
    } stencils[] = {
        {0, 0, VK_COMPARE_OP_NEVER, VK_STENCIL_OP_KEEP, 0},
        {1, 1, VK_COMPARE_OP_ALWAYS, VK_STENCIL_OP_REPLACE, 0xFF},
        {2, 1, VK_COMPARE_OP_EQUAL, VK_STENCIL_OP_KEEP, 0},
        {3, 1, VK_COMPARE_OP_NOT_EQUAL, VK_STENCIL_OP_KEEP, 0},
        {4, 0, VK_COMPARE_OP_NEVER, VK_STENCIL_OP_KEEP, 0},
    };
    for (const auto &c : stencils) {
        SCOPED_TRACE(c.mode);
        VkStencilOpState st;
        // The return value says whether the stencil test is on. When it is off, the contents of st
        // are not examined.
        EXPECT_EQ(rhi_vk_stencil_state(c.mode, &st), c.on);
        if (!c.on) continue;
        EXPECT_EQ(st.compareOp, c.compare);
        EXPECT_EQ(st.passOp, c.pass);
        EXPECT_EQ(st.writeMask, c.write_mask);
        // The mark and both comparisons share the reference 1, so what mode 1 writes is exactly
        // what modes 2 and 3 look for.
        EXPECT_EQ(st.reference, 1u);
        EXPECT_EQ(st.compareMask, 0xFFu);
        EXPECT_EQ(st.failOp, VK_STENCIL_OP_KEEP);
        EXPECT_EQ(st.depthFailOp, VK_STENCIL_OP_KEEP);
    }
}

// A source of (51, 153, 204, 128) drawn over a grey of 102 in each blend mode.
TEST(RhiPipelinePixels, BlendModes)
{
    with_device(32, 8, [](rhi_device *dev) {
        // 0.4 * 255 = 102, the background value used in the expected colours below.
        const float grey[4] = {0.4f, 0.4f, 0.4f, 1.0f};
        const uint32_t src = rgba8(51, 153, 204, 128);
        const double a = 128.0 / 255.0;
        // Expected colours, worked out by hand. Mode 1 gives red 51 * 0.502 + 102 * 0.498 = 76.4.
        // Mode 2 adds: 51 + 102 = 153, while 204 + 102 = 306 is clamped to 255. Mode 3 takes the
        // source from the background: 102 - 51 = 51, and 102 - 153 stops at 0. Mode 4 scales the
        // source by a blend constant of 0.25: 102 + 12.75 = 114.75.
        const struct {
            uint32_t mode;
            double r, g, b;
        } cases[] = {
            {0, 51, 153, 204},
            {1, 51 * a + 102 * (1 - a), 153 * a + 102 * (1 - a), 204 * a + 102 * (1 - a)},
            {2, 153, 255, 255},
            {3, 102 - 51, 0, 0},
            {4, 102 + 51 * 0.25, 102 + 153 * 0.25, 102 + 204 * 0.25},
            {5, 51 * a + 102 * (1 - a), 153 * a + 102 * (1 - a), 204 * a + 102 * (1 - a)},
            {7, 51, 153, 204}, // any other value writes the source unchanged
        };
        // A picture made of one four-pixel column per mode, for viewing the results side by side.
        // Seven modes fill 28 of the 32 pixels in a row; the last four stay zero.
        std::vector<uint8_t> strip(32 * 8 * 4);
        int column = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.mode);
            rhi_pipeline_desc d = quad_desc();
            d.blend_mode = c.mode;
            rhi_pipeline *p = rhi_create_pipeline(dev, &d);
            ASSERT_NE(p, nullptr);
            const std::vector<uint8_t> px = render(dev, grey, {{p, rect(-1, -1, 1, 1, 0.5f, src)}});
            // Adding 0.5 before the cast rounds to the nearest integer, since the cast alone
            // truncates: 114.75 becomes 115 and 76.4 becomes 76.
            expect_rgb(pixel(px, 32, 16, 4), (int)(c.r + 0.5), (int)(c.g + 0.5), (int)(c.b + 0.5),
                       "centre");
            // Copies the four pixels from (16, 4) onward into each of the eight rows. The third
            // mode has column 2 and so covers x 8 to 11.
            for (int y = 0; y < 8; y++)
                memcpy(&strip[((size_t)y * 32 + column * 4) * 4], pixel(px, 32, 16, 4), 4 * 4);
            column++;
            // Vulkan forbids destroying a pipeline that submitted commands may still use, so the
            // device is drained first.
            rhi_wait_idle(dev);
            rhi_destroy_pipeline(dev, p);
        }
        save_picture("blend-modes-0-1-2-3-4-5-7", strip, 32, 8);
    });
}

// Stencil 1 marks the left half; 2 draws only there, 3 only elsewhere. Depth: a write-off
// draw leaves the depth for a farther one to pass; depth always passes a hidden one.
TEST(RhiPipelinePixels, StencilAndDepth)
{
    with_device(32, 8, [](rhi_device *dev) {
        const float black[4] = {0, 0, 0, 1};
        rhi_pipeline_desc mark = quad_desc();
        mark.stencil_mode = 1;
        // The marking draw changes the stencil alone; its colour must not reach the picture.
        mark.color_writes_off = 1;
        rhi_pipeline_desc inside = quad_desc(), outside = quad_desc();
        inside.stencil_mode = 2;
        outside.stencil_mode = 3;
        rhi_pipeline *pm = rhi_create_pipeline(dev, &mark), *pi = rhi_create_pipeline(dev, &inside),
                     *po = rhi_create_pipeline(dev, &outside);
        ASSERT_TRUE(pm && pi && po);
        const uint32_t red = rgba8(255, 0, 0, 255), green = rgba8(0, 255, 0, 255);
        // The mark has to be drawn first, because the other two test what it left in the stencil.
        // At x 4 the stencil holds 1, so red passes and green is rejected; at x 28 it is the other
        // way round.
        std::vector<uint8_t> px = render(dev, black,
                                         {{pm, rect(-1, -1, 0, 1, 0.5f, rgba8(9, 9, 9, 255))},
                                          {pi, rect(-1, -1, 1, 1, 0.5f, red)},
                                          {po, rect(-1, -1, 1, 1, 0.5f, green)}});
        save_picture("stencil-left-red-right-green", px, 32, 8);
        expect_rgb(pixel(px, 32, 4, 4), 255, 0, 0, "marked half");
        expect_rgb(pixel(px, 32, 28, 4), 0, 255, 0, "unmarked half");

        rhi_pipeline_desc test = quad_desc(), write_off = quad_desc(), always = quad_desc();
        test.depth_test = 1;
        write_off.depth_test = 1;
        write_off.depth_write_off = 1;
        // Depth testing stays enabled here and the comparison alone is changed, so the draw passes
        // whatever depth is stored.
        always.depth_test = 1;
        always.depth_always = 1;
        rhi_pipeline *pt = rhi_create_pipeline(dev, &test),
                     *pw = rhi_create_pipeline(dev, &write_off),
                     *pa = rhi_create_pipeline(dev, &always);
        ASSERT_TRUE(pt && pw && pa);
        const uint32_t blue = rgba8(0, 0, 255, 255), white = rgba8(255, 255, 255, 255);
        // Left: near red (writes depth), far green hidden, far blue with ALWAYS shown.
        // Right: near red with writes off, far green passes.
        px = render(dev, black,
                    {{pt, rect(-1, -1, 0, 1, 0.3f, red)},
                     {pt, rect(-1, -1, 0, 1, 0.6f, green)},
                     {pa, rect(-1, -1, -0.5f, 1, 0.7f, blue)},
                     {pw, rect(0, -1, 1, 1, 0.3f, white)},
                     {pt, rect(0, -1, 1, 1, 0.6f, green)}});
        save_picture("depth-always-and-write-off", px, 32, 8);
        // The blue rectangle ends at clip x -0.5, which is pixel 8 of 32. So x 4 shows the ALWAYS
        // draw, and x 12, still in the left half, shows red keeping out the farther green.
        expect_rgb(pixel(px, 32, 4, 4), 0, 0, 255, "depth always over a nearer draw");
        expect_rgb(pixel(px, 32, 12, 4), 255, 0, 0, "the farther draw hidden");
        // Had the white draw stored its depth of 0.3, the green one at 0.6 would fail the test and
        // this pixel would be white.
        expect_rgb(pixel(px, 32, 24, 4), 0, 255, 0, "behind a draw that wrote no depth");
        rhi_wait_idle(dev);
        for (rhi_pipeline *p : {pm, pi, po, pt, pw, pa})
            rhi_destroy_pipeline(dev, p);
    });
}

TEST(RhiPipeline, RebuildAfterAToggle)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_pipeline_desc d = quad_desc();
        rhi_pipeline *a = rhi_create_pipeline(dev, &d);
        d.blend_mode = 2;
        rhi_pipeline *b = rhi_create_pipeline(dev, &d);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(dev->pipelines, b); // newest first
        // A rebuild gives the same rhi_pipeline object a new Vulkan handle, so pointers held by
        // callers stay usable while a saved VkPipeline goes stale.
        const VkPipeline old = a->pipeline;
        rhi_set_spec_notex(1);
        // Starts at -1 so that the 0 expected below can come only from the rebuild.
        int failed = -1;
        const std::string out = rhi_capture([&] { failed = rhi_rebuild_pipelines(dev); });
        // The toggle takes no device and would carry over into later tests, so it is put back at
        // once. The two pipelines keep what they were rebuilt with.
        rhi_set_spec_notex(0);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(out, "[rhi/vk] rebuilt 2 pipelines (0 failed)\n");
        EXPECT_NE(a->pipeline, old);
        // Removes the head of the list: a becomes the head and its prev must be cleared, or a
        // later unlink would follow a pointer to a freed pipeline.
        rhi_destroy_pipeline(dev, b);
        EXPECT_EQ(dev->pipelines, a);
        EXPECT_EQ(a->prev, nullptr);
        rhi_destroy_pipeline(dev, a);
        EXPECT_EQ(dev->pipelines, nullptr);
        // A null device counts as no failures, and destroying a null pipeline does nothing.
        EXPECT_EQ(rhi_rebuild_pipelines(nullptr), 0);
        rhi_destroy_pipeline(dev, nullptr);
    });
}

// Words from a mod: a stage with words uses them (and keeps them for rebuilds); a stage
// without falls back to its name.
TEST(RhiPipeline, ModWords)
{
    with_device(16, 16, [](rhi_device *dev) {
        const rhi_shader_row *frag = nullptr;
        for (const auto &row : rhi_shader_table)
            if (!strcmp(row.name, "quad.frag.spv")) frag = &row;
        ASSERT_TRUE(frag && frag->words);
        // The table stores sizes in bytes while the create call counts 32-bit words, hence the
        // division by 4.
        std::vector<uint32_t> words(frag->words, frag->words + frag->size_bytes / 4);
        rhi_pipeline_desc d = quad_desc();
        // A name that is not in the table proves that the words are used: a lookup by name would
        // fail.
        d.fragment_shader = "not-a-shader.spv";
        rhi_pipeline *p =
            rhi_create_pipeline_spirv(dev, &d, nullptr, 0, words.data(), words.size());
        ASSERT_NE(p, nullptr);
        // The stored description drops the name of a stage that came as words, so a rebuild cannot
        // go looking for it.
        EXPECT_EQ(p->desc.fragment_shader, nullptr);
        EXPECT_STREQ(p->desc.vertex_shader, "quad.vert.spv");
        EXPECT_NE(p->desc.vertex_shader, d.vertex_shader); // its own copy
        words.assign(words.size(), 0);                     // the mod's buffer is gone
        // The caller's words are zeros by now, so a rebuild that read them and not its own copy
        // would fail.
        const std::string out = rhi_capture([&] { EXPECT_EQ(rhi_rebuild_pipelines(dev), 0); });
        EXPECT_EQ(out, "[rhi/vk] rebuilt 1 pipelines (0 failed)\n");
        rhi_destroy_pipeline(dev, p);
        // A pointer without a count falls back to the name, which does not exist.
        const std::string missing = rhi_capture([&] {
            EXPECT_EQ(rhi_create_pipeline_spirv(dev, &d, nullptr, 0, words.data(), 0), nullptr);
        });
        EXPECT_EQ(missing, "[rhi/vk] no embedded shader: not-a-shader.spv\n");
    });
}

namespace {

// Setting this switch to a number of milliseconds makes a build wait that long and log it, which
// gives the tests time to act while the build is still running.
const char DELAY[] = "TINDREL_MOD_PIPELINE_TEST_DELAY_MS";

// Returns a copy of the embedded fragment module, counted in words, or an empty vector when the
// table has no such row or the row has no words.
std::vector<uint32_t> quad_frag_words(void)
{
    for (const auto &row : rhi_shader_table)
        if (!strcmp(row.name, "quad.frag.spv") && row.words)
            return std::vector<uint32_t>(row.words, row.words + row.size_bytes / 4);
    return {};
}

// Polls until done holds, sleeping between looks; false after a guard far above any build.
template <typename F> bool eventually(F done)
{
    // 60000 looks with 2 ms between them give a guard of at least two minutes. The condition is
    // tested before the first sleep, so one that already holds costs no wait.
    for (int i = 0; i < 60000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The build's pipeline once the worker is done (null when it failed).
rhi_pipeline *take(rhi_device *dev, rhi_pipeline_build *b)
{
    // Starts as null, so null also comes back when the guard runs out, with the failed expectation
    // telling the two apart.
    rhi_pipeline *p = nullptr;
    EXPECT_TRUE(eventually([&] { return rhi_pipeline_build_poll(dev, b, &p) == 1; }));
    return p;
}

// Walks the device's list and compares addresses without reading through p, so it can be asked
// about any pointer value.
bool listed(rhi_device *dev, rhi_pipeline *p)
{
    for (rhi_pipeline *q = dev->pipelines; q; q = q->next)
        if (q == p) return true;
    return false;
}

} // namespace

// A build on a worker draws what the same build made directly draws, and joins the device's
// list (so rebuilds reach it) only once taken.
TEST(RhiPipelineBuild, AWorkerBuildDrawsAsADirectOne)
{
    with_device(16, 16, [](rhi_device *dev) {
        const std::vector<uint32_t> words = quad_frag_words();
        ASSERT_FALSE(words.empty());
        rhi_pipeline_desc d = quad_desc();
        d.blend_mode = 2;
        // Both pipelines get the same description and words, so a difference in the pictures can
        // come only from the way they were built.
        rhi_pipeline *direct = rhi_create_pipeline_spirv(dev, &d, nullptr, 0, words.data(), words.size());
        rhi_pipeline_build *b = rhi_pipeline_build_start(dev, &d, nullptr, 0, words.data(), words.size());
        ASSERT_TRUE(direct && b);
        rhi_pipeline *worker = take(dev, b);
        ASSERT_NE(worker, nullptr);
        EXPECT_TRUE(listed(dev, worker));
        EXPECT_EQ(worker->desc.fragment_shader, nullptr);
        // The one build started here has finished, so the count must be back at 0.
        EXPECT_EQ(rhi_pipeline_builds_running(), 0);
        const float grey[4] = {0.25f, 0.25f, 0.25f, 1};
        const uint32_t colour = rgba8(100, 50, 25, 255);
        std::vector<uint8_t> px[2];
        rhi_pipeline *pipes[2] = {direct, worker};
        for (int i = 0; i < 2; i++) px[i] = render(dev, grey, {{pipes[i], rect(-1, -1, 1, 1, 0.5f, colour)}});
        save_picture("worker-build-additive", px[1], 16, 16);
        // Compared byte for byte, with no tolerance: the two routes must give identical pictures.
        EXPECT_EQ(px[0], px[1]);
        // The clear of 0.25 is stored as 64, and mode 2 adds the source: 64 + 100 = 164, 64 + 50 =
        // 114, 64 + 25 = 89.
        expect_rgb(pixel(px[1], 16, 8, 8), 164, 114, 89, "additive over the grey");
        rhi_wait_idle(dev);
        rhi_destroy_pipeline(dev, direct);
        rhi_destroy_pipeline(dev, worker);
        // A module that cannot be made fails at the start, on the caller's thread.
        d.fragment_shader = "no-such.frag.spv";
        const std::string missing = rhi_capture([&] {
            // A pointer with a count of 0 falls back to the name, as in the direct call. The
            // failure is reported by a null build, so there is nothing to poll or abandon.
            EXPECT_EQ(rhi_pipeline_build_start(dev, &d, nullptr, 0, words.data(), 0), nullptr);
        });
        EXPECT_EQ(missing, "[rhi/vk] no embedded shader: no-such.frag.spv\n");
        EXPECT_EQ(rhi_pipeline_builds_running(), 0);
    });
}

// Given up while the driver builds or after it finished, a build frees what it made (the layer
// names any object left at the device's destroy) and never joins the list.
TEST(RhiPipelineBuild, AnAbandonedBuildFreesWhatItMade)
{
    const struct {
        const char *what;
        const char *delay;
        bool in_driver;
    } cases[] = {
        {"abandoned in the driver", "300", true},
        {"abandoned once finished", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A null value clears the switch, so the second case runs without the wait.
        set_switch(DELAY, c.delay);
        // The returned log is needed after the device is gone, to count the delay lines below.
        const std::string out = with_device(16, 16, [&](rhi_device *dev) {
            const std::vector<uint32_t> words = quad_frag_words();
            rhi_pipeline_desc d = quad_desc();
            rhi_pipeline_build *b = rhi_pipeline_build_start(dev, &d, nullptr, 0, words.data(), words.size());
            ASSERT_NE(b, nullptr);
            // The 300 ms wait keeps the first case's build running at this point. The second case
            // waits for the count to reach 0, so that the abandon meets a finished build.
            if (c.in_driver) EXPECT_EQ(rhi_pipeline_builds_running(), 1);
            else ASSERT_TRUE(eventually([] { return rhi_pipeline_builds_running() == 0; }));
            rhi_pipeline_build_abandon(b);
            // The worker must be done before with_device destroys the device, because a destroy
            // during a running build leaves the device in place.
            EXPECT_TRUE(eventually([] { return rhi_pipeline_builds_running() == 0; }));
            EXPECT_EQ(dev->pipelines, nullptr);
        });
        // Proves that the first case really went through the delay and that the second did not.
        EXPECT_EQ(count_lines(out, "[rhi/vk] pipeline build waits 300 ms"), c.in_driver ? 1 : 0) << out;
    }
    set_switch(DELAY, nullptr);
}

// A rebuild while a build is in the driver changes the constants it was prepared with: it is
// built again before it is handed out.
TEST(RhiPipelineBuild, ARebuildDuringTheBuildBuildsItAgain)
{
    set_switch(DELAY, "200");
    const std::string out = with_device(16, 16, [](rhi_device *dev) {
        const std::vector<uint32_t> words = quad_frag_words();
        rhi_pipeline_desc d = quad_desc();
        rhi_pipeline_build *b = rhi_pipeline_build_start(dev, &d, nullptr, 0, words.data(), words.size());
        ASSERT_NE(b, nullptr);
        // The list is still empty because the build has not been taken, so no pipeline fails and
        // the result is 0. The call still makes the running build out of date.
        EXPECT_EQ(rhi_rebuild_pipelines(dev), 0);
        rhi_pipeline *p = take(dev, b);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(listed(dev, p));
        rhi_destroy_pipeline(dev, p);
    });
    set_switch(DELAY, nullptr);
    // One wait for the first build and one for the repeat. A single line would mean that the
    // pipeline was handed out with the constants from before the rebuild.
    EXPECT_EQ(count_lines(out, "[rhi/vk] pipeline build waits 200 ms"), 2) << out;
}

// Destroying the device while a build is in the driver frees nothing (the driver still uses
// the device); once the build is given up and has returned, a destroy frees it all.
TEST(RhiPipelineBuild, TheDeviceOutlivesABuildInTheDriver)
{
    set_switch(DELAY, "300");
    const std::string out = rhi_capture([] {
        // Created by hand and not through with_device, because this test has to call the destroy
        // twice itself.
        rhi_device *dev = rhi_create_headless("rhi-test", 16, 16);
        ASSERT_NE(dev, nullptr);
        const std::vector<uint32_t> words = quad_frag_words();
        rhi_pipeline_desc d = quad_desc();
        rhi_pipeline_build *b = rhi_pipeline_build_start(dev, &d, nullptr, 0, words.data(), words.size());
        ASSERT_NE(b, nullptr);
        // Giving the build up does not stop it: the worker is still inside its 300 ms wait when
        // the destroy below runs.
        rhi_pipeline_build_abandon(b);
        rhi_destroy(dev);
        // Reading dev after a destroy is valid here only because that call returned without
        // freeing anything; the live handle confirms it.
        EXPECT_NE(dev->device, VK_NULL_HANDLE);
        EXPECT_TRUE(eventually([] { return rhi_pipeline_builds_running() == 0; }));
        // With no build running this destroy does the real work, and dev must not be touched
        // afterwards.
        rhi_destroy(dev);
    });
    set_switch(DELAY, nullptr);
    // Exactly one line: the first destroy reports the running build and the second has none to
    // report.
    EXPECT_EQ(count_lines(out, "[rhi/vk] 1 pipeline build(s) still in the driver: the device is left to "
                               "the process exit"),
              1)
        << out;
}

TEST(RhiPipeline, ShaderLookup)
{
    with_device(16, 16, [](rhi_device *dev) {
        // A name must match the table's entry in full: quad.vert without its suffix is not found.
        // One stage per row is wrong, so one line is expected, and either stage is enough to make
        // the create return null.
        const struct {
            const char *vs, *fs;
            const char *line;
        } cases[] = {
            {"quad.vert.spv", "no-such.frag.spv",
             "[rhi/vk] no embedded shader: no-such.frag.spv\n"},
            {"quad.vert", "quad.frag.spv", "[rhi/vk] no embedded shader: quad.vert\n"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.line);
            rhi_pipeline_desc d = quad_desc();
            d.vertex_shader = c.vs;
            d.fragment_shader = c.fs;
            const std::string out =
                rhi_capture([&] { EXPECT_EQ(rhi_create_pipeline(dev, &d), nullptr); });
            EXPECT_EQ(out, c.line);
        }
    });
}

// TINDREL_SHADER_DIR: a module that cannot stand in for the embedded one (a 10-byte file, half
// a module, random words, a module of another stage) is refused with one line, however many
// pipelines load it, and the pipeline is built from the embedded module; a good copy is used
// without a word; without the file the embedded module is used after the "not found" line.
TEST(RhiPipeline, OverrideFolder)
{
    const std::string dir = test_make_dir("shaders");
    // The folder receives a fragment file but never a vertex one, so the vertex stage takes the
    // "not found" path throughout the test.
    const std::string frag = dir + "/quad.frag.spv";
    auto bytes_of = [](const char *name) {
        for (const rhi_shader_row &r : rhi_shader_table)
            if (!strcmp(r.name, name)) return std::string((const char *)r.words, r.size_bytes);
        return std::string();
    };
    const std::string quad_frag = bytes_of("quad.frag.spv");
    ASSERT_FALSE(quad_frag.empty());
    std::string random(quad_frag.size(), '\0');
    // The same bytes on every run: the index times a constant, shifted and cut to one byte, so
    // index 1 gives 0xBB. The length is that of a real module, so the data gets past the size
    // check and is refused for its contents.
    for (size_t i = 0; i < random.size(); i++) random[i] = (char)(i * 2654435761u >> 13);
    // The rows fail at different checks. Ten bytes are no whole number of words. The half module
    // is cut on a word boundary by dividing by 8 before multiplying by 4 (1004 bytes give 500), so
    // it passes the size check and fails validation. The vertex module is valid SPIR-V but has no
    // entry point for the fragment stage.
    const struct {
        const char *what;
        std::string bytes;
        std::string line; // "" none
    } cases[] = {
        {"10 bytes", "0123456789", "[rhi/vk] bad SPIR-V size 10: " + frag},
        {"half a module", quad_frag.substr(0, quad_frag.size() / 8 * 4),
         "[rhi/vk] TINDREL_SHADER_DIR: " + frag + " refused (not valid SPIR-V: "},
        {"random words", random, "[rhi/vk] TINDREL_SHADER_DIR: " + frag + " refused (not valid SPIR-V: "},
        {"a vertex module", bytes_of("quad.vert.spv"),
         "[rhi/vk] TINDREL_SHADER_DIR: " + frag +
             " refused (no entry point \"main\" of the built-in's execution model 4); using embedded"},
        {"a good copy", quad_frag, ""},
    };
    set_switch("TINDREL_SHADER_DIR", dir.c_str());
    with_device(16, 16, [&](rhi_device *dev) {
        rhi_pipeline_desc d = quad_desc();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            // Overwrites the same path in each case, so the file's contents are what changes
            // between them.
            test_write_file(frag, c.bytes);
            const std::string out = rhi_capture([&] {
                // Two pipelines per case show which messages repeat: the missing vertex file is
                // reported at each load, a refused fragment file once.
                for (int i = 0; i < 2; i++) {
                    rhi_pipeline *p = rhi_create_pipeline(dev, &d);
                    EXPECT_NE(p, nullptr);
                    rhi_destroy_pipeline(dev, p);
                }
            });
            EXPECT_EQ(count_lines(out, "[rhi/vk] TINDREL_SHADER_DIR: " + dir +
                                           "/quad.vert.spv not found; using embedded"),
                      2)
                << out;
            if (c.line.empty()) {
                // The path itself is searched for, so any message about the good file would fail
                // the case.
                EXPECT_EQ(count_lines(out, frag), 0) << out;
            } else {
                EXPECT_EQ(count_lines(out, c.line), 1) << out;
            }
        }
        // An empty file is reported as a failed read, a different line from the bad size given for
        // 10 bytes.
        test_write_file(frag, "");
        std::string out = rhi_capture([&] {
            rhi_pipeline *p = rhi_create_pipeline(dev, &d);
            EXPECT_NE(p, nullptr);
            rhi_destroy_pipeline(dev, p);
        });
        EXPECT_EQ(count_lines(out, "[rhi/vk] TINDREL_SHADER_DIR: failed to read " + frag +
                                       "; using embedded"),
                  1)
            << out;
        // With the file gone, the fragment stage takes the same "not found" path as the vertex
        // stage.
        std::remove(frag.c_str());
        out = rhi_capture([&] {
            rhi_pipeline *p = rhi_create_pipeline(dev, &d);
            EXPECT_NE(p, nullptr);
            rhi_destroy_pipeline(dev, p);
        });
        EXPECT_EQ(count_lines(out, "[rhi/vk] TINDREL_SHADER_DIR: " + frag + " not found; using embedded"), 1)
            << out;
    });
    set_switch("TINDREL_SHADER_DIR", nullptr);
}

TEST(RhiPipeline, PushConstantStages)
{
    with_device(16, 16, [](rhi_device *dev) {
        rhi_pipeline_desc d = quad_desc();
        rhi_pipeline *none = rhi_create_pipeline(dev, &d);
        d.push_constant_size = 16;
        rhi_pipeline *frag = rhi_create_pipeline(dev, &d);
        ASSERT_TRUE(none && frag);
        // Without a push constant size no stage receives any. With one, the quad pipeline gives
        // them to the fragment stage and the overlay layout to the vertex stage.
        EXPECT_EQ(none->push_stages, 0u);
        EXPECT_EQ(frag->push_stages, (VkShaderStageFlags)VK_SHADER_STAGE_FRAGMENT_BIT);
        rhi_pipeline_desc ui = {};
        ui.vertex_shader = "devui.vert.spv";
        ui.fragment_shader = "devui.frag.spv";
        ui.ui_vertex = 1;
        ui.uses_set[0] = 1;
        ui.push_constant_size = 16;
        rhi_pipeline *overlay = rhi_create_pipeline(dev, &ui);
        ASSERT_NE(overlay, nullptr);
        EXPECT_EQ(overlay->push_stages, (VkShaderStageFlags)VK_SHADER_STAGE_VERTEX_BIT);
        rhi_destroy_pipeline(dev, overlay);
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        rhi_bind_pipeline(dev, frag);
        // Four floats make 16 bytes, the size the pipeline was created with.
        const float pc[4] = {1, 2, 3, 4};
        rhi_push_constants(dev, pc, sizeof pc);
        rhi_end_pass(dev);
        rhi_end_frame(dev);
        rhi_wait_idle(dev);
        rhi_destroy_pipeline(dev, none);
        rhi_destroy_pipeline(dev, frag);
    });
}

// The locations a vertex program reads decide which attributes a pipeline feeds it.
TEST(RhiPipelineLayout, InputLocationsOfTheEmbeddedPrograms)
{
    // Returns a pointer to the table's row, or null for an unknown name, which the loop below
    // turns into a fatal failure before the row is used.
    auto words_of = [](const char *name) -> const rhi_shader_row * {
        for (const auto &row : rhi_shader_table)
            if (!strcmp(row.name, name)) return &row;
        return nullptr;
    };
    // Bit n stands for location n: 0x0B is binary 1011, so locations 0, 1 and 3 are read and 2 is
    // not; 0x3B adds 4 and 5 to those.
    const struct {
        const char *name;
        uint64_t mask;
    } cases[] = {
        {"quad.vert.spv", 0x3F},       // inPos, inUV, inColor, inRank, inW, inKoff
        {"psx_sample.vert.spv", 0x07}, // inPos, inUV, inColor
        {"quad.frag.spv", 0x0B},       // vColor 0, vUV 1, vQ 3
        {"quad_key.frag.spv", 0x3B},   // and vKoff 4, vRank 5
        {"blit.frag.spv", 0x03},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const rhi_shader_row *row = words_of(c.name);
        ASSERT_TRUE(row && row->words);
        EXPECT_EQ(rhi_vk_spirv_input_locations(row->words, row->size_bytes / 4), c.mask);
    }
    // A valid SPIR-V magic number and a five-word header, followed by an instruction whose upper
    // half claims 65535 words where three remain. A parser that trusted the length would run past
    // the array.
    const uint32_t junk[8] = {0x07230203u, 0x10000, 0, 64, 0, 0xFFFF0000u, 1, 2};
    // A program that cannot be parsed counts as reading every location, so all 64 bits are set.
    EXPECT_EQ(rhi_vk_spirv_input_locations(junk, 8), UINT64_MAX);
    // Starting one word later puts 0x10000 where the magic number belongs, so the header itself is
    // rejected.
    EXPECT_EQ(rhi_vk_spirv_input_locations(junk + 1, 7), UINT64_MAX);
    EXPECT_EQ(rhi_vk_spirv_input_locations(nullptr, 0), UINT64_MAX);
}
