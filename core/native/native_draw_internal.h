// core/native/native_draw_internal.h: what the scene draw's files share: the working record
// every build step fills and the recording reads, the draw groups, the lists one classification
// pass sorts the triangles into, the vertex writers and the profiler spans. Display-owner thread
// (the benchmark's thread for native_draw_build).
#pragma once
#include "core/host/base/profiler.h"
#include "core/native/native_draw.h"
#include "core/native/native_helpers.h"
#include "core/native/native_scene.h"
#include <cstdint>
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

// What a triangle's u, v carry: nothing (untextured), its texels, or its screen position (the
// subtractive shadow slot).
enum UvSource { UV_NONE, UV_TEXEL, UV_SCREEN };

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

// What a draw takes from the scene's words, the freeze sources and the switches.
struct DrawInputs {
    uint32_t back, color_word, freeze_word;
    int freeze_blit;
    rhi_texture *freeze_src;
    // An in-between scene's blend list follows the family order of its canonical scene.
    const uint32_t *family_keys;
    int family_key_count;
    int hud_nosort; // the HUD slot in scene order, not back to front
};

// The per-triangle and per-list arrays of a build, each rewritten before it is read (never
// cleared).
struct DrawScratch {
    int32_t sorted[MAX_SCENE_TRIS]; // the textured slots' members, slot after slot
    int32_t aside[MAX_SCENE_TRIS];  // one slot's triangles set aside for material runs
    uint8_t aside_flag[MAX_SCENE_TRIS];
    NativeKeyIndex hud_keys[MAX_SCENE_TRIS];
    int32_t lists[3 * MAX_SCENE_TRIS]; // a triangle sits in at most three lists
    uint32_t mask[MAX_SCENE_TRIS];     // the lists of each triangle
    uint64_t key[MAX_SCENE_TRIS];      // texture state of each triangle
    // A sorted slot's rank of each of its members, at the member's place in lists.
    int32_t rank[3 * MAX_SCENE_TRIS];
};

// The draw's working set: one static record, rebuilt by every draw on the rendering thread.
// Everything before scratch is cleared at the start of a build.
struct DrawWork {
    DrawInputs in;
    const SceneTri *tris;
    int32_t n;
    int capture;
    int split; // tags split: material runs set aside
    int span;  // the profiler span open around the running step, or -1
    int32_t nv; // next free vertex
    rhi_vertex *out; // where the vertices go: the mapped slot of the scene buffer, or s_vb
    int32_t ut_first[NATIVE_DRAW_UT_SLOTS], ut_count[NATIVE_DRAW_UT_SLOTS];
    int32_t tex_first[NATIVE_DRAW_TEX_SLOTS], tex_count[NATIVE_DRAW_TEX_SLOTS];
    int32_t tex_index_at[NATIVE_DRAW_TEX_SLOTS]; // into scratch.sorted
    MaterialRun runs[NATIVE_MATERIAL_RUNS_MAX];
    int32_t run_count;
    PortalRecord portals[2][NATIVE_PORTAL_RECORDS_MAX];
    int32_t portal_count[2];
    int32_t list_at[L_COUNT + 1]; // each list's first place in scratch.lists
    DeferredList deferred[L_COUNT];
    uint32_t deferred_mask;
    int background, color_quad, freeze_quad;
    int32_t color_first, freeze_first;
    int color_mode;
    // PSX to NDC is affine: ndc = a x + b.
    float ax, bx, ay, by;
    float rect_l, rect_r, rect_t, rect_b;
    DrawScratch scratch;
};

// One step of the build: a pass over the scene or its lists that fills part of the record.
// span: the profiler span the step runs inside (consecutive steps of one name share it), or null.
struct DrawStep {
    const char *name;
    void (*run)(DrawWork &w);
    const char *span;
};

// Steps 4 to 13 of the draw: the record rebuilt for tris[0..n) and every vertex written into out
// (NATIVE_SCENE_VERTS of room) by the steps in their order. The number of vertices.
int32_t native_draw_run_steps(DrawWork &w, const DrawInputs &in, const SceneTri *tris, int32_t n,
                              int capture, rhi_vertex *out);

// The steps (native_draw_lists.cpp, native_draw_slots.cpp, native_draw_textured.cpp).
void native_draw_classify(DrawWork &w);
void native_draw_groups(DrawWork &w);
void native_draw_hud_slots(DrawWork &w);
void native_draw_backdrop_slots(DrawWork &w);
void native_draw_portal_slots(DrawWork &w);
void native_draw_textured_slots(DrawWork &w);
void native_draw_write_deferred(DrawWork &w);

// The members of list l in scene order; *n their count.
const int32_t *native_draw_list(const DrawWork &w, int l, int32_t *n);
// Gives the first count members of list l their place from vertex first on, written by
// native_draw_write_deferred; rank as in DeferredList.
void native_draw_defer(DrawWork &w, int l, int32_t first, int32_t count, int uv,
                       const int32_t *rank);
// Reserves room for the untextured triangles of list l in list order while there is room.
void native_draw_append_list(DrawWork &w, int l, int uv);

// ---- profiler spans ----

// The draw's spans, opened only while a trace records. Names are looked up per draw: a trace
// opened later numbers its names afresh. -1: not opened.
static inline int native_draw_span_begin(const char *name)
{
    if (!td_prof_enabled()) return -1;
    const int id = td_prof_name_id(name);
    if (id >= 0) td_prof_begin(id);
    return id;
}

static inline void native_draw_span_end(int id)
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

// ---- triangles and vertices ----

static inline uint64_t tex_key(const SceneTri &t)
{
    return (uint64_t)(uint32_t)t.tpage_y << 43 | (uint64_t)(uint32_t)t.tpage_x << 32 |
           (uint64_t)(uint32_t)t.clut_y << 22 | (uint64_t)(uint32_t)t.clut_x << 11 |
           (uint64_t)(uint32_t)t.bpp;
}

static inline int blend_of(const SceneTri &t)
{
    return t.blend > 4 ? 0 : t.blend;
}

static inline uint32_t material_key_tag(uint32_t tag)
{
    return tag >> 28 == SCENE_GROUP_TERRAIN ? tag & 0xFFFF0000u : tag;
}

static inline uint32_t float_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

static inline float bits_float(uint32_t u)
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

static inline void put_tri(DrawWork &w, const SceneTri &t)
{
    put_tri_at<UV_NONE>(&w.out[w.nv], t, w, 0);
    w.nv += 3;
}

// How many of m triangles fit from the next free vertex on (a triangle is appended while the
// next free vertex is at most LAST_TRI_VERTEX; later ones are dropped).
static inline int32_t room_for(const DrawWork &w, int32_t m)
{
    if (w.nv > LAST_TRI_VERTEX) return 0;
    const int32_t fit = (LAST_TRI_VERTEX - w.nv) / 3 + 1;
    return m < fit ? m : fit;
}

static inline void append(DrawWork &w, const SceneTri &t)
{
    if (w.nv > LAST_TRI_VERTEX) return;
    put_tri(w, t);
}
