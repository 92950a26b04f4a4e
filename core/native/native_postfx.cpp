// core/native/native_postfx.cpp: the post-effects chain: the passes of a point, the post-effect
// UBO, two ping-pong pairs kept by size, the history texture, the built-in passes.
#include "core/native/native_postfx.h"
#include "core/native/native_draw.h"
#include "core/native/native_layout.h"
#include "core/native/native_material.h"
#include "core/native/native_mod_pipeline.h"
#include "core/native/native_prepass.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_ui_services.h"
#include <cstdio>
#include <cstring>

namespace {

// A pair of targets of one size; the least recently used one is rebuilt for a new size.
struct PostfxPair {
    // Both 0 while the pair holds no targets.
    int32_t w, h;
    rhi_texture *a, *b;
    // The clock value at the last use; 0 for a pair never used or whose rebuild failed.
    uint64_t stamp;
};

// A built-in pass: its fragment module, pipeline slot (0 not built, 1 failed, else the
// pipeline) and the line printed when the build fails.
struct BuiltinPass {
    const char *name;
    const char *fragment;
    const char *fail_line;
    uintptr_t slot;
};

// Display-owner thread only.
struct PostfxState {
    BuiltinPass quantize, dither;
    rhi_ubo *ubo;
    PostfxPair pairs[2];
    // Counts successful pair requests, not time; it only orders the stamps.
    uint64_t clock;
    // The picture left by the last on-screen chain that drew, at either point; later on-screen
    // passes can sample it.
    rhi_texture *history;
    int32_t history_w, history_h;
    NativePostfxStats stats;
};

// Filled by position, so the values must follow the order of the fields in PostfxState.
const PostfxState FRESH = {
    {"raster-quantize", "raster_quantize.frag.spv",
     "[native] raster-quantize: pipeline build FAILED — quantize disabled\n", 0},
    {"psx-dither", "psx_dither.frag.spv", "[native] dither: pipeline build FAILED — dither disabled\n",
     0},
    nullptr, {}, 0, nullptr, 0, 0, {}};
PostfxState s_fx = FRESH;

// One pass of this chain: the record, and for a built-in its parameter bytes.
struct ChainPass {
    PostfxPass rec;
    // rec.params points here for the quantize pass, so the entry must stay in place until its
    // parameters are written to the UBO.
    float own_params[8];
};

// Everything the passes share; the fragment module is left for the caller to set. All three
// texture sets are declared, which is why the chain binds something to each of them.
void postfx_desc(rhi_pipeline_desc *d)
{
    memset(d, 0, sizeof *d);
    d->vertex_shader = "postfx_fs.vert.spv";
    d->fullscreen = 1;
    d->depth_write_off = 1;
    d->uses_set[0] = d->uses_set[1] = d->uses_set[2] = 1;
}

// The built-in's pipeline, built on first use; null once its build failed.
rhi_pipeline *builtin_pipeline(BuiltinPass *b)
{
    // A failed build is not tried again until shutdown or the test reset clears the slot, so its
    // line is printed once and not every frame.
    if (b->slot == 1) return nullptr;
    if (b->slot) return (rhi_pipeline *)b->slot;
    rhi_pipeline_desc d;
    postfx_desc(&d);
    d.fragment_shader = b->fragment;
    // A missing device counts as a failed build too, so this must be called only once the device
    // exists.
    rhi_pipeline *p = g_native.dev ? rhi_create_pipeline(g_native.dev, &d) : nullptr;
    if (!p) {
        fputs(b->fail_line, stderr);
        b->slot = 1;
        return nullptr;
    }
    b->slot = (uintptr_t)p;
    return p;
}

// A pass's pipeline: a built-in's is built already; a mod's build starts on first use from
// postfx_fs.vert and its fragment module into the pass's own slot; null while it builds and
// once it failed (said once) or was refused.
rhi_pipeline *pass_pipeline(const PostfxPass &p)
{
    if (!p.pipeline_slot || *p.pipeline_slot == 1) return nullptr;
    if (*p.pipeline_slot) return (rhi_pipeline *)*p.pipeline_slot;
    // Starting from failed sends a pass without a module to the failure branch below. Any result
    // other than ready or failed leaves the slot unmarked, and the next chain asks again.
    NativeModPipe built = NATIVE_MOD_PIPE_FAILED;
    if (p.spirv && p.spirv_words > 0 && g_native.dev) {
        rhi_pipeline_desc d;
        postfx_desc(&d);
        built = native_mod_pipeline(g_native.dev, p.pipeline_slot, &d, p.spirv, p.spirv_words,
                                    p.name);
    }
    if (built == NATIVE_MOD_PIPE_READY) return (rhi_pipeline *)*p.pipeline_slot;
    if (built == NATIVE_MOD_PIPE_FAILED) {
        fprintf(stderr, "[native] postfx: pipeline build FAILED for %s — pass disabled\n",
                p.name ? p.name : "?");
        *p.pipeline_slot = 1;
    }
    return nullptr;
}

// A built-in that cannot be built is not added, so n does not grow. The cleared record leaves
// spirv null, which is how the chain tells a built-in from a mod's pass.
void add_builtin(ChainPass *passes, int *n, BuiltinPass *b)
{
    if (!builtin_pipeline(b)) return;
    ChainPass &c = passes[(*n)++];
    memset(&c, 0, sizeof c);
    c.rec.pipeline_slot = &b->slot;
    c.rec.name = b->name;
}

// The GPU must be done with both targets. The callers wait for idle first, except after a failed
// creation, when no pass has used them yet.
void destroy_pair(PostfxPair *p)
{
    rhi_destroy_texture(g_native.dev, p->a);
    rhi_destroy_texture(g_native.dev, p->b);
    p->a = p->b = nullptr;
    p->w = p->h = 0;
}

// The pair of the size: the one that has it, else the least recently used one rebuilt. Null
// when the rebuild failed (both its targets left empty).
PostfxPair *pair_for(int32_t w, int32_t h)
{
    PostfxPair *use = nullptr;
    for (PostfxPair &p : s_fx.pairs)
        if (p.a && p.w == w && p.h == h) use = &p;
    if (!use) {
        // The lower stamp loses, with pair 0 on a tie: stamps 5 and 3 rebuild pair 1. Two pairs
        // let the window and a capture of another size alternate without rebuilding.
        use = s_fx.pairs[0].stamp <= s_fx.pairs[1].stamp ? &s_fx.pairs[0] : &s_fx.pairs[1];
        if (use->a || use->b) {
            rhi_wait_idle(g_native.dev);
            destroy_pair(use);
        }
        s_fx.stats.pair_builds++;
        use->a = rhi_create_render_target(g_native.dev, (uint32_t)w, (uint32_t)h);
        use->b = rhi_create_render_target(g_native.dev, (uint32_t)w, (uint32_t)h);
        if (!use->a || !use->b) {
            destroy_pair(use);
            // Makes this pair the first choice for the next rebuild, so the pair that still works
            // is kept.
            use->stamp = 0;
            return nullptr;
        }
        use->w = w;
        use->h = h;
        const int k = (int)(use - s_fx.pairs);
        s_fx.stats.pair_w[k] = w;
        s_fx.stats.pair_h[k] = h;
    }
    use->stamp = ++s_fx.clock;
    return use;
}

// The history texture at the size, cleared to opaque black when (re)made; null when it cannot
// be made.
void ensure_history(int32_t w, int32_t h)
{
    rhi_device *dev = g_native.dev;
    if (s_fx.history && s_fx.history_w == w && s_fx.history_h == h) return;
    if (s_fx.history) {
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, s_fx.history);
    }
    s_fx.history = rhi_create_render_target(dev, (uint32_t)w, (uint32_t)h);
    // A failed creation leaves size 0 and no texture, so the next on-screen chain tries again.
    s_fx.history_w = s_fx.history ? w : 0;
    s_fx.history_h = s_fx.history ? h : 0;
    if (!s_fx.history) return;
    s_fx.stats.history_builds++;
    // The pass has no draws; its clear alone gives the texture defined contents before a pass
    // samples it.
    rhi_begin_target_pass(dev, s_fx.history, 0, 0, 0, 1);
    rhi_end_target_pass(dev, s_fx.history);
}

} // namespace

void native_postfx_rq_params(int32_t factor, float out[8])
{
    // Without a valid prepass result only the factor is set, and out[1] stays 0 to say that the
    // rest is unused.
    memset(out, 0, 8 * sizeof(float));
    out[0] = (float)factor;
    const NativePrepassResult *r = native_prepass_result();
    uint32_t tw = 0, th = 0;
    if (!r->valid || !rhi_texture_size(native_prepass_target(), &tw, &th) || !tw || !th) return;
    out[1] = 1.0f;
    // The share of the target that the raster covers. With raster_w 320 in a target 640 wide, sx
    // is 0.5 and out[2] is 319.5 / 640, the centre of the last covered column; u_scale and
    // u_offset are halved to match.
    const float sx = r->raster_w / (float)tw, sy = r->raster_h / (float)th;
    out[2] = (r->raster_w - 0.5f) / (float)tw;
    out[3] = (r->raster_h - 0.5f) / (float)th;
    out[4] = r->u_scale * sx;
    out[5] = r->u_offset * sx;
    out[6] = r->v_scale * sy;
    out[7] = r->v_offset * sy;
}

// With a null target the chain works on the offscreen picture and updates the history; with a
// target it processes that capture in place and leaves the history alone. It opens its own target
// passes, so no pass may be open on entry.
void native_postfx_chain(uint32_t point, rhi_texture *target, int32_t width, int32_t height)
{
    rhi_device *dev = g_native.dev;
    if (!dev) return;
    ChainPass passes[POSTFX_PASSES_MAX];
    int n = 0;
    if (point == POSTFX_POINT_SCENE) {
        const int32_t factor = native_get_raster_quantize();
        if (factor > 0) {
            add_builtin(passes, &n, &s_fx.quantize);
            // n was 0 before, so this tells whether the built-in was added and passes[n - 1] is
            // really it.
            if (n > 0) {
                native_postfx_rq_params(factor, passes[n - 1].own_params);
                passes[n - 1].rec.params = (const uint8_t *)passes[n - 1].own_params;
                passes[n - 1].rec.param_size = NATIVE_POSTFX_RQ_PARAMS;
            }
        }
        if (native_get_dither()) add_builtin(passes, &n, &s_fx.dither);
    }
    PostfxPass mods[POSTFX_PASSES_MAX];
    int32_t got = native_mod_services()->postfx_collect_passes(point, mods,
                                                               (int32_t)POSTFX_PASSES_MAX - n);
    // Bounds the copy below even if the service reports more passes than it was offered room for.
    if (got > (int32_t)POSTFX_PASSES_MAX - n) got = (int32_t)POSTFX_PASSES_MAX - n;
    for (int32_t i = 0; i < got; i++) {
        memset(&passes[n], 0, sizeof passes[n]);
        passes[n++].rec = mods[i];
    }
    if (width <= 0 || height <= 0 || n == 0) return;
    // Block 0 holds the engine values and block i + 1 the parameters of pass i, so the buffer
    // needs one block more than the longest chain.
    if (!s_fx.ubo)
        s_fx.ubo = rhi_create_ubo(dev, NATIVE_POSTFX_UBO_BLOCK, NATIVE_POSTFX_UBO_BLOCKS);
    if (!s_fx.ubo) return;
    PostfxPair *pair = pair_for(width, height);
    if (!pair) return;

    uint8_t engine[NATIVE_ENGINE_UBO_BYTES];
    if (target) {
        // A capture: the picture fills the target in its capture form.
        NativeLayoutParams was;
        const int capture = native_layout_params(&was);
        // The engine block is filled according to the capture mode in force, so the mode is
        // switched just for the fill and put back to what was saved.
        native_set_capture_mode(1, native_capture_widen());
        native_fill_engine_ubo(engine, width, height);
        native_set_capture_mode(capture, was.widen_scale);
        td_engine_ubo e;
        // Goes through a struct copy because the byte array need not be aligned for td_engine_ubo.
        memcpy(&e, engine, sizeof e);
        e.td_canonical = 1;
        e.td_alpha = 0.0f;
        memcpy(engine, &e, sizeof e);
    } else {
        native_fill_engine_ubo(engine, width, height);
        ensure_history(width, height);
    }
    rhi_ubo_write(s_fx.ubo, 0, engine, sizeof engine);
    for (int i = 0; i < n; i++) {
        const PostfxPass &r = passes[i].rec;
        if (!r.params || r.param_size == 0) continue;
        const size_t block = NATIVE_POSTFX_UBO_BLOCK;
        // Parameters longer than a block are cut, so they cannot run into the next pass's block.
        rhi_ubo_write(s_fx.ubo, (uint32_t)i + 1, r.params,
                      r.param_size < block ? r.param_size : block);
    }
    if (!target) rhi_offscreen_to_shader_read(dev);

    rhi_texture *depth = native_prepass_target();
    rhi_texture *last = nullptr;
    int drawn = 0;
    for (int i = 0; i < n; i++) {
        const PostfxPass &r = passes[i].rec;
        rhi_pipeline *p = pass_pipeline(r);
        // A pass still building, or failed, is left out, and the next one reads the last picture
        // drawn.
        if (!p) continue;
        // Alternates by passes drawn, not by i, so a pass does not write the target it reads. If
        // pass 1 is skipped, pass 0 draws into a and pass 2 reads a and draws into b; by i, pass 2
        // would get a for both.
        rhi_texture *out = drawn % 2 == 0 ? pair->a : pair->b;
        rhi_begin_target_pass(dev, out, 0, 0, 0, 1);
        if (!target) rhi_gpu_zone_begin(dev, r.name);
        rhi_bind_pipeline(dev, p);
        if (r.spirv) native_mod_pipeline_drawn(dev, r.pipeline_slot);
        rhi_texture *source = last ? last : target;
        const auto bind_source = [&](uint32_t set) {
            if (source) rhi_bind_texture(dev, source, set);
            else rhi_bind_offscreen_sampled(dev, set);
        };
        bind_source(0);
        // Without a prepass target the source picture fills set 1, so the set is still bound; set
        // 2 does the same for captures and when there is no history.
        if (depth) rhi_bind_target_depth_set(dev, depth, 1);
        else bind_source(1);
        if (!target && s_fx.history) rhi_bind_texture(dev, s_fx.history, 2);
        else bind_source(2);
        // Uses i, not drawn, to match the blocks written above even after a skipped pass.
        rhi_ubo_bind_pair(dev, s_fx.ubo, 0, (uint32_t)i + 1);
        rhi_draw(dev, 3, 0);
        if (!target) rhi_gpu_zone_end(dev);
        rhi_end_target_pass(dev, out);
        last = out;
        drawn++;
    }
    // Nothing was drawn, so the picture stays as it is. The offscreen image has already been
    // changed to shader read and is moved on here; the earlier returns come before that change.
    if (!drawn) {
        if (!target) rhi_offscreen_to_transfer_src(dev);
        return;
    }
    s_fx.stats.chains++;
    s_fx.stats.passes += (uint32_t)drawn;
    if (target) {
        rhi_blit_target(dev, target, last);
        return;
    }
    rhi_blit_target_to_offscreen(dev, last);
    // Copied after the result is back in the offscreen image, so the history holds the processed
    // picture.
    if (s_fx.history) rhi_blit_offscreen_to_texture(dev, s_fx.history, 0, 0, width, height);
}

// Counts only the passes of mods; callers that care about the built-ins must check their settings
// as well.
int native_postfx_point_has_passes(uint32_t point)
{
    PostfxPass recs[POSTFX_PASSES_MAX];
    return native_mod_services()->postfx_collect_passes(point, recs, POSTFX_PASSES_MAX) > 0;
}

void native_scene_postfx(void)
{
    rhi_device *dev = g_native.dev;
    // With nothing to run, the main pass stays open and is not ended and reloaded for no gain.
    if (native_get_raster_quantize() <= 0 && !native_get_dither() &&
        !native_postfx_point_has_passes(POSTFX_POINT_SCENE))
        return;
    uint32_t w = 0, h = 0;
    rhi_swapchain_size(dev, &w, &h);
    // Called with the main pass open: the chain's target passes cannot begin inside it. Reopening
    // with load keeps the picture for the draws that follow.
    rhi_end_pass(dev);
    native_postfx_chain(POSTFX_POINT_SCENE, nullptr, (int32_t)w, (int32_t)h);
    rhi_begin_main_pass_load(dev);
}

void native_postfx_after_compose(int overlay_passes)
{
    rhi_device *dev = g_native.dev;
    const NativeModServices *ms = native_mod_services();
    rhi_pipeline *retired[POSTFX_PASSES_MAX];
    const int32_t k = ms->mod_gfx_take_retired(retired, POSTFX_PASSES_MAX);
    if (k > 0) {
        // Frames already submitted may still use the retired pipelines, so the device must be idle
        // before they are destroyed.
        rhi_wait_idle(dev);
        for (int32_t i = 0; i < k && i < (int32_t)POSTFX_PASSES_MAX; i++)
            rhi_destroy_pipeline(dev, retired[i]);
    }
    uint32_t w = 0, h = 0;
    rhi_swapchain_size(dev, &w, &h);
    native_postfx_chain(POSTFX_POINT_COMPOSITE, nullptr, (int32_t)w, (int32_t)h);
    // Drawn after the composite passes so that they do not alter it, in a pass that loads the
    // finished picture.
    if (native_postfx_point_has_passes(POSTFX_POINT_COMPOSITE) && overlay_passes &&
        native_ui_services()->devui_wants_frame()) {
        rhi_begin_main_pass_load(dev);
        native_ui_services()->devui_draw(dev);
        rhi_end_pass(dev);
    }
}

void native_postfx_shutdown(void)
{
    rhi_device *dev = g_native.dev;
    if (!dev) return;
    rhi_wait_idle(dev);
    for (PostfxPair &p : s_fx.pairs) destroy_pair(&p);
    rhi_destroy_texture(dev, s_fx.history);
    s_fx.history = nullptr;
    s_fx.history_w = s_fx.history_h = 0;
    rhi_destroy_ubo(dev, s_fx.ubo);
    s_fx.ubo = nullptr;
    for (BuiltinPass *b : {&s_fx.quantize, &s_fx.dither}) {
        // Above 1 means a real pipeline; 0 and 1 are only marks. Clearing the slot also forgets a
        // failure, so the next use builds again.
        if (b->slot > 1) rhi_destroy_pipeline(dev, (rhi_pipeline *)b->slot);
        b->slot = 0;
    }
    const NativeModServices *ms = native_mod_services();
    // Retiring must come before the loop, which collects what the two calls hand over. One call
    // returns at most an array's worth, so the loop runs until none are left.
    ms->postfx_retire_all();
    ms->materials_retire_all();
    rhi_pipeline *retired[POSTFX_PASSES_MAX];
    for (;;) {
        const int32_t k = ms->mod_gfx_take_retired(retired, POSTFX_PASSES_MAX);
        if (k <= 0) break;
        for (int32_t i = 0; i < k && i < (int32_t)POSTFX_PASSES_MAX; i++)
            rhi_destroy_pipeline(dev, retired[i]);
    }
}

// The counters run on across a shutdown; only the test reset clears them.
void native_postfx_stats(NativePostfxStats *out)
{
    *out = s_fx.stats;
}

void native_postfx_reset_for_tests(void)
{
    // Forgets the handles without destroying anything, so shutdown has to come first if a device
    // still owns them.
    s_fx = FRESH;
}
