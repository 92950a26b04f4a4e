// core/native/native_draw.cpp: the scene draw: slots, vertices, the seven draw groups and the
// HUD, the textured runs from the VRAM page and the texture sort.
#include "core/native/native_draw.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw_diag.h"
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
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A triangle is appended while the next free vertex is at most this; the three quads behind the
// last triangle have their own room.
enum : int32_t { LAST_TRI_VERTEX = 0x6000F, COLOR_QUAD_BELOW = 0x6000D, FREEZE_QUAD_MAX = 0x6000C };

struct DrawGroup {
    const char *zone;
    int blend, category, ut_slot, tex_slot;
};
static const DrawGroup GROUPS[7] = {
    {"sc.world", 0, SCENE_CAT_WORLD, 0, 0},  {"sc.shadow", 3, -1, 1, 1},
    {"sc.actor", 0, SCENE_CAT_ACTOR, 2, 2},  {"sc.player", 0, SCENE_CAT_PLAYER, 3, 3},
    {"sc.alpha", 1, -1, 4, 4},               {"sc.add", 2, -1, 5, 5},
    {"sc.qadd", 4, -1, 15, 10},
};
enum { ROW_WORLD, ROW_SHADOW, ROW_ACTOR, ROW_PLAYER, ROW_ALPHA, ROW_ADD, ROW_QADD };

struct MaterialRun {
    int32_t key;
    uint32_t tag;
    int32_t first, count;
};
struct PortalRecord {
    int32_t value, first, count;
    float depth;
    int32_t list_first; // the record's first triangle in its list
};

// The draw's working set: one static record, rebuilt by every draw on the rendering thread.
struct DrawWork {
    const SceneTri *tris;
    int32_t n;
    int32_t nv; // next free vertex
    rhi_vertex *out; // where the vertices go: the mapped slot of the scene buffer, or s_vb
    int32_t ut_first[NATIVE_DRAW_UT_SLOTS], ut_count[NATIVE_DRAW_UT_SLOTS];
    int32_t tex_first[NATIVE_DRAW_TEX_SLOTS], tex_count[NATIVE_DRAW_TEX_SLOTS];
    int32_t tex_index_at[NATIVE_DRAW_TEX_SLOTS]; // into s_sorted
    MaterialRun runs[NATIVE_MATERIAL_RUNS_MAX];
    int32_t run_count;
    PortalRecord portals[2][NATIVE_PORTAL_RECORDS_MAX];
    int32_t portal_count[2];
    int background, color_quad, freeze_quad;
    int32_t color_first, freeze_first;
    uint32_t back, color_word, freeze_word;
    int color_mode, freeze_blit;
    rhi_texture *freeze_src;
    // PSX to NDC is affine: ndc = a x + b.
    float ax, bx, ay, by;
    float rect_l, rect_r, rect_t, rect_b;
};

// What a draw takes from the scene's words and the freeze sources.
struct DrawInputs {
    uint32_t back, color_word, freeze_word;
    int freeze_blit;
    rhi_texture *freeze_src;
    // An in-between scene's blend list follows the family order of its canonical scene.
    const uint32_t *family_keys;
    int family_key_count;
};

struct DrawState {
    DrawWork w;
    NativeDrawReport report;
    rhi_pipeline *bound;
    const rhi_vertex *out; // the last draw's vertices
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
static int32_t s_sorted[MAX_SCENE_TRIS];
static int32_t s_aside[MAX_SCENE_TRIS];
static uint8_t s_aside_flag[MAX_SCENE_TRIS];
static NativeKeyIndex s_hud_keys[MAX_SCENE_TRIS];
static int32_t s_sort_tmp[MAX_SCENE_TRIS];
static uint16_t s_sort_entry[MAX_SCENE_TRIS];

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
    if (!p || p == s_draw.bound) return;
    rhi_device *dev = g_native.dev;
    rhi_bind_pipeline(dev, p);
    s_draw.bound = p;
    if (!samples_keys(p)) return;
    if (native_key_targets_ready()) {
        rhi_bind_target_depth_set(dev, native_key_target(3), 1);
        rhi_bind_target_depth_set(dev, native_key_target(1), 2);
        rhi_bind_target_depth_set(dev, native_key_target(2), 3);
        rhi_bind_texture(dev, native_key_target(4), 4);
    } else if (g_native.white_tex) {
        // Without key targets the key tests read a plain white texel: no key anywhere.
        for (uint32_t set = 1; set <= 4; set++) rhi_bind_texture(dev, g_native.white_tex, set);
    }
}

void native_bind_forget(void)
{
    s_draw.bound = nullptr;
}

static int holefill_trio(void)
{
    return g_native.pipe_holefill_ut && g_native.pipe_holefill_tex && g_native.pipe_holefill_fill;
}

// ---- profiler spans ----

// The draw's spans, opened only while a trace records. Names are looked up per draw: a trace
// opened later numbers its names afresh. -1: not opened.
static int span_begin(const char *name)
{
    if (!td_prof_enabled()) return -1;
    const int id = td_prof_name_id(name);
    if (id >= 0) td_prof_begin(id);
    return id;
}

static void span_end(int id)
{
    if (id >= 0) td_prof_end();
}

// Time spent in the steps a loop repeats (the texture sort, the textured vertices), added to
// the frame's accumulated span of that name.
struct SpanAccum {
    int on;
    uint64_t since;
    void start(void)
    {
        if (on) since = td_prof_now_us();
    }
    void add(const char *name)
    {
        if (on) td_prof_accum(td_prof_name_id(name), td_prof_now_us() - since);
    }
};

// ---- texture sort ----

static uint64_t tex_key(const SceneTri &t)
{
    return (uint64_t)(uint32_t)t.tpage_y << 43 | (uint64_t)(uint32_t)t.tpage_x << 32 |
           (uint64_t)(uint32_t)t.clut_y << 22 | (uint64_t)(uint32_t)t.clut_x << 11 |
           (uint64_t)(uint32_t)t.bpp;
}

// Groups n triangle indices (in) by texture state, keys ascending and input order inside a key:
// out[rank] = in[i] and, unless dest is null, dest[i] = rank. key_of(i) is the state of in[i].
// More than 1022 distinct states: out holds a comparison sort instead (not stable), dest is left
// alone and -1 is returned; else 0.
template <class KeyOf>
static int texture_order(const SceneTri *tris, const int32_t *in, int32_t *out, int32_t *dest,
                         int n, const KeyOf &key_of)
{
    if (n < 2) {
        if (n == 1) {
            out[0] = in[0];
            if (dest) dest[0] = 0;
        }
        return 0;
    }
    enum { TABLE = 1024, DISTINCT_MAX = 1022 };
    struct Entry {
        uint64_t key;
        uint32_t tag;
        int32_t count, used;
    };
    static Entry table[TABLE];
    static NativeHdEntry order[TABLE];
    static uint16_t order_idx[TABLE];
    static int32_t start[TABLE];
    memset(table, 0, sizeof table);
    const int split = native_tag_split_enabled();
    int distinct = 0;
    uint32_t last_h = 0;
    for (int i = 0; i < n; i++) {
        const uint64_t key = key_of(i);
        const uint32_t tag = split ? tris[in[i]].tag : 0;
        // Runs of one state are common: the previous entry first.
        if (i > 0 && table[last_h].key == key && table[last_h].tag == tag) {
            table[last_h].count++;
            s_sort_entry[i] = (uint16_t)last_h;
            continue;
        }
        const uint64_t mixed = split ? key ^ (uint64_t)tag * 0x9E3779B97F4A7C15ull : key;
        uint32_t h = (uint32_t)((mixed * 0x9E3779B97F4A7C15ull) >> 48) & (TABLE - 1);
        while (table[h].used && (table[h].key != key || table[h].tag != tag))
            h = (h + 1) & (TABLE - 1);
        if (!table[h].used) {
            if (++distinct > DISTINCT_MAX) {
                if (out != in) memcpy(out, in, (size_t)n * sizeof *out);
                native_cmp_set_tables(nullptr, tris);
                qsort(out, (size_t)n, sizeof *out, native_cmp_tri_texstate);
                return -1;
            }
            table[h] = {key, tag, 0, 1};
        }
        table[h].count++;
        s_sort_entry[i] = (uint16_t)h;
        last_h = h;
    }
    int d = 0;
    for (int h = 0; h < TABLE; h++)
        if (table[h].used) {
            order[d] = {table[h].key, table[h].tag};
            order_idx[d++] = (uint16_t)h;
        }
    native_cmp_set_tables(order, tris);
    static uint16_t perm[TABLE];
    for (int i = 0; i < d; i++) perm[i] = (uint16_t)i;
    qsort(perm, (size_t)d, sizeof *perm, native_cmp_hd_entry);
    int32_t at = 0;
    for (int i = 0; i < d; i++) {
        const int h = order_idx[perm[i]];
        start[h] = at;
        at += table[h].count;
    }
    if (dest) {
        for (int i = 0; i < n; i++) {
            const int32_t r = start[s_sort_entry[i]]++;
            out[r] = in[i];
            dest[i] = r;
        }
    } else {
        for (int i = 0; i < n; i++) out[start[s_sort_entry[i]]++] = in[i];
    }
    return 0;
}

void native_sort_by_texture(const SceneTri *tris, int32_t *idx, int n)
{
    if (n < 2) return;
    // The states are read through the index list, which the hardware does not follow: the
    // state some places ahead is fetched early.
    enum { AHEAD = 16 };
    texture_order(tris, idx, s_sort_tmp, nullptr, n, [&](int i) {
        if (i + AHEAD < n) __builtin_prefetch(&tris[idx[i + AHEAD]].tpage_x);
        return tex_key(tris[idx[i]]);
    });
    memcpy(idx, s_sort_tmp, (size_t)n * sizeof *idx);
}

// ---- vertices ----

// What a triangle's u, v carry: nothing (untextured), its texels, or its screen position (the
// subtractive shadow slot).
enum UvSource { UV_NONE, UV_TEXEL, UV_SCREEN };

static uint32_t float_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

static float bits_float(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// Writes one triangle's three vertices at o. texel_mask is all ones for a textured triangle and
// zero for an untextured one (UV_TEXEL), so mixed lists need no branch.
template <int UV>
static inline void put_tri_at(rhi_vertex *o, const SceneTri &t, const DrawWork &w,
                              uint32_t texel_mask)
{
    const float koff = t.koff, rank = t.rank, mord = (float)t.mord;
    for (int k = 0; k < 3; k++) {
        const SceneVertex &v = t.v[k];
        rhi_vertex &d = o[k];
        d.pos[0] = w.ax * v.x + w.bx;
        d.pos[1] = w.ay * v.y + w.by;
        d.pos[2] = v.z;
        if (UV == UV_SCREEN) {
            d.uv[0] = v.x;
            d.uv[1] = v.y;
        } else if (UV == UV_TEXEL) {
            d.uv[0] = bits_float(float_bits(v.u) & texel_mask);
            d.uv[1] = bits_float(float_bits(v.v) & texel_mask);
        } else {
            d.uv[0] = d.uv[1] = 0.0f;
        }
        d.color = v.rgba;
        d.koff = koff;
        d.rank[0] = rank;
        d.rank[1] = mord;
        d.w = v.w;
    }
}

static void put_tri(DrawWork &w, const SceneTri &t)
{
    put_tri_at<UV_NONE>(&w.out[w.nv], t, w, 0);
    w.nv += 3;
}

// How many of m triangles fit from the next free vertex on (a triangle is appended while the
// next free vertex is at most LAST_TRI_VERTEX; later ones are dropped).
static int32_t room_for(const DrawWork &w, int32_t m)
{
    if (w.nv > LAST_TRI_VERTEX) return 0;
    const int32_t fit = (LAST_TRI_VERTEX - w.nv) / 3 + 1;
    return m < fit ? m : fit;
}

static void append(DrawWork &w, const SceneTri &t)
{
    if (w.nv > LAST_TRI_VERTEX) return;
    put_tri(w, t);
}

static void put_quad(DrawWork &w, float z, float u0, float v0, float u1, float v1, uint32_t colour)
{
    native_quad_vertices(&w.out[w.nv], (w.rect_l + w.rect_r) / 2, (w.rect_t + w.rect_b) / 2,
                         (w.rect_r - w.rect_l) / 2, (w.rect_t - w.rect_b) / 2, u0, v0, u1, v1,
                         colour);
    for (int k = 0; k < 6; k++) w.out[w.nv + k].pos[2] = z;
    w.nv += 6;
}

// A scene word's colour (red in bits 16-23) as a vertex colour (red in bits 0-7).
static uint32_t word_rgb(uint32_t word)
{
    return (word >> 16 & 0xFF) | (word & 0xFF00) | (word & 0xFF) << 16;
}

static int blend_of(const SceneTri &t)
{
    return t.blend > 4 ? 0 : t.blend;
}

static uint32_t material_key_tag(uint32_t tag)
{
    return tag >> 28 == SCENE_GROUP_TERRAIN ? tag & 0xFFFF0000u : tag;
}

// Writes the set-aside triangles sorted by tag (ties by scene order) and opens a run at every
// change of tag while fewer than 96 runs exist.
static void emit_material_runs(DrawWork &w, int32_t key, int32_t *aside, int n)
{
    if (n <= 0) return;
    const SceneTri *tris = w.tris;
    std::sort(aside, aside + n, [tris](int32_t a, int32_t b) {
        const uint32_t ta = material_key_tag(tris[a].tag), tb = material_key_tag(tris[b].tag);
        return ta != tb ? ta < tb : a < b;
    });
    int have = 0;
    uint32_t last = 0;
    for (int i = 0; i < n; i++) {
        if (w.nv > LAST_TRI_VERTEX) return;
        const uint32_t tag = material_key_tag(tris[aside[i]].tag);
        if (!have || tag != last) {
            have = 1;
            last = tag;
            if (w.run_count < NATIVE_MATERIAL_RUNS_MAX)
                w.runs[w.run_count++] = {key, tag, w.nv, 0};
        }
        put_tri(w, tris[aside[i]]);
        if (w.run_count > 0 && w.runs[w.run_count - 1].key == key &&
            w.runs[w.run_count - 1].tag == tag)
            w.runs[w.run_count - 1].count += 3;
    }
}

static int set_aside(const DrawWork &w, const SceneTri &t, int split)
{
    return split && w.run_count < NATIVE_MATERIAL_RUNS_MAX && native_tag_has_material(t.tag);
}

// The lists one classification pass sorts the triangles into, each in scene order: the
// untextured triangles of each draw-group row, of the HUD, plain, sky, worldfill, actorfront and
// portal slots, and the textured slots (slot 11: the blend list, untextured members included).
enum DrawList {
    L_ROW0 = 0, // ..L_ROW0 + 6
    L_HUD = 7,
    L_OVERLAY,
    L_PANEL,
    L_HUD3D,
    L_GUARD,
    L_SKY,
    L_FILL,
    L_FRONT,
    L_PMASK,
    L_CYCLORAMA,
    L_TEX0, // ..L_TEX0 + 11
    L_COUNT = L_TEX0 + NATIVE_DRAW_TEX_SLOTS,
};
static_assert(L_COUNT <= 32, "list membership is a 32-bit mask");

// The draw-group row a triangle belongs to by blend and category, or -1: untextured HUD,
// hudpanel and hud3d triangles and textured HUD, hud3d and portalguard ones belong to none;
// blend 3 only for the shadow category.
static int row_of(const SceneTri &t, int textured)
{
    const int c = t.category;
    if (textured ? (c == SCENE_CAT_HUD || c == SCENE_CAT_HUD3D || c == SCENE_CAT_PORTALGUARD)
                 : (c == SCENE_CAT_HUD || c == SCENE_CAT_HUDPANEL || c == SCENE_CAT_HUD3D))
        return -1;
    switch (blend_of(t)) {
    case 0: return c == SCENE_CAT_WORLD ? ROW_WORLD : c == SCENE_CAT_ACTOR ? ROW_ACTOR
                   : c == SCENE_CAT_PLAYER ? ROW_PLAYER : -1;
    case 3: return c == SCENE_CAT_SHADOW ? ROW_SHADOW : -1;
    case 1: return ROW_ALPHA;
    case 2: return ROW_ADD;
    case 4: return ROW_QADD;
    default: return -1;
    }
}

static uint32_t list_mask(const SceneTri &t)
{
    uint32_t m = 0;
    const int c = t.category;
    if (!t.textured) {
        const int r = row_of(t, 0);
        if (r >= 0) m |= 1u << (L_ROW0 + r);
        static const int8_t PLAIN[SCENE_CAT_COUNT] = {
            -1, -1, L_HUD, -1, L_OVERLAY, L_PANEL, L_HUD3D, L_CYCLORAMA, L_PMASK, L_GUARD,
            L_SKY, L_FILL, -1, L_FRONT};
        if (c >= 0 && c < SCENE_CAT_COUNT && PLAIN[c] >= 0 &&
            (c != SCENE_CAT_ACTORFRONT || blend_of(t) == 0))
            m |= 1u << PLAIN[c];
    } else {
        const int r = row_of(t, 1);
        if (r >= 0 && r < 4) m |= 1u << (L_TEX0 + r);
        if (c == SCENE_CAT_HUD) m |= 1u << (L_TEX0 + 6);
        if (c == SCENE_CAT_PORTALGUARD) m |= 1u << (L_TEX0 + 7);
        if (c == SCENE_CAT_ACTORFRONT && blend_of(t) == 0) m |= 1u << (L_TEX0 + 9);
    }
    if (native_tri_in_blend_family(&t)) m |= 1u << (L_TEX0 + 11);
    return m;
}

static int32_t s_list_at[L_COUNT + 1];
static int32_t s_lists[3 * MAX_SCENE_TRIS]; // a triangle sits in at most three lists
static uint32_t s_mask[MAX_SCENE_TRIS];
static uint64_t s_key[MAX_SCENE_TRIS]; // texture state of each triangle
// A sorted slot's rank of each of its members, at the member's place in s_lists.
static int32_t s_rank[3 * MAX_SCENE_TRIS];

// List membership depends only on the textured flag, the category (0..13, else one class) and
// the blend (below 0, 0..4, above 4): a table of list_mask over one triangle of each class.
enum { MASK_CATS = SCENE_CAT_COUNT + 1, MASK_BLENDS = 7 };
static uint32_t s_mask_table[2][MASK_CATS][MASK_BLENDS];
static int s_mask_table_ready;

static void mask_table_build(void)
{
    if (s_mask_table_ready) return;
    static const int32_t BLEND_OF_CLASS[MASK_BLENDS] = {-1, 0, 1, 2, 3, 4, 5};
    SceneTri t;
    memset(&t, 0, sizeof t);
    for (int tex = 0; tex < 2; tex++)
        for (int c = 0; c < MASK_CATS; c++)
            for (int b = 0; b < MASK_BLENDS; b++) {
                t.textured = tex;
                t.category = c;
                t.blend = BLEND_OF_CLASS[b];
                s_mask_table[tex][c][b] = list_mask(t);
            }
    s_mask_table_ready = 1;
}

static uint32_t mask_of(const SceneTri &t)
{
    const uint32_t c = (uint32_t)t.category < SCENE_CAT_COUNT ? (uint32_t)t.category
                                                              : (uint32_t)SCENE_CAT_COUNT;
    const int32_t b = t.blend < 0 ? 0 : t.blend > 4 ? 6 : t.blend + 1;
    return s_mask_table[t.textured != 0][c][b];
}

// One pass over the scene: each triangle's lists and texture state; then the lists, each in
// scene order. The pass reads bytes 84..135 of each triangle, fetched some way ahead.
enum { CLASSIFY_AHEAD = 40 };
static void classify(const SceneTri *tris, int32_t n)
{
    mask_table_build();
    int32_t count[L_COUNT] = {};
    for (int32_t i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        if (i + CLASSIFY_AHEAD < n) {
            const char *ahead = (const char *)&tris[i + CLASSIFY_AHEAD];
            __builtin_prefetch(ahead + offsetof(SceneTri, textured));
            __builtin_prefetch(ahead + offsetof(SceneTri, category) + 3);
        }
        uint32_t m = mask_of(t);
        s_mask[i] = m;
        s_key[i] = tex_key(t);
        while (m) {
            count[__builtin_ctz(m)]++;
            m &= m - 1;
        }
    }
    int32_t at = 0;
    for (int l = 0; l < L_COUNT; l++) {
        s_list_at[l] = at;
        at += count[l];
    }
    s_list_at[L_COUNT] = at;
    int32_t fill[L_COUNT];
    memcpy(fill, s_list_at, sizeof fill);
    for (int32_t i = 0; i < n; i++)
        for (uint32_t m = s_mask[i]; m; m &= m - 1) s_lists[fill[__builtin_ctz(m)]++] = i;
}

static const int32_t *list_of(int l, int32_t *n)
{
    *n = s_list_at[l + 1] - s_list_at[l];
    return &s_lists[s_list_at[l]];
}

// Most lists are written by one pass over the scene in scene order, once every list has its
// place. Read through each index list instead, the scene came in from memory once per list: the
// triangles a list skips share cache lines with the ones it takes. A deferred list: its first
// vertex, how many of its members are written (the first ones), how their u, v are filled, and
// each member's rank inside a slot sorted by texture state (null: list order).
struct DeferredList {
    int32_t first, count;
    int uv;
    const int32_t *rank;
};
static DeferredList s_deferred[L_COUNT];
static uint32_t s_deferred_mask;

// Gives the first count members of list l their place from vertex first on.
static void defer(int l, int32_t first, int32_t count, int uv, const int32_t *rank)
{
    s_deferred[l] = {first, count, uv, rank};
    s_deferred_mask |= 1u << l;
}

// Reserves room for the untextured triangles of list l in list order while there is room.
static void append_list_as(DrawWork &w, int l, int uv)
{
    int32_t n;
    list_of(l, &n);
    n = room_for(w, n);
    defer(l, w.nv, n, uv, nullptr);
    w.nv += 3 * n;
}

static void append_list(DrawWork &w, int l)
{
    append_list_as(w, l, UV_NONE);
}

// The pass over the scene: each triangle's vertices into every deferred list holding it. What
// it reads of a triangle (the vertices and the per-triangle words) lies in its first 128 bytes,
// fetched some way ahead: the hardware alone leaves the pass waiting on memory.
enum { WRITE_AHEAD = 16, WRITE_STREAM_AHEAD = 5 * 3 * (int)sizeof(rhi_vertex) };
static void write_deferred(DrawWork &w)
{
    const uint32_t lists = s_deferred_mask;
    if (!lists) return;
    int32_t seen[L_COUNT] = {};
    for (int32_t i = 0; i < w.n; i++) {
        if (i + WRITE_AHEAD < w.n) {
            const char *ahead = (const char *)&w.tris[i + WRITE_AHEAD];
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 127);
        }
        for (uint32_t m = s_mask[i] & lists; m; m &= m - 1) {
            const int l = __builtin_ctz(m);
            const DeferredList &d = s_deferred[l];
            const int32_t k = seen[l]++;
            if (k >= d.count) continue;
            const SceneTri &t = w.tris[i];
            rhi_vertex *o = &w.out[d.first + 3 * (d.rank ? d.rank[k] : k)];
            // Each list (and each texture state of a sorted one) is a stream of its own; the
            // lines a stream writes next are fetched before it gets there.
            __builtin_prefetch((const char *)o + WRITE_STREAM_AHEAD, 1);
            __builtin_prefetch((const char *)o + WRITE_STREAM_AHEAD + 64, 1);
            if (d.uv == UV_TEXEL)
                put_tri_at<UV_TEXEL>(o, t, w, t.textured ? ~0u : 0u);
            else if (d.uv == UV_SCREEN)
                put_tri_at<UV_SCREEN>(o, t, w, 0);
            else
                put_tri_at<UV_NONE>(o, t, w, 0);
        }
    }
}

static void build_portals(DrawWork &w, int list, int l)
{
    w.portal_count[list] = 0;
    int32_t n;
    const int32_t *idx = list_of(l, &n);
    for (int32_t k = 0; k < n && w.nv <= LAST_TRI_VERTEX; k++) {
        const SceneTri &t = w.tris[idx[k]];
        PortalRecord *last = w.portal_count[list] ? &w.portals[list][w.portal_count[list] - 1]
                                                   : nullptr;
        if (!last || last->value != t.value || last->first + last->count != w.nv) {
            if (w.portal_count[list] >= NATIVE_PORTAL_RECORDS_MAX) continue;
            last = &w.portals[list][w.portal_count[list]++];
            *last = {t.value, w.nv, 0, t.v[0].z, k};
        }
        put_tri(w, t);
        last->count += 3;
    }
}

// Steps 4 to 13 of the draw: the slots and every vertex into s_vb. The number of vertices.
// Steps 4 to 13 of the draw: the slots and every vertex into out (NATIVE_SCENE_VERTS of room).
// The number of vertices.
// Stable regrouping of the blend list by the position of each triangle's family key in the
// canonical scene's list (keys it does not hold go last): an in-between scene is fed path by
// path, so without it the blended families would overlap in feed order, not the game's.
static void regroup_by_family(int32_t *list, int32_t count, const SceneTri *tris,
                              const uint32_t *keys, int nkeys)
{
    auto rank = [&](int32_t i) {
        const uint32_t k = native_tag_family_key(tris[i].tag);
        for (int j = 0; j < nkeys; j++)
            if (keys[j] == k) return j;
        return nkeys;
    };
    std::stable_sort(list, list + count, [&](int32_t a, int32_t b) { return rank(a) < rank(b); });
}

static int32_t build(DrawWork &w, const DrawInputs &in, const SceneTri *tris, int32_t n,
                     int capture, rhi_vertex *out)
{
    memset(&w, 0, sizeof w);
    w.out = out;
    w.back = in.back;
    w.color_word = in.color_word;
    w.freeze_word = in.freeze_word;
    w.freeze_blit = in.freeze_blit;
    w.freeze_src = in.freeze_src;
    w.tris = tris;
    w.n = n > MAX_SCENE_TRIS ? MAX_SCENE_TRIS : n < 0 ? 0 : n;
    n = w.n;
    float x0, y0, x1, y1;
    native_psx_to_ndc(0, 0, &x0, &y0);
    native_psx_to_ndc(1, 1, &x1, &y1);
    w.ax = x1 - x0;
    w.bx = x0;
    w.ay = y1 - y0;
    w.by = y0;
    if (capture) {
        w.rect_l = w.rect_b = -1;
        w.rect_r = w.rect_t = 1;
    } else {
        NativeDrawLayout l;
        native_draw_layout(&l);
        w.rect_l = l.centre_x - l.half_w * l.wf;
        w.rect_r = l.centre_x + l.half_w * l.wf;
        w.rect_t = l.half_h;
        w.rect_b = -l.half_h;
    }
    if (w.back) {
        w.background = 1;
        put_quad(w, 1.0f, 0, 0, 0, 0, w.back);
    }
    const int build_ut = span_begin("cmp.build_ut");
    classify(tris, n);
    s_deferred_mask = 0;
    const int split = native_tag_split_enabled();
    if (split) memset(s_aside_flag, 0, (size_t)n);
    // Untextured draw groups, each slot followed by its material runs.
    for (int r = 0; r < 7; r++) {
        const DrawGroup &g = GROUPS[r];
        const int material_row = r != ROW_SHADOW && r != ROW_QADD;
        w.ut_first[g.ut_slot] = w.nv;
        int aside = 0;
        int32_t m;
        const int32_t *idx = list_of(L_ROW0 + r, &m);
        if (split && material_row) {
            for (int32_t k = 0; k < m; k++) {
                const SceneTri &t = tris[idx[k]];
                if (set_aside(w, t, split)) {
                    s_aside[aside++] = idx[k];
                    s_aside_flag[idx[k]] = 1;
                } else if (g.blend == 0) {
                    append(w, t);
                }
            }
        } else if (g.blend == 0) {
            append_list_as(w, L_ROW0 + r, UV_NONE);
        } else if (g.blend == 3) {
            append_list_as(w, L_ROW0 + r, UV_SCREEN);
        }
        w.ut_count[g.ut_slot] = w.nv - w.ut_first[g.ut_slot];
        emit_material_runs(w, r, s_aside, aside);
    }
    // HUD slot 6, back to front by mean depth.
    int32_t hud;
    const int32_t *hud_idx = list_of(L_HUD, &hud);
    for (int32_t k = 0; k < hud; k++) {
        const SceneTri &t = tris[hud_idx[k]];
        s_hud_keys[k] = {(t.v[0].z + t.v[1].z + t.v[2].z) / 3.0f, hud_idx[k]};
    }
    if (!s_draw.hud_nosort) qsort(s_hud_keys, (size_t)hud, sizeof *s_hud_keys, native_cmp_key_desc);
    w.ut_first[6] = w.nv;
    for (int32_t k = 0; k < hud; k++) append(w, tris[s_hud_keys[k].index]);
    w.ut_count[6] = w.nv - w.ut_first[6];
    static const int32_t PLAIN[][2] = {{7, L_OVERLAY}, {8, L_PANEL}, {9, L_HUD3D}, {10, L_GUARD}};
    for (const auto &p : PLAIN) {
        w.ut_first[p[0]] = w.nv;
        append_list(w, p[1]);
        w.ut_count[p[0]] = w.nv - w.ut_first[p[0]];
    }
    // Sky slot 11 with its material runs, worldfill 12, actorfront 14.
    w.ut_first[11] = w.nv;
    int aside = 0;
    int32_t sky;
    const int32_t *sky_idx = list_of(L_SKY, &sky);
    if (split) {
        for (int32_t k = 0; k < sky; k++) {
            if (set_aside(w, tris[sky_idx[k]], split))
                s_aside[aside++] = sky_idx[k];
            else
                append(w, tris[sky_idx[k]]);
        }
    } else {
        append_list(w, L_SKY);
    }
    w.ut_count[11] = w.nv - w.ut_first[11];
    emit_material_runs(w, 11, s_aside, aside);
    w.ut_first[12] = w.nv;
    append_list(w, L_FILL);
    w.ut_count[12] = w.nv - w.ut_first[12];
    w.ut_first[13] = w.ut_first[15] = w.nv;
    w.ut_first[14] = w.nv;
    append_list(w, L_FRONT);
    w.ut_count[14] = w.nv - w.ut_first[14];
    build_portals(w, 0, L_PMASK);
    build_portals(w, 1, L_CYCLORAMA);
    span_end(build_ut);

    // Textured slots: the indices collected in slot order until the buffer is full. A slot
    // sorted by texture state puts each triangle at its rank, the others in list order; the pass
    // over the scene writes them, except a sort past the table and a blend list regrouped or
    // thinned for material runs, written here in their own order.
    const int build_tex = span_begin("cmp.build_tex");
    SpanAccum sort_span = {build_tex >= 0, 0}, vb_span = {build_tex >= 0, 0};
    int32_t collected = 0;
    const int32_t tex_base = w.nv;
    const int32_t cap = (NATIVE_SCENE_VERTS - tex_base) / 3;
    for (int s = 0; s < NATIVE_DRAW_TEX_SLOTS; s++) {
        w.tex_index_at[s] = collected;
        int32_t m;
        const int32_t *idx = list_of(L_TEX0 + s, &m);
        int32_t *dst = &s_sorted[collected];
        int32_t count = 0;
        if (s == 11 && split) {
            // Untextured members set aside for a material run are drawn there.
            for (int32_t k = 0; k < m && collected + count < cap; k++)
                if (tris[idx[k]].textured || !s_aside_flag[idx[k]]) dst[count++] = idx[k];
            idx = dst;
        } else {
            count = m < cap - collected ? m : cap - collected;
        }
        const int32_t first = tex_base + 3 * collected;
        rhi_vertex *o = &w.out[first];
        const int sorted = s == 0 || s == 2 || s == 3 || s == 9;
        int32_t *rank = &s_rank[s_list_at[L_TEX0 + s]];
        if (sorted) sort_span.start();
        const int by_rank = sorted && texture_order(tris, idx, dst, rank, count,
                                                    [&](int i) { return s_key[idx[i]]; }) == 0;
        if (sorted) sort_span.add("cmp.sort");
        vb_span.start();
        if (by_rank) {
            defer(L_TEX0 + s, first, count, UV_TEXEL, rank);
        } else {
            if (!sorted && idx != dst) memcpy(dst, idx, (size_t)count * sizeof *dst);
            const int regroup = s == 11 && in.family_key_count > 0;
            if (regroup) regroup_by_family(dst, count, tris, in.family_keys, in.family_key_count);
            if (!sorted && !regroup && !(s == 11 && split)) {
                defer(L_TEX0 + s, first, count, UV_TEXEL, nullptr);
            } else {
                for (int32_t k = 0; k < count; k++) {
                    const SceneTri &t = tris[dst[k]];
                    put_tri_at<UV_TEXEL>(o + 3 * k, t, w, t.textured ? ~0u : 0u);
                }
            }
        }
        vb_span.add("cmp.vb_tex");
        collected += count;
        w.tex_first[s] = tex_base + 3 * w.tex_index_at[s];
        w.tex_count[s] = 3 * count;
    }
    w.nv = tex_base + 3 * collected;
    // The one pass over the scene that writes the deferred lists counts as vertex writing.
    vb_span.start();
    write_deferred(w);
    vb_span.add("cmp.vb_tex");
    span_end(build_tex);
    // The colour-word and freeze quads; their words hold red in bits 16-23, blue in 0-7.
    if ((w.color_word & 0x80000000u) && w.nv < COLOR_QUAD_BELOW) {
        w.color_mode = (int)(w.color_word >> 24 & 3);
        w.color_quad = 1;
        w.color_first = w.nv;
        put_quad(w, 0.0f, 0, 0, 0, 0,
                 word_rgb(w.color_word) | (w.color_mode ? 0xFF000000u : 0x80000000u));
    }
    if ((w.freeze_word & 0x80000000u) && w.freeze_src && w.nv <= FREEZE_QUAD_MAX) {
        const uint32_t a7 = w.freeze_word >> 24 & 0x7F;
        const uint32_t colour =
            w.freeze_blit ? 0xFFFFFFFFu : word_rgb(w.freeze_word) | ((a7 * 255 + 63) / 127) << 24;
        w.freeze_quad = 1;
        w.freeze_first = w.nv;
        put_quad(w, 1.0f, 0, 0, 1, 1, colour);
    }
    return w.nv;
}

int32_t native_draw_build(const SceneTri *tris, int32_t n, int capture)
{
    read_switches();
    const DrawInputs none = {};
    s_draw.out = s_vb;
    return build(s_draw.w, none, tris, n, capture, s_vb);
}

// ---- recording ----

static void draw_range(rhi_pipeline *p, int32_t first, int32_t count)
{
    if (count <= 0 || !p) return;
    native_bind_pipeline(p);
    rhi_draw(g_native.dev, (uint32_t)count, (uint32_t)first);
}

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

static void draw_tex_slot(const DrawWork &w, int s, rhi_pipeline *const *table, int len,
                          rhi_pipeline *hd, int material_mode, int blend)
{
    if (w.tex_count[s] <= 0 || !g_native.vram_image) return;
    s_draw.texture_runs +=
        native_draw_texsel(w.tex_first[s], &s_sorted[w.tex_index_at[s]], w.tex_count[s] / 3,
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
    if (blend == 4) return;
    if (blend > 4) blend = 0;
    for (int i = 0; i < w.run_count; i++) {
        const MaterialRun &r = w.runs[i];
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
        native_bind_forget();
    }
}

static void draw_backdrop(const DrawWork &w, int sky)
{
    rhi_device *dev = g_native.dev;
    if (w.background) {
        rhi_gpu_zone_begin(dev, "sc.bg");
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
    native_tercache()->tercache_draw(kind, &lp, g_native.vram_image,
                                     keys ? native_key_target(1) : nullptr,
                                     keys ? native_key_target(2) : nullptr, stencil);
    native_bind_forget();
    rhi_bind_vertex_buffer(g_native.dev, g_native.scene_vb);
}

// The blend list in runs of one blend and textured flag. The retained terrain's three blend
// classes interleave with it: each class goes before the first run of a higher blend mode, as
// the scene's own blended terrain would have, and the classes no run passed go last.
static void draw_blend_list(const DrawWork &w)
{
    int class_drawn[4] = {};
    const NativeState &g = g_native;
    rhi_pipeline *ut[5] = {nullptr, g.pipe_ut_alpha, g.pipe_ut_add, g.pipe_ut_sub, g.pipe_ut_qadd};
    rhi_pipeline *tex[5] = {nullptr, g.pipe_tex_alpha, g.pipe_tex_add, g.pipe_tex_sub,
                            g.pipe_tex_qadd};
    rhi_pipeline *hd[5] = {nullptr, g.pipe_hd_alpha, g.pipe_hd_add, nullptr, nullptr};
    const int32_t *list = &s_sorted[w.tex_index_at[11]];
    const int n = w.tex_count[11] / 3;
    for (int i = 0; i < n;) {
        const SceneTri &t = w.tris[list[i]];
        const int b = blend_of(t);
        int j = i + 1;
        while (j < n && blend_of(w.tris[list[j]]) == b &&
               (w.tris[list[j]].textured != 0) == (t.textured != 0))
            j++;
        for (int k = 1; k <= 3 && k < b; k++)
            if (!class_drawn[k]) {
                class_drawn[k] = 1;
                terrain_pass((uint32_t)k, 0);
            }
        if (b >= 1 && b <= 4) {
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
    const int32_t *idx = list_of(L_CYCLORAMA, &n);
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
                if (has ? material_key_tag(te) != key : te != 0 && native_tag_has_material(te))
                    break;
                e++;
            }
            const int32_t first = cyc.first + 3 * k, count = 3 * (e - k);
            rhi_pipeline *p = nullptr;
            MaterialDraw m = {};
            if (has && native_mod_services()->material_resolve_draw(tag, &m) >= 0)
                p = native_material_pipeline(&m, 0, 0, "untextured ");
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
    if (!g.pipe_portal_inside || !g.pipe_portal_mask || w.portal_count[1] == 0) return;
    int order[NATIVE_PORTAL_RECORDS_MAX];
    const int n = w.portal_count[1];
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
        rhi_clear_stencil(g.dev);
        native_bind_pipeline(g.pipe_portal_mask);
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
static_assert(sizeof(ShadowDecalPush) == 120, "the untextured decal's push block");
struct ShadowDecalTexPush {
    float params[15];
    float mode, band;
    float plateau[2];
    float prepass[6];
    float frag_to_psx[4];
    uint32_t tpage, clut;
};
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
    native_set_current_target_size((int32_t)tw, (int32_t)th);
    native_target_to_psx(d->frag_to_psx);
}

static int decal_depth_code(int bpp)
{
    return bpp > 15 ? 2 : bpp > 7 ? 1 : 0;
}

// The shadow slots drawn as decals clipped to the ground the pre-pass saw: 1 when drawn that
// way, 0 when the caller takes the depth-biased subtractive draw.
static int draw_shadow_decal_ut(const DrawWork &w)
{
    const NativeState &g = g_native;
    rhi_texture *depth = native_prepass_target();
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
    const SceneTri &t = w.tris[s_sorted[w.tex_index_at[1]]];
    push.tpage = ((uint32_t)t.tpage_y << 10 & 0x7FC00u) | ((uint32_t)t.tpage_x & 0x3FFu);
    push.clut = ((uint32_t)t.clut_y << 10 & 0x7FC00u) | ((uint32_t)t.clut_x & 0x3FFu) |
                (uint32_t)decal_depth_code(t.bpp) << 20;
    // A slot whose triangles all carry one tag of a live material takes the material's decal
    // pipeline (a failed build keeps the plain one).
    MaterialDraw m = {};
    rhi_pipeline *material = nullptr;
    if (native_tag_split_enabled() && native_tag_has_material(t.tag)) {
        int same = 1;
        for (int32_t i = 1; i < w.tex_count[1] / 3 && same; i++)
            same = w.tris[s_sorted[w.tex_index_at[1] + i]].tag == t.tag;
        if (same && native_mod_services()->material_resolve_draw(t.tag, &m) >= 0)
            material = native_material_pipeline(&m, 3, 2, "decal ");
    }
    if (material) {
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
        if (r == ROW_PLAYER && actor_front) {
            if (g.pipe_front_ut && g.pipe_front_tex && g.pipe_front_hd) {
                draw_range(g.pipe_front_ut, w.ut_first[14], w.ut_count[14]);
                draw_tex_one(w, 9, g.pipe_front_tex, g.pipe_front_hd, 1, 0);
            }
            draw_range(g.pipe_ut_opaque, w.ut_first[14], w.ut_count[14]);
            draw_tex_one(w, 9, g.pipe_tex_opaque, g.pipe_hd_cutout, 1, 0);
        }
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
        if (r == ROW_WORLD && native_tercache()->tercache_state_selected()) terrain_pass(0, trio);
        if (r == ROW_WORLD && s_draw.backdrop_defer) draw_backdrop(w, 1);
        if (r == ROW_ACTOR) {
            if (!actor_front) {
                draw_range(opaque_ut, w.ut_first[14], w.ut_count[14]);
                draw_tex_one(w, 9, opaque_tex, opaque_hd, trio ? 2 : 1, 0);
            }
            if (trio) {
                draw_range(g.pipe_holefill_fill, w.ut_first[12], w.ut_count[12]);
                terrain_pass(4, 1);
            }
            draw_portals(w);
            draw_range(g.pipe_ut_opaque, w.ut_first[10], w.ut_count[10]);
            draw_tex_one(w, 7, g.pipe_tex_opaque, g.pipe_hd_cutout, 1, 0);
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
    const uint32_t back = denv ? denv : scene_back;
    int any = 0;
    for (int32_t i = 0; i < n && !any; i++) any = tris[i].mark == 0;
    // The retained terrain may be all there is of the scene; an isolation list may leave only
    // the background.
    const TercacheOps *tc = native_tercache();
    const int drawn = any ||
                      (tc->tercache_state_selected() && tc->tercache_state_nonempty() != 0) ||
                      (native_path_isolation() && back != 0);
    if (!drawn || !dev || !g.scene_vb) return 0;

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
    const int nkeys = intermediate ? native_scene_family_keys(keys, 16) : 0;
    const DrawInputs in = {back, color_word, freeze_word, fw.latch_hold,
                           freeze_source(), keys, nkeys};
    // The vertices go straight into the frame's slot of the scene buffer; without one (outside
    // a frame) into the staging array, copied over afterwards.
    rhi_vertex *mapped =
        (rhi_vertex *)rhi_buffer_map_write(g.scene_vb, sizeof(rhi_vertex) * NATIVE_SCENE_VERTS);
    rhi_vertex *out = mapped ? mapped : s_vb;
    s_draw.out = out;
    const int32_t nv = build(w, in, tris, n, capture, out);
    native_draw_diag_built(tris, n, &s_sorted[w.tex_index_at[11]], w.tex_count[11] / 3, out,
                           w.ut_first[6], w.ut_count[6]);
    const int upload = span_begin("cmp.upload");
    if (!mapped) rhi_buffer_write(g.scene_vb, s_vb, (size_t)(nv > 0 ? nv : 1) * sizeof(rhi_vertex));
    span_end(upload);
    const int record = span_begin("cmp.record");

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
        rhi_set_scissor(dev, (int32_t)(((l.centre_x - hw) * 0.5 + 0.5) * W + 0.5),
                        (int32_t)((0.5 - l.half_h * 0.5) * H + 0.5), (int32_t)(hw * W + 0.5),
                        (int32_t)(l.half_h * H + 0.5));
    }
    if (s_draw.backdrop_defer) {
        if (w.freeze_quad) draw_backdrop(w, 0);
    } else {
        draw_backdrop(w, !w.freeze_quad);
    }
    if (w.freeze_quad) {
        rhi_pipeline *p = w.freeze_blit ? g.pipe_freeze_blit : g.pipe_freeze_overlay;
        if (p) {
            native_bind_pipeline(p);
            rhi_bind_texture(dev, w.freeze_src, 0);
            rhi_draw(dev, 6, (uint32_t)w.freeze_first);
        }
    } else {
        record_groups(w, hud_inline, actor_front);
    }
    rhi_gpu_zone_begin(dev, "sc.hud");
    if (!hud_inline) draw_hud(w);
    if (w.ut_count[9] > 0) {
        rhi_clear_depth(dev);
        draw_range(g.pipe_ut_opaque, w.ut_first[9], w.ut_count[9]);
    }
    draw_range(g.pipe_overlay_ut[0], w.ut_first[7], w.ut_count[7]);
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
    span_end(record);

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

const rhi_vertex *native_draw_vertices(void)
{
    return s_draw.out ? s_draw.out : s_vb;
}

void native_draw_reset_for_tests(void)
{
    native_draw_diag_reset_for_tests();
    native_texsel_reset_for_tests();
    native_material_reset_for_tests();
    const float wf = s_draw.capture_widen;
    memset(&s_draw, 0, sizeof s_draw);
    s_draw.capture_widen = wf;
}
