// core/native/native_texsel.cpp: the textured runs of the scene draw and the HUD, each drawn
// from its best ready texture source: a texture pack's cached HD image, a mod texture, a
// framebuffer snapshot, else the console VRAM page.
#include "core/host/base/env_switches.h"
#include "core/native/fbsnap.h"
#include "core/native/native_draw.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_helpers.h"
#include "core/native/native_layout.h"
#include "core/native/native_material.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum { DEFERRED_START = 1024, STATS_EVERY = 5000, DBG2_RUNS = 24, DBG2_AFTER_FRAME = 2000 };

// The push block of the HD programs: the image's texel rectangle in page texels, then the fog
// and grade words of native_texpack_fog_params.
struct HdPush {
    float w[24];
};
static_assert(sizeof(HdPush) == 96, "the HD programs' push block");

struct Deferred {
    rhi_texture *image;
    int32_t count, first;
    HdPush push;
};
static_assert(sizeof(Deferred) == 112, "a deferred HD draw");

struct TexselState {
    int switches_read;
    int resolve_log, dump_dir, catcensus, stats, dbg2_on;
    int32_t dbg2_id;
    int dbg2_printed;
    long hd_hits, pending, sd_draws;
    Deferred *deferred;
    int32_t deferred_cap, deferred_count;
};
TexselState s_ts;

void read_switches(void)
{
    if (s_ts.switches_read) return;
    s_ts.switches_read = 1;
    s_ts.resolve_log = env_switch_on(ENV_TEXPACK_RESOLVE_LOG);
    s_ts.dump_dir = env_switch_on(ENV_TEXPACK_DUMP_DIR);
    s_ts.catcensus = env_switch_on(ENV_TEXPACK_CATCENSUS);
    s_ts.stats = env_switch_on(ENV_TEXPACK_STATS);
    const char *d = env_switch_text(ENV_TEXSEL_DBG2);
    if (d) {
        s_ts.dbg2_on = 1;
        s_ts.dbg2_id = (int32_t)env_switch_int(ENV_TEXSEL_DBG2, 0);
    }
}

// The context of one native_draw_texsel call.
struct Call {
    rhi_device *dev;
    const int32_t *idx;
    const SceneTri *tris;
    rhi_pipeline *run_pipe; // the current run's pipeline
    rhi_pipeline *hd;
    int defer;
    float pixel_w, pixel_h;
    int drawn;
};

void bind_run(const Call &c)
{
    native_bind_pipeline(c.run_pipe);
    rhi_bind_texture(c.dev, g_native.vram_image, 0);
}

void draw_vram(Call &c, const SceneTri &t, int32_t first, int32_t count)
{
    bind_run(c);
    const NativeSceneMaterial push = {t.tpage_x, t.tpage_y, t.clut_x, t.clut_y,
                                      t.bpp == 33 ? 16 : t.bpp, c.pixel_w, c.pixel_h};
    rhi_push_constants(c.dev, &push, sizeof push);
    rhi_draw(c.dev, (uint32_t)count, (uint32_t)first);
    c.drawn = 1;
}

// An HD draw now, then the run's pipeline and the VRAM page bound again.
void draw_hd_now(Call &c, rhi_texture *image, const HdPush &push, int32_t first, int32_t count)
{
    native_bind_pipeline(c.hd);
    rhi_bind_texture(c.dev, image, 0);
    rhi_push_constants(c.dev, &push, sizeof push);
    rhi_draw(c.dev, (uint32_t)count, (uint32_t)first);
    bind_run(c);
    c.drawn = 1;
}

int defer_hd(rhi_texture *image, const HdPush &push, int32_t first, int32_t count)
{
    if (s_ts.deferred_count >= s_ts.deferred_cap) {
        const int32_t cap = s_ts.deferred_cap ? 2 * s_ts.deferred_cap : DEFERRED_START;
        Deferred *grown = (Deferred *)realloc(s_ts.deferred, (size_t)cap * sizeof *grown);
        if (!grown) return 0;
        s_ts.deferred = grown;
        s_ts.deferred_cap = cap;
    }
    s_ts.deferred[s_ts.deferred_count++] = {image, count, first, push};
    return 1;
}

void draw_hd(Call &c, rhi_texture *image, const HdPush &push, int32_t first, int32_t count)
{
    if (c.defer) {
        if (defer_hd(image, push, first, count)) c.drawn = 1;
        return;
    }
    draw_hd_now(c, image, push, first, count);
}

// A whole image at the texel scale of its vertices (snapshots and mod textures).
HdPush image_push(int32_t width, int32_t height)
{
    HdPush p = {};
    p.w[2] = (float)width;
    p.w[3] = (float)height;
    p.w[4] = p.w[5] = p.w[6] = 1.0f;
    return p;
}

// A run drawn from its own image once the upload pass has made it: snapshots and mod textures.
void draw_image_run(Call &c, uint64_t key, const uint8_t *pixels, int32_t w, int32_t h,
                    int32_t owner, int32_t first, int32_t count)
{
    rhi_texture *tex = native_hd_cache_find(key);
    if (tex) {
        draw_hd_now(c, tex, image_push(w, h), first, count);
        return;
    }
    native_texsel_note_key(key, (uint64_t)(uintptr_t)pixels, w, h, 0, 0, owner);
}

const char *hd_name(const Call &c)
{
    if (c.hd == g_native.pipe_holefill_hd) return "mark";
    if (c.hd == g_native.pipe_hd_cutout) return "cutout";
    return "hud";
}

void note_lookup(const Call &c, long *counter)
{
    (*counter)++;
    if (!s_ts.stats) return;
    const long n = s_ts.hd_hits + s_ts.pending + s_ts.sd_draws;
    if (n % STATS_EVERY == 0)
        fprintf(stderr, "[texpack] stats hd=%ld pend=%ld sd=%ld last_pipe=%s\n", s_ts.hd_hits,
                s_ts.pending, s_ts.sd_draws, hd_name(c));
}

// A VRAM-page run resolved against the texture packs triangle by triangle: sub-runs of one
// answer; an HD hit is drawn from its cached image, or queued and drawn from the page until the
// upload pass has made it.
void resolve_run(Call &c, int i, int j, int32_t first)
{
    const SceneTri &t0 = c.tris[c.idx[i]];
    const NativeTexDrawKey draw = {t0.tpage_x, t0.tpage_y, t0.clut_x, t0.clut_y, t0.bpp};
    const uint32_t flags = c.hd ? NATIVE_TEXSEL_HD : 0u;
    int32_t v = first;
    for (int k = i; k < j;) {
        const SceneTri &t = c.tris[c.idx[k]];
        TexKey key;
        TexPackImage img = {};
        int row = 0;
        float u_min = 0, v_min = 0;
        const int hit =
            native_texsel_resolve_tri(&t, &draw, flags, &key, &img, &row, &u_min, &v_min);
        const int len = native_texsel_run_length(c.idx, j, c.tris, k, &draw, flags, hit, &img, &t);
        const int32_t count = 3 * len;
        rhi_texture *tex = hit ? native_hd_cache_find((uint64_t)(uintptr_t)img.pixels) : nullptr;
        if (tex) {
            // The image's texel rectangle in page texels: the drawn rectangle's origin less its
            // offset inside the upload, plus the image's offset there.
            HdPush push = {};
            const float b = (float)((int)u_min - key.x + img.x);
            const float cc = (float)((int)v_min - key.y + img.y);
            // The console shows the texel nearest to a coordinate, so texel k spans k - 0.5 to
            // k + 0.5: the image's rectangle starts half a texel early to cover the same pixels.
            push.w[0] = b - 0.5f;
            push.w[1] = cc - 0.5f;
            push.w[2] = (float)img.w;
            push.w[3] = (float)img.h;
            native_texpack_fog_params(&draw, row, t.face & NATIVE_TEXSEL_ROW_MASK, &key, &img, b,
                                      cc, push.w);
            draw_hd(c, tex, push, v, count);
            note_lookup(c, &s_ts.hd_hits);
        } else if (hit) {
            native_texsel_note_key((uint64_t)(uintptr_t)img.pixels,
                                   (uint64_t)(uintptr_t)img.pixels, img.width, img.height, img.w,
                                   img.h, NATIVE_HD_OWNER_PACK);
            draw_vram(c, t, v, count);
            note_lookup(c, &s_ts.pending);
        } else {
            draw_vram(c, t, v, count);
            note_lookup(c, &s_ts.sd_draws);
        }
        v += count;
        k += len;
    }
}

void dbg2_line(const SceneTri &t, int allow, int resolve, int run)
{
    if (!s_ts.dbg2_on || s_ts.dbg2_printed >= DBG2_RUNS) return;
    if (t.tag >> 28 != SCENE_GROUP_TERRAIN || (t.tag >> 25 & 1) != 0) return;
    if ((int32_t)(t.tag >> 9 & 0x7F) != s_ts.dbg2_id) return;
    const uint32_t frame = (uint32_t)native_scene_frame();
    if (frame <= DBG2_AFTER_FRAME) return;
    s_ts.dbg2_printed++;
    fprintf(stderr, "[texsel-draw f=%u] tag=%08X allow=%d split=%d resolve=%d run=%d\n", frame,
            t.tag, allow, native_tag_split_enabled(), resolve, run);
}

int cmp_deferred(const void *a, const void *b)
{
    const Deferred &x = *(const Deferred *)a, &y = *(const Deferred *)b;
    if (x.image != y.image) return (uintptr_t)x.image < (uintptr_t)y.image ? -1 : 1;
    return x.first < y.first ? -1 : x.first > y.first;
}

// The deferred HD draws grouped by image, each image's in vertex order.
void draw_deferred(Call &c)
{
    if (s_ts.deferred_count == 0) return;
    qsort(s_ts.deferred, (size_t)s_ts.deferred_count, sizeof *s_ts.deferred, cmp_deferred);
    native_bind_pipeline(c.hd);
    rhi_texture *bound = nullptr;
    for (int32_t i = 0; i < s_ts.deferred_count; i++) {
        const Deferred &d = s_ts.deferred[i];
        if (d.image != bound) {
            rhi_bind_texture(c.dev, d.image, 0);
            bound = d.image;
        }
        rhi_push_constants(c.dev, &d.push, sizeof d.push);
        rhi_draw(c.dev, (uint32_t)d.count, (uint32_t)d.first);
    }
    s_ts.deferred_count = 0;
    if (c.run_pipe) bind_run(c);
}

// A run of a live material drawn with the material's pipeline: 1, or 0 when the run has none or
// its pipeline failed (the run then draws plainly). With texture packs active a VRAM-page run is
// drawn in sub-runs of one resolve, each with its cached HD image at set 1 and the HD words
// with the fog fit and grade.
int draw_material_run(Call &c, int i, int j, int material_mode, int blend, int32_t first,
                      int packs)
{
    const SceneTri &t0 = c.tris[c.idx[i]];
    if (!native_tag_has_material(t0.tag)) return 0;
    MaterialDraw m = {};
    if (native_mod_services()->material_resolve_draw(t0.tag, &m) < 0) return 0;
    rhi_pipeline *p = native_material_pipeline(&m, blend, material_mode == 2 ? 1 : 0, "");
    if (!p) return 0;
    NativeMaterialPush push = {};
    push.tpage_x = t0.tpage_x;
    push.tpage_y = t0.tpage_y;
    push.clut_x = t0.clut_x;
    push.clut_y = t0.clut_y;
    push.bpp = t0.bpp;
    push.pixel_w = c.pixel_w;
    push.pixel_h = c.pixel_h;
    if (!packs || t0.bpp == 32 || t0.bpp == 33) {
        native_material_bind(p, m.instance, nullptr);
        rhi_push_constants(c.dev, &push, sizeof push);
        rhi_draw(c.dev, (uint32_t)(3 * (j - i)), (uint32_t)first);
    } else {
        const NativeTexDrawKey draw = {t0.tpage_x, t0.tpage_y, t0.clut_x, t0.clut_y, t0.bpp};
        int32_t v = first;
        for (int k = i; k < j;) {
            const SceneTri &t = c.tris[c.idx[k]];
            TexKey key;
            TexPackImage img = {};
            int row = 0;
            float u_min = 0, v_min = 0;
            const int hit = native_texsel_resolve_tri(&t, &draw, NATIVE_TEXSEL_HD, &key, &img, &row,
                                                      &u_min, &v_min);
            const int len = native_texsel_run_length(c.idx, j, c.tris, k, &draw, NATIVE_TEXSEL_HD,
                                                     hit, &img, &t);
            const uint64_t image_key = (uint64_t)(uintptr_t)img.pixels;
            rhi_texture *tex = hit ? native_hd_cache_find(image_key) : nullptr;
            if (hit && !tex)
                native_texsel_note_key(image_key, image_key, img.width, img.height, img.w, img.h,
                                       NATIVE_HD_OWNER_PACK);
            NativeMaterialPush sub = push;
            if (tex) native_material_hd_words(&sub, &draw, row, t.face, &key, &img, u_min, v_min);
            native_material_bind(p, m.instance, tex);
            rhi_push_constants(c.dev, &sub, sizeof sub);
            rhi_draw(c.dev, (uint32_t)(3 * len), (uint32_t)v);
            v += 3 * len;
            k += len;
        }
    }
    native_bind_forget();
    c.drawn = 1;
    return 1;
}

rhi_pipeline *run_pipeline(const SceneTri &t, rhi_pipeline *const *table, int table_len)
{
    if (t.blend >= 0 && t.blend <= 4 && !(t.blend == 0 && t.mode == 0)) {
        const uint32_t e = (uint32_t)t.blend + 5 * t.mode;
        if (e < (uint32_t)table_len && table[e]) return table[e];
    }
    return table[0];
}

} // namespace

int native_draw_texsel(int32_t first_vertex, const int32_t *idx, int n, const SceneTri *tris,
                       rhi_pipeline *const *table, int table_len, rhi_pipeline *hd_pipeline,
                       int material_mode, int blend)
{
    if (!g_native.vram_image || !table || table_len < 1) return 0;
    if (blend < 0 || blend > 4) blend = 0;
    const int materials = material_mode != 0 && blend != 4 && native_tag_split_enabled();
    read_switches();
    Call c = {};
    c.dev = g_native.dev;
    c.idx = idx;
    c.tris = tris;
    c.hd = hd_pipeline;
    c.defer = hd_pipeline &&
              (hd_pipeline == g_native.pipe_hd_cutout || hd_pipeline == g_native.pipe_holefill_hd);
    native_console_pixel(&c.pixel_w, &c.pixel_h);
    const int packs = hd_pipeline && native_mod_services()->texpack_active();
    const int resolve = packs || s_ts.resolve_log || s_ts.dump_dir || s_ts.catcensus;
    int runs = 0;
    int32_t nv = first_vertex;
    for (int i = 0; i < n;) {
        const SceneTri &t = tris[idx[i]];
        int j = i + 1;
        while (j < n && native_tri_same_state(&t, &tris[idx[j]], table_len > 1)) j++;
        const int32_t count = 3 * (j - i);
        c.run_pipe = run_pipeline(t, table, table_len);
        c.drawn = 0;
        if (!c.run_pipe) {
            // Nothing to draw this run with.
        } else if (materials && draw_material_run(c, i, j, material_mode, blend, nv, packs)) {
            // Drawn by its material.
        } else if (t.bpp == 33) {
            int32_t w = 0, h = 0;
            const uint8_t *px = fbsnap_image(t.tpage_x, &w, &h);
            if (!px || !hd_pipeline)
                draw_vram(c, t, nv, count);
            else
                draw_image_run(c, fbsnap_image_id(t.tpage_x), px, w, h, NATIVE_HD_OWNER_SNAPSHOT,
                               nv, count);
        } else if (t.bpp == 32) {
            int32_t w = 0, h = 0;
            const uint8_t *px =
                native_mod_services()->mod_texture_for_draw((uint32_t)t.tpage_x & 0xFFFF, &w, &h);
            if (px && hd_pipeline)
                draw_image_run(c, (uint64_t)(uintptr_t)px, px, w, h, NATIVE_HD_OWNER_MOD_TEXTURE,
                               nv, count);
        } else if (resolve) {
            resolve_run(c, i, j, nv);
        } else {
            draw_vram(c, t, nv, count);
        }
        dbg2_line(t, packs, resolve, j - i);
        runs += c.drawn;
        nv += count;
        i = j;
    }
    draw_deferred(c);
    return runs;
}

void native_texsel_reset_for_tests(void)
{
    free(s_ts.deferred);
    memset(&s_ts, 0, sizeof s_ts);
}
