// core/native/native_prepass.cpp: the depth pre-pass.
#include "core/native/native_prepass.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct PrepassState {
    NativePrepassResult result;
    int32_t vertex_count;
    // The last verdict and vertex count printed; "none" before the first.
    int last_gate, last_count;
    int printed_gate, printed_count;
};
PrepassState s_pp;

// Far enough to lie behind every world triangle yet in front of the clear value 1.0; the
// vertex program turns the stored depth into its own (w - 1) / w.
const float FAR_Z = 0.999f;
const uint32_t FAR_COLOUR = 0xFF000000u;

int takes(const SceneTri &t)
{
    return (t.blend == 0 || t.blend > 4) &&
           (t.category == SCENE_CAT_WORLD || t.category == SCENE_CAT_WORLDFILL);
}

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
    if (g_native.window) return 1.0f;
    const float wf = native_get_aspect() / (4.0f / 3.0f);
    return wf > 1.0f ? wf : 1.0f;
}

} // namespace

int native_prepass_gate(const SceneTri *tris, int32_t n, uint32_t freeze_word, int occlusion)
{
    if (!tris || n <= 0) return NATIVE_PREPASS_NO_SCENE;
    if (freeze_word & 0x80000000u) return NATIVE_PREPASS_FREEZE;
    if (!native_scene_has_shadow_decal(tris, n) && !occlusion) return NATIVE_PREPASS_NO_CONSUMER;
    return NATIVE_PREPASS_RUN;
}

void native_depth_prepass(void)
{
    NativeState &g = g_native;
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
    const int gate = native_prepass_gate(tris, n, freeze, occl);
    if (debug && (!s_pp.printed_gate || gate != s_pp.last_gate))
        fprintf(stderr,
                "[depth-prepass] f=%u gate=%d (0=run 1=no-scene 2=freeze 3=no-consumer "
                "occl_active=%d)\n",
                frame, gate, occl);
    s_pp.printed_gate = 1;
    s_pp.last_gate = gate;
    if (gate != NATIVE_PREPASS_RUN) return;

    uint32_t pw = 0, ph = 0, rw = 0, rh = 0;
    rhi_texture_size(target, &pw, &ph);
    rhi_texture_size(native_render_target(), &rw, &rh);
    int32_t w = g.window_w > (int32_t)rw ? g.window_w : (int32_t)rw;
    int32_t h = g.window_h > (int32_t)rh ? g.window_h : (int32_t)rh;
    if (w > (int32_t)pw) w = (int32_t)pw;
    if (h > (int32_t)ph) h = (int32_t)ph;
    if (w <= 0 || h <= 0) return;

    NativeLayoutParams saved;
    native_layout_params(&saved);
    native_set_capture_mode(1, prepass_widen());

    int32_t nv = 6;
    for (int32_t i = 0; i < n && nv + 3 <= NATIVE_PREPASS_MAX_VERTS; i++)
        if (takes(tris[i])) nv += 3;
    const size_t bytes = (size_t)nv * sizeof(rhi_vertex);
    std::vector<rhi_vertex> staged;
    rhi_vertex *out = (rhi_vertex *)rhi_buffer_map_write(g.prepass_vb, bytes);
    if (!out) {
        staged.resize((size_t)nv);
        out = staged.data();
    }
    native_prepass_build(tris, n, out);
    if (!staged.empty()) rhi_buffer_write(g.prepass_vb, staged.data(), bytes);

    float x0, y0, x1, y1;
    native_psx_to_ndc(0, 0, &x0, &y0);
    native_psx_to_ndc(1, 1, &x1, &y1);
    NativePrepassResult &r = s_pp.result;
    r.u_scale = (x1 - x0) / 2;
    r.u_offset = (x0 + 1) / 2;
    r.v_scale = (y0 - y1) / 2;
    r.v_offset = (1 - y0) / 2;
    NativeLayoutParams lp;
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
    const TercacheOps *tc = native_tercache();
    if (tc->tercache_state_selected()) tc->tercache_draw(5, &lp, g.vram_image, nullptr, nullptr, 0);
    rhi_end_target_pass(g.dev, target);

    s_pp.vertex_count = nv;
    r.raster_w = (float)w;
    r.raster_h = (float)h;
    r.valid = 1;
}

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
    memset(&s_pp, 0, sizeof s_pp);
}
