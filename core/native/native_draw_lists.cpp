// core/native/native_draw_lists.cpp: the scene draw's lists: the classification pass that puts
// each triangle into the lists of its slots, and the one pass over the scene that writes the
// vertices of every deferred list.
#include "core/native/native_draw_internal.h"
#include <cstddef>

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
static void classify(DrawWork &w)
{
    mask_table_build();
    const SceneTri *tris = w.tris;
    const int32_t n = w.n;
    DrawScratch &s = w.scratch;
    int32_t count[L_COUNT] = {};
    for (int32_t i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        if (i + CLASSIFY_AHEAD < n) {
            const char *ahead = (const char *)&tris[i + CLASSIFY_AHEAD];
            __builtin_prefetch(ahead + offsetof(SceneTri, textured));
            __builtin_prefetch(ahead + offsetof(SceneTri, category) + 3);
        }
        uint32_t m = mask_of(t);
        s.mask[i] = m;
        s.key[i] = tex_key(t);
        while (m) {
            count[__builtin_ctz(m)]++;
            m &= m - 1;
        }
    }
    int32_t at = 0;
    for (int l = 0; l < L_COUNT; l++) {
        w.list_at[l] = at;
        at += count[l];
    }
    w.list_at[L_COUNT] = at;
    int32_t fill[L_COUNT];
    memcpy(fill, w.list_at, sizeof fill);
    for (int32_t i = 0; i < n; i++)
        for (uint32_t m = s.mask[i]; m; m &= m - 1) s.lists[fill[__builtin_ctz(m)]++] = i;
}

void native_draw_classify(DrawWork &w)
{
    classify(w);
    w.deferred_mask = 0;
    w.split = native_tag_split_enabled();
    if (w.split) memset(w.scratch.aside_flag, 0, (size_t)w.n);
}

const int32_t *native_draw_list(const DrawWork &w, int l, int32_t *n)
{
    *n = w.list_at[l + 1] - w.list_at[l];
    return &w.scratch.lists[w.list_at[l]];
}

void native_draw_defer(DrawWork &w, int l, int32_t first, int32_t count, int uv,
                       const int32_t *rank)
{
    w.deferred[l] = {first, count, uv, rank};
    w.deferred_mask |= 1u << l;
}

void native_draw_append_list(DrawWork &w, int l, int uv)
{
    int32_t n;
    native_draw_list(w, l, &n);
    n = room_for(w, n);
    native_draw_defer(w, l, w.nv, n, uv, nullptr);
    w.nv += 3 * n;
}

// The pass over the scene: each triangle's vertices into every deferred list holding it. What
// it reads of a triangle (the vertices and the per-triangle words) lies in its first 128 bytes,
// fetched some way ahead: the hardware alone leaves the pass waiting on memory.
enum { WRITE_AHEAD = 16, WRITE_STREAM_AHEAD = 5 * 3 * (int)sizeof(rhi_vertex) };
static void write_deferred(DrawWork &w)
{
    const uint32_t lists = w.deferred_mask;
    if (!lists) return;
    const uint32_t *mask = w.scratch.mask;
    int32_t seen[L_COUNT] = {};
    for (int32_t i = 0; i < w.n; i++) {
        if (i + WRITE_AHEAD < w.n) {
            const char *ahead = (const char *)&w.tris[i + WRITE_AHEAD];
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 127);
        }
        for (uint32_t m = mask[i] & lists; m; m &= m - 1) {
            const int l = __builtin_ctz(m);
            const DeferredList &d = w.deferred[l];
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

// The one pass over the scene that writes the deferred lists counts as vertex writing.
void native_draw_write_deferred(DrawWork &w)
{
    SpanAccum vb_span = {w.span >= 0, 0};
    vb_span.start();
    write_deferred(w);
    vb_span.add("cmp.vb_tex");
}
