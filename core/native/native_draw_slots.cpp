// core/native/native_draw_slots.cpp: the scene draw's untextured slots: the seven draw groups
// with their material runs, the HUD and its plain slots, sky, worldfill and actorfront, and the
// portal records.
#include "core/native/native_draw_internal.h"
#include "core/native/native_layout.h"
#include <algorithm>
#include <cstdlib>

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

// Untextured draw groups, each slot followed by its material runs.
void native_draw_groups(DrawWork &w)
{
    const SceneTri *tris = w.tris;
    const int split = w.split;
    DrawScratch &s = w.scratch;
    for (int r = 0; r < 7; r++) {
        const DrawGroup &g = GROUPS[r];
        const int material_row = r != ROW_SHADOW && r != ROW_QADD;
        w.ut_first[g.ut_slot] = w.nv;
        int aside = 0;
        int32_t m;
        const int32_t *idx = native_draw_list(w, L_ROW0 + r, &m);
        if (split && material_row) {
            for (int32_t k = 0; k < m; k++) {
                const SceneTri &t = tris[idx[k]];
                if (set_aside(w, t, split)) {
                    s.aside[aside++] = idx[k];
                    s.aside_flag[idx[k]] = 1;
                } else if (g.blend == 0) {
                    append(w, t);
                }
            }
        } else if (g.blend == 0) {
            native_draw_append_list(w, L_ROW0 + r, UV_NONE);
        } else if (g.blend == 3) {
            native_draw_append_list(w, L_ROW0 + r, UV_SCREEN);
        }
        w.ut_count[g.ut_slot] = w.nv - w.ut_first[g.ut_slot];
        emit_material_runs(w, r, s.aside, aside);
    }
}

// HUD slot 6, back to front by mean depth, then the plain slots 7..10.
void native_draw_hud_slots(DrawWork &w)
{
    const SceneTri *tris = w.tris;
    NativeKeyIndex *keys = w.scratch.hud_keys;
    int32_t hud;
    const int32_t *hud_idx = native_draw_list(w, L_HUD, &hud);
    for (int32_t k = 0; k < hud; k++) {
        const SceneTri &t = tris[hud_idx[k]];
        keys[k] = {(t.v[0].z + t.v[1].z + t.v[2].z) / 3.0f, hud_idx[k]};
    }
    if (!w.in.hud_nosort) qsort(keys, (size_t)hud, sizeof *keys, native_cmp_key_desc);
    w.ut_first[6] = w.nv;
    for (int32_t k = 0; k < hud; k++) append(w, tris[keys[k].index]);
    w.ut_count[6] = w.nv - w.ut_first[6];
    static const int32_t PLAIN[][2] = {{7, L_OVERLAY}, {8, L_PANEL}, {9, L_HUD3D}, {10, L_GUARD}};
    for (const auto &p : PLAIN) {
        w.ut_first[p[0]] = w.nv;
        native_draw_append_list(w, p[1], UV_NONE);
        w.ut_count[p[0]] = w.nv - w.ut_first[p[0]];
    }
}

// Sky slot 11 with its material runs, worldfill 12, actorfront 14 (13 and 15 empty there).
void native_draw_backdrop_slots(DrawWork &w)
{
    const SceneTri *tris = w.tris;
    int32_t *aside_list = w.scratch.aside;
    w.ut_first[11] = w.nv;
    int aside = 0;
    int32_t sky;
    const int32_t *sky_idx = native_draw_list(w, L_SKY, &sky);
    if (w.split) {
        for (int32_t k = 0; k < sky; k++) {
            if (set_aside(w, tris[sky_idx[k]], w.split))
                aside_list[aside++] = sky_idx[k];
            else
                append(w, tris[sky_idx[k]]);
        }
    } else {
        native_draw_append_list(w, L_SKY, UV_NONE);
    }
    w.ut_count[11] = w.nv - w.ut_first[11];
    emit_material_runs(w, 11, aside_list, aside);
    w.ut_first[12] = w.nv;
    native_draw_append_list(w, L_FILL, UV_NONE);
    w.ut_count[12] = w.nv - w.ut_first[12];
    w.ut_first[13] = w.ut_first[15] = w.nv;
    w.ut_first[14] = w.nv;
    native_draw_append_list(w, L_FRONT, UV_NONE);
    w.ut_count[14] = w.nv - w.ut_first[14];
}

// One portal list's records: a record per stretch of one value written in a row, at most
// NATIVE_PORTAL_RECORDS_MAX (later stretches dropped).
static void build_portals(DrawWork &w, int list, int l)
{
    w.portal_count[list] = 0;
    int32_t n;
    const int32_t *idx = native_draw_list(w, l, &n);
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

// The portal masks' records, then the cycloramas'.
void native_draw_portal_slots(DrawWork &w)
{
    build_portals(w, 0, L_PMASK);
    build_portals(w, 1, L_CYCLORAMA);
}
