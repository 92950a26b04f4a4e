// bench/rhi_bench.cpp: the RHI on a headless device (lavapipe here), each figure as a ratio
// against memcpy of the same bytes measured in the same run, one line per figure ending
// "x memcpy" (above 1 is faster than memcpy).
//  - rhi_buffer_write of one 15,729,360-byte ring slot (goal at least 0.8x: lavapipe maps
//    plain host memory);
//  - a whole 1024 x 512 VRAM upload inside a frame, submitted and waited for, against memcpy
//    of its 1 MiB.
#include "core/rhi/rhi_vulkan.h"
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
            for (int i = 0; i < reps; i++) (side ? b : a)();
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
        best_pair(20, [&] { rhi_buffer_write(ring, src.data(), slot); },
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
        best_pair(20,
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
    rhi_destroy(dev);
    return 0;
}
