// core/native/native_draw.cpp: the scene draw: the build's inputs, one vertex upload, the seven
// draw groups and the HUD with their pipeline rules, the backdrop, portals, blend list and
// shadow decals, the retained terrain's passes, the draw's report.
#include "core/native/native_draw.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw_diag.h"
#include "core/native/native_draw_internal.h"
#include "core/native/native_freeze.h"
#include "core/native/native_helpers.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_layout.h"
#include "core/native/native_material.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// Builds the selected scene's triangles into one vertex buffer and records the draws that read it,
// from the background and sky through the world and actors to the HUD and a final colour quad. A
// build step sorts the triangles into untextured and textured slots, held as first/count pairs,
// and the drawing code then refers to those ranges. The two must come from the same build, because
// a slot's sorted triangle indices run parallel to its vertices. One static state carries the
// build result, the report and the last bound pipeline between the functions. Code that binds a
// pipeline or textures by another route has to forget that cached pipeline, or a later bind is
// skipped as redundant. Inside the draw the capture mode and inputs are set first, then vertices
// are built and uploaded, then groups are recorded.
struct DrawState {
    DrawWork w;
    NativeDrawReport report;
    // The pipeline last bound through native_bind_pipeline, or null when the device's bindings are
    // unknown. It must not outlive a bind made elsewhere.
    rhi_pipeline *bound;
    const rhi_vertex *out; // the last draw's vertices
    // Zero or less counts as unset and reads back as 1 through native_capture_widen.
    float capture_widen;
    int texture_runs;
    // Switches read once.
    int switches_read;
    int hud_nosort;
    int hud_zpipe;
    int backdrop_defer;
    int scenedump_read;
    int32_t scenedump_frame; // -1 off or done
    int census;
    int moby_shadow_decal;
    float shadow_band;
};
static DrawState s_draw;

static rhi_vertex s_vb[NATIVE_SCENE_VERTS];

// Switch values are latched at the first build or draw, so a later change of the environment has
// no effect until native_draw_reset_for_tests clears switches_read. The decal mode is the
// exception: decal_words reads it afresh.
static void read_switches(void)
{
    if (s_draw.switches_read) return;
    s_draw.switches_read = 1;
    s_draw.hud_nosort = env_switch_on(ENV_HUD6_NOSORT);
    s_draw.hud_zpipe = env_switch_on(ENV_HUD6_ZPIPE);
    s_draw.backdrop_defer = env_switch_on(ENV_BACKDROP_DEFER);
    s_draw.census = env_switch_on(ENV_LOAD_CENSUS);
    s_draw.scenedump_frame = (int)env_switch_int(ENV_SCENEDUMP, -1);
    s_draw.moby_shadow_decal = env_switch_on(ENV_MOBY_SHADOW_DECAL);
    s_draw.shadow_band = (float)env_switch_float(ENV_SHADOW_BAND, 256.0);
}

void native_set_capture_widen(float wf)
{
    s_draw.capture_widen = wf;
}

float native_capture_widen(void)
{
    return s_draw.capture_widen > 0 ? s_draw.capture_widen : 1.0f;
}

// ---- pipelines ----

static int samples_keys(const rhi_pipeline *p)
{
    const NativeState &g = g_native;
    // A pipeline whose shader reads the key textures has to be in this list, as
    // native_bind_pipeline attaches them just for members. The table is rebuilt at each call, so
    // pipelines recreated in g_native are picked up. Null entries are skipped.
    const rhi_pipeline *keyed[] = {g.pipe_ut_opaque,   g.pipe_ut_alpha,    g.pipe_ut_add,
                                   g.pipe_ut_qadd,     g.pipe_tex_opaque,  g.pipe_tex_alpha,
                                   g.pipe_tex_add,     g.pipe_tex_qadd,    g.pipe_hd_cutout,
                                   g.pipe_holefill_ut, g.pipe_holefill_tex, g.pipe_holefill_hd,
                                   g.pipe_front_ut,    g.pipe_front_tex,   g.pipe_front_hd};
    for (const rhi_pipeline *k : keyed)
        if (k && k == p) return 1;
    return 0;
}

void native_bind_pipeline(rhi_pipeline *p)
{
    // A repeated bind returns before the key textures are attached. That holds as long as nobody
    // has disturbed sets 1 to 4 since, which is why code that binds those sets itself calls
    // native_bind_forget afterwards.
    if (!p || p == s_draw.bound) return;
    rhi_device *dev = g_native.dev;
    rhi_bind_pipeline(dev, p);
    s_draw.bound = p;
    if (!samples_keys(p)) return;
    if (native_key_targets_ready()) {
        // Target and set numbers do not match: targets 3, 1 and 2 go to sets 1, 2 and 3 as depth
        // images, and target 4 goes to set 4 as an ordinary texture. Set 0 is left untouched for
        // the draw's own source.
        rhi_bind_target_depth_set(dev, native_key_target(3), 1);
        rhi_bind_target_depth_set(dev, native_key_target(1), 2);
        rhi_bind_target_depth_set(dev, native_key_target(2), 3);
        rhi_bind_texture(dev, native_key_target(4), 4);
    } else if (g_native.white_tex) {
        // Without key targets the key tests read a plain white texel: no key anywhere.
        for (uint32_t set = 1; set <= 4; set++) rhi_bind_texture(dev, g_native.white_tex, set);
    }
}

// Makes the next native_bind_pipeline issue a real bind and reattach the key textures, even for
// the pipeline that was bound before.
void native_bind_forget(void)
{
    s_draw.bound = nullptr;
}

static int holefill_trio(void)
{
    return g_native.pipe_holefill_ut && g_native.pipe_holefill_tex && g_native.pipe_holefill_fill;
}

// Builds vertices without recording anything. Apart from the HUD sort switch the inputs stay zero,
// so no background colour, fade word or freeze source reaches the build. The result replaces
// s_draw.w and the contents of s_vb.
int32_t native_draw_build(const SceneTri *tris, int32_t n, int capture)
{
    read_switches();
    DrawInputs in = {};
    in.hud_nosort = s_draw.hud_nosort;
    s_draw.out = s_vb;
    return native_draw_run_steps(s_draw.w, in, tris, n, capture, s_vb);
}

// ---- recording ----

static void draw_range(rhi_pipeline *p, int32_t first, int32_t count)
{
    // Empty ranges and null pipelines are dropped here, so callers can pass any slot without
    // testing it first.
    if (count <= 0 || !p) return;
    native_bind_pipeline(p);
    rhi_draw(g_native.dev, (uint32_t)count, (uint32_t)first);
}

// Size of one console pixel in target pixels. NDC spans 2 units across the target, hence the
// factor 0.5: a step of 0.00625 on a target 1280 wide gives 0.5 * 0.00625 * 1280 = 4. The absolute
// value makes the result independent of the direction of the axis.
void native_console_pixel(float *w, float *h)
{
    uint32_t tw = 0, th = 0;
    rhi_target_size(g_native.dev, &tw, &th);
    float x0, y0, x1, y1;
    native_psx_to_ndc(0, 0, &x0, &y0);
    native_psx_to_ndc(1, 1, &x1, &y1);
    *w = 0.5f * fabsf(x1 - x0) * (float)tw;
    *h = 0.5f * fabsf(y1 - y0) * (float)th;
}

// Draws one textured slot. tex_count counts vertices while the sorted list counts triangles, hence
// the division by 3. Without the VRAM image there is nothing to sample and the slot is skipped.
static void draw_tex_slot(const DrawWork &w, int s, rhi_pipeline *const *table, int len,
                          rhi_pipeline *hd, int material_mode, int blend)
{
    if (w.tex_count[s] <= 0 || !g_native.vram_image) return;
    s_draw.texture_runs +=
        native_draw_texsel(w.tex_first[s], &w.scratch.sorted[w.tex_index_at[s]], w.tex_count[s] / 3,
                           w.tris, table, len, hd, material_mode, blend);
}

static void draw_tex_one(const DrawWork &w, int s, rhi_pipeline *p, rhi_pipeline *hd, int mm,
                         int blend)
{
    rhi_pipeline *table[1] = {p};
    draw_tex_slot(w, s, table, 1, hd, mm, blend);
}

// Material runs of a key: a run of a live material draws with the material's pipeline for the
// blend, else (no material, or its pipeline failed) with the group pipeline.
static void draw_material_runs(const DrawWork &w, int32_t key, rhi_pipeline *group, int blend,
                               int holefill = 0)
{
    // Blend 4, which draw_blend_list maps to the qadd pipelines, draws nothing here, not even with
    // the group pipeline. Values above 4 fall back to the opaque blend 0.
    if (blend == 4) return;
    if (blend > 4) blend = 0;
    for (int i = 0; i < w.run_count; i++) {
        const MaterialRun &r = w.runs[i];
        // Runs of different keys share one array. The key is the row index for the draw groups and
        // 11 for the sky, the same number as the sky's untextured slot.
        if (r.key != key || r.count <= 0) continue;
        MaterialDraw m = {};
        rhi_pipeline *p = nullptr;
        if (r.tag != 0 && native_mod_services()->material_resolve_draw(r.tag, &m) >= 0)
            p = native_material_pipeline(&m, blend, holefill, "untextured ");
        if (!p) {
            draw_range(group, r.first, r.count);
            continue;
        }
        native_material_bind(p, m.instance, nullptr);
        const NativeMaterialPush push = {};
        rhi_push_constants(g_native.dev, &push, sizeof push);
        rhi_draw(g_native.dev, (uint32_t)r.count, (uint32_t)r.first);
        // The material has put its own state on the device. Forgetting makes the next draw_range
        // bind its pipeline and key textures again, even if it is the group pipeline used just
        // before this run.
        native_bind_forget();
    }
}

static void draw_backdrop(const DrawWork &w, int sky)
{
    rhi_device *dev = g_native.dev;
    if (w.background) {
        rhi_gpu_zone_begin(dev, "sc.bg");
        // The background quad has a fixed place, the first six vertices of the buffer, and is
        // drawn before the sky so that the sky covers it.
        draw_range(g_native.pipe_ut_opaque, 0, 6);
        rhi_gpu_zone_end(dev);
    }
    if (sky) {
        rhi_gpu_zone_begin(dev, "sc.sky");
        draw_range(g_native.pipe_ut_opaque, w.ut_first[11], w.ut_count[11]);
        draw_material_runs(w, 11, g_native.pipe_ut_opaque, 0);
        rhi_gpu_zone_end(dev);
    }
}

static void draw_hud(const DrawWork &w)
{
    const NativeState &g = g_native;
    // Hudpanel triangles one by one: blend 1..4 by their blend, any other with blend 1.
    int32_t v = w.ut_first[8];
    // Slot 8 holds three vertices per matching triangle in scene order, so v advances in step with
    // the matches found here. With ut_first 300 and ut_count 6, the first match draws vertices 300
    // to 302, the second 303 to 305, and the loop ends at 306. A filter that differed from the
    // build's would pair triangles with the wrong blend.
    for (int32_t i = 0; i < w.n && v < w.ut_first[8] + w.ut_count[8]; i++) {
        const SceneTri &t = w.tris[i];
        if (t.textured || t.category != SCENE_CAT_HUDPANEL) continue;
        const int b = t.blend >= 1 && t.blend <= 4 ? t.blend : 1;
        draw_range(g.pipe_overlay_ut[b], v, 3);
        v += 3;
    }
    if (g.vram_image)
        draw_tex_slot(w, 6, g.pipe_overlay_tex, NATIVE_OVERLAY_TEX_SLOTS, g.pipe_hd_overlay, 0, 0);
    if (s_draw.hud_zpipe && w.ut_count[6] > 0) {
        // Depth-tested among themselves over a fresh depth buffer.
        rhi_clear_depth(g.dev);
        draw_range(g.pipe_ut_opaque, w.ut_first[6], w.ut_count[6]);
    } else {
        draw_range(g.pipe_overlay_ut[0], w.ut_first[6], w.ut_count[6]);
    }
    s_draw.report.hud_drawn = 1;
}

// One pass kind of the retained terrain cache inside the scene pass, with the scene's key
// targets for its key tests.
static void terrain_pass(uint32_t kind, int stencil)
{
    NativeLayoutParams lp;
    native_layout_params(&lp);
    const int keys = native_key_targets_ready();
    // Kind 0 goes with the world row, 1 to 3 are the blend classes and 4 follows the hole fill.
    // Null key targets tell the cache that no key images exist this frame.
    native_tercache()->tercache_draw(kind, &lp, g_native.vram_image,
                                     keys ? native_key_target(1) : nullptr,
                                     keys ? native_key_target(2) : nullptr, stencil);
    native_bind_forget();
    // The draws that follow index into the scene's vertices, so the scene buffer is put back after
    // the cache's own draw.
    rhi_bind_vertex_buffer(g_native.dev, g_native.scene_vb);
}

// The blend list in runs of one blend and textured flag. The retained terrain's three blend
// classes interleave with it: each class goes before the first run of a higher blend mode, as
// the scene's own blended terrain would have, and the classes no run passed go last.
static void draw_blend_list(const DrawWork &w)
{
    int class_drawn[4] = {};
    const NativeState &g = g_native;
    // Indexed by blend mode 1 to 4. Entry 0 is a placeholder, and modes 3 and 4 have no HD
    // pipeline.
    rhi_pipeline *ut[5] = {nullptr, g.pipe_ut_alpha, g.pipe_ut_add, g.pipe_ut_sub, g.pipe_ut_qadd};
    rhi_pipeline *tex[5] = {nullptr, g.pipe_tex_alpha, g.pipe_tex_add, g.pipe_tex_sub,
                            g.pipe_tex_qadd};
    rhi_pipeline *hd[5] = {nullptr, g.pipe_hd_alpha, g.pipe_hd_add, nullptr, nullptr};
    // Textured and untextured triangles share this slot, which keeps their relative order. Entry i
    // of the list has its vertices at tex_first[11] + 3 * i.
    const int32_t *list = &w.scratch.sorted[w.tex_index_at[11]];
    const int n = w.tex_count[11] / 3;
    for (int i = 0; i < n;) {
        const SceneTri &t = w.tris[list[i]];
        const int b = blend_of(t);
        int j = i + 1;
        while (j < n && blend_of(w.tris[list[j]]) == b &&
               (w.tris[list[j]].textured != 0) == (t.textured != 0))
            j++;
        // For runs of blend 2, 1 and 4, class 1 goes before the first run, nothing before the
        // second, and classes 2 and 3 before the third. class_drawn keeps a class from being drawn
        // twice when the blend modes rise and fall along the list.
        for (int k = 1; k <= 3 && k < b; k++)
            if (!class_drawn[k]) {
                class_drawn[k] = 1;
                terrain_pass((uint32_t)k, 0);
            }
        if (b >= 1 && b <= 4) {
            // The shadow row draws with the same subtractive pipelines under a depth bias. The
            // bias is zeroed so that ordinary subtractive triangles do not inherit it.
            if (b == 3) rhi_set_depth_bias(g.dev, 0, 0, 0);
            const int32_t first = w.tex_first[11] + 3 * i;
            if (t.textured && g.vram_image) {
                rhi_pipeline *table[1] = {tex[b]};
                s_draw.texture_runs +=
                    native_draw_texsel(first, list + i, j - i, w.tris, table, 1, hd[b], 1, b);
            } else if (!t.textured) {
                draw_range(ut[b], first, 3 * (j - i));
            }
        }
        i = j;
    }
    // With an empty blend list the loop above does nothing, and the three terrain classes are
    // drawn here in order 1, 2, 3.
    for (int k = 1; k <= 3; k++)
        if (!class_drawn[k]) terrain_pass((uint32_t)k, 0);
}

// A cyclorama record: while tags are split, its stretches of one live material's tag first with
// the material's pipeline, then the rest with pipe_portal_inside (all of it without materials).
static void draw_cyclorama_record(const DrawWork &w, const PortalRecord &cyc)
{
    const NativeState &g = g_native;
    // Past the record limit a record's triangles need not be one stretch of the list.
    if (!native_tag_split_enabled() || w.portal_count[1] >= NATIVE_PORTAL_RECORDS_MAX) {
        draw_range(g.pipe_portal_inside, cyc.first, cyc.count);
        return;
    }
    int32_t n = 0;
    // The index list runs parallel to the record's vertices: triangle k of the record is
    // idx[list_first + k] and starts at vertex cyc.first + 3 * k.
    const int32_t *idx = native_draw_list(w, L_CYCLORAMA, &n);
    const int32_t tris = cyc.count / 3;
    // Pass 0 draws the material stretches, pass 1 the rest.
    for (int pass = 0; pass < 2; pass++) {
        for (int32_t k = 0; k < tris;) {
            const SceneTri &t = w.tris[idx[cyc.list_first + k]];
            const uint32_t tag = t.tag, key = material_key_tag(tag);
            const int has = tag != 0 && native_tag_has_material(tag);
            int32_t e = k + 1;
            while (e < tris) {
                const uint32_t te = w.tris[idx[cyc.list_first + e]].tag;
                // A material stretch ends where the material key changes; a plain stretch ends at
                // the first tag with a live material, so different plain tags stay together. For
                // tags A, A, 0, 0, A with a live material A and cyc.first 600, pass 0 draws
                // vertices 600 to 605 and 612 to 614, and pass 1 draws 606 to 611.
                if (has ? material_key_tag(te) != key : te != 0 && native_tag_has_material(te))
                    break;
                e++;
            }
            const int32_t first = cyc.first + 3 * k, count = 3 * (e - k);
            rhi_pipeline *p = nullptr;
            MaterialDraw m = {};
            if (has && native_mod_services()->material_resolve_draw(tag, &m) >= 0)
                p = native_material_pipeline(&m, 0, 0, "untextured ");
            // Both passes resolve the material again and split the record the same way. A stretch
            // whose pipeline could not be built has a null p, so pass 0 skips it and pass 1 draws
            // it plain.
            if (pass == 0 && p) {
                native_material_bind(p, m.instance, nullptr);
                const NativeMaterialPush push = {};
                rhi_push_constants(g.dev, &push, sizeof push);
                rhi_draw(g.dev, (uint32_t)count, (uint32_t)first);
                native_bind_forget();
            } else if (pass == 1 && !p) {
                draw_range(g.pipe_portal_inside, first, count);
            }
            k = e;
        }
    }
}

static void draw_portals(const DrawWork &w)
{
    const NativeState &g = g_native;
    // Records of kind 1 are the cycloramas and kind 0 the masks. Masks without any cyclorama draw
    // nothing.
    if (!g.pipe_portal_inside || !g.pipe_portal_mask || w.portal_count[1] == 0) return;
    int order[NATIVE_PORTAL_RECORDS_MAX];
    const int n = w.portal_count[1];
    // Insertion sort by falling depth. The strict comparison keeps records of equal depth in list
    // order. Depths 10, 30, 20 give the order 1, 2, 0.
    for (int i = 0; i < n; i++) {
        int k = i;
        while (k > 0 && w.portals[1][order[k - 1]].depth < w.portals[1][i].depth) {
            order[k] = order[k - 1];
            k--;
        }
        order[k] = i;
    }
    float bias_c, bias_s, bias_clamp;
    native_portal_mask_bias(&bias_c, &bias_s, &bias_clamp);
    // Marks masks already used, so two cycloramas with the same value take the first and the
    // second matching mask in turn. A cyclorama left without a match uses its own triangles as the
    // mask.
    int taken[NATIVE_PORTAL_RECORDS_MAX] = {};
    for (int i = 0; i < n; i++) {
        const PortalRecord &cyc = w.portals[1][order[i]];
        const PortalRecord *mask = &cyc;
        for (int m = 0; m < w.portal_count[0]; m++)
            if (!taken[m] && w.portals[0][m].value == cyc.value) {
                taken[m] = 1;
                mask = &w.portals[0][m];
                break;
            }
        // Each portal starts from an empty stencil; otherwise its cyclorama would also show
        // through the openings marked for earlier portals. This also wipes what the hole-fill rows
        // wrote, so portals must come after the hole fill.
        rhi_clear_stencil(g.dev);
        native_bind_pipeline(g.pipe_portal_mask);
        // The getter's third value goes second here, as Vulkan takes the clamp before the slope
        // factor. The pipeline is bound first, and the draw_range below then finds it already
        // bound and leaves the bias alone.
        rhi_set_depth_bias(g.dev, bias_c, bias_clamp, bias_s);
        draw_range(g.pipe_portal_mask, mask->first, mask->count);
        draw_cyclorama_record(w, cyc);
    }
}

// ---- shadow decals ----

// The push blocks of the two decal programs: the drawn scene's parameter block around the
// decal mode and band, the pre-pass mapping and raster size, and the target-to-PSX mapping of
// the fragment position; the textured block leaves out the ground height (float 13) and ends
// with the texture words.
struct ShadowDecalPush {
    float params[16];
    float mode, band;
    float plateau[2];
    float prepass[6];
    float frag_to_psx[4];
};
// The layout has to match the shader's block: 16 + 2 + 2 + 6 + 4 = 30 floats make 120 bytes,
// within the 128 bytes of push constants that Vulkan guarantees.
static_assert(sizeof(ShadowDecalPush) == 120, "the untextured decal's push block");
struct ShadowDecalTexPush {
    float params[15];
    float mode, band;
    float plateau[2];
    float prepass[6];
    float frag_to_psx[4];
    uint32_t tpage, clut;
};
// 29 floats and two words make 124 bytes. Adding the float that was left out would reach the
// guaranteed limit of 128 exactly.
static_assert(sizeof(ShadowDecalTexPush) == 124, "the textured decal's push block");

// The decal words every push block shares. params: the 18 floats of the parameter block
// (zeros while it is invalid).
struct DecalWords {
    float params[NATIVE_SHADOW_DECAL_BYTES / 4];
    float mode, band;
    float prepass[6];
    float frag_to_psx[4];
};

static void decal_words(DecalWords *d)
{
    // The parameters must belong to the scene being drawn: the ring slot's copy when a slot is
    // presented, and the live block otherwise.
    const NativePresentedSlot *slot = native_ring_presented_slot();
    const uint8_t *block = slot ? slot->shadow_decal : native_shadow_decal_params();
    memset(d, 0, sizeof *d);
    if (block) memcpy(d->params, block, sizeof d->params);
    // The mode is re-read at every draw, so a debug view can be switched while the game runs.
    d->mode = (float)env_switch_float_fresh(ENV_SHADOW_DECAL_MODE, block ? 1.0 : 0.0);
    d->band = s_draw.shadow_band;
    const NativePrepassResult *r = native_prepass_result();
    const float pre[6] = {r->u_scale, r->u_offset, r->v_scale, r->v_offset, r->raster_w,
                          r->raster_h};
    memcpy(d->prepass, pre, sizeof pre);
    uint32_t tw = 0, th = 0;
    rhi_target_size(g_native.dev, &tw, &th);
    // The target size is set before native_target_to_psx is called, so that the fragment mapping
    // is made for the target being drawn into.
    native_set_current_target_size((int32_t)tw, (int32_t)th);
    native_target_to_psx(d->frag_to_psx);
}

static int decal_depth_code(int bpp)
{
    // Codes for the texture depth: 4 gives 0, 8 gives 1, 16 gives 2. A depth of exactly 15 still
    // gives 1, and a negative one gives 0.
    return bpp > 15 ? 2 : bpp > 7 ? 1 : 0;
}

// The shadow slots drawn as decals clipped to the ground the pre-pass saw: 1 when drawn that
// way, 0 when the caller takes the depth-biased subtractive draw.
static int draw_shadow_decal_ut(const DrawWork &w)
{
    const NativeState &g = g_native;
    rhi_texture *depth = native_prepass_target();
    // These tests come before any device state is touched, so a return of 0 leaves the caller free
    // to record its own shadow draw.
    if (!native_prepass_result()->valid || !g.pipe_shadow_decal || !depth) return 0;
    DecalWords d;
    decal_words(&d);
    ShadowDecalPush push;
    memcpy(push.params, d.params, sizeof push.params);
    push.mode = d.mode;
    push.band = d.band;
    push.plateau[0] = d.params[16];
    push.plateau[1] = d.params[17];
    memcpy(push.prepass, d.prepass, sizeof push.prepass);
    memcpy(push.frag_to_psx, d.frag_to_psx, sizeof push.frag_to_psx);
    native_bind_pipeline(g.pipe_shadow_decal);
    rhi_bind_target_depth_set(g.dev, depth, 0);
    rhi_push_constants(g.dev, &push, sizeof push);
    rhi_draw(g.dev, (uint32_t)w.ut_count[1], (uint32_t)w.ut_first[1]);
    s_draw.report.shadow_decal_ut = 1;
    return 1;
}

static int draw_shadow_decal_tex(const DrawWork &w)
{
    const NativeState &g = g_native;
    rhi_texture *depth = native_prepass_target();
    if (!native_prepass_result()->valid || !g.pipe_shadow_decal_tex || !depth ||
        !s_draw.moby_shadow_decal)
        return 0;
    DecalWords d;
    decal_words(&d);
    ShadowDecalTexPush push;
    // Floats 0 to 12 keep their places, float 13 is dropped, and 14 and 15 each move down by one.
    // Floats 16 and 17 travel as the plateau pair, as in the untextured block.
    memcpy(push.params, d.params, 13 * sizeof(float));
    push.params[13] = d.params[14];
    push.params[14] = d.params[15];
    push.mode = d.mode;
    push.band = d.band;
    push.plateau[0] = d.params[16];
    push.plateau[1] = d.params[17];
    memcpy(push.prepass, d.prepass, sizeof push.prepass);
    memcpy(push.frag_to_psx, d.frag_to_psx, sizeof push.frag_to_psx);
    // One draw for the whole slot: the shadows share one texture, that of the first.
    const SceneTri &t = w.tris[w.scratch.sorted[w.tex_index_at[1]]];
    // Packs x into bits 0 to 9 and y into bits 10 to 18; the shift binds tighter than the mask.
    // Page (320, 256) gives 0x40000 | 0x140 = 0x40140. The CLUT word adds the depth code from bit
    // 20: CLUT (16, 480) at 8 bits gives 0x178010.
    push.tpage = ((uint32_t)t.tpage_y << 10 & 0x7FC00u) | ((uint32_t)t.tpage_x & 0x3FFu);
    push.clut = ((uint32_t)t.clut_y << 10 & 0x7FC00u) | ((uint32_t)t.clut_x & 0x3FFu) |
                (uint32_t)decal_depth_code(t.bpp) << 20;
    // A slot whose triangles all carry one tag of a live material takes the material's decal
    // pipeline (a failed build keeps the plain one).
    MaterialDraw m = {};
    rhi_pipeline *material = nullptr;
    if (native_tag_split_enabled() && native_tag_has_material(t.tag)) {
        int same = 1;
        // The slot goes out as a single draw with one pipeline, so a single differing tag keeps
        // the plain decal pipeline for all of it.
        for (int32_t i = 1; i < w.tex_count[1] / 3 && same; i++)
            same = w.tris[w.scratch.sorted[w.tex_index_at[1] + i]].tag == t.tag;
        if (same && native_mod_services()->material_resolve_draw(t.tag, &m) >= 0)
            material = native_material_pipeline(&m, 3, 2, "decal ");
    }
    if (material) {
        // The material pipeline is bound directly, past the cache. The cache is dropped here and
        // again after the draw, so no later bind is skipped on account of a pipeline that is no
        // longer current.
        native_bind_forget();
        rhi_bind_pipeline(g.dev, material);
    } else {
        native_bind_pipeline(g.pipe_shadow_decal_tex);
    }
    rhi_bind_target_depth_set(g.dev, depth, 0);
    rhi_bind_texture(g.dev, g.vram_image, 1);
    if (material) {
        rhi_bind_texture(g.dev, g.white_tex, 2);
        native_material_bind_ubo(m.instance);
    }
    rhi_push_constants(g.dev, &push, sizeof push);
    rhi_draw(g.dev, (uint32_t)w.tex_count[1], (uint32_t)w.tex_first[1]);
    if (material) native_bind_forget();
    s_draw.report.shadow_decal_tex = 1;
    return 1;
}

static void record_groups(const DrawWork &w, int hud_inline, int actor_front)
{
    const NativeState &g = g_native;
    rhi_device *dev = g.dev;
    const int trio = holefill_trio();
    // With the hole-fill pipelines present, the world and actor rows use the variants that also
    // write stencil, which the fill step at the end of the actor row depends on. Other rows keep
    // the ordinary pipelines.
    rhi_pipeline *opaque_ut = trio ? g.pipe_holefill_ut : g.pipe_ut_opaque;
    rhi_pipeline *opaque_tex = trio ? g.pipe_holefill_tex : g.pipe_tex_opaque;
    rhi_pipeline *opaque_hd = trio ? g.pipe_holefill_hd : g.pipe_hd_cutout;
    float bias_a, bias_b, bias_c;
    native_shadow_hw_bias(&bias_a, &bias_b, &bias_c);
    for (int r = 0; r < 7; r++) {
        const DrawGroup &grp = GROUPS[r];
        rhi_gpu_zone_begin(dev, grp.zone);
        rhi_pipeline *ut = nullptr, *tex = nullptr, *hd = nullptr;
        int mm = 1;
        switch (r) {
        case ROW_WORLD:
        case ROW_ACTOR:
            ut = opaque_ut;
            tex = opaque_tex;
            hd = trio ? g.pipe_holefill_hd : g.pipe_hd_cutout;
            mm = trio ? 2 : 1;
            break;
        case ROW_SHADOW: ut = g.pipe_ut_sub; tex = g.pipe_tex_sub; mm = 0; break;
        case ROW_PLAYER: ut = g.pipe_ut_opaque; tex = g.pipe_tex_opaque; hd = g.pipe_hd_cutout; break;
        case ROW_ALPHA: ut = g.pipe_ut_alpha; tex = g.pipe_tex_alpha; hd = g.pipe_hd_alpha; break;
        case ROW_ADD: ut = g.pipe_ut_add; tex = g.pipe_tex_add; hd = g.pipe_hd_add; break;
        default: ut = g.pipe_ut_qadd; tex = g.pipe_tex_qadd; break;
        }
        // Untextured slot 14 and textured slot 9 have two possible places. With actor_front they
        // are drawn here, ahead of the player's own triangles, first with the front pipelines when
        // the three exist and then with the opaque ones. Otherwise they are drawn in the actor
        // row.
        if (r == ROW_PLAYER && actor_front) {
            if (g.pipe_front_ut && g.pipe_front_tex && g.pipe_front_hd) {
                draw_range(g.pipe_front_ut, w.ut_first[14], w.ut_count[14]);
                draw_tex_one(w, 9, g.pipe_front_tex, g.pipe_front_hd, 1, 0);
            }
            draw_range(g.pipe_ut_opaque, w.ut_first[14], w.ut_count[14]);
            draw_tex_one(w, 9, g.pipe_tex_opaque, g.pipe_hd_cutout, 1, 0);
        }
        // draw_shadow_decal_ut draws as a side effect of this condition. It is reached just for a
        // non-empty shadow slot, and its return of 1 suppresses the biased draw below.
        if (w.ut_count[grp.ut_slot] > 0 && ut && !(r == ROW_SHADOW && draw_shadow_decal_ut(w))) {
            if (r == ROW_SHADOW) {
                // Without this frame's pre-pass: the depth-tested subtractive shadow with its
                // bias.
                native_bind_pipeline(ut);
                rhi_set_depth_bias(dev, bias_a, bias_c, bias_b);
            }
            draw_range(ut, w.ut_first[grp.ut_slot], w.ut_count[grp.ut_slot]);
        }
        // The hole-fill trio's rows write stencil 1 with their material runs too.
        if (r != ROW_SHADOW && r != ROW_QADD)
            draw_material_runs(w, r, ut, grp.blend, (r == ROW_WORLD || r == ROW_ACTOR) && trio);
        if (w.tex_count[grp.tex_slot] > 0 && g.vram_image &&
            !(r == ROW_SHADOW && draw_shadow_decal_tex(w))) {
            if (r == ROW_SHADOW) {
                native_bind_pipeline(tex);
                rhi_set_depth_bias(dev, bias_a, bias_c, bias_b);
            }
            draw_tex_one(w, grp.tex_slot, tex, hd, mm, grp.blend);
        }
        // The opaque retained terrain belongs with the world row, and it writes stencil exactly
        // when the scene's own world triangles do.
        if (r == ROW_WORLD && native_tercache()->tercache_state_selected()) terrain_pass(0, trio);
        if (r == ROW_WORLD && s_draw.backdrop_defer) draw_backdrop(w, 1);
        if (r == ROW_ACTOR) {
            if (!actor_front) {
                draw_range(opaque_ut, w.ut_first[14], w.ut_count[14]);
                draw_tex_one(w, 9, opaque_tex, opaque_hd, trio ? 2 : 1, 0);
            }
            // The fill has to follow the rows that write stencil, the retained terrain included,
            // and precede draw_portals, which clears the stencil.
            if (trio) {
                draw_range(g.pipe_holefill_fill, w.ut_first[12], w.ut_count[12]);
                terrain_pass(4, 1);
            }
            draw_portals(w);
            draw_range(g.pipe_ut_opaque, w.ut_first[10], w.ut_count[10]);
            draw_tex_one(w, 7, g.pipe_tex_opaque, g.pipe_hd_cutout, 1, 0);
            // An inline HUD is drawn in the middle of the scene, so groups recorded later in this
            // loop can cover it. native_draw_scene then leaves out its own HUD draw.
            if (hud_inline) draw_hud(w);
        }
        if (r == ROW_ALPHA) draw_blend_list(w);
        rhi_gpu_zone_end(dev);
        s_draw.report.groups_drawn++;
    }
}

static void scenedump(const SceneTri *tris, int32_t n)
{
    const int32_t f = native_scene_frame();
    // Dumps once, at the first drawn frame at or past the requested one. With 100 requested and
    // frame 100 not drawn, frame 101 is dumped; the switch value then becomes -1 and stays off.
    if (s_draw.scenedump_frame < 0 || f < s_draw.scenedump_frame) return;
    s_draw.scenedump_frame = -1;
    fprintf(stderr, "[scenedump f=%u] n=%d\n", (unsigned)f, n);
    for (int32_t i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        fprintf(stderr, "[sd] #%d cat=%d blend=%d tex=%d grp=%d ko=%.1f rk=%.1f pk=%.1f tag=%08X",
                i, t.category, t.blend, t.textured, (int)(t.tag >> 28), t.koff, t.rank,
                t.hero_key, t.tag);
        for (int k = 0; k < 3; k++)
            fprintf(stderr, " (%.2f,%.2f,z%.6f,w%.1f,%08X)", t.v[k].x, t.v[k].y, t.v[k].z,
                    t.v[k].w, t.v[k].rgba);
        fputc('\n', stderr);
    }
}

static void load_census(const SceneTri *tris, int32_t n, uint32_t color_word,
                        uint32_t freeze_word, uint32_t denv, uint32_t sbg)
{
    int c[SCENE_CAT_COUNT] = {}, blended = 0;
    for (int32_t i = 0; i < n; i++) {
        // A category outside the table is left out of the per-category counts but still included
        // in n. Blended triangles are counted on top of their category, so the printed numbers
        // need not add up to n.
        if (tris[i].category >= 0 && tris[i].category < SCENE_CAT_COUNT) c[tris[i].category]++;
        if (tris[i].blend >= 1 && tris[i].blend <= 4) blended++;
    }
    fprintf(stderr,
            "[census f=%u SCENE] n=%d wor=%d act=%d hud=%d ply=%d ovl=%d pan=%d h3d=%d psky=%d "
            "pmsk=%d sky=%d fill=%d blend=%d fade=%08x freeze=%u denv=%08x sbg=%08x\n",
            (unsigned)native_scene_frame(), n, c[SCENE_CAT_WORLD], c[SCENE_CAT_ACTOR],
            c[SCENE_CAT_HUD], c[SCENE_CAT_PLAYER], c[SCENE_CAT_OVERLAY], c[SCENE_CAT_HUDPANEL],
            c[SCENE_CAT_HUD3D], c[SCENE_CAT_CYCLORAMA], c[SCENE_CAT_PORTALMASK], c[SCENE_CAT_SKY],
            c[SCENE_CAT_WORLDFILL], blended, color_word, freeze_word >> 31, denv, sbg);
}

// The freeze snapshot when one is ready, else the freeze capture when it is valid.
static rhi_texture *freeze_source(void)
{
    if (rhi_texture *snapshot = native_freeze_snapshot()) return snapshot;
    return native_freeze_valid() ? native_freeze_target() : nullptr;
}

// Returns 1 when the scene was recorded and 0 when there was nothing to draw, in which case
// nothing has been recorded and the report stays zeroed.
int native_draw_scene(int capture)
{
    read_switches();
    memset(&s_draw.report, 0, sizeof s_draw.report);
    s_draw.texture_runs = 0;
    const NativeState &g = g_native;
    rhi_device *dev = g.dev;
    int32_t n = 0;
    uint32_t scene_back = 0, color_word = 0, freeze_word = 0;
    int hud_inline = 0, actor_front = 0;
    const SceneTri *tris =
        native_scene_select(&n, &scene_back, &color_word, &freeze_word, &hud_inline, &actor_front);
    // A ring slot carries its own words: the live scene belongs to the simulation thread.
    const NativePresentedSlot *slot = native_ring_presented_slot();
    SceneWords live = {};
    if (!slot) native_scene_words(&live);
    const uint32_t denv = slot ? slot->drawenv_clear : live.drawenv_clear;
    if (!tris) n = 0;
    tris = native_draw_diag_scene(tris, n, native_ring_presented_slot() != nullptr);
    scenedump(tris, n);
    if (s_draw.census) load_census(tris, n, color_word, freeze_word, denv, scene_back);
    // A zero drawing-environment clear colour counts as unset, and the scene's own back colour is
    // used instead.
    const uint32_t back = denv ? denv : scene_back;
    int any = 0;
    // One unmarked triangle is enough to make the scene worth drawing; a scene of marked triangles
    // alone does not count.
    for (int32_t i = 0; i < n && !any; i++) any = tris[i].mark == 0;
    // The retained terrain may be all there is of the scene; an isolation list may leave only
    // the background.
    const TercacheOps *tc = native_tercache();
    const int drawn = any ||
                      (tc->tercache_state_selected() && tc->tercache_state_nonempty() != 0) ||
                      (native_path_isolation() && back != 0);
    if (!drawn || !dev || !g.scene_vb) return 0;

    // Capture mode must be on before the vertices are built and stay on until recording ends. It
    // is switched off again near the end, so a return added in between would leave it set.
    if (capture) native_set_capture_mode(1, native_capture_widen());
    native_material_ubo_update();
    native_draw_diag_keyident(tris, n, capture);
    DrawWork &w = s_draw.w;
    SceneFrameWords fw;
    native_scene_frame_words(&fw);
    uint32_t keys[16];
    // The flag of the scene drawn: the ring slot's, the delayed history slot's, or the live one's.
    int intermediate = live.intermediate;
    SceneHistorySlotWords hist;
    if (slot)
        intermediate = slot->intermediate;
    else if (native_scene_delay() > 0 && native_scene_history(native_scene_delay(), &hist))
        intermediate = hist.intermediate;
    // Family keys are gathered just for an intermediate scene, 16 at most. The array is a local
    // that the inputs point to, so it has to live until the build below has run.
    const int nkeys = intermediate ? native_scene_family_keys(keys, 16) : 0;
    // The values are positional and follow the field order of DrawInputs. Reordering the fields
    // there would feed words to the wrong inputs.
    const DrawInputs in = {back, color_word, freeze_word, fw.latch_hold,
                           freeze_source(), keys, nkeys, s_draw.hud_nosort};
    // The vertices go straight into the frame's slot of the scene buffer; without one (outside
    // a frame) into the staging array, copied over afterwards.
    rhi_vertex *mapped =
        (rhi_vertex *)rhi_buffer_map_write(g.scene_vb, sizeof(rhi_vertex) * NATIVE_SCENE_VERTS);
    rhi_vertex *out = mapped ? mapped : s_vb;
    s_draw.out = out;
    const int32_t nv = native_draw_run_steps(w, in, tris, n, capture, out);
    native_draw_diag_built(tris, n, &w.scratch.sorted[w.tex_index_at[11]], w.tex_count[11] / 3, out,
                           w.ut_first[6], w.ut_count[6]);
    const int upload = native_draw_span_begin("cmp.upload");
    // An empty build still uploads one vertex, so that the buffer write is not given a size of
    // zero.
    if (!mapped) rhi_buffer_write(g.scene_vb, s_vb, (size_t)(nv > 0 ? nv : 1) * sizeof(rhi_vertex));
    native_draw_span_end(upload);
    const int record = native_draw_span_begin("cmp.record");

    // Bindings remembered from an earlier pass say nothing about this one, so the first bind has
    // to be a real one.
    native_bind_forget();
    rhi_bind_vertex_buffer(dev, g.scene_vb);
    NativeDrawLayout l;
    native_draw_layout(&l);
    if (!capture) {
        // The pass's own size: the window, or the supersampled scene target.
        uint32_t tw = 0, th = 0;
        rhi_target_size(dev, &tw, &th);
        const double W = tw ? (double)tw : g.window_w, H = th ? (double)th : g.window_h;
        const double hw = (double)l.half_w * l.wf;
        // Turns the layout's NDC rectangle into pixels, with 0.5 added because the cast truncates.
        // For centre_x 0, half_w 1, wf 0.75 and half_h 1 on 1280 x 720, hw is 0.75, x is 0.125 *
        // 1280 = 160, y is 0, and the size is 960 x 720. It keeps the picture inside the layout's
        // area; a capture is drawn unclipped.
        rhi_set_scissor(dev, (int32_t)(((l.centre_x - hw) * 0.5 + 0.5) * W + 0.5),
                        (int32_t)((0.5 - l.half_h * 0.5) * H + 0.5), (int32_t)(hw * W + 0.5),
                        (int32_t)(l.half_h * H + 0.5));
    }
    if (s_draw.backdrop_defer) {
        // Under a freeze quad the sky is left out, and the background is drawn at once because
        // record_groups, which would draw the deferred backdrop, does not run.
        if (w.freeze_quad) draw_backdrop(w, 0);
    } else {
        draw_backdrop(w, !w.freeze_quad);
    }
    if (w.freeze_quad) {
        // The kept picture stands in for the draw groups. The HUD slots and the colour quad below
        // are still laid over it.
        rhi_pipeline *p = w.in.freeze_blit ? g.pipe_freeze_blit : g.pipe_freeze_overlay;
        if (p) {
            native_bind_pipeline(p);
            rhi_bind_texture(dev, w.in.freeze_src, 0);
            rhi_draw(dev, 6, (uint32_t)w.freeze_first);
        }
    } else {
        record_groups(w, hud_inline, actor_front);
    }
    rhi_gpu_zone_begin(dev, "sc.hud");
    if (!hud_inline) draw_hud(w);
    if (w.ut_count[9] > 0) {
        // Slot 9 is depth-tested with the opaque pipeline. The fresh depth buffer lets its
        // triangles hide one another without being hidden by the scene behind them.
        rhi_clear_depth(dev);
        draw_range(g.pipe_ut_opaque, w.ut_first[9], w.ut_count[9]);
    }
    draw_range(g.pipe_overlay_ut[0], w.ut_first[7], w.ut_count[7]);
    // Recorded last so that it tints everything drawn before it, the HUD included. Mode 0 blends
    // by alpha, mode 2 subtracts and any other mode adds.
    if (w.color_quad) {
        rhi_pipeline *p = w.color_mode == 0   ? g.pipe_ut_alpha
                          : w.color_mode == 2 ? g.pipe_ut_sub_flat
                                              : g.pipe_ut_add;
        draw_range(p, w.color_first, 6);
    }
    rhi_gpu_zone_end(dev);
    if (!capture) rhi_reset_scissor(dev);
    if (capture) native_set_capture_mode(0, native_capture_widen());
    native_bind_forget();
    native_draw_span_end(record);

    NativeDrawReport &r = s_draw.report;
    r.drawn = 1;
    r.vertices = nv;
    memcpy(r.ut_first, w.ut_first, sizeof r.ut_first);
    memcpy(r.ut_count, w.ut_count, sizeof r.ut_count);
    memcpy(r.tex_first, w.tex_first, sizeof r.tex_first);
    memcpy(r.tex_count, w.tex_count, sizeof r.tex_count);
    r.texture_runs = s_draw.texture_runs;
    r.material_runs = w.run_count;
    r.portal_records[0] = w.portal_count[0];
    r.portal_records[1] = w.portal_count[1];
    r.background = w.background;
    r.color_quad = w.color_quad;
    r.freeze_quad = w.freeze_quad;
    return 1;
}

void native_draw_last_report(NativeDrawReport *out)
{
    *out = s_draw.report;
}

// Vertices of the last build or draw. After a draw that wrote straight into the scene buffer this
// points at that mapping rather than at s_vb; before any build it is s_vb.
const rhi_vertex *native_draw_vertices(void)
{
    return s_draw.out ? s_draw.out : s_vb;
}

void native_draw_reset_for_tests(void)
{
    native_draw_diag_reset_for_tests();
    native_texsel_reset_for_tests();
    native_material_reset_for_tests();
    // The capture widening is set from outside this code, so it is carried across the wipe.
    // Everything else returns to zero, which also makes the next build or draw read the switches
    // again.
    const float wf = s_draw.capture_widen;
    memset(&s_draw, 0, sizeof s_draw);
    s_draw.capture_widen = wf;
}
