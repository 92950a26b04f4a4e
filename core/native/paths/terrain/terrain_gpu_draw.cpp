// core/native/paths/terrain/terrain_gpu_draw.cpp: the terrain GPU cache's start-up, uniform upload and
// per-kind draws with material passes.
#include "core/native/paths/terrain/terrain_gpu_draw.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_material.h"
#include "core/native/native_mod_pipeline.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_settings.h"
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/terrain/terrain_gpu_state.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Turns the selected terrain state and the arenas' vertex buffers into draw calls. tercache_init
// builds the pipelines, the blank texture and the two-part uniform buffer into one global record
// and undoes them if a step fails. tercache_draw uploads the uniforms when the frame has changed,
// walks the stock draws of a kind, then leaves the material faces to material_passes, which binds
// a mod's pipeline or a stock fallback. Both paths end in draw_arena, whose push constants take
// mat_pass and snap from the record, so these must be set first. A state has to be selected before
// drawing.
struct PipelineRow {
    const char *vert, *frag;
    uint32_t blend, stencil;
    uint8_t depth_write_off, color_writes_off, second; // second: 0 none, 32, 24
};

const char *const kVert = "terrain.vert.spv";
const char *const kAnim = "terrain_anim.vert.spv";
const char *const kNear = "terrain_near.vert.spv";
const char *const kFrag = "terrain.frag.spv";
const char *const kPre = "terrain_prepass.frag.spv";
const char *const kKey = "terrain_key_cache.frag.spv";

// Rows 1-23: the base program's eight, the animated seven (no stencil mode 3), the near eight.
const PipelineRow kRows[TERCACHE_PIPELINES] = {
    {kVert, kFrag, 0, 0, 0, 0, 0},  {kVert, kFrag, 0, 1, 0, 0, 0},  {kVert, kFrag, 1, 0, 1, 0, 0},
    {kVert, kFrag, 2, 0, 1, 0, 0},  {kVert, kFrag, 3, 0, 1, 0, 0},  {kVert, kFrag, 0, 3, 0, 0, 0},
    {kVert, kPre, 0, 0, 0, 1, 0},   {kVert, kKey, 0, 0, 0, 0, 0},   {kAnim, kFrag, 0, 0, 0, 0, 32},
    {kAnim, kFrag, 0, 1, 0, 0, 32}, {kAnim, kFrag, 1, 0, 1, 0, 32}, {kAnim, kFrag, 2, 0, 1, 0, 32},
    {kAnim, kFrag, 3, 0, 1, 0, 32}, {kAnim, kPre, 0, 0, 0, 1, 32},  {kAnim, kKey, 0, 0, 0, 0, 32},
    {kNear, kFrag, 0, 0, 0, 0, 24}, {kNear, kFrag, 0, 1, 0, 0, 24}, {kNear, kFrag, 1, 0, 1, 0, 24},
    {kNear, kFrag, 2, 0, 1, 0, 24}, {kNear, kFrag, 3, 0, 1, 0, 24}, {kNear, kFrag, 0, 3, 0, 0, 24},
    {kNear, kPre, 0, 0, 0, 1, 24},  {kNear, kKey, 0, 0, 0, 0, 24},
};

// One stock arena draw of a kind: arena, pass_sel, pipeline row (0: the kind's first, by the
// stencil flag in kind 0: alt row with the flag).
struct StockDraw {
    // In kKinds arenas 0-4 go with the base rows, 5-9 with the animated rows and 10-14 with the
    // near rows, so arena 12 is class 2 of the near group.
    int8_t arena, pass_sel, row, alt;
};
struct KindRow {
    const char *zone;
    int8_t first, first_stencil;
    StockDraw draws[8];
    int count;
};
// Indexed by kind; the row numbers are one-based, as tercache_pipeline takes them. For the blend
// kinds they follow 2, 10 and 17 plus the kind: kind 2 uses rows 4, 12 and 19.
const KindRow kKinds[TERCACHE_KINDS] = {
    {"ter.world", 1, 2, {{0, 0, 0, 0}, {4, 0, 0, 0}, {5, 0, 9, 10}, {9, 0, 9, 10}, {10, 0, 16, 17},
                         {14, 0, 16, 17}}, 6},
    {"ter.alpha", 3, 3, {{1, 0, 3, 3}, {6, 0, 11, 11}, {11, 0, 18, 18}}, 3},
    {"ter.add", 4, 4, {{2, 0, 4, 4}, {7, 0, 12, 12}, {12, 0, 19, 19}}, 3},
    {"ter.sub", 5, 5, {{3, 0, 5, 5}, {8, 0, 13, 13}, {13, 0, 20, 20}}, 3},
    {"ter.fill", 6, 6, {{4, 1, 6, 6}, {14, 1, 21, 21}}, 2},
    {"ter.prepass", 7, 7, {{0, 0, 7, 7}, {4, 0, 7, 7}, {4, 1, 7, 7}, {5, 0, 14, 14}, {9, 0, 14, 14},
                           {10, 0, 22, 22}, {14, 0, 22, 22}, {14, 1, 22, 22}}, 8},
    {"ter.key", 8, 8, {{0, 2, 8, 8}, {4, 2, 8, 8}, {5, 2, 15, 15}, {9, 2, 15, 15}, {10, 2, 23, 23},
                       {14, 2, 23, 23}}, 6},
};

struct DrawRecord {
    rhi_device *dev;
    rhi_pipeline *pipes[TERCACHE_PIPELINES];
    rhi_texture *blank;
    rhi_ubo *ubo;
    // Frame counter of the last uniform upload; tercache_draw compares it to write the buffer once
    // per frame.
    uint64_t uploaded_frame;
    int32_t snap;
    int32_t mat_pass;
    uint32_t mat_passes, fallbacks;
    int dup; // 0 not read yet
};

DrawRecord g_dr;
// Kept outside DrawRecord, so the count survives release_all and covers the whole run.
std::atomic<uint64_t> g_draw_calls{0};

// Reads the switch once and limits it to 1..8: 0 or less gives 1, and 20 gives 8. The result is
// thus nonzero, which leaves 0 free as the unread mark; release_all brings that mark back.
int dup_draws(void)
{
    if (!g_dr.dup) {
        const int64_t v = env_switch_int(ENV_TERRAIN_DUP_DRAW, 0);
        g_dr.dup = v <= 0 ? 1 : v > 8 ? 8 : (int)v;
    }
    return g_dr.dup;
}

// With a null device nothing is destroyed and the handles are just forgotten, so a caller that
// still owns live objects must pass the device.
void release_all(rhi_device *dev)
{
    for (rhi_pipeline *&p : g_dr.pipes) {
        if (p && dev)
            rhi_destroy_pipeline(dev, p);
        p = nullptr;
    }
    if (g_dr.blank && dev)
        rhi_destroy_texture(dev, g_dr.blank);
    if (g_dr.ubo && dev)
        rhi_destroy_ubo(dev, g_dr.ubo);
    // Also clears dev, which turns tercache_draw into a no-op until the next successful init.
    g_dr = DrawRecord{};
}

// Shared by the stock table and the material pipelines, so both agree on push block size and
// vertex streams and can draw the same arenas.
rhi_pipeline_desc terrain_desc(const char *vert, const char *frag, int second)
{
    rhi_pipeline_desc d = {};
    d.vertex_shader = vert;
    d.fragment_shader = frag;
    d.depth_test = 1;
    d.psx_vertex = 1;
    d.push_constant_size = sizeof(TerrainPC);
    d.second_stream32 = second == 32;
    d.second_stream24 = second == 24;
    return d;
}

void push_for(int pass_sel, const NativeLayoutParams *block, TerrainPC *pc)
{
    // Has to come first: it zeroes the whole block, so the three fields below would be lost if
    // they were set before it.
    tercache_push_from_layout(block, pc);
    pc->pass_sel = pass_sel;
    pc->mat_pass = g_dr.mat_pass;
    pc->snap = g_dr.snap;
}

// The caller binds the pipeline; this pushes the constants and draws both buffers of the arena,
// passing over a missing or empty one.
void draw_arena(int arena, int pass_sel, const NativeLayoutParams *block)
{
    TerrainPC pc;
    push_for(pass_sel, block, &pc);
    for (int b = 0; b < 2; b++) {
        uint32_t tail = 0;
        const TercacheArena *buf = tercache_arena_buffer(arena, b, &tail);
        if (!buf)
            continue;
        // The tail can run past the capacity, so the draw is cut to what the buffer holds: tail
        // 1200 with capacity 1000 draws 1000 vertices.
        const uint32_t n = tail < buf->capacity ? tail : buf->capacity;
        if (!n)
            continue;
        rhi_push_constants(g_dr.dev, &pc, sizeof pc);
        if (buf->side)
            rhi_bind_vertex_buffers2(g_dr.dev, buf->vertices, buf->side);
        else
            rhi_bind_vertex_buffer(g_dr.dev, buf->vertices);
        const int r = dup_draws();
        for (int i = 0; i < r; i++)
            rhi_draw(g_dr.dev, n, 0);
        // Counts every repeat, while the arena's own count below goes up by one call per buffer
        // however many repeats were drawn.
        g_draw_calls.fetch_add((uint64_t)r, std::memory_order_relaxed);
        tercache_count_draw(tercache_arena_retired(arena, buf));
    }
}

// Lets tercache_draw skip a pipeline change for an arena whose two buffers are missing or empty.
int arena_has_vertices(int arena)
{
    uint32_t sum = 0;
    int any = 0;
    for (int b = 0; b < 2; b++) {
        uint32_t tail = 0;
        if (tercache_arena_buffer(arena, b, &tail)) {
            any = 1;
            sum += tail;
        }
    }
    return any && sum > 0;
}

// The material's pipeline for a terrain pass, bound with its parameters, or the fallback bound:
// 1 when something is bound to draw with.
int bind_material_variant(int32_t m, int variant, int slot, int fallback_row)
{
    const NativeModServices *mods = native_mod_services();
    MaterialTerrainPass tp = {};
    rhi_pipeline *p = nullptr;
    // Each variant has six slots: 0 plain, 1 stencil mode 1, 2 stencil mode 3, 3-5 the blend
    // modes. Variant 2 with slot 4 asks for pass 16. The value behind tp.slot is 0 before a build,
    // 1 after a failed one, and otherwise the pipeline pointer.
    if (mods->material_terrain_pass(m, slot + 6 * variant, &tp) == 0 && tp.slot && *tp.slot != 1) {
        p = (rhi_pipeline *)*tp.slot;
        if (!p) {
            static const char *const verts[3] = {kVert, kAnim, kNear};
            rhi_pipeline_desc d = terrain_desc(verts[variant], kFrag, variant == 1 ? 32
                                                                  : variant == 2 ? 24
                                                                                 : 0);
            // The fragment stage comes from the material's own SPIR-V words, handed to
            // native_mod_pipeline below.
            d.fragment_shader = nullptr;
            if (slot == 1)
                d.stencil_mode = 1;
            else if (slot == 2)
                d.stencil_mode = 3;
            else if (slot >= 3) {
                // Slots 3, 4 and 5 become blend modes 1, 2 and 3, with depth writes off as in the
                // stock blend rows.
                d.blend_mode = (uint32_t)(slot - 2);
                d.depth_write_off = 1;
            }
            const NativeModPipe built =
                native_mod_pipeline(g_dr.dev, tp.slot, &d, tp.frag_spirv, tp.frag_words, tp.name);
            // Any result other than ready leaves p null, so this call goes on to the fallback.
            if (built == NATIVE_MOD_PIPE_READY) {
                p = (rhi_pipeline *)*tp.slot;
            } else if (built == NATIVE_MOD_PIPE_FAILED) {
                // The mark stored after this message keeps later calls from building again, so the
                // failure is not reported for every draw.
                fprintf(stderr,
                        "[tercache] material: terrain pipeline build FAILED for %s (variant %d "
                        "slot %d) — its faces draw stock\n",
                        tp.name ? tp.name : "?", variant, slot);
                *tp.slot = 1;
            }
        }
        if (p && native_material_ubo()) {
            rhi_bind_pipeline(g_dr.dev, p);
            // A positive instance is moved up by one, so 3 binds part 4; zero and negative values
            // bind part 0.
            rhi_ubo_bind_pair(g_dr.dev, native_material_ubo(), 0,
                              tp.instance > 0 ? (uint32_t)tp.instance + 1 : 0);
            return 1;
        }
    }
    // The draw still carries the material's mat_pass, so the fallback shows the faces that the
    // stock pass left out. Returning 0 makes the caller skip the arenas.
    rhi_pipeline *fb = tercache_pipeline(fallback_row);
    if (!fb)
        return 0;
    g_dr.fallbacks++;
    rhi_bind_pipeline(g_dr.dev, fb);
    return 1;
}

// Draws each listed material over the arenas of the kind, one pipeline variant at a time. The list
// is empty for kinds 5 and 6, so the last branch serves kind 4 alone.
void material_passes(uint32_t kind, const int32_t *list, int32_t count,
                     const NativeLayoutParams *block, int stencil)
{
    for (int32_t i = 0; i < count; i++) {
        const int32_t m = list[i];
        g_dr.mat_passes++;
        // Must be set before the draws, since push_for copies it into the push constants that
        // select this material's faces.
        g_dr.mat_pass = m;
        if (kind == 0) {
            const int slot = stencil ? 1 : 0;
            if (bind_material_variant(m, 0, slot, stencil ? 2 : 1)) {
                draw_arena(0, 0, block);
                draw_arena(4, 0, block);
            }
            if (bind_material_variant(m, 1, slot, stencil ? 10 : 9)) {
                draw_arena(5, 0, block);
                draw_arena(9, 0, block);
            }
            if (bind_material_variant(m, 2, slot, stencil ? 17 : 16)) {
                draw_arena(10, 0, block);
                draw_arena(14, 0, block);
            }
        } else if (kind <= 3) {
            // Kind 2 gives slot 4, fallback rows 4, 12 and 19, and arenas 2, 7 and 12, matching
            // its stock draws.
            const int c = (int)kind;
            if (bind_material_variant(m, 0, 2 + c, 2 + c))
                draw_arena(c, 0, block);
            if (bind_material_variant(m, 1, 2 + c, 10 + c))
                draw_arena(5 + c, 0, block);
            if (bind_material_variant(m, 2, 2 + c, 17 + c))
                draw_arena(10 + c, 0, block);
        } else {
            // The fill kind uses the stencil mode 3 slot with pass_sel 1. Variant 1 is left out
            // because the animated rows have no such mode.
            if (bind_material_variant(m, 0, 2, 6))
                draw_arena(4, 1, block);
            if (bind_material_variant(m, 2, 2, 21))
                draw_arena(14, 1, block);
        }
    }
}

} // namespace

rhi_pipeline *tercache_pipeline(int row)
{
    // Row 0 and rows past the table give null, so callers can test the result instead of the
    // range.
    return row >= 1 && row <= TERCACHE_PIPELINES ? g_dr.pipes[row - 1] : nullptr;
}

uint64_t tercache_draw_calls(void)
{
    return g_draw_calls.load(std::memory_order_relaxed);
}

void tercache_last_material_counts(uint32_t *passes, uint32_t *fallbacks)
{
    if (passes)
        *passes = g_dr.mat_passes;
    if (fallbacks)
        *fallbacks = g_dr.fallbacks;
}

void tercache_push_from_layout(const NativeLayoutParams *block, TerrainPC *out)
{
    *out = TerrainPC{};
    // Without a layout block the output stays all zero.
    if (!block)
        return;
    out->cbase[0] = block->left;
    out->cbase[1] = block->width2;
    out->cbase[2] = block->half_h;
    out->cbase[3] = block->height2;
    out->cdims[0] = block->display_w;
    out->cdims[1] = block->clip_rows;
    out->cdims[2] = block->top_rows;
    out->cdims[3] = block->widen_scale;
    out->full_extent = block->capture;
}

int tercache_init(rhi_device *dev)
{
    // Starting again first tears down what is running. The cache can be on without a device in
    // this record, in which case the arenas' device is used.
    if (g_dr.dev || tercache_enabled())
        tercache_shutdown(g_dr.dev ? g_dr.dev : tercache_device());
    release_all(nullptr);
    tercache_states_reset();
    if (!dev) {
        tercache_arena_start(nullptr);
        return 0;
    }
    g_dr.dev = dev;
    g_dr.mat_pass = -1;
    int ok = 1;
    // Stops at the first failure; the rows not reached stay null, and release_all passes over
    // them.
    for (int i = 0; i < TERCACHE_PIPELINES && ok; i++) {
        const PipelineRow &r = kRows[i];
        rhi_pipeline_desc d = terrain_desc(r.vert, r.frag, r.second);
        d.blend_mode = r.blend;
        d.stencil_mode = r.stencil;
        d.depth_write_off = r.depth_write_off;
        d.color_writes_off = r.color_writes_off;
        g_dr.pipes[i] = rhi_create_pipeline(dev, &d);
        ok = g_dr.pipes[i] != nullptr;
    }
    if (ok)
        ok = tercache_arena_start(dev);
    if (!ok) {
        fprintf(stderr,
                "[ter-gpu] init failed (pipeline or arena alloc) — terrain cache disabled, CPU "
                "path stays\n");
        tercache_teardown(dev);
        release_all(dev);
        return 0;
    }
    // One zero texel that stands in at set 4 while there is no fold atlas, so that binding is
    // never left empty.
    g_dr.blank = rhi_create_texture(dev, 1, 1);
    if (g_dr.blank) {
        const uint32_t zero = 0;
        rhi_update_texture(dev, g_dr.blank, &zero);
    }
    // Two parts of 33504 bytes each: part 0 takes the globals, and part 1 the 512 sector entries,
    // which need 24576 bytes.
    g_dr.ubo = rhi_create_ubo(dev, (uint32_t)sizeof(TerrainGlobals), 2);
    if (!g_dr.ubo || !g_dr.blank) {
        tercache_teardown(dev);
        release_all(dev);
        return 0;
    }
    return 1;
}

void tercache_shutdown(rhi_device *dev)
{
    // A null device leaves everything as it is, including the draw states.
    if (!dev)
        return;
    tercache_teardown(dev);
    release_all(dev);
    tercache_states_reset();
}

void tercache_draw(uint32_t kind, const NativeLayoutParams *block, rhi_texture *vram,
                   rhi_texture *key1, rhi_texture *key2, int stencil)
{
    if (!tercache_enabled() || !g_dr.dev || !g_dr.ubo || kind >= TERCACHE_KINDS ||
        !tercache_state_selected())
        return;
    const KindRow &k = kKinds[kind];
    rhi_pipeline *first = tercache_pipeline(kind == 0 && stencil ? k.first_stencil : k.first);
    if (!first)
        return;
    rhi_device *dev = g_dr.dev;
    const uint64_t frame = rhi_frame_counter(dev);
    // The first draw of a frame fixes the uniforms and snap for that frame; a state selected later
    // in the same frame is not uploaded until the counter moves.
    if (frame != g_dr.uploaded_frame) {
        const TercacheState *s = tercache_selected();
        rhi_ubo_write(g_dr.ubo, 0, &s->globals, sizeof s->globals);
        rhi_ubo_write(g_dr.ubo, 1, s->sec, sizeof s->sec);
        g_dr.uploaded_frame = frame;
        g_dr.snap = native_get_vertex_precision();
    }
    rhi_gpu_zone_begin(dev, k.zone);
    rhi_bind_pipeline(dev, first);
    if (vram)
        rhi_bind_texture_set0(dev, vram);
    if (key1)
        rhi_bind_target_depth_set(dev, key1, 1);
    if (key2)
        rhi_bind_target_depth_set(dev, key2, 2);
    rhi_texture *atlas = native_hdfold_atlas();
    rhi_bind_texture(dev, atlas ? atlas : g_dr.blank, 4);
    rhi_ubo_bind(dev, g_dr.ubo, 5, 0);
    rhi_ubo_bind(dev, g_dr.ubo, 6, 1);

    int32_t list[255];
    int32_t count = 0;
    g_dr.mat_passes = 0;
    g_dr.fallbacks = 0;
    // The pre-pass and key kinds ask for no materials, so their stock draws cover every face.
    if (kind <= 4) {
        count = native_mod_services()->material_list_terrain(list, 255);
        count = count < 0 ? 0 : count > 255 ? 255 : count;
    }
    // With materials present the stock draws take just the faces without one, or those faces would
    // be drawn twice; -1 draws them all.
    g_dr.mat_pass = count > 0 ? 0 : -1;
    for (int i = 0; i < k.count; i++) {
        const StockDraw &sd = k.draws[i];
        const int row = kind == 0 && stencil ? sd.alt : sd.row;
        rhi_pipeline *p = row ? tercache_pipeline(row) : first;
        // Another row is bound only when its arena has something to draw. The first pipeline is
        // already bound for draw 0, but later draws bind it again because another row may have
        // come between.
        if (p != first) {
            if (!p || !arena_has_vertices(sd.arena))
                continue;
            rhi_bind_pipeline(dev, p);
        } else if (i > 0) {
            rhi_bind_pipeline(dev, first);
        }
        draw_arena(sd.arena, sd.pass_sel, block);
    }
    material_passes(kind, list, count, block, stencil);
    if (env_switch_on(ENV_TC_DBG))
        fprintf(stderr, "[tc] %s mat_passes=%u stock_fallback=%u\n", k.zone, g_dr.mat_passes,
                g_dr.fallbacks);
    // Back to the value set by init, so no material selection is left in the record.
    g_dr.mat_pass = -1;
    rhi_gpu_zone_end(dev);
}

const TercacheOps *tercache_ops(void)
{
    static const TercacheOps OPS = {
        .tercache_init = tercache_init,
        .tercache_shutdown = tercache_shutdown,
        .tercache_enabled = tercache_enabled,
        .tercache_level_arenas = tercache_level_arenas,
        .tercache_select_state = tercache_select_state,
        .tercache_state_selected = tercache_state_selected,
        .tercache_state_nonempty = tercache_state_nonempty,
        .tercache_state_kind = tercache_state_kind,
        .tercache_sector_census = tercache_sector_census,
        .tercache_dump_sectors = tercache_dump_sectors,
        .tercache_dump_camera = tercache_dump_camera,
        .tercache_draw = tercache_draw,
    };
    return &OPS;
}
