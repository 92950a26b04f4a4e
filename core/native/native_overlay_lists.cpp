// core/native/native_overlay_lists.cpp: the menu text, mod overlay and version line draws.
#include "core/native/native_overlay_lists.h"
#include "core/native/native_layout.h"
#include "core/native/native_overlays.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"

// Hands ready-made 2D vertex lists to native_draw_2d_list, each with its own buffer, vertex cap,
// scale and offset. The menu text takes its scale from the caller; the other two derive theirs
// from the window size and draw nothing while that is unknown. The version line prefers a quad
// showing its pre-rendered texture, so native_overlay_setup and native_overlay_passes come earlier
// in the frame; without the texture, pipeline or quad buffer it draws its list directly.
int native_draw_menu_text(float sx, float sy)
{
    int n = 0;
    const Native2dVertex *v = native_menu_tris(&n);
    return native_draw_2d_list(v, n, g_native.menu_text_vb, 65535, sx, sy, 0, 0, nullptr, -1);
}

int native_draw_mod_overlay(void)
{
    if (g_native.window_w <= 0 || g_native.window_h <= 0) return 0;
    int n = 0;
    const NativePresentedSlot *slot = native_ring_presented_slot();
    // A presented slot's own list wins over the live one, and its count must then come from the
    // slot too, since n is still 0.
    const Native2dVertex *v = slot ? slot->mod_overlay : native_mod_overlay_tris(&n);
    if (slot) n = slot->mod_overlay_count;
    const float sx = 2.0f * g_native.window_h / g_native.window_w;
    return native_draw_2d_list(v, n, g_native.mod_overlay_vb, NATIVE_MOD_TRIS_MAX, sx, 2, 0, 0,
                               nullptr, -1);
}

int native_draw_version_line(void)
{
    int alpha = 0;
    float x = 0, y = 0;
    native_version_line_place(&alpha, &x, &y);
    if (alpha <= 0 || g_native.window_w <= 0 || g_native.window_h <= 0) return 0;
    int n = 0;
    float tw = 0, th = 0;
    const Native2dVertex *v = native_version_tris(&n, &tw, &th);
    const NativeState &g = g_native;
    const float sx = 2.0f * g.window_h / g.window_w;
    // Clamped before the shift below: 256 << 24 would wrap to 0 and turn a full line invisible.
    if (alpha > 255) alpha = 255;
    rhi_texture *target = native_version_target();
    if (target && g.pipe_overlay_resolve && g.version_quad_vb) {
        // The line's supersampled picture on a quad at its place.
        const float hx = tw * sx / 2;
        rhi_vertex q[6];
        native_quad_vertices(q, sx * x - 1 + hx, 1 - 2 * y - th, hx, th, 0, 0, 1, 1,
                             (uint32_t)alpha << 24 | 0xFFFFFFu);
        rhi_buffer_write(g.version_quad_vb, q, sizeof q);
        rhi_reset_scissor(g.dev);
        rhi_bind_pipeline(g.dev, g.pipe_overlay_resolve);
        rhi_bind_texture(g.dev, target, 0);
        const int32_t push = 4;
        rhi_push_constants(g.dev, &push, sizeof push);
        rhi_bind_vertex_buffer(g.dev, g.version_quad_vb);
        rhi_draw(g.dev, 6, 0);
    } else if (!native_draw_2d_list(v, n, g.version_vb, NATIVE_VERSION_TRIS_MAX, sx, 2, x, y,
                                    nullptr, alpha)) {
        // Leaves before the count below, so a line that was not drawn is not noted.
        return 0;
    }
    native_note_version_line_drawn();
    return 1;
}
