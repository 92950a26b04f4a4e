// core/native/native_overlays.h: the 2D overlays that compose draws over the picture (the stats
// overlay, the notifications and the settings menu over its darkened panel), the frame set-up's
// overlay numbers (the OSD grid's size, the snapped stats box, the version line's fade) and the
// helpers the draws share. The draws run on the display-owner thread with the main pass open.
#pragma once
#include "core/native/native_ui_services.h"
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

// Two triangles (x0,y0)(x1,y0)(x0,y1) and (x1,y0)(x1,y1)(x0,y1) at v[slot..slot + 5], mapped as
// x' = x x_scale - 1, y' = 1 - 2y, z 0, no texture, the colour; returns slot + 6.
int native_rect_vertices(rhi_vertex *v, int slot, float x_scale, float x0, float y0, float x1,
                         float y1, uint32_t colour);

// The OSD grid for a window height and the GPU's largest image side: slots of 0.62 x 0.075
// window heights (at least 1 pixel), the grid two slots wide and sixteen high (eight slots at
// twice the resolution), each side capped by max_dim (the slot shrinking to fit).
struct NativeOsdGrid {
    int32_t slot_w, slot_h, grid_w, grid_h;
};
void native_osd_grid_size(int32_t window_h, uint32_t max_dim, NativeOsdGrid *out);
// A length in window heights snapped to whole pixels of a window height H (half away from
// zero); unchanged while H is not positive.
float native_snap_to_pixels(float v, int32_t window_h);
// The version line's alpha (0..255) at elapsed ns since its first visible frame: 255 for the
// whole run in a shared build that is not a release; a release shows it 2 s and fades it out
// over 0.3 s (smoothstep); 0 in a build that is not shared.
int native_version_alpha_at(int shared, int release, int64_t elapsed_ns);

// The stats box, placed by the frame set-up: position and size in window heights.
void native_set_stats_box_place(float x, float y, float w, float h);
void native_stats_box_place(float *x, float *y, float *w, float *h);
// The notification layout of this frame (the frame set-up begins it and places the stats box).
NativeToastLayout *native_toast_layout(void);

// The frame set-up's overlay step, before the frame begins: the snapped stats box, the
// notification layout with the stats box placed, and the supersampled targets of the stats
// overlay, the settings menu and the OSD grid (made lazily, remade when their size changes)
// with the stats and menu placement quads.
void native_overlay_setup(void);
// The overlay passes of a recorded frame, outside any pass: the stats overlay ("ovl_ss"), the
// menu text ("menu_ss") and the notifications ("osd_ss") each into its target cleared to
// transparent, drawn without blending after a depth clear so the text keeps its alpha for the
// resolve; each pass needs pipe_overlay_resolve. 1 with a device: compose draws the layers
// (directly where a target is missing).
int native_overlay_passes(void);
// The version line's supersampled target ("ver_ss"), null while missing.
rhi_texture *native_version_target(void);
// The supersampled targets (tests): null while missing.
void native_overlay_targets(rhi_texture **stats, rhi_texture **menu, rhi_texture **osd_grid);
// Destroys the targets (the device idle; renderer shutdown).
void native_overlays_shutdown(void);

// Whether the stats overlay is drawn: allowed, a known window, more than 2 vertices, and no
// recording or the FPS overlay goes into recordings.
int native_stats_overlay_visible(void);
// The game's HUD in the scene compose draws (tris, n; none: nothing): the notifications
// stack clear of its triangles near the top and bottom edges. Rendering thread, before the
// draws below; the triangles stay the caller's and must live until those draws are done.
struct SceneTri;
void native_toast_note_hud(const SceneTri *tris, int32_t n);
// Called by compose in this order with the main pass open.
void native_draw_stats_overlay(void);
void native_draw_toasts(void);
void native_draw_menu(void);
