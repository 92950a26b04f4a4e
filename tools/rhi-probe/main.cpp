// tools/rhi-probe: a user's first check of their Vulkan set-up. Brings up a headless
// 640 x 480 device (its own lines go to stderr), prints what the device reports, destroys it.
// With --window it opens a 640 x 480 SDL window instead and presents frames (a cleared pass
// with one triangle) until N are on screen. Exit 0, 1 when no device comes up or the frames
// do not get presented within 30 s, 2 for bad arguments.
#include "core/rhi/rhi_vulkan.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void print_device(rhi_device *dev)
{
    printf("rhi-probe: device='%s' driver=%s software=%d float64=%d max-image=%u present-mode=%s "
           "vsync=%d\n",
           rhi_device_name(dev), rhi_driver_version(dev), rhi_is_software_device(dev),
           rhi_has_shader_float64(dev), rhi_max_image_dimension(dev), rhi_present_mode_name(dev),
           rhi_is_vsync(dev));
    fflush(stdout);
}

rhi_vertex corner(float x, float y, uint32_t rgba)
{
    rhi_vertex v = {};
    v.pos[0] = x;
    v.pos[1] = y;
    v.pos[2] = 0.5f;
    v.color = rgba;
    return v;
}

int run_window(unsigned frames)
{
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "rhi-probe: SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window *window = SDL_CreateWindow("rhi-probe", SDL_WINDOWPOS_UNDEFINED,
                                          SDL_WINDOWPOS_UNDEFINED, 640, 480, SDL_WINDOW_VULKAN);
    if (!window) {
        fprintf(stderr, "rhi-probe: SDL_CreateWindow failed: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    rhi_device *dev = rhi_create(window, "rhi-probe", -1);
    if (!dev) {
        SDL_DestroyWindow(window);
        SDL_Quit();
        return 1;
    }
    print_device(dev);
    rhi_pipeline_desc desc = {};
    desc.vertex_shader = "quad.vert.spv";
    desc.fragment_shader = "quad.frag.spv";
    rhi_pipeline *pipeline = rhi_create_pipeline(dev, &desc);
    const rhi_vertex tri[3] = {corner(-0.6f, -0.6f, 0xFF0040FFu), corner(0.6f, -0.6f, 0xFF40FF00u),
                               corner(0.0f, 0.6f, 0xFFFF4000u)};
    rhi_buffer *vb = rhi_create_vertex_buffer(dev, sizeof tri);
    rhi_buffer_write(vb, tri, sizeof tri);

    unsigned presented = 0;
    const uint64_t start = SDL_GetTicks64();
    while (presented < frames && SDL_GetTicks64() - start < 30000) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        if (!rhi_begin_frame(dev)) continue; // skipped: counted by the device, tried again
        rhi_begin_main_pass(dev, 0.1f, 0.1f, 0.15f, 1.0f);
        if (pipeline && vb) {
            rhi_bind_pipeline(dev, pipeline);
            rhi_bind_vertex_buffer(dev, vb);
            rhi_draw(dev, 3, 0);
        }
        rhi_end_pass(dev);
        rhi_blit_offscreen_to_swapchain(dev);
        rhi_end_frame(dev);
        presented++;
    }
    uint32_t w = 0, h = 0;
    rhi_swapchain_size(dev, &w, &h);
    printf("rhi-probe: presented %u frame(s), fence skips %llu, acquire skips %llu, swapchain "
           "%ux%u, %u image(s)\n",
           presented, (unsigned long long)rhi_fence_skips(dev),
           (unsigned long long)rhi_acquire_skips(dev), w, h, rhi_swapchain_image_count(dev));
    fflush(stdout);
    rhi_wait_idle(dev);
    rhi_destroy_buffer(dev, vb);
    rhi_destroy_pipeline(dev, pipeline);
    rhi_destroy(dev);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return presented == frames ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    int window = 0;
    unsigned long frames = 120;
    for (int i = 1; i < argc; i++) {
        char *end = nullptr;
        if (!strcmp(argv[i], "--window")) {
            window = 1;
        } else if (!strcmp(argv[i], "--frames") && i + 1 < argc &&
                   (frames = strtoul(argv[i + 1], &end, 10),
                    end && !*end && argv[i + 1][0] && frames >= 1 && frames <= 1000000)) {
            i++;
        } else {
            fprintf(stderr, "usage: rhi-probe [--window [--frames N]]\n");
            return !strcmp(argv[i], "--help") ? 0 : 2;
        }
    }
    if (window) return run_window((unsigned)frames);
    rhi_device *dev = rhi_create_headless("rhi-probe", 640, 480);
    if (!dev) return 1;
    print_device(dev);
    rhi_destroy(dev);
    return 0;
}
