// core/native/native_draw_textured.cpp: the scene draw's textured slots and the texture sort
// they and the HUD's textured runs share.
#include "core/native/native_draw_internal.h"
#include <algorithm>
#include <cstdlib>

static int32_t s_sort_tmp[MAX_SCENE_TRIS];
static uint16_t s_sort_entry[MAX_SCENE_TRIS];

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
    static uint16_t order_idx[TABLE]; // the entries in use, in the order they were taken
    static int32_t start[TABLE];
    // Only the entries the last call took are cleared: a call sees a few states of the table's
    // thousand.
    static int last_distinct;
    for (int k = 0; k < last_distinct; k++) table[order_idx[k]].used = 0;
    last_distinct = 0;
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
            if (distinct + 1 > DISTINCT_MAX) {
                if (out != in) memcpy(out, in, (size_t)n * sizeof *out);
                native_cmp_set_tables(nullptr, tris);
                qsort(out, (size_t)n, sizeof *out, native_cmp_tri_texstate);
                return -1;
            }
            table[h] = {key, tag, 0, 1};
            order_idx[distinct++] = (uint16_t)h;
            last_distinct = distinct;
        }
        table[h].count++;
        s_sort_entry[i] = (uint16_t)h;
        last_h = h;
    }
    // Distinct states are told apart by key and tag alone, so the order they were taken in
    // does not change the sorted order.
    const int d = distinct;
    for (int i = 0; i < d; i++) order[i] = {table[order_idx[i]].key, table[order_idx[i]].tag};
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

// Textured slots: the indices collected in slot order until the buffer is full. A slot sorted by
// texture state puts each triangle at its rank, the others in list order; the pass over the
// scene writes them, except a sort past the table and a blend list regrouped or thinned for
// material runs, written here in their own order.
void native_draw_textured_slots(DrawWork &w)
{
    const SceneTri *tris = w.tris;
    const int split = w.split;
    DrawScratch &sc = w.scratch;
    SpanAccum sort_span = {w.span >= 0, 0}, vb_span = {w.span >= 0, 0};
    int32_t collected = 0;
    const int32_t tex_base = w.nv;
    const int32_t cap = (NATIVE_SCENE_VERTS - tex_base) / 3;
    for (int s = 0; s < NATIVE_DRAW_TEX_SLOTS; s++) {
        w.tex_index_at[s] = collected;
        int32_t m;
        const int32_t *idx = native_draw_list(w, L_TEX0 + s, &m);
        int32_t *dst = &sc.sorted[collected];
        int32_t count = 0;
        if (s == 11 && split) {
            // Untextured members set aside for a material run are drawn there.
            for (int32_t k = 0; k < m && collected + count < cap; k++)
                if (tris[idx[k]].textured || !sc.aside_flag[idx[k]]) dst[count++] = idx[k];
            idx = dst;
        } else {
            count = m < cap - collected ? m : cap - collected;
        }
        const int32_t first = tex_base + 3 * collected;
        rhi_vertex *o = &w.out[first];
        const int sorted = s == 0 || s == 2 || s == 3 || s == 9;
        int32_t *rank = &sc.rank[w.list_at[L_TEX0 + s]];
        if (sorted) sort_span.start();
        const int by_rank = sorted && texture_order(tris, idx, dst, rank, count,
                                                    [&](int i) { return sc.key[idx[i]]; }) == 0;
        if (sorted) sort_span.add("cmp.sort");
        vb_span.start();
        if (by_rank) {
            native_draw_defer(w, L_TEX0 + s, first, count, UV_TEXEL, rank);
        } else {
            if (!sorted && idx != dst) memcpy(dst, idx, (size_t)count * sizeof *dst);
            const int regroup = s == 11 && w.in.family_key_count > 0;
            if (regroup)
                regroup_by_family(dst, count, tris, w.in.family_keys, w.in.family_key_count);
            if (!sorted && !regroup && !(s == 11 && split)) {
                native_draw_defer(w, L_TEX0 + s, first, count, UV_TEXEL, nullptr);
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
}
