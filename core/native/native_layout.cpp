// core/native/native_layout.cpp: pipeline-variant modes, the draw layout and its quads, the
// render targets, the scene selection and the present and target dumps.
#include "core/native/native_layout.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_settings.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "refcore/refgpu.h"
#include "refcore/refx.h"
#include <SDL.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps the display side's state in one static struct and turns window size, reference size and
// aspect into the picture's place in clip space, which the quads, the 2D mapping and the freeze
// blit then share. The display words have to be selected before the layout is recomputed, because
// the computation reads them from the same struct. Scene reads prefer the presented ring slot,
// then the history at the configured delay, then the live scene. Render targets are replaced only
// after the device has gone idle. Mode changes are recorded first and take effect in the matching
// apply call.
static const char TAG[] = "native";

// Starts zeroed and is zeroed again by native_layout_shutdown, so a value whose start is not 0, or
// a switch that is read once, needs a flag beside it.
struct LayoutState { // display-owner thread
    rhi_device *dev;
    int32_t win_w, win_h, ref_w, ref_h;
    float aspect;
    int owns_display;
    int capture;
    float capture_widen;
    int32_t target_w, target_h;
    // Modes: desired and applied.
    int want_affine, affine, want_notex, notex, truescope_applied;
    // While this is 0 the applied mode counts as 1, whatever the zeroed field beside it says.
    int truescope_init;
    // Occlusion switch, re-read once per guest frame.
    int32_t occl_frame;
    int occl_on, occl_read;
    // Draw layout and the inputs of its last computation.
    NativeDrawLayout layout;
    int32_t last[6];
    int computed;
    // Two quads of six vertices: 0 to 5 show the scene picture, 6 to 11 the reference picture.
    rhi_vertex quads[12];
    rhi_buffer *quad_buf;
    // Targets.
    rhi_texture *render_target, *freeze_target, *prepass_target;
    int32_t rt_w, rt_h, pp_w, pp_h;
    int freeze_valid, prepass_failed;
    rhi_texture *ref_tex;
    uint8_t *ref_staging; // RGBA, grown to the largest picture
    size_t ref_capacity;
    int32_t ref_tex_w, ref_tex_h;
    // Set when a new reference picture lies in the staging buffer, cleared by the one caller that
    // takes it.
    int ref_pending;
    // Switches read once.
    int delay_read, delay;
    int load_census_read, load_census;
    // pt_first is the first frame to dump, negative when dumping is off; pt_left counts the dumps
    // still to do.
    int pt_read, pt_first, pt_left, pt_frozen;
    uint32_t pt_seq;
    NativeSceneBox sbox;
    // Material answers of the last 32 distinct tags, oldest overwritten first; kept for one
    // scene (materials come, go and change selectors between scenes).
    uint32_t mat_tag[32];
    uint8_t mat_has[32];
    int mat_count, mat_next;
    int32_t mat_scene;
    NativeHdPending hd[NATIVE_HD_PENDING_MAX];
    int hd_count;
    rhi_pipeline *pipe_2d;
    rhi_vertex *scratch; // render vertices of the 2D lists, grown to the largest list
    int scratch_cap;
};
static LayoutState s_lay;

void native_layout_set_device(rhi_device *dev)
{
    s_lay.dev = dev;
}
// Ownership passes to the layout: native_layout_shutdown destroys this buffer. With none set,
// native_update_layout creates one at its first computation.
void native_layout_set_buffer(rhi_buffer *buf)
{
    s_lay.quad_buf = buf;
}
// Desired and applied start out equal, so the first apply call rebuilds nothing; the pipelines are
// expected to be baked with these modes already.
void native_layout_init_modes(int affine, int notex)
{
    s_lay.want_affine = s_lay.affine = affine != 0;
    s_lay.want_notex = s_lay.notex = notex != 0;
}
void native_layout_reference_size(int32_t *w, int32_t *h)
{
    *w = s_lay.ref_w;
    *h = s_lay.ref_h;
}
void native_layout_set_window_size(int32_t w, int32_t h)
{
    s_lay.win_w = w;
    s_lay.win_h = h;
}
void native_layout_set_reference_size(int32_t w, int32_t h)
{
    s_lay.ref_w = w;
    s_lay.ref_h = h;
}
void native_layout_set_aspect(float aspect)
{
    s_lay.aspect = aspect;
}
void native_layout_set_owns_display(int owns)
{
    s_lay.owns_display = owns != 0;
}
// A widen_scale of 0 counts as 1 in native_psx_to_ndc, and the value has no effect there while
// capture is off.
void native_set_capture_mode(int on, float widen_scale)
{
    s_lay.capture = on != 0;
    s_lay.capture_widen = widen_scale;
}
// Only records the wish, which makes it cheap to call at any point of a frame;
// native_apply_texture_mapping does the rebuild.
void native_set_desired_texture_mapping(int affine)
{
    s_lay.want_affine = affine != 0;
}
void native_set_desired_notex(int notex)
{
    s_lay.want_notex = notex != 0;
}
void native_set_current_target_size(int32_t w, int32_t h)
{
    s_lay.target_w = w;
    s_lay.target_h = h;
}

// ---- modes ----

static void rebake(const char *what, const char *mode_text, const char *err_name)
{
    // The caller must have handed the new mode to the rhi before this, since the rebuild is what
    // puts it into the pipelines.
    const int failed = rhi_rebuild_pipelines(s_lay.dev);
    tindrel_logf(TD_LOG_INFO, TAG, "%s -> %s (pipelines re-baked)", what, mode_text);
    if (failed > 0)
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: %d pipeline(s) failed to rebuild (kept previous mode)",
                     err_name, failed);
}

void native_apply_texture_mapping(void)
{
    // Without a device the applied mode stays as it was, so the wish is still open and a later
    // call carries it out.
    if (s_lay.want_affine == s_lay.affine || !s_lay.dev) return;
    rhi_set_spec_affine_uv(s_lay.want_affine);
    s_lay.affine = s_lay.want_affine;
    rebake("texture-mapping", s_lay.affine ? "affine (PSX screen-linear)" : "perspective",
           "texture-mapping");
}

void native_apply_notex(void)
{
    if (s_lay.want_notex == s_lay.notex || !s_lay.dev) return;
    rhi_set_spec_notex(s_lay.want_notex);
    s_lay.notex = s_lay.want_notex;
    rebake("notex", s_lay.notex ? "untextured lighting view" : "textured", "notex");
}

void native_apply_moby_truescope(void)
{
    // Zeroed state would read as mode 0, so the first call sets the starting mode to 1 before
    // comparing it with the switch.
    if (!s_lay.truescope_init) {
        s_lay.truescope_init = 1;
        s_lay.truescope_applied = 1;
    }
    // Read at every call: the developer overlay may change it between frames.
    const int mode = env_switch_on_fresh(ENV_MOBY_TRUESCOPE);
    if (mode == s_lay.truescope_applied || !s_lay.dev) return;
    rhi_set_spec_moby_truescope(mode);
    s_lay.truescope_applied = mode;
    rebake("moby key contest", mode ? "true-depth scoped" : "og compound painter (A/B)",
           "moby-truescope");
}

int native_applied_texture_mapping(void)
{
    return s_lay.affine;
}
int native_applied_notex(void)
{
    return s_lay.notex;
}
int native_applied_moby_truescope(void)
{
    // Before the first apply call the answer is 1, the same start value that
    // native_apply_moby_truescope sets.
    return s_lay.truescope_init ? s_lay.truescope_applied : 1;
}

int native_moby_occlusion_enabled(void)
{
    // Both the downsample pipeline and the grid are required; if either is missing, the switch is
    // not even read.
    if (!g_native.pipe_occl_downsample || !g_native.occl_grid) return 0;
    const int32_t f = native_presented_frame();
    // Reading once per presented frame gives all passes of that frame the same answer. occl_read
    // is needed as well because a first frame numbered 0 would match the zeroed occl_frame.
    if (!s_lay.occl_read || f != s_lay.occl_frame) {
        s_lay.occl_read = 1;
        s_lay.occl_frame = f;
        s_lay.occl_on = env_switch_on_fresh(ENV_MOBY_OCCLUSION);
    }
    return s_lay.occl_on;
}

// ---- layout ----

void native_quad_vertices(rhi_vertex out[6], float cx, float cy, float hx, float hy, float ua,
                          float va, float ub, float vb, uint32_t colour)
{
    // Two triangles that share the diagonal from top left to bottom right. Clip-space y grows
    // upward, so cy + hy is the top edge and takes va, while the left edge takes ua.
    const float pts[6][4] = {
        {cx - hx, cy + hy, ua, va}, {cx + hx, cy + hy, ub, va}, {cx + hx, cy - hy, ub, vb},
        {cx - hx, cy + hy, ua, va}, {cx + hx, cy - hy, ub, vb}, {cx - hx, cy - hy, ua, vb},
    };
    for (int i = 0; i < 6; i++) {
        // Clears the vertex fields that are not set below, among them the depth in pos[2].
        memset(&out[i], 0, sizeof out[i]);
        out[i].pos[0] = pts[i][0];
        out[i].pos[1] = pts[i][1];
        out[i].uv[0] = pts[i][2];
        out[i].uv[1] = pts[i][3];
        out[i].color = colour;
    }
}

// Fits the picture into the window, stores its half sizes in clip space (1 reaches the window
// edge) and rewrites both quads. A fixed aspect and the automatic mode differ only in how the
// widening factor wf and the half sizes hw and hh come about.
void native_update_layout(void)
{
    const int32_t W = s_lay.win_w, H = s_lay.win_h;
    int32_t RW = s_lay.ref_w, RH = s_lay.ref_h;
    const int32_t DW = s_lay.layout.display[2], CR = s_lay.layout.display[7];
    // A size that is not known yet, or a window of zero size, leaves the previous layout in place
    // and avoids the divisions by zero below.
    if (W <= 0 || H <= 0 || RW <= 0 || RH <= 0) return;
    const int32_t in[6] = {W, H, RW, RH, DW, CR};
    if (s_lay.computed && !memcmp(in, s_lay.last, sizeof in)) return;
    float tex_u = (float)DW, tex_v = (float)CR;
    // With no display size known, the quad shows the whole 1024x512 VRAM, whose proportions then
    // also replace those of the reference picture. Only the local copies change.
    if (DW <= 0 || CR <= 0) {
        tex_u = 1024.0f;
        tex_v = 512.0f;
        RW = 1024;
        RH = 512;
    }
    const double A = s_lay.aspect;
    double wf, hw, hh;
    if (A > 0) {
        // o is the wanted aspect relative to 4:3, and M the reference width stretched by it. For
        // 16:9 with a 640x480 reference in a 1920x1080 window, o is 1.333, M is 853, s is 2.25,
        // and hw comes to 0.9996 and hh to 1. An aspect narrower than 4:3 keeps wf at 1 and M at
        // the reference width.
        const double o = A / (4.0 / 3.0);
        wf = o > 1 ? o : 1;
        const double M = o >= 1 ? trunc(RW * o + 0.5) : trunc(RW + 0.5);
        const double s = fmin((double)H / RH, (double)W / M);
        hw = M * s / W;
        hh = s * RH / H;
    } else {
        // a is the window's aspect divided by the reference's. A 640x480 reference in 1920x1080
        // gives 1.333: the picture fills the window and wf takes up the extra width.
        const double a = (double)RH * W / ((double)RW * H);
        wf = a > 1 ? a : 1;
        if (a >= 1) {
            hw = hh = 1;
        } else {
            // A window narrower than the reference gets bars above and below. For 640x480 in
            // 600x900, s is 0.9375, so hw is 1 and hh is 0.5.
            const double M = trunc(RW + 0.5);
            const double s = fmin((double)H / RH, (double)W / M);
            hw = M * s / W;
            hh = s * RH / H;
        }
    }
    s_lay.layout.centre_x = 0;
    s_lay.layout.half_h = (float)hh;
    // half_w covers only the unwidened picture. Multiplying it by wf gives the half width of the
    // whole picture, and native_freeze_capture depends on that.
    s_lay.layout.half_w = (float)(hw / wf);
    s_lay.layout.wf = (float)wf;
    native_quad_vertices(&s_lay.quads[0], 0, 0, (float)(hw / wf), (float)hh, 0, 0, tex_u, tex_v,
                         0xFFFFFFFFu);
    if (!s_lay.owns_display) {
        // The reference quad keeps its own proportions whatever the aspect setting is, and its v
        // runs from 1 at the top edge to 0 at the bottom.
        const double s2 = fmin((double)H / RH, (double)W / RW);
        native_quad_vertices(&s_lay.quads[6], 0, 0, (float)(RW * s2 / W), (float)(RH * s2 / H), 0,
                             1, 1, 0, 0xFFFFFFFFu);
    } else {
        // Zeroed vertices form triangles without area, so drawing this half of the buffer puts
        // nothing on screen.
        memset(&s_lay.quads[6], 0, 6 * sizeof(rhi_vertex));
    }
    if (s_lay.dev) {
        // Frames already submitted may still read the quad buffer, so it must not be overwritten
        // before the device is idle.
        rhi_wait_idle(s_lay.dev);
        if (!s_lay.quad_buf) s_lay.quad_buf = rhi_create_vertex_buffer(s_lay.dev, sizeof s_lay.quads);
        rhi_buffer_write(s_lay.quad_buf, s_lay.quads, sizeof s_lay.quads);
    }
    memcpy(s_lay.last, in, sizeof in);
    s_lay.computed = 1;
    tindrel_logf(TD_LOG_DEBUG, TAG, "layout: window %dx%d ref %dx%d wf=%.3f (%s)", W, H, RW, RH,
                 wf, A > 0 ? "fixed --aspect" : "AUTO");
}

void native_draw_layout(NativeDrawLayout *out)
{
    *out = s_lay.layout;
}

rhi_buffer *native_layout_buffer(void)
{
    return s_lay.quad_buf;
}

const rhi_vertex *native_layout_quads(void)
{
    return s_lay.quads;
}

// Has to run before native_update_layout, which takes the display width and the clip rows from the
// words copied here.
void native_layout_select(void)
{
    const NativePresentedSlot *slot = native_ring_presented_slot();
    // The slot carries the display words stored with its scene; the live ones may already belong
    // to another scene.
    if (slot)
        memcpy(s_lay.layout.display, slot->layout, sizeof s_lay.layout.display);
    else
        native_live_layout(s_lay.layout.display);
}

// Width, height and visible rows, with 512, 240 and 224 in place of values that are not positive,
// so that callers can divide by them.
static void display_dims(float *dw, float *dh, float *cr)
{
    *dw = s_lay.layout.display[2] > 0 ? (float)s_lay.layout.display[2] : 512.0f;
    *dh = s_lay.layout.display[3] > 0 ? (float)s_lay.layout.display[3] : 240.0f;
    *cr = s_lay.layout.display[7] > 0 ? (float)s_lay.layout.display[7] : 224.0f;
}

void native_layout_set_display(const int32_t display[8])
{
    memcpy(s_lay.layout.display, display, sizeof s_lay.layout.display);
}

// Maps a point in display pixels to clip space. Outside capture mode the result lands inside the
// layout's picture, so native_update_layout must have run; capture mode ignores the layout and
// fills the target.
void native_psx_to_ndc(float x, float y, float *ndc_x, float *ndc_y)
{
    float DW, DH, CR;
    display_dims(&DW, &DH, &CR);
    // The rows that are not shown are split evenly between top and bottom. With 240 rows of which
    // 224 are visible, y = 8 gives 0, y = 120 gives 0.5 and y = 232 gives 1.
    const float xp = x / DW, yp = (y - (DH - CR) / 2) / CR;
    if (s_lay.capture) {
        // A scale above 1 squeezes x towards the centre and so leaves room at both sides; y is not
        // scaled.
        const float scale = s_lay.capture_widen != 0.0f ? s_lay.capture_widen : 1.0f;
        *ndc_x = (2 * xp - 1) / scale;
        *ndc_y = 1 - 2 * yp;
    } else {
        const float hw = s_lay.layout.half_w, hh = s_lay.layout.half_h;
        *ndc_x = s_lay.layout.centre_x - hw + 2 * hw * xp;
        *ndc_y = hh - 2 * hh * yp;
    }
}

// Equal arrays mean that native_psx_to_ndc maps points equally, so results computed with it can be
// kept. Values the current mode does not use are written as 0, so that a change in them makes no
// difference. An input added to the mapping has to be added here too.
void native_psx_to_ndc_inputs(float out[NATIVE_NDC_INPUTS])
{
    display_dims(&out[0], &out[1], &out[2]);
    out[3] = s_lay.capture ? 1.0f : 0.0f;
    out[4] = s_lay.capture ? s_lay.capture_widen : 0.0f;
    out[5] = s_lay.capture ? 0.0f : s_lay.layout.centre_x;
    out[6] = s_lay.capture ? 0.0f : s_lay.layout.half_w;
    out[7] = s_lay.capture ? 0.0f : s_lay.layout.half_h;
}

// The inverse of native_psx_to_ndc for target pixels, as scale and offset: x = pixel_x * out[0] +
// out[1], y = pixel_y * out[2] + out[3]. The mapping is linear, so the images of (0, 0) and (1, 1)
// are enough to find it. In capture mode with scale 1, display width 512 and a target 1920 wide,
// out[0] is 0.2667 and out[1] is 0, so pixel 960 gives x = 256.
void native_target_to_psx(float out[4])
{
    float x0, y0, x1, y1;
    native_psx_to_ndc(0, 0, &x0, &y0);
    native_psx_to_ndc(1, 1, &x1, &y1);
    float tw = s_lay.target_w > 0 ? (float)s_lay.target_w : 1.0f;
    float th = s_lay.target_h > 0 ? (float)s_lay.target_h : 1.0f;
    float dx = x1 - x0, dy = y1 - y0;
    // Before the first layout the half sizes are 0 and both points coincide; a step of 1 then
    // avoids dividing by zero.
    if (dx == 0.0f) dx = 1.0f; else tw *= dx;
    if (dy == 0.0f) dy = 1.0f; else th *= dy;
    out[0] = 2.0f / tw;
    out[1] = (-1.0f - x0) / dx;
    out[2] = -2.0f / th;
    out[3] = (1.0f - y0) / dy;
}

// Hands out the terms of native_psx_to_ndc so that a caller can do the same mapping itself. The
// two have to change together.
int native_layout_params(NativeLayoutParams *out)
{
    float DW, DH, CR;
    display_dims(&DW, &DH, &CR);
    out->left = s_lay.layout.centre_x - s_lay.layout.half_w;
    out->width2 = 2 * s_lay.layout.half_w;
    out->half_h = s_lay.layout.half_h;
    out->height2 = 2 * s_lay.layout.half_h;
    out->display_w = DW;
    out->clip_rows = CR;
    out->top_rows = (DH - CR) / 2;
    // Passed on as stored: a caller has to treat 0 as 1, as native_psx_to_ndc does.
    out->widen_scale = s_lay.capture_widen;
    out->capture = s_lay.capture;
    return s_lay.capture;
}

// ---- targets ----

void native_ensure_ss_target(rhi_texture **target, int32_t *w, int32_t *h, float sx, float sy,
                             const char *name)
{
    // Both sides are measured in window heights and then taken four times. At height 1080, sx =
    // 0.1 and sy = 0.05 give 432x216; the lower bound of one pixel makes 4x4 the smallest target.
    const int32_t H = s_lay.win_h;
    int32_t tw = 4 * (int32_t)fmax(1.0, trunc(sx * H + 0.5));
    int32_t th = 4 * (int32_t)fmax(1.0, trunc(sy * H + 0.5));
    const int32_t cap = (int32_t)rhi_max_image_dimension(s_lay.dev);
    // A cap of 0 or less sets no limit. Width and height are clamped separately, so at the cap the
    // proportions may differ from sx to sy.
    if (cap > 0) {
        if (tw > cap) tw = cap;
        if (th > cap) th = cap;
    }
    // The caller keeps the handle and the size. A null handle fails this test even when the size
    // matches, so a creation that failed is tried again at the next call.
    if (*target && *w == tw && *h == th) return;
    *w = tw;
    *h = th;
    if (!s_lay.dev) return;
    rhi_wait_idle(s_lay.dev);
    if (*target) rhi_destroy_texture(s_lay.dev, *target);
    *target = rhi_create_render_target(s_lay.dev, (uint32_t)tw, (uint32_t)th);
    if (*target)
        tindrel_logf(TD_LOG_INFO, TAG, "%s SS target %dx%d (%d×)", name ? name : "?", tw, th, 4);
}

// Recreates both targets at each call, even at an unchanged size, so it belongs where the
// reference size changes and not in the frame loop.
void native_ensure_render_target(void)
{
    if (!s_lay.dev || s_lay.ref_w <= 0 || s_lay.ref_h <= 0) return;
    rhi_wait_idle(s_lay.dev);
    rhi_destroy_texture(s_lay.dev, s_lay.render_target);
    rhi_destroy_texture(s_lay.dev, s_lay.freeze_target);
    s_lay.render_target = rhi_create_render_target(s_lay.dev, (uint32_t)s_lay.ref_w, (uint32_t)s_lay.ref_h);
    s_lay.freeze_target = rhi_create_render_target(s_lay.dev, (uint32_t)s_lay.ref_w, (uint32_t)s_lay.ref_h);
    s_lay.rt_w = s_lay.ref_w;
    s_lay.rt_h = s_lay.ref_h;
    // The new freeze target holds no captured picture yet, and the old one is gone with its
    // texture.
    s_lay.freeze_valid = 0;
    tindrel_logf(TD_LOG_INFO, TAG, "native render target %dx%d (+ freeze snapshot)", s_lay.rt_w,
                 s_lay.rt_h);
}

// Creates the target only once something needs it: the scene has triangles, and either moby
// occlusion is on or the scene holds a shadow decal.
void native_ensure_prepass_target(void)
{
    // One failure is remembered until shutdown, which keeps the allocation and its warning from
    // repeating with each frame.
    if (s_lay.prepass_failed || !s_lay.dev) return;
    int32_t n = 0;
    uint32_t back = 0;
    const SceneTri *tris = native_scene_select(&n, &back, nullptr, nullptr, nullptr, nullptr);
    if (n <= 0) return;
    if (!native_moby_occlusion_enabled() && !native_scene_has_shadow_decal(tris, n)) return;
    const int32_t w = s_lay.win_w > s_lay.ref_w ? s_lay.win_w : s_lay.ref_w;
    const int32_t h = s_lay.win_h > s_lay.ref_h ? s_lay.win_h : s_lay.ref_h;
    if (w <= 0 || h <= 0) return;
    // A target that is large enough on both sides is kept. One made for a 1920x1080 window still
    // serves after the window shrinks to 1280x720, so users of the target must not take its size
    // for the window's.
    if (s_lay.prepass_target && s_lay.pp_w >= w && s_lay.pp_h >= h) return;
    rhi_wait_idle(s_lay.dev);
    rhi_destroy_texture(s_lay.dev, s_lay.prepass_target);
    s_lay.prepass_target = rhi_create_render_target_sampled_depth(s_lay.dev, (uint32_t)w, (uint32_t)h);
    if (s_lay.prepass_target) {
        s_lay.pp_w = w;
        s_lay.pp_h = h;
        tindrel_logf(TD_LOG_INFO, TAG, "opaque-depth pre-pass target %dx%d (shadow decal occlusion)",
                     w, h);
    } else {
        s_lay.pp_w = s_lay.pp_h = 0;
        s_lay.prepass_failed = 1;
        tindrel_logf(TD_LOG_WARN, TAG,
                     "depth-sampled RT unavailable; Kelto shadow uses the depth-tested fallback");
    }
}

// Reads RefCore's picture into the staging buffer and returns 1 when a new one is ready. The
// texture itself is not filled here; that is left to whoever calls native_reference_take_pending.
int native_upload_reference_frame(void)
{
    // RefCore draws no picture while its ordering-table rasterisation is off.
    if (!g_RefX_OTRasterize) return 0;
    int w = 0, h = 0;
    if (!GR_GetPresentSize(&w, &h) || w <= 0 || h <= 0) return 0;
    if (w != s_lay.ref_tex_w || h != s_lay.ref_tex_h || !s_lay.ref_tex) {
        if (s_lay.dev) {
            rhi_wait_idle(s_lay.dev);
            rhi_destroy_texture(s_lay.dev, s_lay.ref_tex);
            s_lay.ref_tex = rhi_create_texture(s_lay.dev, (uint32_t)w, (uint32_t)h);
        }
        s_lay.ref_tex_w = w;
        s_lay.ref_tex_h = h;
        // The picture's size becomes the reference size, so the next native_update_layout finds a
        // changed input and recomputes the quads.
        s_lay.ref_w = w;
        s_lay.ref_h = h;
        const size_t bytes = (size_t)w * (size_t)h * 4;
        if (bytes > s_lay.ref_capacity) {
            uint8_t *grown = (uint8_t *)realloc(s_lay.ref_staging, bytes);
            if (!grown) {
                tindrel_logf(TD_LOG_ERROR, TAG, "reference picture: no %zu bytes of staging",
                             bytes);
                return 0;
            }
            s_lay.ref_staging = grown;
            s_lay.ref_capacity = bytes;
        }
        tindrel_logf(TD_LOG_INFO, TAG, "reference FBO size %dx%d", w, h);
    }
    // 0x1908 is GL_RGBA: RefCore's picture in 8-bit channels.
    if (!GR_ReadPresentedImage(s_lay.ref_staging, w, h, 0x1908)) return 0;
    s_lay.ref_pending = 1;
    return 1;
}

rhi_texture *native_reference_texture(void)
{
    return s_lay.ref_tex;
}

// Gives out each uploaded picture once and null until the next one. The memory stays owned here,
// and the next native_upload_reference_frame may overwrite or move it.
const uint8_t *native_reference_take_pending(int32_t *w, int32_t *h)
{
    if (!s_lay.ref_pending) return nullptr;
    s_lay.ref_pending = 0;
    if (w) *w = s_lay.ref_tex_w;
    if (h) *h = s_lay.ref_tex_h;
    return s_lay.ref_staging;
}

rhi_texture *native_render_target(void)
{
    return s_lay.render_target;
}
rhi_texture *native_freeze_target(void)
{
    return s_lay.freeze_target;
}
rhi_texture *native_prepass_target(void)
{
    return s_lay.prepass_target;
}
int native_freeze_valid(void)
{
    return s_lay.freeze_valid;
}

static int load_census(void)
{
    if (!s_lay.load_census_read) {
        s_lay.load_census_read = 1;
        s_lay.load_census = env_switch_on(ENV_LOAD_CENSUS);
    }
    return s_lay.load_census;
}

// Copies the picture area of the offscreen image into the freeze target. The rectangle is worked
// out from the layout, so bars around the picture are left out.
void native_freeze_capture(int flag)
{
    // Only the low byte of flag counts: 0x100 captures nothing.
    if (!(flag & 0xFF) || !s_lay.freeze_target || s_lay.win_w < 1 || s_lay.win_h < 1) return;
    const double W = s_lay.win_w, H = s_lay.win_h;
    const NativeDrawLayout &l = s_lay.layout;
    // A half size in clip space times the window size is the full size in pixels. With half_w 1,
    // wf 1 and half_h 0.5 in a 600x900 window, the rectangle is 600x450 at (0, 225).
    const int32_t w = (int32_t)trunc(W * l.half_w * l.wf + 0.5);
    const int32_t h = (int32_t)trunc(l.half_h * H + 0.5);
    const int32_t x = (int32_t)trunc(((l.centre_x - l.half_w * l.wf) * 0.5 + 0.5) * W + 0.5);
    const int32_t y = (int32_t)trunc((1 - l.half_h) * 0.5 * H + 0.5);
    if (load_census()) {
        // Flushed at once, so that an "s" without its "t" on stderr shows that the blit did not
        // return.
        fputs("s", stderr);
        fflush(stderr);
    }
    rhi_blit_offscreen_to_texture(s_lay.dev, s_lay.freeze_target, x, y, w, h);
    s_lay.freeze_valid = 1;
    if (load_census()) {
        fputs("t", stderr);
        fflush(stderr);
    }
}

// The texture stays allocated; only its content stops counting as a captured picture.
void native_freeze_forget(void)
{
    s_lay.freeze_valid = 0;
}

// ---- scene selection ----

int native_scene_delay(void)
{
    // A requested capture frame overrides the delay switch. The history is searched for that frame
    // by number, and a frame that is still live, or no longer in the history, gives 0, the live
    // scene.
    const int32_t R = native_capture_area_frame();
    if (R != 0) {
        if (R == native_scene_frame()) return 0;
        for (int d = 1; d <= native_scene_history_fill(); d++) {
            SceneHistorySlotWords w;
            if (native_scene_history(d, &w) && w.frame == R) return d;
        }
        return 0;
    }
    if (!s_lay.delay_read) {
        s_lay.delay_read = 1;
        s_lay.delay = (int)env_switch_int(ENV_NATIVE_SCENE_DELAY, 0);
    }
    return s_lay.delay;
}

const SceneTri *native_scene_select(int32_t *count, uint32_t *back_color, uint32_t *color_word,
                                    uint32_t *freeze_word, int *hud_inline, int *actor_front)
{
    // count and back_color must not be null, while the other outputs may be. The words and the
    // returned triangles always come from the same source, so a caller should not combine them
    // with words read elsewhere.
    const NativePresentedSlot *slot = native_ring_presented_slot();
    if (slot) {
        *count = slot->count;
        *back_color = slot->back_color;
        if (color_word) *color_word = slot->color_word;
        if (freeze_word) *freeze_word = slot->freeze_word;
        if (hud_inline) *hud_inline = slot->hud_inline;
        if (actor_front) *actor_front = slot->actor_front;
        return slot->tris;
    }
    const int d = native_scene_delay();
    SceneHistorySlotWords w;
    // A delay that the history cannot serve falls through to the live scene.
    const SceneTri *hist = d > 0 ? native_scene_history(d, &w) : nullptr;
    if (hist) {
        *count = w.count;
        *back_color = w.back_color;
        if (color_word) *color_word = w.color_word;
        if (freeze_word) *freeze_word = w.freeze_word;
        if (hud_inline) *hud_inline = w.hud_inline;
        if (actor_front) *actor_front = w.actor_front;
        return hist;
    }
    SceneWords live;
    native_scene_words(&live);
    *count = live.count;
    *back_color = live.back_color;
    if (color_word) *color_word = live.color_word;
    if (freeze_word) *freeze_word = live.freeze_word;
    if (hud_inline) *hud_inline = live.hud_inline;
    if (actor_front) *actor_front = live.actor_front;
    return native_scene_tris();
}

int32_t native_scene_stamp(void)
{
    // Follows the same choice between history and live scene as native_scene_select, so that the
    // stamp names the scene that is drawn. The ring slot is left to native_presented_stamp.
    const int d = native_scene_delay();
    SceneHistorySlotWords w;
    if (d > 0 && native_scene_history(d, &w)) return w.frame;
    return native_scene_frame();
}
int32_t native_presented_frame(void)
{
    // Without a slot this is the live frame even when a scene delay is set; the delay shows only
    // in native_presented_stamp.
    const NativePresentedSlot *slot = native_ring_presented_slot();
    return slot ? slot->frame : native_scene_frame();
}
uint32_t native_presented_stamp(void)
{
    const NativePresentedSlot *slot = native_ring_presented_slot();
    return slot ? slot->stamp : (uint32_t)native_scene_stamp();
}

// ---- dumps ----

static int read_back_png(const char *path, int32_t *w, int32_t *h)
{
    const int32_t W = s_lay.win_w, H = s_lay.win_h;
    if (W <= 0 || H <= 0) return 1;
    const size_t bytes = (size_t)W * (size_t)H * 4;
    uint8_t *px = (uint8_t *)malloc(bytes);
    if (!px) return 1;
    uint32_t rw = 0, rh = 0;
    if (!rhi_read_screen(s_lay.dev, px, bytes, &rw, &rh)) {
        free(px);
        return 1;
    }
    // The alpha left by blending would make parts of the saved picture see-through, so it is
    // forced to opaque.
    for (size_t i = 3; i < (size_t)rw * rh * 4; i += 4) px[i] = 255;
    const int rc = png_write_rgba(path, px, (int)rw, (int)rh);
    free(px);
    if (w) *w = (int32_t)rw;
    if (h) *h = (int32_t)rh;
    return rc;
}

int native_write_target_png(const char *path, const char *label, int32_t *w, int32_t *h)
{
    int32_t rw = 0, rh = 0;
    const int rc = read_back_png(path, &rw, &rh);
    // A failed dump leaves w and h untouched, so the caller must not read them unless the result
    // is 0.
    if (rc != 0) return rc;
    if (w) *w = rw;
    if (h) *h = rh;
    tindrel_logf(TD_LOG_INFO, TAG, "%s screenshot %dx%d -> %s", label ? label : "native", rw, rh,
                 path);
    return 0;
}

void native_pt_dump(int presented, uint32_t frame, uint32_t stamp, uint32_t freeze, int kind,
                    double target_ns, double alpha, int paired, int tris)
{
    if (!s_lay.pt_read) {
        s_lay.pt_read = 1;
        s_lay.pt_first = (int)env_switch_int(ENV_PT_DUMP, -1);
        s_lay.pt_left = (int)env_switch_int(ENV_PT_DUMP_COUNT, 1);
        s_lay.pt_frozen = env_switch_on(ENV_PT_DUMP_FROZEN);
    }
    // Dumping starts at the first presented frame numbered pt_first or higher and goes on for
    // pt_left calls. With 100 and 3, the first three presented calls from frame 100 on are dumped,
    // even if they share a frame number.
    if (s_lay.pt_first < 0 || !presented || (int64_t)frame < s_lay.pt_first || s_lay.pt_left <= 0)
        return;
    const char *kind_name = kind == 0 ? "canon" : kind == 1 ? "inter" : "inline";
    char path[1100] = "";
    const char *dir = env_switch_text(ENV_PT_DUMP_PATH);
    if (dir && *dir) {
        if (strchr(dir, '%'))
            snprintf(path, sizeof path, dir, stamp);
        else
            snprintf(path, sizeof path, "%s/p%05u-%s-f%u-s%08x.png", dir, s_lay.pt_seq, kind_name,
                     frame, stamp);
    }
    fprintf(stderr,
            "[pt-dump] seq=%u kind=%s stamp=%08x frame=%u freeze=%08x tri=%d target=%.3fms "
            "alpha=%.4f paired=%d%s%s\n",
            s_lay.pt_seq, kind_name, stamp, frame, freeze, tris, target_ns / 1e6, alpha, paired,
            path[0] ? " -> " : "", path);
    // With no dump path set, the line on stderr is all that a dump produces.
    if (path[0]) {
        read_back_png(path, nullptr, nullptr);
        if (s_lay.pt_frozen && s_lay.freeze_target) {
            uint32_t fw = 0, fh = 0;
            rhi_texture_size(s_lay.freeze_target, &fw, &fh);
            const size_t bytes = (size_t)fw * fh * 4;
            // A texture without size gives no buffer, which skips the read; free accepts the null.
            uint8_t *px = bytes ? (uint8_t *)malloc(bytes) : nullptr;
            if (px && rhi_read_texture(s_lay.dev, s_lay.freeze_target, px, bytes, &fw, &fh)) {
                for (size_t i = 3; i < bytes; i += 4) px[i] = 255;
                char frozen[1200];
                snprintf(frozen, sizeof frozen, "%s.frozen.png", path);
                png_write_rgba(frozen, px, (int)fw, (int)fh);
                fprintf(stderr, "[pt-dump] frozen_tex %dx%d valid=%d -> %s\n", (int)fw, (int)fh,
                        s_lay.freeze_valid, frozen);
            }
            free(px);
        }
    }
    s_lay.pt_seq++;
    s_lay.pt_left--;
    // The switches are not read again, so this ends dumping until the state is reset.
    if (s_lay.pt_left <= 0) s_lay.pt_first = -1;
}

void native_sbox_configure(void)
{
    NativeSceneBox &b = s_lay.sbox;
    // Set even when the switch is absent, so configured means "has been read" and only armed tells
    // whether the box applies.
    b.configured = 1;
    const char *v = env_switch_text(ENV_SCENE_BOXDBG);
    if (!v) return;
    // All six values are needed. A shorter spec may already have overwritten some of the fields,
    // so they mean nothing unless armed is set.
    if (sscanf(v, "%f,%f,%f,%f,%u,%u", &b.x0, &b.y0, &b.x1, &b.y1, &b.first, &b.last) == 6) {
        b.armed = 1;
        fprintf(stderr,
                "[sbox] armed box=[%.1f,%.1f]-[%.1f,%.1f] vbl=%u..%u (retained terrain cache off "
                "while armed)\n",
                b.x0, b.y0, b.x1, b.y1, b.first, b.last);
    } else {
        b.armed = 0;
        fprintf(stderr, "[sbox] REJECTED spec '%s' (want x0,y0,x1,y1,fA,fB)\n", v);
    }
}

const NativeSceneBox *native_sbox(void)
{
    return &s_lay.sbox;
}

void native_set_default_2d_pipeline(rhi_pipeline *pipeline)
{
    s_lay.pipe_2d = pipeline;
}

int native_draw_2d_list(const Native2dVertex *verts, int n, rhi_buffer *buffer, int max, float sx,
                        float sy, float ox, float oy, rhi_pipeline *pipeline, int alpha)
{
    if (!verts || n < 3 || !buffer) return 0;
    // The list is cut to the buffer's capacity first and to whole triangles second: 100 vertices
    // with max 50 become 50 and then 48.
    if (n > max) n = max;
    n -= n % 3;
    // Passing the default pipeline explicitly is the same as passing null, including the depth
    // clear below.
    const int is_default = !pipeline || pipeline == s_lay.pipe_2d;
    rhi_pipeline *pipe = pipeline ? pipeline : s_lay.pipe_2d;
    if (n < 3 || !pipe) return 0;
    if (n > s_lay.scratch_cap) {
        rhi_vertex *grown = (rhi_vertex *)realloc(s_lay.scratch, (size_t)n * sizeof(rhi_vertex));
        if (!grown) {
            tindrel_logf(TD_LOG_ERROR, TAG, "2D list: no room for %d vertices", n);
            return 0;
        }
        s_lay.scratch = grown;
        s_lay.scratch_cap = n;
    }
    for (int i = 0; i < n; i++) {
        rhi_vertex &o = s_lay.scratch[i];
        memset(&o, 0, sizeof o);
        // sx and sy are 2 divided by the size of the coordinate space, and y is flipped. With a
        // width of 320, sx is 2/320 and x + ox = 160 lands at 0, the centre.
        o.pos[0] = (verts[i].x + ox) * sx - 1.0f;
        o.pos[1] = 1.0f - (verts[i].y + oy) * sy;
        o.pos[2] = verts[i].z;
        uint32_t c = verts[i].rgba;
        // A negative alpha keeps the vertex colours. Otherwise alpha, 0 to 255, scales the vertex
        // alpha and rounds down: 128 on a vertex alpha of 200 gives 100.
        if (alpha >= 0) c = (c & 0x00FFFFFFu) | (uint32_t)(alpha * (int)(c >> 24) / 255) << 24;
        o.color = c;
    }
    rhi_buffer_write(buffer, s_lay.scratch, (size_t)n * sizeof(rhi_vertex));
    rhi_reset_scissor(s_lay.dev);
    // Only the default pipeline starts from cleared depth; a list with its own pipeline keeps the
    // depth that earlier draws left.
    if (is_default) rhi_clear_depth(s_lay.dev);
    rhi_bind_pipeline(s_lay.dev, pipe);
    rhi_bind_vertex_buffer(s_lay.dev, buffer);
    rhi_draw(s_lay.dev, (uint32_t)n, 0);
    return 1;
}

int native_tag_has_material(uint32_t tag)
{
    // Tags with 2 in the top four bits share one answer for all values of their low 16 bits:
    // 0x20051234 is looked up as 0x20050000.
    const uint32_t key = tag >> 28 == 2 ? tag & 0xFFFF0000u : tag;
    if (s_lay.mat_scene != native_scene_frame()) {
        s_lay.mat_scene = native_scene_frame();
        s_lay.mat_count = s_lay.mat_next = 0;
    }
    for (int i = 0; i < s_lay.mat_count; i++)
        if (s_lay.mat_tag[i] == key) return s_lay.mat_has[i];
    const int has = native_mod_services()->material_resolve_draw(key, nullptr) >= 0;
    // Slots fill in order up to 32. After slot 31 mat_next wraps to 0, so the 33rd tag replaces
    // the oldest entry.
    const int slot = s_lay.mat_count < 32 ? s_lay.mat_count++ : s_lay.mat_next;
    s_lay.mat_next = (slot + 1) % 32;
    s_lay.mat_tag[slot] = key;
    s_lay.mat_has[slot] = (uint8_t)has;
    return has;
}

void native_texsel_note_key(uint64_t key, uint64_t pixels, int32_t w, int32_t h, int32_t source_w,
                            int32_t source_h, int32_t owner)
{
    // A full list drops further keys without notice. Duplicates are found by key alone, so the
    // first entry's pixels and sizes stay.
    if (s_lay.hd_count >= NATIVE_HD_PENDING_MAX) return;
    for (int i = 0; i < s_lay.hd_count; i++)
        if (s_lay.hd[i].key == key) return;
    s_lay.hd[s_lay.hd_count++] = {key, pixels, w, h, source_w, source_h, owner};
}

// The pointer leads into the static list, and its entries shift or vanish with
// native_texsel_pending_keep and native_texsel_pending_clear.
const NativeHdPending *native_texsel_pending(int *count)
{
    *count = s_lay.hd_count;
    return s_lay.hd;
}

void native_texsel_pending_clear(void)
{
    s_lay.hd_count = 0;
}

// Drops the first entries and keeps those from index first on. With five entries and first = 2,
// entries 2 to 4 move to 0 to 2; the ranges overlap, hence memmove.
void native_texsel_pending_keep(int first)
{
    if (first <= 0) return;
    if (first >= s_lay.hd_count) {
        s_lay.hd_count = 0;
        return;
    }
    memmove(s_lay.hd, s_lay.hd + first, (size_t)(s_lay.hd_count - first) * sizeof *s_lay.hd);
    s_lay.hd_count -= first;
}

void native_log_window_state(SDL_Window *window, const char *reason)
{
    if (!window) return;
    const int background = native_background_mode();
    // Background mode always logs; otherwise the switch has to ask for it.
    if (!background && !env_switch_on(ENV_WINDOW_STATE)) return;
    const Uint32 flags = SDL_GetWindowFlags(window);
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    const char *driver = SDL_GetCurrentVideoDriver();
    // SDL2 windows have no not-focusable flag: every window can take focus.
    tindrel_logf(TD_LOG_INFO, TAG,
                 "window state (%s): background=%d input_focus=%d focusable=%d hidden=%d "
                 "minimized=%d pixels=%dx%d driver=%s",
                 reason ? reason : "?", background, (flags & SDL_WINDOW_INPUT_FOCUS) != 0, 1,
                 (flags & SDL_WINDOW_HIDDEN) != 0, (flags & SDL_WINDOW_MINIMIZED) != 0, w, h,
                 driver ? driver : "?");
}

// Must run while the device still exists. The targets made by native_ensure_ss_target are kept by
// their callers and are not released here.
void native_layout_shutdown(void)
{
    if (s_lay.dev) {
        rhi_wait_idle(s_lay.dev);
        rhi_destroy_texture(s_lay.dev, s_lay.render_target);
        rhi_destroy_texture(s_lay.dev, s_lay.freeze_target);
        rhi_destroy_texture(s_lay.dev, s_lay.prepass_target);
        rhi_destroy_buffer(s_lay.dev, s_lay.quad_buf);
        rhi_destroy_texture(s_lay.dev, s_lay.ref_tex);
    }
    free(s_lay.ref_staging);
    free(s_lay.scratch);
    // Also forgets the modes and the switches that were read once, so a new start has to set the
    // device and sizes again.
    memset(&s_lay, 0, sizeof s_lay);
}
