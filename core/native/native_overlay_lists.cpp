// core/native/native_overlay_lists.cpp: the menu text, mod overlay and version line draws.
#include "core/native/native_overlay_lists.h"
#include "core/native/native_layout.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"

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
    const Native2dVertex *v = native_mod_overlay_tris(&n);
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
    const Native2dVertex *v = native_version_tris(&n, nullptr, nullptr);
    const float sx = 2.0f * g_native.window_h / g_native.window_w;
    if (!native_draw_2d_list(v, n, g_native.version_vb, NATIVE_VERSION_TRIS_MAX, sx, 2, x, y,
                             nullptr, alpha > 255 ? 255 : alpha))
        return 0;
    native_note_version_line_drawn();
    return 1;
}
