// core/native/paths/terrain/terrain_gpu_state.cpp: the terrain GPU cache's draw states, their stamps and
// selection, and the census and dump helpers.
#include "core/native/paths/terrain/terrain_gpu_state.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_scene_ring.h"
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Holds the terrain constants and sector entries of several scenes at once, so one scene can be
// filled while another is drawn. A begin call picks a state by stamp, clears it and makes it the
// filling target; tercache_set_sector then writes entries until tercache_end_state drops the
// target. tercache_select_state looks the stamp up and copies the whole state into g_selected. The
// draw code, the census and the dumps read that copy without the lock, so they belong on the
// thread that selects.
enum { KIND_NONE = 0, KIND_RING = 1, KIND_LIVE = 2, KIND_STAGED = 3 };

// Every state, the filling pointer and the selected copy change under g_lock: the simulation
// thread fills while the recording thread copies.
std::mutex g_lock;
// One state is about 58 KB, so the ring takes about 2.8 MB and each selection copies 58 KB under
// the lock.
TercacheState g_ring[TERCACHE_RING_STATES];
TercacheState g_staged, g_live, g_selected;
// Ring index where the next search for a reusable state starts.
int g_cursor;
// Points into the ring, g_staged or g_live; null outside a fill, which makes the fill calls do
// nothing.
TercacheState *g_filling;
int g_selected_flag, g_selected_kind;
TerrainGlobals g_build; // the begin's camera globals, made before the lock is taken

// Copies the bits rather than converting the number, because o[3] carries an integer in a float's
// place.
uint32_t flags_of(const TercacheSectorEntry &e)
{
    uint32_t f;
    memcpy(&f, &e.o[3], 4);
    return f;
}

// Positions, gains and biases stay from the record's earlier use; a zero flags word is what marks
// an entry empty. 0.0f has all bits clear, so it reads back as flags 0.
void clear_for_fill(TercacheState &s)
{
    memset(&s.globals, 0, sizeof s.globals);
    for (TercacheSectorEntry &e : s.sec)
        e.o[3] = 0.0f;
}

// The caller must hold g_lock. An in-between stamp with the top bit set goes to the ring, other
// in-between stamps to g_live, and the rest to g_staged.
TercacheState &state_for(uint32_t stamp, int inter)
{
    const uint32_t ctr = tercache_build_counter();
    if (inter && (stamp & 0x80000000u)) {
        int pick = g_cursor;
        // Takes the first state that is unused or whose scene has left the scene ring. With the
        // cursor at 47, 47 still held and 0 free, it picks 0 and the cursor moves to 1. If all 48
        // are held, the one at the cursor is overwritten.
        for (int i = 0; i < TERCACHE_RING_STATES; i++) {
            const int k = (g_cursor + i) % TERCACHE_RING_STATES;
            if (!g_ring[k].valid || !native_scene_ring_holds(g_ring[k].stamp)) {
                pick = k;
                break;
            }
        }
        TercacheState &s = g_ring[pick];
        if (env_switch_on(ENV_TC_DBG))
            fprintf(stderr, "[tc] state pick=%d for stamp=%08x (was %08x valid=%d) ctr=%u\n", pick,
                    stamp, s.stamp, (int)s.valid, ctr);
        g_cursor = (pick + 1) % TERCACHE_RING_STATES;
        s.stamp = stamp;
        s.valid = 1;
        s.ctr = ctr;
        return s;
    }
    TercacheState *s = &g_live;
    if (!inter) {
        // Keeps the previous staged scene selectable by its stamp while the staged record is
        // refilled. A rebuild with the same stamp leaves g_live alone.
        if (g_staged.valid && g_staged.stamp != stamp)
            g_live = g_staged;
        s = &g_staged;
    }
    s->stamp = stamp;
    s->valid = 1;
    s->ctr = ctr;
    return *s;
}

} // namespace

void tercache_states_reset(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    memset(g_ring, 0, sizeof g_ring);
    memset(&g_staged, 0, sizeof g_staged);
    memset(&g_live, 0, sizeof g_live);
    memset(&g_selected, 0, sizeof g_selected);
    g_cursor = 0;
    g_filling = nullptr;
    g_selected_flag = 0;
    g_selected_kind = KIND_NONE;
}

// Looks at the ring only; the staged and live states do not affect the floor.
void tercache_states_floor(uint32_t *floor, int *have, int *live_states)
{
    std::lock_guard<std::mutex> hold(g_lock);
    uint32_t oldest = 0;
    int any = 0, live = 0;
    for (const TercacheState &s : g_ring) {
        if (!s.valid || !native_scene_ring_holds(s.stamp))
            continue;
        live++;
        // The signed difference keeps the order right when the counter wraps: 1 minus 0xfffffffe
        // is 3, so 1 counts as newer.
        if (!any || (int32_t)(s.ctr - oldest) < 0)
            oldest = s.ctr;
        any = 1;
    }
    // Is 0 when no ring state is held, so have must be checked before the floor is used.
    if (floor)
        *floor = oldest;
    if (have)
        *have = any;
    if (live_states)
        *live_states = live;
}

void tercache_state_choose(uint32_t stamp, int inter)
{
    std::lock_guard<std::mutex> hold(g_lock);
    TercacheState &s = state_for(stamp, inter);
    clear_for_fill(s);
    g_filling = &s;
}

void tercache_fill_globals(const TerrainGlobals *globals)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_filling && globals)
        g_filling->globals = *globals;
}

void tercache_camera_globals(const TercacheCamera *cam, const float *folds, int32_t fold_count,
                             const float fog_range[2], TerrainGlobals *out)
{
    // Components not written below, among them tv_zero and the fourth matrix column, rely on this
    // clear.
    memset(out, 0, sizeof *out);
    float *rows[3] = {out->mrow0, out->mrow1, out->mrow2};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            rows[r][c] = cam->matrix[r * 3 + c];
    out->dcam_xy[0] = cam->pos[0];
    out->dcam_xy[1] = cam->pos[1];
    out->dcam_zf[0] = cam->pos[2];
    out->dcam_zf[1] = cam->fog_scale;
    out->dof_xy[0] = cam->ofx;
    out->dof_xy[1] = cam->ofy;
    out->dH[0] = cam->heff;
    out->dH[1] = cam->anim_alpha;
    out->dnear[0] = cam->near_z;
    out->dspare[0] = cam->h;
    out->fog[0] = cam->lod_base;
    // The bits are kept through the cast; tercache_dump_camera casts them back to print them.
    out->fog[1] = (int32_t)cam->variant;
    out->fog[2] = cam->cull;
    memcpy(out->sdv, cam->scroll, sizeof out->sdv);
    out->rim_cnt[0] = cam->portal_count;
    for (int i = 0; i < 3; i++)
        out->rim_oxyH[i] = cam->rim_proj[i];
    memcpy(out->rim_knobs, cam->rim_knobs, sizeof out->rim_knobs);
    memcpy(out->rim_abc, cam->planes, sizeof out->rim_abc);
    for (int p = 0; p < 6; p++)
        for (int i = 0; i < 3; i++) {
            out->rim_O[p][i] = cam->rim_o[p][i];
            out->rim_U[p][i] = cam->rim_u[p][i];
            out->rim_W[p][i] = cam->rim_v[p][i];
            out->cov_abc[p][i] = cam->cover_planes[p][i];
        }
    memcpy(out->rim_nrm, cam->rim_nrm, sizeof out->rim_nrm);
    memcpy(out->rim_bbox, cam->rim_bbox, sizeof out->rim_bbox);
    // Both arrays hold 6 times 16 points of two doubles, so portal p starts at point 16 * p.
    memcpy(out->rim_pv, cam->rim_outline, sizeof out->rim_pv);
    // 416 placements of 64 bytes fill hd_ent exactly: 26624 bytes, or 1664 rows of four floats. A
    // larger count would write past it.
    const int32_t n = fold_count < 0 ? 0 : fold_count > 416 ? 416 : fold_count;
    out->hd_lad[0] = fog_range ? fog_range[0] : 0.0f;
    out->hd_lad[1] = fog_range ? fog_range[1] : 0.0f;
    out->hd_lad[2] = (float)n;
    out->hd_lad[3] = n > 0 ? 1.0f : 0.0f;
    if (folds && n)
        memcpy(out->hd_ent, folds, (size_t)n * 64);
    out->cov_cnt[0] = cam->cover_count;
    out->cov_margin[0] = cam->plane_margin;
    for (int p = 0; p < 6; p++) {
        // The fourth component is free in cov_abc, so it carries the portal's point count.
        out->cov_abc[p][3] = (double)cam->cover_points[p];
        memcpy(out->cov_bbox[p], cam->cover_box[p], sizeof out->cov_bbox[p]);
        for (int k = 0; k < 16; k++) {
            out->cov_poly[16 * p + k][0] = cam->cover_outline[p][k][0];
            out->cov_poly[16 * p + k][1] = cam->cover_outline[p][k][1];
        }
    }
}

void tercache_begin_frame(const TercacheCamera *cam, uint32_t stamp, int inter)
{
    if (!tercache_enabled() || !cam)
        return;
    tercache_arena_begin_build();
    uint32_t floor;
    int have, live, released, held;
    // Takes and releases g_lock itself. std::mutex is not recursive, so this has to finish before
    // the lock is taken below, and it must run before state_for reuses a ring state.
    tercache_states_floor(&floor, &have, &live);
    tercache_arena_work_pending(have, floor, &released, &held);
    if (env_switch_on(ENV_TC_DBG))
        fprintf(stderr,
                "[tc] begin stamp=%08x ctr=%u floor=%u have=%d live_states=%d released=%d "
                "held=%d\n",
                stamp, tercache_build_counter(), floor, have, live, released, held);
    int32_t count = 0;
    float fog_range[2] = {0.0f, 0.0f};
    const NativeHdfoldRecord *folds = native_hdfold_slots(&count, fog_range);
    // Without fold records the count is passed as 0, so no placements are copied and the fold flag
    // in hd_lad stays 0.
    tercache_camera_globals(cam, (const float *)folds, folds ? count : 0, fog_range, &g_build);
    // Choice, clear and globals share one lock hold, so a selection cannot find the new stamp with
    // globals still missing.
    std::lock_guard<std::mutex> hold(g_lock);
    TercacheState &s = state_for(stamp, inter);
    clear_for_fill(s);
    s.globals = g_build;
    g_filling = &s;
}

// The globals stay zero unless tercache_fill_globals follows.
void tercache_begin_state(uint32_t stamp, int inter)
{
    if (!tercache_enabled())
        return;
    tercache_arena_swap_adopt();
    tercache_state_choose(stamp, inter);
}

void tercache_set_sector(int slot, float x, float y, float z, uint32_t flags, const float *fit)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_filling || slot < 0 || slot >= TERCACHE_SECTORS - 1)
        return;
    TercacheSectorEntry &e = g_filling->sec[slot];
    e.o[0] = x;
    e.o[1] = y;
    e.o[2] = z;
    memcpy(&e.o[3], &flags, 4);
    // Null keeps the gains and biases already in this record, which in a ring state may come from
    // another stamp.
    if (fit) {
        for (int i = 0; i < 3; i++) {
            e.gp[i] = fit[i];
            e.gq[i] = fit[3 + i];
        }
        e.gp[3] = e.gq[3] = 0.0f;
    }
}

// The state keeps its stamp and stays selectable; only further writes are cut off.
void tercache_end_state(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_filling = nullptr;
}

void tercache_select_state(uint32_t stamp)
{
    std::lock_guard<std::mutex> hold(g_lock);
    int kind = KIND_NONE;
    if (tercache_enabled()) {
        // Ring stamps have the top bit set, so other stamps skip the search. The order is ring,
        // live, staged, and the first match wins.
        if (stamp & 0x80000000u)
            for (const TercacheState &s : g_ring)
                if (s.valid && s.stamp == stamp) {
                    g_selected = s;
                    kind = KIND_RING;
                    break;
                }
        if (!kind && g_live.valid && g_live.stamp == stamp) {
            g_selected = g_live;
            kind = KIND_LIVE;
        }
        if (!kind && g_staged.valid && g_staged.stamp == stamp) {
            g_selected = g_staged;
            kind = KIND_STAGED;
        }
    }
    // Without a match g_selected keeps its old contents, but the cleared flag makes
    // tercache_selected return null.
    g_selected_flag = kind != KIND_NONE;
    g_selected_kind = kind;
    if (!kind && tercache_enabled() && g_live.valid && env_switch_on(ENV_TC_DBG))
        fprintf(stderr, "[tc] select stamp=%08x no state (live=%08x staged=%08x%s)\n", stamp,
                g_live.stamp, g_staged.valid ? g_staged.stamp : 0u,
                g_staged.valid ? "" : " invalid");
}

int tercache_state_selected(void)
{
    return g_selected_flag;
}

int tercache_state_kind(void)
{
    return g_selected_kind;
}

const TercacheState *tercache_selected(void)
{
    // Points at the shared copy, which the next successful selection overwrites.
    return g_selected_flag ? &g_selected : nullptr;
}

// Gives -1 with the cache off, 0 with no selection or no flags set, and 1 otherwise. It leaves out
// slot 511, which tercache_set_sector never writes.
int tercache_state_nonempty(void)
{
    if (!tercache_enabled())
        return -1;
    if (!g_selected_flag)
        return 0;
    for (int i = 0; i < TERCACHE_SECTORS - 1; i++)
        if (flags_of(g_selected.sec[i]))
            return 1;
    return 0;
}

void tercache_sector_census(int32_t *valid, int32_t *flag2, int32_t *flag4, int32_t *flag0x200,
                            int32_t bins[8])
{
    int32_t v = 0, f2 = 0, f4 = 0, f200 = 0, b[8] = {};
    if (g_selected_flag)
        for (const TercacheSectorEntry &e : g_selected.sec) {
            const uint32_t f = flags_of(e);
            // Entries without bit 0 are not counted at all. Flags 0x5207 add one to all four
            // counts and to bins[5].
            if (!(f & 1))
                continue;
            v++;
            f2 += (f >> 1) & 1;
            f4 += (f >> 2) & 1;
            f200 += (f >> 9) & 1;
            b[(f >> 12) & 7]++;
        }
    if (valid)
        *valid = v;
    if (flag2)
        *flag2 = f2;
    if (flag4)
        *flag4 = f4;
    if (flag0x200)
        *flag0x200 = f200;
    if (bins)
        memcpy(bins, b, sizeof b);
}

void tercache_dump_sectors(char *buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return;
    buffer[0] = 0;
    if (!g_selected_flag)
        return;
    int32_t at = 0;
    for (int i = 0; i < TERCACHE_SECTORS; i++) {
        const uint32_t f = flags_of(g_selected.sec[i]);
        if (!(f & 1))
            continue;
        // An item takes at most 8 characters, as in " 511:fff", so stopping below 24 free bytes
        // keeps snprintf from cutting one short and at below size.
        if (size - at < 24)
            break;
        // Prints the low 12 bits only: slot 12 with flags 0x5207 gives " 12:207".
        at += snprintf(buffer + at, (size_t)(size - at), " %d:%03x", i, f & 0xfff);
    }
}

int32_t tercache_dump_camera(char *buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return 0;
    // Read without checking the selection flag, so after a failed selection this shows the last
    // state copied.
    const TerrainGlobals &g = g_selected.globals;
    const int n = snprintf(buffer, (size_t)size,
                           "cam=%.0f,%.0f,%.0f of=%.1f,%.1f H=%.1f near=%.1f fog=%d gfl=%08x "
                           "cull=%d m0=%.3f,%.3f,%.3f m2=%.3f,%.3f,%.3f rim=%d cov=%d",
                           g.dcam_xy[0], g.dcam_xy[1], g.dcam_zf[0], g.dof_xy[0], g.dof_xy[1],
                           g.dH[0], g.dnear[0], g.fog[0], (uint32_t)g.fog[1], g.fog[2],
                           g.mrow0[0], g.mrow0[1], g.mrow0[2], g.mrow2[0], g.mrow2[1], g.mrow2[2],
                           g.rim_cnt[0], g.cov_cnt[0]);
    // snprintf returns the length it wanted, so a cut text reports what was stored: 200 wanted in
    // 64 bytes gives 63.
    return n < 0 ? 0 : (n < size ? n : size - 1);
}
