// core/native/native_overlays.cpp: the stats overlay, notification and settings menu draws.
#include "core/native/native_overlays.h"
#include "core/host/base/pacer.h"
#include "core/host/base/paths.h"
#include "core/native/native_helpers.h"
#include "core/native/native_host_services.h"
#include "core/native/native_layout.h"
#include "core/native/native_overlay_lists.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/host/base/log.h"
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Places the overlays, renders their vertex lists into supersampled textures and composites those
// textures onto the window as quads. native_overlay_setup comes first in a frame: it lays out the
// boxes and creates or resizes the targets; native_overlay_passes then fills the targets, and the
// draw functions sample them. All of them share s_ovl, and its target pointers decide the path:
// without a target the stats, menu and version line fall back to drawing their lists directly,
// while notifications are skipped. Positions are in window heights, x from the left and y down,
// until the vertex helpers turn them into clip space.
enum {
    TOASTS_MAX = 8,
    // The panel and quad buffers hold 48 vertices (1,920 bytes): six for each of eight toasts.
    TOAST_BUFFER_VERTS = 48,
    PUSH_SSAA_OVERLAY = 2, // the resolve's factor for the menu and notification targets
    PUSH_SSAA_STATS = 4,
    HUD_BOXES_MAX = 512,
};
// In window heights, like all the layout here: at a height of 1080 it is 12.96 pixels, which
// snapping makes 13.
constexpr float MARGIN = 0.012f;
// The game's HUD text a notification keeps clear of lies in these bands of the window's height
// (panel units): a line of HUD at the top edge, or at the bottom edge.
constexpr float HUD_TOP_BAND = 0.4f, HUD_BOTTOM_BAND = 0.6f;

// A HUD triangle's bounds in panel units (x across 0..width/height, y down 0..1).
struct HudBox {
    float x0, y0, x1, y1;
};

// All zeroes is the valid starting state, and shutdown returns to it: null targets, an unstarted
// version clock, and remembered window sizes of 0 that match no real window, so the first setup
// writes its quads.
struct OverlayState {
    float box_x, box_y, box_w, box_h;
    NativeToastLayout layout;
    rhi_texture *stats_target, *menu_target, *osd_grid, *version_target;
    int32_t stats_w, stats_h, menu_w, menu_h, grid_w, grid_h, version_w, version_h;
    // The inputs of the last placement-quad writes.
    int32_t stats_quad_in_w, stats_quad_in_h, menu_quad_win_w, menu_quad_win_h;
    float stats_quad_in[4];
    float menu_quad_in[4];
    int64_t version_t0; // the capture clock at the version line's first visible frame
    // The HUD of the scene composed, in the bands the notifications keep clear of: its
    // triangles as compose noted them, boxed only when a notification is placed.
    const SceneTri *hud_tris;
    int32_t hud_tri_count;
    // 1 once hud[] holds the boxes of the current hud_tris; a new note sets it back to 0.
    int hud_boxed;
    HudBox hud[HUD_BOXES_MAX];
    int hud_count;
};
OverlayState s_ovl;

// One toast's text record as the notifications publish it with their vertices.
struct ToastText {
    uint32_t id;
    // The row of the notification grid that holds this line's picture, counted from the top.
    int32_t cell;
    float w, h; // window heights
};
// native_draw_toasts copies the published word pairs straight over an array of these, so the size
// must stay at 16 bytes.
static_assert(sizeof(ToastText) == 16, "two 64-bit words");

int window_known(void)
{
    return g_native.window_w > 0 && g_native.window_h > 0;
}

float x_scale(void)
{
    return 2.0f * (float)g_native.window_h / (float)g_native.window_w;
}

// While the host records, overlays are left out unless the setting allows them in the recording.
// Setup, passes and draws all ask this, so they agree within a frame.
int recording_blocks(void)
{
    return native_host_services()->host_recording_active() && !native_fps_in_record();
}

// The quad buffer must already hold its six vertices. push is the factor the target was
// supersampled by, and the resolve pipeline reads it as its constant.
void draw_target(rhi_texture *target, rhi_buffer *quad, int32_t push)
{
    rhi_device *dev = g_native.dev;
    rhi_bind_pipeline(dev, g_native.pipe_overlay_resolve);
    rhi_bind_texture(dev, target, 0);
    rhi_push_constants(dev, &push, sizeof push);
    rhi_bind_vertex_buffer(dev, quad);
    rhi_draw(dev, 6, 0);
}

void textured_quad(rhi_vertex *v, float xs, float x0, float y0, float x1, float y1, float u1,
                   float v0, float v1, uint32_t colour)
{
    // The positions go first because native_rect_vertices zeroes each vertex, which would wipe
    // texture coordinates set earlier.
    native_rect_vertices(v, 0, xs, x0, y0, x1, y1, colour);
    const float uv[6][2] = {{0, v0}, {u1, v0}, {0, v1}, {u1, v0}, {u1, v1}, {0, v1}};
    for (int k = 0; k < 6; k++) {
        v[k].uv[0] = uv[k][0];
        v[k].uv[1] = uv[k][1];
    }
}

} // namespace

// Writes two triangles at v[slot] to v[slot + 5] and returns the next free slot, so calls can be
// chained; the caller makes sure there is room. y runs down from 0 to 1 and is flipped here: 0
// becomes 1 in clip space, 1 becomes -1.
int native_rect_vertices(rhi_vertex *v, int slot, float xs, float x0, float y0, float x1,
                         float y1, uint32_t colour)
{
    const float xy[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int k = 0; k < 6; k++) {
        rhi_vertex &o = v[slot + k];
        memset(&o, 0, sizeof o);
        o.pos[0] = xy[k][0] * xs - 1.0f;
        o.pos[1] = 1.0f - 2.0f * xy[k][1];
        o.color = colour;
    }
    return slot + 6;
}

// Sizes a grid of eight notification slots stacked in one column, at twice the window's
// resolution. A height of 1080 gives slots of 670x81 and a grid of 1340x1296. If max_dim is
// smaller, the grid is cut to it and the slot is derived back from the grid: with 1024, slots of
// 512x64 in 1024x1024.
void native_osd_grid_size(int32_t window_h, uint32_t max_dim, NativeOsdGrid *out)
{
    int32_t sw = (int32_t)lround(0.62 * window_h), sh = (int32_t)lround(0.075 * window_h);
    if (sw < 1) sw = 1;
    if (sh < 1) sh = 1;
    int32_t gw = 2 * sw, gh = 16 * sh;
    const int64_t m = max_dim;
    if (m < gw) {
        sw = (int32_t)(m / 2);
        gw = (int32_t)m;
    }
    if (m < gh) {
        // Below 16 the division would give a slot height of 0.
        sh = m < 16 ? 1 : (int32_t)(m / 16);
        gh = (int32_t)m;
    }
    *out = {sw, sh, gw, gh};
}

// Rounds a length in window heights to whole pixels: 0.012 at 1080 is 12.96, so 13 / 1080. An
// unknown height returns v unchanged instead of dividing by zero.
float native_snap_to_pixels(float v, int32_t window_h)
{
    if (window_h <= 0) return v;
    return (float)(std::round((double)v * window_h) / window_h);
}

// Opacity from 0 to 255. Outside a shared build the line is hidden; in a shared build that is no
// release it stays at 255. Otherwise it holds for two seconds, then falls along a smoothstep over
// 0.3 seconds: at 2.15 s x is 0.5, the curve gives 0.5, and 127.5 rounds to 128.
int native_version_alpha_at(int shared, int release, int64_t elapsed_ns)
{
    if (!shared) return 0;
    if (!release || elapsed_ns <= 2000000000) return 255;
    if (elapsed_ns > 2299999999) return 0;
    const double x = (double)(elapsed_ns - 2000000000) / 300000000.0;
    const long a = lround((1.0 - x * x * (3.0 - 2.0 * x)) * 255.0);
    return a < 0 ? 0 : a > 255 ? 255 : (int)a;
}

void native_set_stats_box_place(float x, float y, float w, float h)
{
    s_ovl.box_x = x;
    s_ovl.box_y = y;
    s_ovl.box_w = w;
    s_ovl.box_h = h;
}

void native_stats_box_place(float *x, float *y, float *w, float *h)
{
    *x = s_ovl.box_x;
    *y = s_ovl.box_y;
    *w = s_ovl.box_w;
    *h = s_ovl.box_h;
}

// Points into the shared state, not at a copy: the next native_overlay_setup begins the layout
// anew and shutdown zeroes it.
NativeToastLayout *native_toast_layout(void)
{
    return &s_ovl.layout;
}

static void replace_target(rhi_texture **target, int32_t *w, int32_t *h, int32_t nw, int32_t nh)
{
    rhi_device *dev = g_native.dev;
    // The GPU may still be sampling the old texture for an earlier frame, so it has to finish
    // before the destroy. A failed creation leaves a null target with size 0x0, which matches no
    // wanted size.
    rhi_wait_idle(dev);
    if (*target) rhi_destroy_texture(dev, *target);
    *target = rhi_create_render_target(dev, (uint32_t)nw, (uint32_t)nh);
    *w = *target ? nw : 0;
    *h = *target ? nh : 0;
}

static void setup_stats(int32_t W, int32_t H)
{
    const NativeState &g = g_native;
    if (!g.pipe_overlay_resolve || !g.stats_quad_vb) return;
    native_ensure_ss_target(&s_ovl.stats_target, &s_ovl.stats_w, &s_ovl.stats_h, s_ovl.box_w,
                            s_ovl.box_h, "stats overlay");
    const float in[4] = {s_ovl.box_x, s_ovl.box_y, s_ovl.box_w, s_ovl.box_h};
    // Only the quad is skipped here; the target's size was already checked above. Skipping matters
    // because the write below stalls the GPU.
    if (s_ovl.stats_quad_in_w == W && s_ovl.stats_quad_in_h == H &&
        memcmp(in, s_ovl.stats_quad_in, sizeof in) == 0)
        return;
    s_ovl.stats_quad_in_w = W;
    s_ovl.stats_quad_in_h = H;
    memcpy(s_ovl.stats_quad_in, in, sizeof in);
    const float sc = 2.0f * (float)H / (float)W;
    rhi_vertex q[6];
    // The helper takes a centre and half sizes. The window is 2 clip units high, so a box's half
    // height is simply box_h: y 0.1 and height 0.2 give centre 0.6 and half height 0.2, spanning
    // 0.8 down to 0.4.
    native_quad_vertices(q, s_ovl.box_w * sc / 2 + (sc * s_ovl.box_x - 1),
                         1 - 2 * s_ovl.box_y - s_ovl.box_h, s_ovl.box_w * sc / 2, s_ovl.box_h, 0,
                         0, 1, 1, 0xFFFFFFFFu);
    // The buffer is overwritten in place, so frames that still read it must finish first.
    rhi_wait_idle(g.dev);
    rhi_buffer_write(g.stats_quad_vb, q, sizeof q);
}

static void setup_menu(int32_t W, int32_t H, uint32_t maxdim)
{
    const NativeState &g = g_native;
    const NativeUiServices *ui = native_ui_services();
    if (!g.pipe_overlay_resolve || !g.menu_quad_vb || !ui->menu_is_open()) return;
    NativeMenuLayout m = {};
    ui->menu_layout(&m);
    const float pw = m.x1 - m.x0, ph = m.y1 - m.y0;
    // A limit of 0 counts as no limit. The 64-bit type lets the doubled size be compared with the
    // cap before it is narrowed.
    const int64_t cap = maxdim ? (int64_t)maxdim : INT32_MAX;
    // Twice the panel's pixel size, at least 2 and at most the cap: a panel 0.5 wide at height
    // 1080 is 540 pixels, so 1080 texels.
    const int32_t tw = (int32_t)std::min<int64_t>(cap, 2 * std::max<long>(1, lround(pw * H)));
    const int32_t th = (int32_t)std::min<int64_t>(cap, 2 * std::max<long>(1, lround(ph * H)));
    if (!s_ovl.menu_target || s_ovl.menu_w != tw || s_ovl.menu_h != th) {
        replace_target(&s_ovl.menu_target, &s_ovl.menu_w, &s_ovl.menu_h, tw, th);
        if (s_ovl.menu_target)
            tindrel_logf(TD_LOG_INFO, "native", "settings-menu SS target %dx%d (%d×)", tw, th, 2);
    }
    const float in[4] = {m.x0, m.y0, m.x1, m.y1};
    if (s_ovl.menu_quad_win_w == W && s_ovl.menu_quad_win_h == H &&
        memcmp(in, s_ovl.menu_quad_in, sizeof in) == 0)
        return;
    s_ovl.menu_quad_win_w = W;
    s_ovl.menu_quad_win_h = H;
    memcpy(s_ovl.menu_quad_in, in, sizeof in);
    // The panel's size anchored at the window's top-left corner; the panel draw moves nothing,
    // so the menu's own vertices carry its place.
    const float hx = (float)H * pw / (float)W;
    rhi_vertex q[6];
    native_quad_vertices(q, hx - 1, 1 - ph, hx, ph, 0, 0, 1, 1, 0xFFFFFFFFu);
    rhi_wait_idle(g.dev);
    rhi_buffer_write(g.menu_quad_vb, q, sizeof q);
}

static void setup_grid(int32_t H, uint32_t maxdim)
{
    const NativeState &g = g_native;
    const NativeUiServices *ui = native_ui_services();
    // The grid is first created when a notification is live. Once it exists it follows the window
    // size even with none showing, so long as notifications are enabled.
    if (!g.pipe_overlay_resolve || !ui->toast_enabled() || (!s_ovl.osd_grid && !ui->toast_any_live()))
        return;
    NativeOsdGrid grid;
    native_osd_grid_size(H, maxdim ? maxdim : INT32_MAX, &grid);
    if (s_ovl.osd_grid && s_ovl.grid_w == grid.grid_w && s_ovl.grid_h == grid.grid_h) return;
    replace_target(&s_ovl.osd_grid, &s_ovl.grid_w, &s_ovl.grid_h, grid.grid_w, grid.grid_h);
    if (!s_ovl.osd_grid) return;
    // Both slot sizes travel in one word, width in the low half and height in the high half. It is
    // published only after the grid exists; native_draw_toasts and the grid's pass do nothing
    // while the size is 0.
    native_set_osd_slot_px((uint64_t)(uint32_t)grid.slot_w | (uint64_t)(uint32_t)grid.slot_h << 32);
    tindrel_logf(TD_LOG_INFO, "native", "OSD SS grid %dx%d (%d slots of %dx%d px, %d×)",
                 grid.grid_w, grid.grid_h, 8, grid.slot_w, grid.slot_h, 2);
}

// The version line's fade, placed at the bottom-left corner of the notification layout.
static void setup_version(int32_t H)
{
    NativeState &g = g_native;
    int n = 0;
    float vw = 0, vh = 0;
    native_version_tris(&n, &vw, &vh);
    int alpha = 0;
    // More than two vertices means at least one triangle; the same test guards the other lists.
    if (native_version_osd_shown() && n > 2 && !recording_blocks()) {
        // The capture clock is the pacer's until interpolated presents have their own.
        const int64_t now = pacer_now_ns();
        // The clock starts when the line first could be seen, not at launch, and 0 means not
        // started. Hiding the line later neither stops nor restarts it.
        if (s_ovl.version_t0 == 0) s_ovl.version_t0 = now;
        alpha = native_version_alpha_at(tindrel_build_is_shared(), tindrel_build_is_release(),
                                        now - s_ovl.version_t0);
    }
    if (alpha <= 0) {
        // Publishing alpha 0 is what makes both native_overlay_passes and native_draw_version_line
        // skip the line.
        native_set_version_line_place(0, 0, 0);
        return;
    }
    float x = 0, y = 0;
    native_ui_services()->toast_layout_place(&s_ovl.layout, 3, native_snap_to_pixels(vw, H),
                                             native_snap_to_pixels(vh, H), 0, &x, &y);
    native_set_version_line_place(alpha, native_snap_to_pixels(x, H), native_snap_to_pixels(y, H));
    // The buffers are made only once the line is visible, and shutdown destroys them. 240 bytes
    // are the quad's six vertices of 40 bytes.
    if (!g.version_vb) g.version_vb = rhi_create_ring_buffer_single(g.dev, 655360);
    if (!g.version_quad_vb) g.version_quad_vb = rhi_create_ring_buffer_single(g.dev, 240);
    if (g.pipe_overlay_resolve && vw > 0 && vh > 0)
        native_ensure_ss_target(&s_ovl.version_target, &s_ovl.version_w, &s_ovl.version_h, vw, vh,
                                "version line");
}

// Run this before native_overlay_passes and the draws, which read what it stores. The order inside
// counts: the box is snapped before it is placed, the layout is begun before anything asks it for
// a place, and the stats target is sized from the snapped box.
void native_overlay_setup(void)
{
    const NativeState &g = g_native;
    const int32_t W = g.window_w, H = g.window_h;
    float bw = 0, bh = 0;
    native_get_stats_box(&bw, &bh);
    s_ovl.box_w = native_snap_to_pixels(bw, H);
    s_ovl.box_h = native_snap_to_pixels(bh, H);
    if (!g.dev || W <= 0 || H <= 0) return;
    const NativeUiServices *ui = native_ui_services();
    const float aspect = (float)W / (float)H;
    NativeMenuLayout m = {};
    const float inset = ui->toast_menu_inset(aspect, &m);
    ui->toast_layout_begin(&s_ovl.layout, inset, aspect);
    // A hidden stats box asks for no place and keeps its last position.
    if (native_stats_overlay_visible()) {
        float x = 0, y = 0;
        ui->toast_layout_place(&s_ovl.layout, native_get_perf_position(), s_ovl.box_w,
                               s_ovl.box_h, 0, &x, &y);
        s_ovl.box_x = native_snap_to_pixels(x, H);
        s_ovl.box_y = native_snap_to_pixels(y, H);
    }
    setup_version(H);
    const uint32_t maxdim = rhi_max_image_dimension(g.dev);
    setup_stats(W, H);
    setup_menu(W, H, maxdim);
    setup_grid(H, maxdim);
}

// One overlay pass: the list into its target, cleared to transparent.
static void overlay_pass(const char *zone, rhi_texture *target, const Native2dVertex *v, int n,
                         rhi_buffer *buffer, int max, float sx, float sy)
{
    rhi_device *dev = g_native.dev;
    rhi_gpu_zone_begin(dev, zone);
    rhi_begin_target_pass(dev, target, 0, 0, 0, 0);
    rhi_clear_depth(dev);
    // The callers pass 2 / width and 2 / height, so the content fills the whole target from its
    // own origin, wherever it sits on screen. The version line's fade is not applied here either;
    // its quad carries the alpha.
    native_draw_2d_list(v, n, buffer, max, sx, sy, 0, 0, g_native.pipe_overlay_ut[0], -1);
    rhi_end_target_pass(dev, target);
    rhi_gpu_zone_end(dev);
}

// Returns 0 only without a device; 1 does not mean that something was rendered. Without the
// resolve pipeline no target could be shown, so the passes are left out.
int native_overlay_passes(void)
{
    const NativeState &g = g_native;
    if (!g.dev) return 0;
    if (!g.pipe_overlay_resolve) return 1;
    if (g.stats_quad_vb && s_ovl.stats_target && native_stats_overlay_visible() &&
        s_ovl.box_w > 0 && s_ovl.box_h > 0) {
        int n = 0;
        const Native2dVertex *v = native_stats_overlay_tris(&n);
        overlay_pass("ovl_ss", s_ovl.stats_target, v, n, g.stats_vb, NATIVE_STATS_TRIS_MAX,
                     2 / s_ovl.box_w, 2 / s_ovl.box_h);
    }
    const NativeUiServices *ui = native_ui_services();
    int menu_n = 0;
    const Native2dVertex *menu = native_menu_tris(&menu_n);
    if (g.menu_quad_vb && s_ovl.menu_target && ui->menu_is_open() && menu_n > 2) {
        NativeMenuLayout m = {};
        ui->menu_layout(&m);
        const float pw = m.x1 - m.x0, ph = m.y1 - m.y0;
        if (pw > 0 && ph > 0)
            overlay_pass("menu_ss", s_ovl.menu_target, menu, menu_n, g.menu_text_vb, 65535,
                         2 / pw, 2 / ph);
    }
    int version_n = 0, alpha = 0;
    float vw = 0, vh = 0, vx = 0, vy = 0;
    const Native2dVertex *version = native_version_tris(&version_n, &vw, &vh);
    native_version_line_place(&alpha, &vx, &vy);
    if (g.version_quad_vb && g.version_vb && s_ovl.version_target && alpha > 0 && vw > 0 &&
        vh > 0)
        overlay_pass("ver_ss", s_ovl.version_target, version, version_n, g.version_vb,
                     NATIVE_VERSION_TRIS_MAX, 2 / vw, 2 / vh);
    if (g.toast_vb && g.toast_quad_vb[0] && g.toast_quad_vb[1] && s_ovl.osd_grid &&
        ui->toast_enabled() && !recording_blocks()) {
        static Native2dVertex toast[NATIVE_TOAST_TRIS_MAX]; // rendering thread only
        // The height passed below is eight slots, so slot k covers k/8 to (k + 1)/8 of the
        // texture, which is how native_draw_toasts picks its rows.
        const int n = native_copy_toast_tris(toast, NATIVE_TOAST_TRIS_MAX, nullptr, nullptr);
        float sw = 0, sh = 0;
        native_osd_slot_size(&sw, &sh);
        if (n > 2 && sw > 0 && sh > 0)
            overlay_pass("osd_ss", s_ovl.osd_grid, toast, n, g.toast_vb, NATIVE_TOAST_TRIS_MAX,
                         2 / sw, 2 / (8 * sh));
    }
    return 1;
}

rhi_texture *native_version_target(void)
{
    return s_ovl.version_target;
}

void native_overlay_targets(rhi_texture **stats, rhi_texture **menu, rhi_texture **osd_grid)
{
    *stats = s_ovl.stats_target;
    *menu = s_ovl.menu_target;
    *osd_grid = s_ovl.osd_grid;
}

// Frees the four targets and the two version buffers that setup_version creates; the other buffers
// in g_native are not released here.
void native_overlays_shutdown(void)
{
    NativeState &g = g_native;
    if (g.dev) {
        rhi_destroy_texture(g.dev, s_ovl.stats_target);
        rhi_destroy_texture(g.dev, s_ovl.menu_target);
        rhi_destroy_texture(g.dev, s_ovl.osd_grid);
        rhi_destroy_texture(g.dev, s_ovl.version_target);
        rhi_destroy_buffer(g.dev, g.version_vb);
        rhi_destroy_buffer(g.dev, g.version_quad_vb);
    }
    g.version_vb = g.version_quad_vb = nullptr;
    // Also forgets the remembered quad inputs and the version clock, so a later start rewrites its
    // quads and shows the version line from the beginning.
    memset(&s_ovl, 0, sizeof s_ovl);
}

// Setup, the passes and the draw share this test, so space is reserved for the box exactly when it
// would be drawn.
int native_stats_overlay_visible(void)
{
    int n = 0;
    native_stats_overlay_tris(&n);
    return native_perf_stats_on() && window_known() && n > 2 && !recording_blocks();
}

void native_draw_stats_overlay(void)
{
    if (!native_stats_overlay_visible()) return;
    const NativeState &g = g_native;
    if (g.pipe_overlay_resolve && s_ovl.stats_target && g.stats_quad_vb) {
        draw_target(s_ovl.stats_target, g.stats_quad_vb, PUSH_SSAA_STATS);
        return;
    }
    int n = 0;
    const Native2dVertex *v = native_stats_overlay_tris(&n);
    // The direct path has to add the box's position itself; on the other path it is already in the
    // quad.
    native_draw_2d_list(v, n, g.stats_vb, NATIVE_STATS_TRIS_MAX, x_scale(), 2, s_ovl.box_x,
                        s_ovl.box_y, nullptr, -1);
}

void native_draw_menu(void)
{
    const NativeState &g = g_native;
    const NativeUiServices *ui = native_ui_services();
    if (!ui->menu_is_open() || !g.menu_panel_vb || !window_known()) return;
    NativeMenuLayout m = {};
    ui->menu_layout(&m);
    rhi_device *dev = g.dev;
    // An opaque backdrop: the game's own HUD under the panel would show through the menu's text.
    if (g.pipe_overlay_ut[0]) {
        rhi_vertex panel[6];
        native_rect_vertices(panel, 0, x_scale(), m.x0, m.y0, m.x1, m.y1, 0xFF141414u);
        rhi_buffer_write(g.menu_panel_vb, panel, sizeof panel);
        rhi_reset_scissor(dev);
        rhi_bind_pipeline(dev, g.pipe_overlay_ut[0]);
        rhi_bind_vertex_buffer(dev, g.menu_panel_vb);
        rhi_draw(dev, 6, 0);
    }
    int n = 0;
    native_menu_tris(&n);
    if (g.pipe_overlay_resolve && s_ovl.menu_target && g.menu_quad_vb && n > 2) {
        draw_target(s_ovl.menu_target, g.menu_quad_vb, PUSH_SSAA_OVERLAY);
        return;
    }
    native_draw_menu_text(x_scale(), 2);
}

// Keeps only the pointer, so the triangles must stay valid and unchanged until the boxes are made,
// which happens when a notification is next placed. A later note replaces an earlier one.
void native_toast_note_hud(const SceneTri *tris, int32_t n)
{
    s_ovl.hud_tris = tris;
    s_ovl.hud_tri_count = n;
    s_ovl.hud_boxed = 0;
}

static void box_hud(void)
{
    if (s_ovl.hud_boxed) return;
    // Set before the work, so the triangles are walked once per note. With an unknown window the
    // list then stays empty until the next note.
    s_ovl.hud_boxed = 1;
    s_ovl.hud_count = 0;
    if (!window_known()) return;
    const SceneTri *tris = s_ovl.hud_tris;
    const int32_t n = s_ovl.hud_tri_count;
    // Turns the clip width of 2 into window heights: at 1920x1080 it is 0.8889, so clip x = 1
    // becomes 1.7778.
    const float to_panel = (float)g_native.window_w / (2.0f * (float)g_native.window_h);
    // Once the 512 boxes are used up, further HUD triangles are ignored.
    for (int32_t i = 0; tris && i < n && s_ovl.hud_count < HUD_BOXES_MAX; i++) {
        const SceneTri &t = tris[i];
        if (t.mark != 0 || t.category != SCENE_CAT_HUD) continue;
        // Inverted bounds, so the first vertex replaces all four.
        HudBox b = {1e9f, 1e9f, -1e9f, -1e9f};
        for (const SceneVertex &v : t.v) {
            float nx = 0, ny = 0;
            native_psx_to_ndc(v.x, v.y, &nx, &ny);
            const float x = (nx + 1.0f) * to_panel, y = (1.0f - ny) / 2.0f;
            b.x0 = fminf(b.x0, x);
            b.x1 = fmaxf(b.x1, x);
            b.y0 = fminf(b.y0, y);
            b.y1 = fmaxf(b.y1, y);
        }
        // A full-screen fade or a panel across the middle is not a line of HUD at an edge.
        if (b.y1 <= HUD_TOP_BAND || b.y0 >= HUD_BOTTOM_BAND) s_ovl.hud[s_ovl.hud_count++] = b;
    }
}

// Where a stack of lines between x0 and x1 begins clear of the HUD: for a top corner the top
// edge of its first line at or below from, for a bottom corner the bottom edge of its first
// line at or above from.
static float clear_of_hud(int top, float x0, float x1, float from)
{
    box_hud();
    // Each box can only push the edge further inward, so their order does not matter and the
    // furthest wins: starting from 0.012 at the top, a box ending at 0.1 moves the stack to 0.112.
    // It moves past such a box even if a line would fit above it.
    float edge = from;
    for (int i = 0; i < s_ovl.hud_count; i++) {
        const HudBox &b = s_ovl.hud[i];
        // Boxes that merely touch the span's sides do not count as overlapping.
        if (b.x1 <= x0 || b.x0 >= x1) continue;
        if (top && b.y1 <= HUD_TOP_BAND) edge = fmaxf(edge, b.y1 + MARGIN);
        if (!top && b.y0 >= HUD_BOTTOM_BAND) edge = fminf(edge, b.y0 - MARGIN);
    }
    return edge;
}

void native_draw_toasts(void)
{
    const NativeState &g = g_native;
    if (!window_known()) return;
    const NativeUiServices *ui = native_ui_services();
    uint64_t words[NATIVE_TOAST_GLYPHS_MAX][2];
    int count = 0;
    native_copy_toast_tris(nullptr, 0, words, &count);
    ToastText text[NATIVE_TOAST_GLYPHS_MAX];
    // Only the first count records hold data, and the loops below stay within them.
    memcpy(text, words, sizeof text);
    NativeToastHeight heights[NATIVE_TOAST_GLYPHS_MAX];
    for (int i = 0; i < count; i++) heights[i] = {text[i].id, text[i].h};
    ToastPlacement placed[TOASTS_MAX];
    // Called before the checks below, so the animation moves on even when nothing can be drawn,
    // for instance during a recording.
    const int n = ui->toast_animate(pacer_now_ns(), heights, count, placed, TOASTS_MAX);
    float cell_w = 0, cell_h = 0;
    native_osd_slot_size(&cell_w, &cell_h);
    if (n <= 0 || !g.pipe_overlay_resolve || !s_ovl.osd_grid || !g.toast_quad_vb[0] ||
        !g.toast_quad_vb[1] || !ui->toast_enabled() || recording_blocks() || cell_w <= 0 ||
        cell_h <= 0)
        return;
    const int32_t H = g.window_h;
    const float xs = x_scale();
    const int anchor = ui->toast_anchor();
    // Anchors 0 to 2 are the top row and 3 to 5 the bottom, each left, centre, right: 5 is the
    // bottom right. Other values use the left column.
    const int column = anchor >= 0 && anchor <= 5 ? anchor % 3 : 0;
    const int top = anchor < 3;
    const float left = s_ovl.layout.left + MARGIN, right = s_ovl.layout.right - MARGIN;
    // The depth already taken at this corner by what setup placed there. The range test also keeps
    // the index inside used[].
    const float offset = anchor >= 0 && anchor <= 5 ? s_ovl.layout.used[anchor] : 0.0f;
    const auto line_of = [&](const ToastPlacement &p) -> const ToastText * {
        for (int k = 0; k < count; k++)
            if (text[k].id == p.id) return &text[k];
        return nullptr;
    };
    // The stack starts clear of the game's HUD across the width of its widest line.
    float widest = 0;
    // Widths are capped at the cell as in the drawing loop, so the HUD test covers the same span
    // that gets drawn.
    for (int i = 0; i < n && i < TOASTS_MAX; i++)
        if (const ToastText *t = line_of(placed[i])) widest = fmaxf(widest, fminf(t->w, cell_w));
    float span0 = left;
    if (column == 2) span0 = right - widest;
    if (column == 1) span0 = fmaxf(left, (left + right - widest) / 2);
    const float start = clear_of_hud(top, span0, span0 + widest,
                                     top ? MARGIN + offset : 1.0f - MARGIN - offset);
    rhi_vertex panels[TOAST_BUFFER_VERTS], quads[TOAST_BUFFER_VERTS];
    int np = 0, nq = 0;
    for (int i = 0; i < n && i < TOASTS_MAX; i++) {
        const ToastPlacement &p = placed[i];
        const ToastText *t = line_of(p);
        if (!t) continue;
        // Anything larger than a cell is cut, since the texture beyond it belongs to the next
        // line.
        const float w = fminf(t->w, cell_w), h = fminf(t->h, cell_h);
        float x = left;
        if (column == 2) x = right - w;
        if (column == 1) x = fmaxf(left, (left + right - w) / 2);
        // At the bottom, start is the lower edge of the first line, so the line's own height comes
        // off as well.
        float y = top ? start + p.stack : start - p.stack - h;
        // A slide of 1 is the resting place. At 0 a side column's line is shifted out by its width
        // plus the margin, while a centred one moves by its height towards the top or bottom edge.
        const float hidden = 1.0f - p.slide;
        if (column == 0) x -= hidden * (MARGIN + w);
        if (column == 2) x += hidden * (MARGIN + w);
        if (column == 1) y += top ? -hidden * h : hidden * h;
        // Snapped after the slide, so the picture stays on whole pixels while it moves.
        x = native_snap_to_pixels(x, H);
        y = native_snap_to_pixels(y, H);
        long a = lround(255.0 * p.alpha);
        a = a < 0 ? 0 : a > 255 ? 255 : a;
        if (np + 6 <= TOAST_BUFFER_VERTS) {
            // Dark enough that the game's HUD under a line does not show through its text.
            const uint32_t grey = (uint32_t)(a * 224 / 255);
            // The fade is carried by the grey level while the alpha byte stays at 255: a = 255
            // gives 224, a = 128 gives 112.
            np = native_rect_vertices(panels, np, xs, x, y, x + w, y + h,
                                      0xFF000000u | grey << 16 | grey << 8 | grey);
        }
        // Cell 3 starts at v = 0.375, and a line half a cell high ends at 0.4375.
        const float v0 = (float)t->cell / 8.0f;
        textured_quad(&quads[nq], xs, x, y, x + w, y + h, w / cell_w, v0,
                      v0 + h / (8.0f * cell_h), (uint32_t)a << 24 | 0xFFFFFFu);
        // At most eight passes of the loop add six each, which exactly fills the 48 vertices.
        nq += 6;
    }
    if (nq == 0) return;
    rhi_device *dev = g.dev;
    rhi_reset_scissor(dev);
    // All panels go down in one draw before any text, so no panel can cover a neighbour's line.
    if (np > 0 && g.pipe_overlay_ut[3]) {
        rhi_buffer_write(g.toast_quad_vb[0], panels, (size_t)np * sizeof *panels);
        rhi_bind_pipeline(dev, g.pipe_overlay_ut[3]);
        rhi_bind_vertex_buffer(dev, g.toast_quad_vb[0]);
        rhi_draw(dev, (uint32_t)np, 0);
    }
    rhi_buffer_write(g.toast_quad_vb[1], quads, (size_t)nq * sizeof *quads);
    rhi_bind_pipeline(dev, g.pipe_overlay_resolve);
    rhi_bind_texture(dev, s_ovl.osd_grid, 0);
    const int32_t push = PUSH_SSAA_OVERLAY;
    rhi_push_constants(dev, &push, sizeof push);
    rhi_bind_vertex_buffer(dev, g.toast_quad_vb[1]);
    // One draw per line, so that each composited notification is counted once.
    for (int k = 0; k < nq; k += 6) {
        rhi_draw(dev, 6, (uint32_t)k);
        native_note_toast_composited();
    }
}
