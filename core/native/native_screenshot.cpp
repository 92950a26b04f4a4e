// core/native/native_screenshot.cpp: the Vulkan screenshot writer, the identity capture, the
// framebuffer snapshots' area captures and the frame PNG.
#include "core/native/native_screenshot.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/native/fbsnap.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_freeze.h"
#include "core/native/native_frame.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_layout.h"
#include "core/native/native_helpers.h"
#include "core/native/native_overlay_lists.h"
#include "core/native/native_pass_helpers.h"
#include "core/native/native_postfx.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include "core/native/vram_mirror.h"
#include "core/runtime/vbl.h"
#include "core/rhi/rhi_vulkan.h"
#include "refcore/refgpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// Renders the current scene into an offscreen target, reads the pixels back and delivers them as a
// PNG, an RGBA buffer or a cropped area. native_screenshot_write does the rendering;
// native_screenshot and native_capture_rgba prepare the capture state before it and clear the
// capture pass flag afterwards. native_capture_area cuts a rectangle out of a full capture, and
// native_fbsnap_frame answers queued snapshot requests with it. The widened target and the area
// frame number are kept in one static state used by these functions, which belong to one thread.
static const char TAG[] = "native";

// At most this many frames are rendered while HD images are still being created.
enum { CAPTURE_FRAMES_MAX = 9 };

// Display-owner thread.
struct ShotState {
    // Owned here and reused until a capture needs another size or shutdown destroys it. Its stored
    // size is 0 while there is no texture.
    rhi_texture *wide;
    int32_t wide_w, wide_h;
    int32_t area_frame; // the frame an area capture draws, 0 outside one
};
static ShotState s_shot;

// The output size as the frame set-up computes it, and the native render target for it.
static void settle_output(void)
{
    NativeDrawLayout l;
    native_draw_layout(&l);
    int32_t w = 0, h = 0;
    if (native_output_size(l.display[3], l.display[7], &w, &h))
        native_layout_set_reference_size(w, h);
}

// Returns 0 when a target of exactly this size is ready, -1 when it could not be created.
static int ensure_wide(int32_t w, int32_t h)
{
    if (s_shot.wide && s_shot.wide_w == w && s_shot.wide_h == h) return 0;
    // Frames already submitted may still use the old texture, so the device has to be idle before
    // it is destroyed.
    rhi_wait_idle(g_native.dev);
    rhi_destroy_texture(g_native.dev, s_shot.wide);
    s_shot.wide = rhi_create_render_target(g_native.dev, (uint32_t)w, (uint32_t)h);
    // A failed creation stores size 0, and the null texture makes the next call try again.
    s_shot.wide_w = s_shot.wide ? w : 0;
    s_shot.wide_h = s_shot.wide ? h : 0;
    if (!s_shot.wide) return -1;
    tindrel_logf(TD_LOG_INFO, TAG, "widescreen screenshot target %dx%d", w, h);
    return 0;
}

// Overwrites the fourth byte of each pixel, so that alpha values left by rendering do not show up
// as transparency in the picture.
static void opaque_alpha(uint8_t *px, size_t pixels)
{
    for (size_t i = 0; i < pixels; i++) px[i * 4 + 3] = 255;
}

// Returns 0 on success and 1 otherwise. With out_pixels the caller receives a malloc'd buffer to
// free and no file is written; without it path is required. A plain windowed screenshot first
// tries to save the picture already presented, and only if that fails is the scene rendered again.
int native_screenshot_write(const char *path, uint8_t **out_pixels, int32_t *out_w,
                            int32_t *out_h)
{
    const NativeState &g = g_native;
    if (!g.active || !g.dev) return 1;
    char vk_path[NATIVE_VK_PATH_MAX] = "";
    if (path) native_vk_suffix_path(path, vk_path);
    SceneWords live;
    native_scene_words(&live);
    int live_ok = 0;
    // A request for pixels or a capture pass needs its own render, so neither takes this route.
    if (!g.headless && !live.capture_pass && !out_pixels && path)
        live_ok = native_write_target_png(vk_path, "vk (live present)", nullptr, nullptr) == 0;
    // The window's own picture is the screenshot: a capture render here would redraw the
    // offscreen image, and a second screenshot of the same present would read that instead.
    if (live_ok) return 0;
    if (!g.owns_display) return 1;
    if (rhi_late_frames_running()) {
        tindrel_logf(TD_LOG_WARN, TAG, "screenshot not taken: a frame past its GPU budget is still in the driver");
        return 1;
    }

    native_vram_lock();
    native_vram_sync();
    native_vram_unlock();
    const int have_ref = native_upload_reference_frame();
    // The size has to be settled before the layout is updated and read into l, because the target
    // check below uses l.
    if (!have_ref) settle_output();
    native_update_layout();
    NativeDrawLayout l;
    native_draw_layout(&l);
    int32_t ow = 0, oh = 0;
    // The target is made again only when its size is unknown or differs from the output size. With
    // a reference frame, or with no output size, any existing target is accepted.
    if (!have_ref && native_output_size(l.display[3], l.display[7], &ow, &oh)) {
        uint32_t rw = 0, rh = 0;
        if (!rhi_texture_size(native_render_target(), &rw, &rh) || (int32_t)rw != ow ||
            (int32_t)rh != oh)
            native_ensure_render_target();
    } else if (!native_render_target()) {
        native_ensure_render_target();
    }
    native_ensure_prepass_target();
    int32_t ref_w = 0, ref_h = 0;
    const uint8_t *ref = have_ref ? native_reference_take_pending(&ref_w, &ref_h) : nullptr;
    uint32_t tw = 0, th = 0;
    if (!rhi_texture_size(native_render_target(), &tw, &th) || tw == 0 || th == 0) return 1;

    int32_t n = 0;
    uint32_t back = 0;
    native_scene_select(&n, &back, nullptr, nullptr, nullptr, nullptr);
    const NativePresentedSlot *slot = native_ring_presented_slot();
    // The clear word comes from the same source as the scene: the presented ring slot if there is
    // one, else the live scene. A word of 0 falls back to the scene's back color.
    const uint32_t denv = slot ? slot->drawenv_clear : live.drawenv_clear;
    const uint32_t clear = denv ? denv : back;
    // Red is in the low byte: 0x00FF8000 gives red 0, green 128/255 or about 0.502, and blue 1.
    const float cr = (float)(clear & 0xFF) / 255.0f, cg = (float)(clear >> 8 & 0xFF) / 255.0f,
                cb = (float)(clear >> 16 & 0xFF) / 255.0f;

    rhi_texture *target = native_render_target();
    // The layout's widen factor; without a window, the fixed aspect's.
    const float wf_asked =
        l.wf > 1.0f ? l.wf : !g.window ? native_get_aspect() / (4.0f / 3.0f) : 1.0f;
    float wf = 1.0f;
    // A reference picture keeps the native width. The small margin keeps a factor that is 1 apart
    // from rounding from using the second target.
    if (!ref && wf_asked > 1.0001f) {
        wf = wf_asked;
        // Only the width grows: 1440 columns at a factor of 4/3 become 1920, with the height
        // unchanged.
        const int32_t cw = (int32_t)std::lround((double)tw * wf);
        if (ensure_wide(cw, (int32_t)th) != 0) return 1;
        target = s_shot.wide;
        tw = (uint32_t)cw;
    }
    // Comes after the widening, so the key targets match the target that is really drawn.
    native_ensure_key_targets((int32_t)tw, (int32_t)th);
    native_set_capture_widen(wf);
    int rendered = 0;
    // Draws the whole frame again until no texture replacement is pending and the fold queue is
    // empty, and the last frame drawn is the one read back. If a later frame cannot begin, the
    // earlier picture is still used; if the first cannot, the capture fails.
    for (int frame = 0; frame < CAPTURE_FRAMES_MAX; frame++) {
        if (!rhi_begin_frame(g.dev)) break;
        // The uploads come before the passes, so what they deliver can be used in this same frame.
        native_vram_upload();
        native_hd_cache_upload();
        native_hdfold_upload();
        native_depth_prepass();
        native_key_passes(1, (int32_t)tw, (int32_t)th);
        rhi_begin_target_pass(g.dev, target, 0, 0, 0, 1);
        native_set_current_target_size((int32_t)tw, (int32_t)th);
        native_draw_scene(1);
        native_draw_mod_overlay();
        rhi_end_target_pass(g.dev, target);
        // The effect chains run after the target pass has ended, the scene point before the
        // composite point, and both work on the target that is read back.
        native_postfx_chain(POSTFX_POINT_SCENE, target, (int32_t)tw, (int32_t)th);
        native_postfx_chain(POSTFX_POINT_COMPOSITE, target, (int32_t)tw, (int32_t)th);
        // This pass draws nothing and only clears. The capture is read from target, not from the
        // swapchain.
        rhi_begin_main_pass(g.dev, cr, cg, cb, 1);
        rhi_end_pass(g.dev);
        rhi_blit_offscreen_to_swapchain(g.dev);
        rhi_end_frame(g.dev);
        rendered = 1;
        int pending = 0;
        native_texsel_pending(&pending);
        if (pending == 0 && native_hdfold_queued() == 0) break;
    }
    // Both values are reset before the rendered check, so a failed capture does not leave its
    // widening or target size to later frames.
    native_set_capture_widen(1.0f);
    native_set_current_target_size(0, 0);
    if (!rendered) return 1;

    const size_t bytes = (size_t)tw * th * 4;
    uint8_t *px = (uint8_t *)malloc(bytes);
    if (!px) return 1;
    uint32_t rw = 0, rh = 0;
    if (!rhi_read_texture(g.dev, target, px, bytes, &rw, &rh)) {
        free(px);
        return 1;
    }
    opaque_alpha(px, (size_t)rw * rh);
    if (ref && n == 0 && ref_w > 0 && ref_h > 0) {
        // An empty scene shows the reference renderer's picture (stored bottom row first).
        const size_t ref_bytes = (size_t)ref_w * ref_h * 4;
        uint8_t *flipped = (uint8_t *)malloc(ref_bytes);
        if (!flipped) {
            free(px);
            return 1;
        }
        // Reverses the row order: at a height of 240, output row 0 comes from stored row 239.
        for (int32_t y = 0; y < ref_h; y++)
            memcpy(flipped + (size_t)y * ref_w * 4, ref + (size_t)(ref_h - 1 - y) * ref_w * 4,
                   (size_t)ref_w * 4);
        opaque_alpha(flipped, (size_t)ref_w * ref_h);
        free(px);
        px = flipped;
        rw = (uint32_t)ref_w;
        rh = (uint32_t)ref_h;
    }
    // Ownership of px passes to the caller here; the paths below free it themselves.
    if (out_pixels) {
        *out_pixels = px;
        if (out_w) *out_w = (int32_t)rw;
        if (out_h) *out_h = (int32_t)rh;
        return 0;
    }
    if (!path) {
        free(px);
        return 1;
    }
    const int rc = png_write_rgba(vk_path, px, (int)rw, (int)rh);
    free(px);
    if (rc != 0) return 1;
    if (wf > 1.0001f)
        tindrel_logf(TD_LOG_INFO, TAG, "vk screenshot %dx%d (widescreen wf=%.3f) -> %s", (int)rw,
                     (int)rh, wf, vk_path);
    else
        tindrel_logf(TD_LOG_INFO, TAG, "vk screenshot %dx%d -> %s", (int)rw, (int)rh, vk_path);
    return 0;
}

// What every capture does first: the moby key mode, the capture pass flag (kept when the caller
// set it: an intermediate screenshot renders its scene, not the window's picture), the layout.
static void capture_begin(void)
{
    if (g_native.dev) native_apply_moby_truescope();
    SceneWords w;
    native_scene_words(&w);
    native_scene_set_capture_pass(g_native.headless || w.capture_pass);
    native_layout_select();
}

// The preparation runs even when path is null; only the write is skipped, and the result is then
// 1. The capture pass flag is cleared at the end in any case, so one set by the caller lasts for a
// single screenshot.
int native_screenshot(const char *path)
{
    capture_begin();
    native_tercache()->tercache_select_state(native_presented_stamp());
    if (env_switch_on(ENV_SCENE_POS_SIG)) native_scene_log_positions(1);
    native_freeze_leg_probe_capture(g_native.headless);
    const int rc = g_native.active && path ? native_screenshot_write(path, nullptr, nullptr, nullptr)
                                           : 1;
    native_scene_set_capture_pass(0);
    return rc;
}

int native_capture_rgba(uint8_t **out_pixels, int32_t *out_w, int32_t *out_h)
{
    if (!out_pixels) return 1;
    *out_pixels = nullptr;
    capture_begin();
    int rc = 1;
    if (g_native.active) {
        uint8_t *px = nullptr;
        // The name only stands in for a path: because out_pixels is given, the writer returns the
        // buffer before it reaches the PNG step.
        if (native_screenshot_write("ident-audit", &px, out_w, out_h) == 0 && px) {
            *out_pixels = px;
            rc = 0;
        } else {
            free(px);
        }
    }
    native_scene_set_capture_pass(0);
    return rc;
}

// Nonzero only while native_capture_area is running its capture, and only if the requested frame
// was not 0.
int32_t native_capture_area_frame(void)
{
    return s_shot.area_frame;
}

// Captures the full picture, maps the rectangle's two corners to pixels and copies what lies
// inside. The caller gets a malloc'd buffer, or null with both sizes 0 when the capture fails,
// memory runs out or nothing of the area is inside the picture.
uint8_t *native_capture_area(uint32_t frame, int32_t x, int32_t y, int32_t w, int32_t h,
                             int32_t *out_w, int32_t *out_h)
{
    *out_w = *out_h = 0;
    s_shot.area_frame = (int32_t)frame;
    uint8_t *full = nullptr;
    int32_t W = 0, H = 0;
    const int rc = native_capture_rgba(&full, &W, &H);
    // Reset before the early return, so a failed capture does not leave its frame number behind.
    s_shot.area_frame = 0;
    if (rc != 0 || !full) return nullptr;
    // The corners through the capture form of the mapping, widened as the capture was.
    uint32_t rw = 0, rh = 0;
    rhi_texture_size(native_render_target(), &rw, &rh);
    // The writer has already put the widening back to 1, so the factor is derived from the result:
    // 1920 captured columns over a native 1440 give 1.333.
    native_set_capture_mode(1, rw > 0 ? (float)W / (float)rw : 1.0f);
    float ax = 0, ay = 0, bx = 0, by = 0;
    native_psx_to_ndc((float)x, (float)y, &ax, &ay);
    native_psx_to_ndc((float)(x + w), (float)(y + h), &bx, &by);
    native_set_capture_mode(0, native_capture_widen());
    // Maps -1 to column 0 and 1 to column W, so 0 in a picture 1920 wide is column 960. The row
    // mapping is mirrored, because y points up there while rows count downwards.
    const auto column = [W](float ndc) { return std::lround((ndc + 1) * 0.5 * W); };
    const auto row = [H](float ndc) { return std::lround((1 - ndc) * 0.5 * H); };
    long x0 = column(ax), x1 = column(bx), y0 = row(ay), y1 = row(by);
    // The mapping may return the corners in either order; sorting and then clamping keeps the copy
    // inside full and turns an area wholly outside into an empty one.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > W ? W : x1;
    y1 = y1 > H ? H : y1;
    uint8_t *crop = nullptr;
    if (x1 > x0 && y1 > y0) {
        const size_t row_bytes = (size_t)(x1 - x0) * 4;
        crop = (uint8_t *)malloc(row_bytes * (size_t)(y1 - y0));
        if (crop) {
            for (long r = y0; r < y1; r++)
                memcpy(crop + (size_t)(r - y0) * row_bytes, full + ((size_t)r * W + x0) * 4,
                       row_bytes);
            *out_w = (int32_t)(x1 - x0);
            *out_h = (int32_t)(y1 - y0);
        }
    }
    free(full);
    return crop;
}

// Serves the window requests first, then the area requests. A failed capture is passed on too, as
// a null buffer with size 0, and buffers are handed over without being freed here.
void native_fbsnap_frame(void)
{
    if (!g_native.active || !fbsnap_pending()) return;
    uint32_t slot = 0, frame = 0;
    int32_t x = 0, y = 0, w = 0, h = 0, cw = 0, ch = 0;
    while (fbsnap_next_window_request(&slot, &x, &y, &w, &h, &frame)) {
        uint8_t *px = native_capture_area(frame, x, y, w, h, &cw, &ch);
        fbsnap_deliver(slot, px, cw, ch);
    }
    while (fbsnap_next_area_request(&slot, &x, &y, &w, &h, &frame)) {
        uint8_t *px = native_capture_area(frame, x, y, w, h, &cw, &ch);
        fbsnap_store_area(slot, px, cw, ch);
    }
    if (env_switch_on(ENV_FBSNAP_CENSUS)) {
        uint32_t taken = 0, resolved = 0, quads = 0;
        fbsnap_counters(&taken, &resolved, &quads);
        fprintf(stderr, "[fbsnap] f=%u taken=%u resolved=%u quads=%u\n", tindrel_frame, taken,
                resolved, quads);
    }
}

int native_write_frame_png_ex(const char *path, const char *label, int32_t *out_w, int32_t *out_h)
{
    // Zeroed before the checks, so a refused call reports no size.
    if (out_w) *out_w = 0;
    if (out_h) *out_h = 0;
    if (!g_native.active || !path) return 1;
    return native_write_target_png(path, label ? label : "offscreen", out_w, out_h);
}

int native_write_frame_png(const char *path, const char *label)
{
    return native_write_frame_png_ex(path, label, nullptr, nullptr);
}


void native_screenshot_shutdown(void)
{
    if (g_native.dev && s_shot.wide) {
        rhi_wait_idle(g_native.dev);
        rhi_destroy_texture(g_native.dev, s_shot.wide);
    }
    // Clears the texture pointer along with its size, so a capture after shutdown would create a
    // new target.
    memset(&s_shot, 0, sizeof s_shot);
}
