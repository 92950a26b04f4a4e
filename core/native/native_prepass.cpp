// core/native/native_prepass.cpp: the depth pre-pass.
#include "core/native/native_prepass.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Draws the opaque world of the selected scene, over a far quad, into the pre-pass target and
// publishes the mapping that later passes need to sample it. native_depth_prepass is the step for
// one frame: it drops the old result, asks native_prepass_gate, builds the vertices while the
// layout is in capture mode, samples the same mapping into scales and offsets, then records the
// draw. The vertex positions come from native_psx_to_ndc, so native_prepass_build depends on the
// layout in force when it is called. s_pp holds the result, the memory of the debug prints and the
// probe settings; readers must check the result's valid field first.
enum { RECON_LINES_MAX = 40 };

struct PrepassState {
    NativePrepassResult result;
    int32_t vertex_count;
    // The last verdict and vertex count printed; "none" before the first.
    int last_gate, last_count;
    // Whether last_gate and last_count hold a value yet. Verdict 0 is a real one, so without these
    // flags a first verdict of 0 would look unchanged.
    int printed_gate, printed_count;
    // TINDREL_PREPASS_RECON_DEBUG, read once: the screen point and the first frame.
    int recon_read, recon_on, recon_lines;
    // In the same PSX screen units as the x and y of the scene's vertices.
    float recon_x, recon_y;
    uint32_t recon_frame;
};
// All zero means no result, nothing recorded for the prints and the probe switch unread; the test
// reset relies on that.
PrepassState s_pp;

// Far enough to lie behind every world triangle yet in front of the clear value 1.0; the
// vertex program turns the stored depth into its own (w - 1) / w.
const float FAR_Z = 0.999f;
const uint32_t FAR_COLOUR = 0xFF000000u;

// Blend 0 or above 4 counts as opaque, so 1 to 4 stay out of the depth. The vertex count in
// native_depth_prepass and the writer in native_prepass_build both ask here, which keeps the two
// in step.
int takes(const SceneTri &t)
{
    return (t.blend == 0 || t.blend > 4) &&
           (t.category == SCENE_CAT_WORLD || t.category == SCENE_CAT_WORLDFILL);
}

// Two triangles given directly in NDC, so they cover the whole viewport whatever the layout
// mapping is.
void far_quad(rhi_vertex *o)
{
    static const float XY[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
    for (int k = 0; k < 6; k++) {
        memset(&o[k], 0, sizeof o[k]);
        o[k].pos[0] = XY[k][0];
        o[k].pos[1] = XY[k][1];
        o[k].pos[2] = FAR_Z;
        o[k].color = FAR_COLOUR;
    }
}

// out may be mapped buffer memory and is not cleared first, so a field added to the vertex needs
// its own assignment here.
void put_tri(rhi_vertex *o, const SceneTri &t)
{
    for (int k = 0; k < 3; k++) {
        const SceneVertex &v = t.v[k];
        rhi_vertex &d = o[k];
        native_psx_to_ndc(v.x, v.y, &d.pos[0], &d.pos[1]);
        d.pos[2] = v.z;
        d.uv[0] = d.uv[1] = 0.0f;
        d.color = v.rgba;
        d.koff = t.koff;
        d.rank[0] = t.rank;
        d.rank[1] = (float)t.mord;
        d.w = v.w;
    }
}

// The widen factor of the capture mapping: the layout's, else (headless) the fixed aspect's.
float prepass_widen(void)
{
    NativeDrawLayout l;
    native_draw_layout(&l);
    if (l.wf > 1.0f) return l.wf;
    // With a window the layout has the say: a factor of 1 or less there means no widening, and the
    // aspect is not consulted.
    if (g_native.window) return 1.0f;
    // An aspect of 16:9 gives 1.778 / 1.333 = 1.333; one narrower than 4:3 ends up as 1.
    const float wf = native_get_aspect() / (4.0f / 3.0f);
    return wf > 1.0f ? wf : 1.0f;
}

// The view depth of a stored depth, as the decal programs rebuild it.
float recon_view_depth(float z)
{
    // The inverse of z = d / (4096 + d): z 0.5 gives 4096 and 0.75 gives 12288. The constant is
    // what the formula yields at 0.9999, which caps the result before the divisor reaches zero.
    return z > 0.9999f ? 40955904.0f : 4096.0f * z / (1.0f - z);
}

// The opaque world triangles under the probe point moved back to camera-relative space with the
// shadow-decal parameter block (inverse basis in 4.12, camera height, screen offset,
// projection distance): what the decals make of the ground the pass draws.
void recon_lines(const SceneTri *tris, int32_t n, const float *p, unsigned frame)
{
    if (frame < s_pp.recon_frame) return;
    const float px = s_pp.recon_x, py = s_pp.recon_y;
    // The line count lives in s_pp and is not reset between frames, so the limit holds for the
    // whole run.
    for (int32_t i = 0; i < n && s_pp.recon_lines < RECON_LINES_MAX; i++) {
        const SceneTri &t = tris[i];
        if (t.category != SCENE_CAT_WORLD || !(t.blend == 0 || t.blend > 4)) continue;
        const float x0 = fminf(t.v[0].x, fminf(t.v[1].x, t.v[2].x));
        const float x1 = fmaxf(t.v[0].x, fmaxf(t.v[1].x, t.v[2].x));
        const float y0 = fminf(t.v[0].y, fminf(t.v[1].y, t.v[2].y));
        const float y1 = fmaxf(t.v[0].y, fmaxf(t.v[1].y, t.v[2].y));
        // A bounding box test, so a triangle close to the point can be printed without covering
        // it.
        if (px < x0 || px > x1 || py < y0 || py > y1) continue;
        s_pp.recon_lines++;
        float vz[3], rel[3][3];
        for (int k = 0; k < 3; k++) {
            vz[k] = recon_view_depth(t.v[k].z);
            // A projection distance of zero would divide by zero, so 1 is used instead.
            const float h = p[12] != 0.0f ? p[12] : 1.0f;
            // Undoes the perspective projection: 40 units from the screen offset at depth 2048
            // with distance 256 is 40 * 2048 / 256 = 320 sideways.
            const float c[3] = {(t.v[k].x - p[10]) * vz[k] / h, (t.v[k].y - p[11]) * vz[k] / h,
                                vz[k]};
            for (int r = 0; r < 3; r++)
                rel[k][r] = (p[3 * r] * c[0] + p[3 * r + 1] * c[1] + p[3 * r + 2] * c[2]) / 4096.0f;
        }
        float a[3], b[3];
        for (int r = 0; r < 3; r++) {
            a[r] = rel[1][r] - rel[0][r];
            b[r] = rel[2][r] - rel[0][r];
        }
        // The cross product of two edges is the normal. The printed shares are absolute, so
        // winding does not matter, and a share near 1 in ny means level ground; a triangle without
        // area prints 0.
        const float nx = a[1] * b[2] - a[2] * b[1], ny = a[2] * b[0] - a[0] * b[2],
                    nz = a[0] * b[1] - a[1] * b[0];
        const float len = sqrtf(nx * nx + ny * ny + nz * nz);
        fprintf(stderr,
                "[prepass-recon] tri sxy=(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f) vz=(%.0f,%.0f,%.0f) "
                "relY=(%.0f,%.0f,%.0f) ny=%.2f relZ=(%.0f,%.0f,%.0f) nz=%.2f\n",
                t.v[0].x, t.v[0].y, t.v[1].x, t.v[1].y, t.v[2].x, t.v[2].y, vz[0], vz[1], vz[2],
                rel[0][1], rel[1][1], rel[2][1], len > 0 ? fabsf(ny) / len : 0.0f, rel[0][2],
                rel[1][2], rel[2][2], len > 0 ? fabsf(nz) / len : 0.0f);
    }
}

void read_recon(void)
{
    if (s_pp.recon_read) return;
    s_pp.recon_read = 1;
    const char *v = env_switch_text(ENV_PREPASS_RECON_DEBUG);
    if (!v || !*v) return;
    s_pp.recon_on = 1;
    float x = 0, y = 0;
    unsigned f = 0;
    // The text is x,y,frame. Two numbers leave the frame at 0, and a text with fewer, such as a
    // plain 1, still turns the probe on at the default point.
    const int got = sscanf(v, "%f,%f,%u", &x, &y, &f);
    s_pp.recon_x = got >= 2 ? x : 300.0f;
    s_pp.recon_y = got >= 2 ? y : 145.0f;
    s_pp.recon_frame = got >= 3 ? f : 0;
}

} // namespace

int native_prepass_gate(const SceneTri *tris, int32_t n, uint32_t freeze_word, int occlusion,
                        int cached_world)
{
    const int has_tris = tris && n > 0;
    if (!has_tris && !cached_world) return NATIVE_PREPASS_NO_SCENE;
    // The top bit marks a freeze word as set, so a freeze whose colour and alpha are all zero
    // still counts.
    if (freeze_word & 0x80000000u) return NATIVE_PREPASS_FREEZE;
    // Occlusion needs the pass whatever the scene holds; only without it is the scene scanned.
    if (!occlusion && !(has_tris && native_scene_has_shadow_decal(tris, n)))
        return NATIVE_PREPASS_NO_CONSUMER;
    return NATIVE_PREPASS_RUN;
}

void native_depth_prepass(void)
{
    NativeState &g = g_native;
    // Cleared ahead of every early return, so a skipped frame cannot pass off the previous frame's
    // mapping as its own.
    s_pp.result.valid = 0;
    s_pp.vertex_count = 0;
    rhi_texture *target = native_prepass_target();
    if (!g.dev || !target || !g.prepass_vb || !g.pipe_prepass) return;
    const int debug = env_switch_on_fresh(ENV_DEPTH_PREPASS_DEBUG);
    const unsigned frame = (unsigned)native_scene_frame();

    int32_t n = 0;
    uint32_t back = 0, freeze = 0;
    const SceneTri *tris = native_scene_select(&n, &back, nullptr, &freeze, nullptr, nullptr);
    const int occl = native_moby_occlusion_enabled();
    // The retained terrain cache draws its sectors' depth here although the scene holds none of
    // their triangles; a scene of cached terrain alone still needs the pass.
    const TercacheOps *tc = native_tercache();
    const int cached = tc->tercache_state_selected() && tc->tercache_state_nonempty() == 1;
    const int gate = native_prepass_gate(tris, n, freeze, occl, cached);
    if (debug && (!s_pp.printed_gate || gate != s_pp.last_gate))
        fprintf(stderr,
                "[depth-prepass] f=%u gate=%d (0=run 1=no-scene 2=freeze 3=no-consumer "
                "occl_active=%d)\n",
                frame, gate, occl);
    // Recorded with debug off as well, so the comparison above is with the verdict of the previous
    // call that got this far.
    s_pp.printed_gate = 1;
    s_pp.last_gate = gate;
    if (gate != NATIVE_PREPASS_RUN) return;
    // Cached terrain alone passes the gate with no triangle array; a count of 0 keeps the loops
    // below from reading it.
    if (!tris) n = 0;
    read_recon();
    if (s_pp.recon_on) {
        const NativePresentedSlot *slot = native_ring_presented_slot();
        const uint8_t *block = slot ? slot->shadow_decal : native_shadow_decal_params();
        if (block) {
            float p[NATIVE_SHADOW_DECAL_BYTES / 4];
            memcpy(p, block, sizeof p);
            recon_lines(tris, n, p, frame);
        }
    }

    uint32_t pw = 0, ph = 0, rw = 0, rh = 0;
    rhi_texture_size(target, &pw, &ph);
    rhi_texture_size(native_render_target(), &rw, &rh);
    // The larger of window and render target, cut to what the pre-pass target holds: window 1280,
    // render target 1920 and pre-pass target 1600 give 1600.
    int32_t w = g.window_w > (int32_t)rw ? g.window_w : (int32_t)rw;
    int32_t h = g.window_h > (int32_t)rh ? g.window_h : (int32_t)rh;
    if (w > (int32_t)pw) w = (int32_t)pw;
    if (h > (int32_t)ph) h = (int32_t)ph;
    if (w <= 0 || h <= 0) return;

    // The layout parameters are shared state. Everything up to the restoring call below runs in
    // capture mode, so a return added in between would leave later drawing with the wrong mapping.
    NativeLayoutParams saved;
    native_layout_params(&saved);
    native_set_capture_mode(1, prepass_widen());

    // Starts at the far quad's six and counts with the same test and limit as
    // native_prepass_build, so the size mapped is the size written: two opaque triangles make 12.
    int32_t nv = 6;
    for (int32_t i = 0; i < n && nv + 3 <= NATIVE_PREPASS_MAX_VERTS; i++)
        if (takes(tris[i])) nv += 3;
    const size_t bytes = (size_t)nv * sizeof(rhi_vertex);
    std::vector<rhi_vertex> staged;
    rhi_vertex *out = (rhi_vertex *)rhi_buffer_map_write(g.prepass_vb, bytes);
    if (!out) {
        // Without a mapping the vertices are built in heap memory and uploaded by the write below.
        staged.resize((size_t)nv);
        out = staged.data();
    }
    native_prepass_build(tris, n, out);
    if (!staged.empty()) rhi_buffer_write(g.prepass_vb, staged.data(), bytes);

    float x0, y0, x1, y1;
    // The images of two PSX points give scale and offset for each axis. Taking NDC to texture
    // space is (x + 1) / 2 across and (1 - y) / 2 down, hence the swapped y terms. If x 0 lands on
    // -1 and x 1 on -0.99609375, u_scale is 1/512 and u_offset 0.
    native_psx_to_ndc(0, 0, &x0, &y0);
    native_psx_to_ndc(1, 1, &x1, &y1);
    NativePrepassResult &r = s_pp.result;
    r.u_scale = (x1 - x0) / 2;
    r.u_offset = (x0 + 1) / 2;
    r.v_scale = (y0 - y1) / 2;
    r.v_offset = (1 - y0) / 2;
    NativeLayoutParams lp;
    // Taken before the layout is restored, so the terrain cache draws with the mapping the
    // vertices were built with.
    native_layout_params(&lp);
    native_set_capture_mode(saved.capture, saved.widen_scale);

    if (debug && (!s_pp.printed_count || nv != s_pp.last_count))
        fprintf(stderr,
                "[depth-prepass] f=%u WORLD-opaque tris=%d (of %d scene tris) raster %dx%d in "
                "%dx%d\n",
                frame, (nv - 6) / 3, n, w, h, (int)pw, (int)ph);
    s_pp.printed_count = 1;
    s_pp.last_count = nv;

    rhi_begin_target_pass(g.dev, target, 0, 0, 0, 1);
    rhi_set_viewport(g.dev, (uint32_t)w, (uint32_t)h);
    rhi_bind_pipeline(g.dev, g.pipe_prepass);
    rhi_bind_vertex_buffer(g.dev, g.prepass_vb);
    rhi_draw(g.dev, (uint32_t)nv, 0);
    if (tc->tercache_state_selected()) tc->tercache_draw(5, &lp, g.vram_image, nullptr, nullptr, 0);
    rhi_end_target_pass(g.dev, target);

    s_pp.vertex_count = nv;
    r.raster_w = (float)w;
    r.raster_h = (float)h;
    // Set last: the scales were filled in earlier, but they count only once the pass has been
    // recorded.
    r.valid = 1;
}

// An empty scene still yields the six vertices of the quad. A triangle is written only when three
// more vertices fit, so an oversized scene loses its tail and never part of a triangle.
int32_t native_prepass_build(const SceneTri *tris, int32_t n, rhi_vertex *out)
{
    far_quad(out);
    int32_t at = 6;
    for (int32_t i = 0; i < n && at + 3 <= NATIVE_PREPASS_MAX_VERTS; i++)
        if (takes(tris[i])) {
            put_tri(&out[at], tris[i]);
            at += 3;
        }
    return at;
}

const NativePrepassResult *native_prepass_result(void)
{
    return &s_pp.result;
}

int32_t native_prepass_vertex_count(void)
{
    return s_pp.vertex_count;
}

void native_prepass_reset_for_tests(void)
{
    // Also forgets that the probe switch was read, so the next pass that runs reads it again.
    memset(&s_pp, 0, sizeof s_pp);
}
