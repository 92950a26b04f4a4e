// core/native/native_ssaa.cpp: the supersampled scene target and its resolve.
#include "core/native/native_ssaa.h"
#include "core/host/base/log.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"

// Keeps one static record of the supersampled scene texture, its size and its factor, which change
// together. The set-up step must run before a frame is recorded, since it may wait for the device
// and replace the texture. Compose then reads the same record to size the key passes, draw the
// scene and resolve it into the main pass.
static const char TAG[] = "native";

struct SsaaState { // display-owner thread
    rhi_texture *target;
    int32_t w, h;
    int factor; // effective; 1 without a target
};
static SsaaState s_ss = {nullptr, 0, 0, 1};

int native_ssaa_factor(int setting, int32_t window_w, int32_t window_h, uint32_t max_dim)
{
    int k = setting < 1 ? 1 : setting > 4 ? 4 : setting;
    // The products are 64-bit so that a large window cannot wrap past the limit. With setting 4, a
    // 2560 x 1440 window and a limit of 8192, 10240 is too wide and 7680 fits, giving 3.
    while (k > 1 && ((uint64_t)k * (uint64_t)window_w > max_dim ||
                     (uint64_t)k * (uint64_t)window_h > max_dim))
        k--;
    return k;
}

static void drop(void)
{
    if (!s_ss.target) return;
    // Frames already submitted may still use the texture, so the device must be idle before it is
    // destroyed.
    rhi_wait_idle(g_native.dev);
    rhi_destroy_texture(g_native.dev, s_ss.target);
    s_ss = {nullptr, 0, 0, 1};
}

void native_ssaa_setup(void)
{
    const NativeState &g = g_native;
    if (!g.dev) return;
    const int setting = native_get_ssaa();
    const int32_t W = g.window_w, H = g.window_h;
    if (setting <= 1 || W <= 0 || H <= 0) {
        drop();
        return;
    }
    const int requested = setting > 4 ? 4 : setting;
    const uint32_t max_dim = rhi_max_image_dimension(g.dev);
    int k = native_ssaa_factor(setting, W, H, max_dim);
    if (s_ss.target && s_ss.w == k * W && s_ss.h == k * H) return;
    // The old target goes first, so if every creation fails the record is already empty and
    // compose draws directly.
    drop();
    for (; k > 1; k--) {
        rhi_texture *t = rhi_create_render_target(g.dev, (uint32_t)(k * W), (uint32_t)(k * H));
        if (!t) continue;
        uint32_t tw = 0, th = 0;
        rhi_texture_size(t, &tw, &th);
        s_ss = {t, (int32_t)tw, (int32_t)th, k};
        tindrel_logf(TD_LOG_INFO, TAG, "SSAA %dx%s -> scene RT %dx%d (window %dx%d, GPU max dim %u)",
                     requested, k < requested ? " (capped)" : "", s_ss.w, s_ss.h, W, H, max_dim);
        return;
    }
}

rhi_texture *native_ssaa_target(int32_t *w, int32_t *h)
{
    if (w) *w = s_ss.w;
    if (h) *h = s_ss.h;
    return s_ss.target;
}

int native_ssaa_effective(void)
{
    return s_ss.factor;
}

int native_ssaa_compose(int *drawn)
{
    const NativeState &g = g_native;
    rhi_device *dev = g.dev;
    if (!s_ss.target || s_ss.factor <= 1) return 0;
    rhi_gpu_zone_begin(dev, "sc.scene");
    native_key_passes(0, s_ss.w, s_ss.h);
    rhi_gpu_zone_begin(dev, "sc.rtbegin");
    rhi_begin_target_pass(dev, s_ss.target, 0, 0, 0, 1);
    rhi_gpu_zone_end(dev);
    *drawn = native_draw_scene(0);
    // The target pass has to end before the resolve can sample its texture.
    rhi_end_target_pass(dev, s_ss.target);
    rhi_gpu_zone_end(dev);
    rhi_begin_main_pass(dev, 0, 0, 0, 1);
    if (*drawn && g.pipe_resolve && g.full_quad_vb) {
        rhi_gpu_zone_begin(dev, "sc.resolve");
        const int32_t push = s_ss.factor;
        rhi_bind_pipeline(dev, g.pipe_resolve);
        rhi_bind_texture(dev, s_ss.target, 0);
        rhi_push_constants(dev, &push, sizeof push);
        rhi_bind_vertex_buffer(dev, g.full_quad_vb);
        rhi_draw(dev, 6, 0);
        rhi_gpu_zone_end(dev);
    }
    return 1;
}

void native_ssaa_shutdown(void)
{
    // No wait here, unlike drop: the caller must have idled the device.
    if (s_ss.target && g_native.dev) rhi_destroy_texture(g_native.dev, s_ss.target);
    s_ss = {nullptr, 0, 0, 1};
}
