// bench/rhi_bench.cpp: the RHI on a headless device (lavapipe here), each figure as a ratio
// against memcpy of the same bytes measured in the same run, one line per figure ending
// "x memcpy" (above 1 is faster than memcpy).
//  - rhi_buffer_write of one 15,729,360-byte ring slot (goal at least 0.8x: lavapipe maps
//    plain host memory);
//  - a whole 1024 x 512 VRAM upload inside a frame, submitted and waited for, against memcpy
//    of its 1 MiB;
//  - rhi_bind_vertex_buffer + rhi_draw pairs recorded against the same two Vulkan commands
//    recorded directly (goal at least 0.7x), ending "x direct";
//  - the time to build 40 scene-like pipelines, printed.
// The validation layer, when installed, is on here too: VK_LOADER_LAYERS_DISABLE=
// VK_LAYER_KHRONOS_validation gives the figures without its cost.
#include "core/rhi/rhi_vulkan_internal.h" // the buffer handle, for the direct recording
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Best of a few rounds of reps calls each, in seconds per call; the two sides alternate
// round by round so that a busy machine slows both alike.
void best_pair(int reps, const std::function<void()> &a, const std::function<void()> &b,
               double *best_a, double *best_b)
{
    *best_a = *best_b = 1e30;
    for (int round = 0; round < 7; round++) {
        for (int side = 0; side < 2; side++) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < reps; i++)
                (side ? b : a)();
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
            double *best = side ? best_b : best_a;
            if (s < *best) *best = s;
        }
    }
}

void report(const char *what, double rhi_s, double memcpy_s)
{
    printf("%s: %.3f ms, memcpy %.3f ms: %.2fx memcpy\n", what, rhi_s * 1e3, memcpy_s * 1e3,
           memcpy_s / rhi_s);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main()
{
    rhi_device *dev = rhi_create_headless("rhi-bench", 640, 480);
    if (!dev) return 1;
    const size_t slot = 15729360;
    std::vector<unsigned char> src(slot, 0x5A), dst(slot);
    rhi_buffer *ring = rhi_create_ring_buffer(dev, slot, 1);
    if (ring && rhi_begin_frame(dev)) {
        double w, m;
        best_pair(
            20, [&] { rhi_buffer_write(ring, src.data(), slot); },
            [&] { memcpy(dst.data(), src.data(), slot); }, &w, &m);
        rhi_end_frame(dev);
        report("rhi_buffer_write of a 15,729,360-byte ring slot", w, m);
    }
    rhi_wait_idle(dev);
    rhi_destroy_buffer(dev, ring);

    rhi_texture *vram = rhi_create_vram_image(dev, 1024, 512);
    const size_t vram_bytes = 1024 * 512 * 2;
    if (vram) {
        double u, m;
        best_pair(
            20,
            [&] {
                if (!rhi_begin_frame(dev)) return;
                rhi_update_texture(dev, vram, src.data());
                rhi_end_frame(dev);
                rhi_wait_idle(dev);
            },
            [&] { memcpy(dst.data(), src.data(), vram_bytes); }, &u, &m);
        report("whole 1024 x 512 VRAM upload in a frame, submitted and waited", u, m);
    }
    rhi_destroy_texture(dev, vram);

    // 40 pipelines over the blend, depth and stencil variants a scene uses.
    rhi_pipeline *pipes[40] = {};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; i++) {
        rhi_pipeline_desc d = {};
        d.vertex_shader = "quad.vert.spv";
        d.fragment_shader = "quad.frag.spv";
        d.blend_mode = (uint32_t)(i % 5);
        d.depth_test = (uint8_t)(i % 2);
        d.depth_write_off = (uint8_t)(i / 2 % 2);
        d.depth_bias = (uint8_t)(i / 4 % 2);
        d.stencil_mode = (uint32_t)(i / 8 % 4);
        d.uses_set[0] = 1;
        pipes[i] = rhi_create_pipeline(dev, &d);
    }
    printf("40 scene-like pipelines built in %.1f ms\n", seconds_since(t0) * 1e3);

    // Bind + draw pairs recorded through the RHI against the same commands recorded directly.
    rhi_buffer *vb = rhi_create_vertex_buffer(dev, 3 * sizeof(rhi_vertex));
    if (pipes[0] && vb && rhi_begin_frame(dev)) {
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        rhi_bind_pipeline(dev, pipes[0]);
        VkCommandBuffer cmd = rhi_current_command_buffer(dev);
        const int pairs = 20000;
        double r, v;
        best_pair(
            1,
            [&] {
                for (int i = 0; i < pairs; i++) {
                    rhi_bind_vertex_buffer(dev, vb);
                    rhi_draw(dev, 3, 0);
                }
            },
            [&] {
                const VkDeviceSize offset = 0;
                for (int i = 0; i < pairs; i++) {
                    vkCmdBindVertexBuffers(cmd, 0, 1, &vb->buffer, &offset);
                    vkCmdDraw(cmd, 3, 1, 0, 0);
                }
            },
            &r, &v);
        rhi_end_pass(dev);
        rhi_end_frame(dev);
        printf("bind + draw pairs recorded: %.2f M/s, direct %.2f M/s: %.2fx direct\n",
               pairs / r / 1e6, pairs / v / 1e6, v / r);
    }
    rhi_wait_idle(dev);
    rhi_destroy_buffer(dev, vb);
    for (rhi_pipeline *p : pipes)
        rhi_destroy_pipeline(dev, p);
    rhi_destroy(dev);
    return 0;
}
