/*
 * Gives the RHI tests a headless device, captures what it prints and carries pixels and vertices
 * between test and GPU. with_device runs the test body inside rhi_capture, which counts validation
 * lines in the captured text and fails the test on one. While the body runs, a static pointer
 * holds the device so that a change of the environment can first wait for it to go idle. The image
 * helpers record Vulkan commands directly: read_image brings its own command buffer, while
 * clear_offscreen needs a frame already being recorded.
 */
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include "core/host/base/env_switches.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

void set_switch(const char *name, const char *value)
{
    test_setenv(name, value);
    // Must follow the change of the environment; the other way round the table could pick up the
    // old value again.
    env_switches_reread();
}

std::string rhi_capture(const std::function<void()> &fn)
{
    const std::string text = test_capture_stderr(fn);
    EXPECT_EQ(count_lines(text, "[rhi/vk] validation:"), 0) << text;
    return text;
}

// The device of the running with_device, idle before a test changes the environment (see
// test_setenv).
static rhi_device *s_device;
// The hook takes no arguments, so it finds the device through s_device and does nothing while that
// is null.
static void wait_for_device(void)
{
    if (s_device) rhi_wait_idle(s_device);
}

std::string with_device(uint32_t width, uint32_t height,
                        const std::function<void(rhi_device *)> &fn)
{
    return rhi_capture([&] {
        rhi_device *dev = rhi_create_headless("rhi-test", width, height);
        if (!dev) {
            ADD_FAILURE() << "no headless device";
            return;
        }
        // Set before the hook is installed and cleared after it is removed. A fatal assertion
        // inside fn returns only from fn, so the clean-up below still runs.
        s_device = dev;
        test_env_set_wait(wait_for_device);
        fn(dev);
        // The hook goes before the device does; otherwise a later environment change would wait on
        // a destroyed device.
        test_env_set_wait(nullptr);
        s_device = nullptr;
        rhi_destroy(dev);
    });
}

// Counts lines, not matches: "x x\nx" with needle "x" gives 2. A last line without a newline is
// counted too.
int count_lines(const std::string &text, const std::string &needle)
{
    int n = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string::npos) n++;
        start = end + 1;
    }
    return n;
}

std::vector<uint8_t> read_image(rhi_device *dev, rhi_texture *tex)
{
    // The cast comes first so that the whole product is computed in 64 bits.
    const uint64_t size = (uint64_t)tex->width * tex->height * tex->bytes_per_texel;
    std::vector<uint8_t> out(size);
    rhi_buffer *b = rhi_vk_create_host_buffer(dev, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 0);
    if (!b) {
        ADD_FAILURE() << "no readback buffer";
        return out;
    }
    VkCommandBuffer cmd = rhi_vk_begin_one_shot(dev);
    VkImageMemoryBarrier bar = {};
    bar.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // The copy needs the image in the transfer source layout, so this barrier moves it there from
    // the shader-read layout callers must leave it in.
    bar.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
    bar.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    bar.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    bar.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    bar.srcQueueFamilyIndex = bar.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    bar.image = tex->image;
    bar.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &bar);
    // Row length and image height stay 0, which tells Vulkan that the rows in the buffer are
    // tightly packed.
    VkBufferImageCopy r = {};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {tex->width, tex->height, 1};
    vkCmdCopyImageToBuffer(cmd, tex->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b->buffer, 1, &r);
    // The same barrier reversed: the image goes back to the layout it came in, so it can be
    // sampled or read again.
    bar.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    bar.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    bar.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    bar.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &bar);
    // Makes the copied bytes visible to the CPU; waiting for the GPU to finish does not by itself
    // guarantee that.
    VkBufferMemoryBarrier host = {};
    host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    host.srcQueueFamilyIndex = host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host.buffer = b->buffer;
    host.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                         nullptr, 1, &host, 0, nullptr);
    rhi_vk_end_one_shot(dev, cmd);
    // Relies on the one-shot having finished on the GPU by the time rhi_vk_end_one_shot returns.
    memcpy(out.data(), b->mapped, size);
    rhi_destroy_buffer(dev, b);
    return out;
}

void clear_offscreen(rhi_device *dev, float r, float g, float b, float a)
{
    // Indexed by attachment: colour is 0, depth is 1.
    VkClearValue clears[2] = {};
    clears[0].color = {{r, g, b, a}};
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    bi.renderPass = dev->rp_main_clear;
    bi.framebuffer = dev->off_framebuffer;
    bi.renderArea.extent = {dev->width, dev->height};
    bi.clearValueCount = 2;
    bi.pClearValues = clears;
    VkCommandBuffer cmd = rhi_current_command_buffer(dev);
    // Nothing is drawn; the clear happens as the pass loads its attachments.
    vkCmdBeginRenderPass(cmd, &bi, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(cmd);
}

std::string save_picture(const std::string &name, const std::vector<uint8_t> &rgba, uint32_t w,
                         uint32_t h)
{
    const std::string dir = test_binary_dir() + "/test-pictures/rhi";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name + ".png";
    // The stride is w * 4, so rgba must hold w * h * 4 bytes.
    EXPECT_NE(stbi_write_png(path.c_str(), (int)w, (int)h, 4, rgba.data(), (int)w * 4), 0) << path;
    return path;
}

uint32_t rgba8(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    // Each byte is widened before its shift, since 255 << 24 would overflow a signed int.
    // rgba8(255, 64, 0, 255) gives 0xFF0040FF.
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | (uint32_t)a << 24;
}

rhi_vertex vertex(float x, float y, float z, uint32_t rgba)
{
    rhi_vertex v = {};
    v.pos[0] = x;
    v.pos[1] = y;
    v.pos[2] = z;
    v.color = rgba;
    return v;
}

std::vector<rhi_vertex> rect(float x0, float y0, float x1, float y1, float z, uint32_t rgba)
{
    // Six vertices with no index buffer; the triangles share the diagonal from (x0, y0) to (x1,
    // y1) and wind the same way.
    return {vertex(x0, y0, z, rgba), vertex(x1, y0, z, rgba), vertex(x1, y1, z, rgba),
            vertex(x0, y0, z, rgba), vertex(x1, y1, z, rgba), vertex(x0, y1, z, rgba)};
}
