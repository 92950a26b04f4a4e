// bench/native_postfx_bench.cpp: each built-in post-effect ("raster-quantize" at factor 1 and
// "psx-dither") alone on a render target at 640 x 448 and at 1920 x 1080, recorded, submitted
// and waited on, against rhi_blit_target between two targets of the same size in the same run
// (above 1 is faster than the blit).
#include "bench/bench_native.h"
#include "bench/bench_pair.h"
#include "core/native/native_postfx.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/rhi/rhi_vulkan.h"
#include <cstdio>

int main()
{
    if (!bench_native_up("post-effects: no Vulkan device", 448)) return 0;
    rhi_device *dev = g_native.dev;
    const struct {
        const char *name;
        int quantize, dither;
    } passes[] = {{"raster-quantize", 1, 0}, {"psx-dither", 0, 1}};
    const struct {
        int32_t w, h;
    } sizes[] = {{640, 448}, {1920, 1080}};
    for (const auto &s : sizes) {
        rhi_texture *a = rhi_create_render_target(dev, (uint32_t)s.w, (uint32_t)s.h);
        rhi_texture *b = rhi_create_render_target(dev, (uint32_t)s.w, (uint32_t)s.h);
        if (!a || !b) {
            printf("post-effects at %dx%d: no targets\n", s.w, s.h);
            rhi_destroy_texture(dev, a);
            rhi_destroy_texture(dev, b);
            continue;
        }
        const auto in_frame = [&](auto &&record) {
            if (!rhi_begin_frame(dev)) return;
            record();
            rhi_begin_main_pass(dev, 0, 0, 0, 1);
            rhi_end_pass(dev);
            rhi_end_frame(dev);
            rhi_wait_idle(dev);
        };
        for (const auto &p : passes) {
            native_set_raster_quantize(p.quantize);
            native_set_dither(p.dither);
            // The first chain builds the pipeline and the pair; it is not counted.
            in_frame([&] { native_postfx_chain(POSTFX_POINT_SCENE, a, s.w, s.h); });
            double t_pass = 0, t_blit = 0;
            bench_best_pair(
                3, [&] { in_frame([&] { native_postfx_chain(POSTFX_POINT_SCENE, a, s.w, s.h); }); },
                [&] { in_frame([&] { rhi_blit_target(dev, b, a); }); }, &t_pass, &t_blit);
            printf("%s at %dx%d: %.3f ms, %.2fx blit\n", p.name, s.w, s.h, t_pass * 1e3,
                   t_blit / t_pass);
        }
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, a);
        rhi_destroy_texture(dev, b);
    }
    native_shutdown();
    return 0;
}
