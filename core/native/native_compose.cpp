// core/native/native_compose.cpp: the compose pass (direct path), the key passes and their
// targets, the freeze verdict.
#include "core/native/native_compose.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/native/native_draw.h"
#include "core/native/native_layout.h"
#include "core/native/native_overlay_lists.h"
#include "core/native/native_overlays.h"
#include "core/native/native_postfx.h"
#include "core/native/native_ui_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_ssaa.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

// Turns the selected scene into four triangle lists, draws them into the key targets, then draws
// the picture itself and reports which kind of picture was shown. native_ensure_key_targets has to
// run between frames, since it will not reallocate inside one. native_compose then settles the
// terrain state, runs native_key_passes (or the supersampled path), opens the main pass and draws
// scene, post-effects and 2D layers in that order. The functions share s_cmp and the static list
// buffers, so list building is not re-entrant, and each build for a class overwrites that class's
// previous list.
static const char TAG[] = "native";

// A multiple of three: 393231 vertices are 131077 whole triangles per list. The nv + 3 checks can
// therefore fill a list exactly and never leave part of a triangle behind.
enum : int32_t { KEY_LIST_MAX = 393231 };

// Display-owner thread.
struct ComposeState {
    // Slot c belongs to list class c. Slots 0 to 2 are render targets with a sampled depth; slot
    // 3, the rank target, is a plain render target.
    rhi_texture *key[4];
    int32_t key_w, key_h;
    // The target holds its clear alone (its last pass drew nothing): an empty pass is skipped.
    int key_clear[4];
    // Set at the first deferred request, so the warning is logged once and not at every frame that
    // asks.
    int mid_frame_warned;
    // The key vertex buffer's running base and the frame it belongs to.
    int32_t key_base;
    // A change of this counter sends key_base back to 0; key_frame_set covers the first call, when
    // no frame number has been stored yet.
    uint64_t key_frame;
    int key_frame_set;
    int kind; // the stored present kind
    int kind_stored;
    // Diagnostic switches, read once.
    int switches_read, freeze_dbg, key_dbg, key_px_set, rank_dbg;
    // The pointer env_switch_text returned, kept without a copy and not freed here.
    const char *key_dump;
    float key_px[2];
    // The last key passes' class lists, for the scene draw's comparison.
    int lists_stored;
    // Classes 0 to 2 only; the rank list is not offered for comparison.
    int32_t list_count[3];
    const SceneTri *list_scene;
    int32_t list_n;
    int list_capture;
};
static ComposeState s_cmp;

// The lists stay here after they are uploaded, because native_key_last_list hands out pointers
// into them. They hold until the next native_key_passes.
static rhi_vertex s_key_verts[4][KEY_LIST_MAX];
static NativeKeyRun s_key_runs[4][NATIVE_KEY_RUNS_MAX];
// Scratch for one build: the scene indices of the textured members, first in scene order, then
// sorted by texture state. The four classes use it in turn.
static int32_t s_key_tex[MAX_SCENE_TRIS];

const char *native_present_kind_name(int kind)
{
    // Indexed by present kind. Other values give "?", among them the -1 that
    // native_compose_take_kind returns when nothing is stored.
    static const char *const NAMES[4] = {"scene", "vram-fb", "refcore-ref", "clear"};
    return kind >= 0 && kind < 4 ? NAMES[kind] : "?";
}

// ---- key lists ----

struct Box {
    float x0, y0, x1, y1;
};

static Box tri_box(const SceneTri &t)
{
    Box b = {t.v[0].x, t.v[0].y, t.v[0].x, t.v[0].y};
    for (int k = 1; k < 3; k++) {
        if (t.v[k].x < b.x0) b.x0 = t.v[k].x;
        if (t.v[k].x > b.x1) b.x1 = t.v[k].x;
        if (t.v[k].y < b.y0) b.y0 = t.v[k].y;
        if (t.v[k].y > b.y1) b.y1 = t.v[k].y;
    }
    return b;
}

static int overlaps(const Box &a, const Box &b)
{
    // Touching edges count as an overlap: x ranges 0..10 and 10..20 meet.
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

static int opaque(const SceneTri &t)
{
    // Blend values 1 to 4 keep a triangle out of every key list; it can then only matter through
    // the boxes of key_boxes.
    return t.blend == 0 || t.blend > 4;
}

// The key lists read the whole scene in order and then their textured triangles by texture
// state; the hardware alone leaves both walks waiting on memory, so the triangle some places
// ahead is fetched early (all of it: the words the choice reads lie past the vertices).
enum { KEY_SCAN_AHEAD = 32, KEY_SORTED_AHEAD = 12 };
static inline void prefetch_tri(const SceneTri *t)
{
    // Touches the triangle at 64-byte steps and at its last byte, so that its tail is fetched too
    // whatever the alignment. These are hints alone and do not change the result.
    const char *p = (const char *)t;
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
    __builtin_prefetch(p + sizeof(SceneTri) - 1);
}

// The additive boxes class 2 tests player triangles against: the first 64 one by one, the rest
// merged into one union box.
struct KeyBoxes {
    enum { MAX = 64 };
    Box box[MAX];
    // uni means something only while have_union is set. With 70 additive triangles, 64 keep their
    // own box and the last 6 share uni, which may also cover gaps between them and so take in more
    // player triangles than separate boxes would.
    int n, have_union;
    Box uni;
};

static void key_boxes(const SceneTri *tris, int32_t n, KeyBoxes *b)
{
    for (int32_t i = 0; i < n; i++) {
        if (i + KEY_SCAN_AHEAD < n) prefetch_tri(&tris[i + KEY_SCAN_AHEAD]);
        const SceneTri &t = tris[i];
        // Only blend mode 2 with koff above 0.25 and a rank of -1.5 or lower gives a box; a
        // triangle with rank -1 is passed over.
        if (t.blend != 2 || t.koff <= 0.25f || t.rank > -1.5f) continue;
        const Box x = tri_box(t);
        if (b->n < KeyBoxes::MAX) {
            b->box[b->n++] = x;
        } else if (!b->have_union) {
            b->have_union = 1;
            b->uni = x;
        } else {
            if (x.x0 < b->uni.x0) b->uni.x0 = x.x0;
            if (x.y0 < b->uni.y0) b->uni.y0 = x.y0;
            if (x.x1 > b->uni.x1) b->uni.x1 = x.x1;
            if (x.y1 > b->uni.y1) b->uni.y1 = x.y1;
        }
    }
}

// Whether the opaque triangle t belongs to the list of class cls.
static int key_take(const SceneTri &t, int cls, const KeyBoxes &b)
{
    // The classes are not exclusive: an opaque world triangle with koff 1, a non-zero actor_key
    // and rank 1 goes into lists 0, 1 and 3. A cls outside 0 to 2 is treated as the rank class.
    switch (cls) {
    case 0:
        return t.category == SCENE_CAT_WORLD && t.koff > 0.25f;
    case 1:
        return t.actor_key != 0 && t.koff > 0.25f;
    case 2:
        if (t.category == SCENE_CAT_ACTOR) return t.koff > 0.25f;
        // Player triangles go by hero_key, not koff, and join only where their box meets an
        // additive one. Their choice thus depends on other triangles of the scene, which is why
        // build_key_list will not keep a run that holds them.
        if (t.category == SCENE_CAT_PLAYER && t.hero_key > 0.25f) {
            const Box x = tri_box(t);
            for (int k = 0; k < b.n; k++)
                if (overlaps(x, b.box[k])) return 1;
            return b.have_union && overlaps(x, b.uni);
        }
        return 0;
    default:
        return t.rank >= 0.5f;
    }
}

static void key_vertices(const SceneTri &t, int cls, int with_texture, rhi_vertex *out)
{
    // The rank class has its own vertex form; the other three share one that takes the class as an
    // argument.
    if (cls == 3)
        native_tri_rank_vertices(&t, with_texture, out);
    else
        native_tri_key_vertices(&t, cls, with_texture, out);
}

// What a list made of a scene's kept run (SceneKeptRun), for the next scene holding the same run
// under the same mapping: the run's untextured vertices in scene order, its textured members
// (run-relative, in scene order) and their vertices drawn with texture. The order of the
// textured members among the scene's others is sorted again every time: it follows the whole
// tag, and the run's material slot bits may change.
struct KeyKeep {
    // Set only at the end of a complete recording, so a keep that was partly filled is never
    // reused.
    int valid;
    uint32_t serial, transform;
    int32_t count;
    float ndc[NATIVE_NDC_INPUTS];
    std::vector<rhi_vertex> untextured;
    std::vector<int32_t> textured;
    // Needed because the textured triangles are drawn in sorted order while their vertices are
    // kept in scene order: it leads from a triangle back to its three entries in textured_verts.
    std::vector<int32_t> member_at; // per run triangle: its place among textured, -1 for none
    std::vector<rhi_vertex> textured_verts;
};
static KeyKeep s_keep[4];

// The list of class cls; with a run and its keep, the run's part is taken from the keep when it
// holds the run, else made and kept.
static int build_key_list(const SceneTri *tris, int32_t n, int cls, rhi_vertex *verts,
                          int32_t *untextured_count, NativeKeyRun *runs, int32_t *run_count,
                          const SceneKeptRun *run, KeyKeep *keep)
{
    *untextured_count = 0;
    *run_count = 0;
    // An empty scene gives an empty list with both counts already 0. The keep is left as it was.
    if (!tris || n <= 0) return 0;
    KeyBoxes boxes;
    boxes.n = 0;
    boxes.have_union = 0;
    boxes.uni = {};
    // Only class 2 looks at the boxes, so the other classes are spared this extra walk over the
    // scene.
    if (cls == 2) key_boxes(tris, n, &boxes);
    int32_t r0 = -1, r1 = -1;
    int reuse = 0, record = 0;
    // A serial of 0 marks a run that cannot be recognised again. The count is compared with n -
    // first instead of adding first and count, so a large count cannot overflow the test.
    if (run && keep && run->serial && run->first >= 0 && run->count > 0 &&
        run->count <= n - run->first) {
        float ndc[NATIVE_NDC_INPUTS];
        native_psx_to_ndc_inputs(ndc);
        r0 = run->first;
        r1 = run->first + run->count;
        // Serial, transform, count and the mapping inputs must all match. The inputs are compared
        // byte by byte, so even a tiny change of the mapping makes the run afresh instead of
        // drawing stale positions.
        reuse = keep->valid && keep->serial == run->serial && keep->transform == run->transform &&
                keep->count == run->count && !memcmp(keep->ndc, ndc, sizeof ndc);
        record = !reuse;
        if (record) {
            // Withdrawn before the old content is overwritten; it comes back only when both loops
            // below have finished without missing a member.
            keep->valid = 0;
            keep->serial = run->serial;
            keep->transform = run->transform;
            keep->count = run->count;
            memcpy(keep->ndc, ndc, sizeof ndc);
            keep->untextured.clear();
            keep->textured.clear();
            keep->member_at.assign((size_t)run->count, -1);
        }
    }
    // A record that missed a member (a full list) or whose choice looked outside the run (the
    // player triangles against the additive boxes) is not kept.
    int complete = 1;
    // nv counts vertices written so far, untextured ones first and textured ones after them; ntex
    // counts the indices in s_key_tex.
    int32_t nv = 0, ntex = 0;
    // The run's untextured vertices are the ones written while the scan is inside it.
    int32_t run_nv0 = 0, run_nv1 = -1;
    for (int32_t i = 0; i < n; i++) {
        // Remembers where in verts the run's vertices begin and end, so they can be copied to the
        // keep in one piece after the scan.
        if (record && i == r0) run_nv0 = nv;
        if (record && i == r1) run_nv1 = nv;
        if (i == r0 && reuse) {
            const int32_t ut = (int32_t)keep->untextured.size();
            const int32_t tx = (int32_t)keep->textured.size();
            // The run is taken whole or not at all. If it does not fit, its triangles are walked
            // one by one below; record is still 0 then, so the keep stays valid for a later scene
            // with more room.
            if (nv + ut <= KEY_LIST_MAX && ntex + tx <= MAX_SCENE_TRIS) {
                if (ut)
                    memcpy(&verts[nv], keep->untextured.data(), (size_t)ut * sizeof(rhi_vertex));
                nv += ut;
                for (const int32_t rel : keep->textured)
                    s_key_tex[ntex++] = r0 + rel;
                // The loop's own increment then lands on the first triangle after the run: with
                // first 100 and count 50, i becomes 149 and the scan goes on at 150.
                i = r1 - 1;
                continue;
            }
            // No room for the whole run: it is made afresh, as a fresh list leaves it.
            reuse = 0;
        }
        if (i + KEY_SCAN_AHEAD < n) prefetch_tri(&tris[i + KEY_SCAN_AHEAD]);
        const SceneTri &t = tris[i];
        if (!opaque(t)) continue;
        const int in_run = record && i >= r0 && i < r1;
        // Tested before key_take on purpose: a player triangle left out now could be taken in the
        // next scene, when the additive boxes have moved, so its mere presence spoils the record.
        if (in_run && cls == 2 && t.category == SCENE_CAT_PLAYER && t.hero_key > 0.25f)
            complete = 0;
        if (!key_take(t, cls, boxes)) continue;
        if (t.textured) {
            if (ntex < MAX_SCENE_TRIS) {
                if (in_run) {
                    // The place is read before the push, so it is the index the new member gets.
                    keep->member_at[(size_t)(i - r0)] = (int32_t)keep->textured.size();
                    keep->textured.push_back(i - r0);
                }
                s_key_tex[ntex++] = i;
            } else if (in_run) {
                complete = 0;
            }
        } else if (nv + 3 <= KEY_LIST_MAX) {
            // Untextured triangles are written at once, which puts them at the front of the list,
            // where one draw covers them all. Textured ones wait for the sort.
            key_vertices(t, cls, 0, &verts[nv]);
            nv += 3;
        } else if (in_run) {
            complete = 0;
        }
    }
    *untextured_count = nv;
    if (record) {
        // When the run reaches the end of the scene, the scan never stands at r1 and its end was
        // not noted; it is then the current vertex count.
        if (run_nv1 < 0) run_nv1 = nv;
        keep->untextured.assign(verts + run_nv0, verts + run_nv1);
        // Only makes room. The second loop fills the entries in sorted order, each at the place
        // member_at gives.
        keep->textured_verts.resize(3 * keep->textured.size());
    }
    // Brings triangles of equal texture state together, so that each group becomes one run and one
    // draw.
    native_sort_by_texture(tris, s_key_tex, ntex);
    int32_t nruns = 0, texture_runs = 0;
    const SceneTri *prev = nullptr;
    int32_t k = 0;
    for (; k < ntex && nv + 3 <= KEY_LIST_MAX; k++) {
        if (k + KEY_SORTED_AHEAD < ntex) prefetch_tri(&tris[s_key_tex[k + KEY_SORTED_AHEAD]]);
        const int32_t i = s_key_tex[k];
        const SceneTri &t = tris[i];
        // Once the run with bpp -1 is open, all remaining triangles go into it whatever their
        // texture state.
        const int untextured_tail = nruns > 0 && runs[nruns - 1].bpp == -1;
        if (!untextured_tail && (!prev || !native_tri_same_state(prev, &t, 0))) {
            // One slot is held back for the untextured tail. If NATIVE_KEY_RUNS_MAX were 4, three
            // texture states would get runs of their own and everything from the fourth on would
            // share the last one.
            if (texture_runs < NATIVE_KEY_RUNS_MAX - 1) {
                runs[nruns++] = {nv, 0, t.tpage_x, t.tpage_y, t.clut_x, t.clut_y, t.bpp};
                texture_runs++;
            } else {
                runs[nruns++] = {nv, 0, 0, 0, 0, 0, -1};
            }
        }
        const int with_texture = runs[nruns - 1].bpp != -1;
        // Stays -1 for triangles outside the run, and for the whole scene when the run is neither
        // reused nor recorded.
        const int32_t at =
            (reuse || record) && i >= r0 && i < r1 ? keep->member_at[(size_t)(i - r0)] : -1;
        // The kept vertices are in textured form, so a triangle that falls into the untextured
        // tail is computed again instead of copied.
        if (reuse && at >= 0 && with_texture) {
            memcpy(&verts[nv], &keep->textured_verts[3 * (size_t)at], 3 * sizeof(rhi_vertex));
        } else {
            key_vertices(t, cls, with_texture, &verts[nv]);
            if (record && at >= 0) {
                // The keep gets the textured form even if this list drew the triangle in the tail,
                // because the next scene may have a run free for it.
                rhi_vertex *kept = &keep->textured_verts[3 * (size_t)at];
                if (with_texture)
                    memcpy(kept, &verts[nv], 3 * sizeof(rhi_vertex));
                else
                    key_vertices(t, cls, 1, kept);
            }
        }
        nv += 3;
        runs[nruns - 1].count += 3;
        prev = &t;
    }
    // The vertex list filled up before all textured triangles were written, so some kept entries
    // may never have been filled and the record must not be used.
    if (k < ntex) complete = 0;
    if (record) keep->valid = complete;
    *run_count = nruns;
    return nv;
}

int native_build_key_list(const SceneTri *tris, int32_t n, int capture, int cls, rhi_vertex *verts,
                          int32_t *untextured_count, NativeKeyRun *runs, int32_t *run_count)
{
    (void)capture;
    // No run and no keep: every vertex is computed from the scene, and the kept runs of the other
    // entry point stay untouched.
    return build_key_list(tris, n, cls, verts, untextured_count, runs, run_count, nullptr, nullptr);
}

int native_build_key_list_kept(const SceneTri *tris, int32_t n, int capture, int cls,
                               const SceneKeptRun *run, rhi_vertex *verts,
                               int32_t *untextured_count, NativeKeyRun *runs, int32_t *run_count)
{
    (void)capture;
    // Each class has its own keep, as the same run gives different members and vertices per class.
    // An index outside 0 to 3 gets none and is built in full.
    KeyKeep *keep = cls >= 0 && cls < 4 ? &s_keep[cls] : nullptr;
    return build_key_list(tris, n, cls, verts, untextured_count, runs, run_count, run, keep);
}

// ---- key targets ----

rhi_texture *native_key_target(int i)
{
    // Callers count the targets from 1: i = 1 gives slot 0 and i = 4 the rank target. Others, 0
    // included, give null.
    return i >= 1 && i <= 4 ? s_cmp.key[i - 1] : nullptr;
}

int native_key_targets_ready(void)
{
    return s_cmp.key[0] && s_cmp.key[1] && s_cmp.key[2] && s_cmp.key[3];
}

static void destroy_key_targets(void)
{
    for (rhi_texture *&t : s_cmp.key) {
        rhi_destroy_texture(g_native.dev, t);
        t = nullptr;
    }
    // New targets have not been cleared by a pass yet. Without this reset, an empty pass could be
    // skipped and leave a target with undefined content.
    memset(s_cmp.key_clear, 0, sizeof s_cmp.key_clear);
}


void native_ensure_key_targets(int32_t extra_w, int32_t extra_h)
{
    const NativeState &g = g_native;
    if (!g.active || !g.pipe_terrain_key || !g.key_vb) return;
    int32_t w = g.window_w, h = g.window_h;
    uint32_t rw = 0, rh = 0;
    // The targets must cover the largest surface a key pass may be asked for: window, render
    // target or the caller's extra size, each axis on its own.
    if (rhi_texture_size(native_render_target(), &rw, &rh)) {
        if ((int32_t)rw > w) w = (int32_t)rw;
        if ((int32_t)rh > h) h = (int32_t)rh;
    }
    if (extra_w > w) w = extra_w;
    if (extra_h > h) h = extra_h;
    if (w <= 0 || h <= 0) return;
    // Larger targets are kept, since native_key_passes limits its viewport to the part it needs.
    if (native_key_targets_ready() && s_cmp.key_w >= w && s_cmp.key_h >= h) return;
    // Targets are not replaced inside a frame, where recorded passes may still refer to them. The
    // old ones stay in use until a call between frames.
    if (rhi_frame_active(g.dev)) {
        if (!s_cmp.mid_frame_warned) {
            s_cmp.mid_frame_warned = 1;
            tindrel_logf(TD_LOG_WARN, TAG,
                         "key-contest targets %dx%d requested mid-frame (have %dx%d); allocation "
                         "deferred to the next resource pass",
                         w, h, s_cmp.key_w, s_cmp.key_h);
        }
        return;
    }
    // The size never shrinks on either axis, so changing requests cannot cause endless
    // reallocation: holding 1920x1080 and asked for 1000x2000, it makes 1920x2000.
    if (s_cmp.key_w > w) w = s_cmp.key_w;
    if (s_cmp.key_h > h) h = s_cmp.key_h;
    // The GPU may still be working with the old targets, so it has to finish before they are
    // destroyed.
    rhi_wait_idle(g.dev);
    destroy_key_targets();
    for (int i = 0; i < 3; i++)
        s_cmp.key[i] = rhi_create_render_target_sampled_depth(g.dev, (uint32_t)w, (uint32_t)h);
    s_cmp.key[3] = rhi_create_render_target(g.dev, (uint32_t)w, (uint32_t)h);
    // All four or none: after a partial failure the ones that were made are released, and the next
    // call tries again.
    if (!native_key_targets_ready()) {
        destroy_key_targets();
        s_cmp.key_w = s_cmp.key_h = 0;
        tindrel_logf(TD_LOG_WARN, TAG,
                     "key-contest targets %dx%d could not be allocated; scene draws are undefined",
                     w, h);
        return;
    }
    s_cmp.key_w = w;
    s_cmp.key_h = h;
}

// ---- key passes ----

static void read_switches(void)
{
    if (s_cmp.switches_read) return;
    s_cmp.switches_read = 1;
    s_cmp.freeze_dbg = env_switch_on(ENV_FREEZE_DBG);
    s_cmp.key_dbg = env_switch_on(ENV_TERRAIN_KEY_DBG);
    s_cmp.rank_dbg = env_switch_on(ENV_MOBY_RANK_DBG);
    s_cmp.key_dump = env_switch_text(ENV_TERRAIN_KEY_DUMP);
    const char *px = env_switch_text(ENV_TERRAIN_KEY_PX);
    // Both numbers are needed: "160,120" sets the probe point, "160" alone leaves it off.
    s_cmp.key_px_set = px && sscanf(px, "%f,%f", &s_cmp.key_px[0], &s_cmp.key_px[1]) == 2;
}

// The view depth a key depth d stands for.
static float key_view_depth(float d)
{
    // The inverse of d = z / (z + 4096): depth 0.5 stands for 4096 and 0.75 for 12288. It grows
    // without bound as d nears 1.
    return 4096.0f * d / (1.0f - d);
}

// The class-0 key triangles (m vertices): the pass line, the dump file and the probe point.
static void key_diagnostics(const rhi_vertex *v, int32_t m, uint32_t vw, uint32_t vh, int capture,
                            float px, float py)
{
    const unsigned f = (unsigned)native_scene_frame();
    if (s_cmp.key_dbg)
        fprintf(stderr, "[keypass f=%u] vw=%d vh=%d tris=%d\n", f, (int)vw, (int)vh, m / 3);
    if (s_cmp.key_dump) {
        // Opened for appending, so passes follow each other, each under its own header line. A row
        // holds the three x,y pairs and the depth of the first vertex alone.
        if (FILE *fp = fopen(s_cmp.key_dump, "a")) {
            fprintf(fp, "# pass vw=%d vh=%d fe=%d m=%d\n", (int)vw, (int)vh, capture, m);
            for (int32_t i = 0; i + 2 < m; i += 3)
                fprintf(fp, "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.8f\n", v[i].pos[0], v[i].pos[1],
                        v[i + 1].pos[0], v[i + 1].pos[1], v[i + 2].pos[0], v[i + 2].pos[1],
                        v[i].pos[2]);
            fclose(fp);
        }
    }
    if (!s_cmp.key_px_set) return;
    for (int32_t i = 0; i + 2 < m; i += 3) {
        const rhi_vertex *t = &v[i];
        const float K = key_view_depth(t[0].pos[2]);
        float side[3];
        for (int k = 0; k < 3; k++) {
            const rhi_vertex &a = t[k], &b = t[(k + 1) % 3];
            // The cross product tells on which side of the edge from a to b the probe point lies;
            // 0 is on the edge.
            side[k] = (b.pos[0] - a.pos[0]) * (py - a.pos[1]) -
                      (b.pos[1] - a.pos[1]) * (px - a.pos[0]);
        }
        // Inside means the three sides agree in sign. Both signs are accepted because the winding
        // is not fixed, and points on an edge count as covered.
        const int covers = (side[0] >= 0 && side[1] >= 0 && side[2] >= 0) ||
                           (side[0] <= 0 && side[1] <= 0 && side[2] <= 0);
        if (covers) {
            fprintf(stderr, "[keycover] K=%.0f xy=(%.3f,%.3f)(%.3f,%.3f)(%.3f,%.3f)\n", K,
                    t[0].pos[0], t[0].pos[1], t[1].pos[0], t[1].pos[1], t[2].pos[0], t[2].pos[1]);
            continue;
        }
        float x0 = t[0].pos[0], x1 = x0, y0 = t[0].pos[1], y1 = y0;
        for (int k = 1; k < 3; k++) {
            x0 = fminf(x0, t[k].pos[0]);
            x1 = fmaxf(x1, t[k].pos[0]);
            y0 = fminf(y0, t[k].pos[1]);
            y1 = fmaxf(y1, t[k].pos[1]);
        }
        // Of the triangles that miss the point, only large visible ones are printed: wider than
        // 0.8 of the 2 units NDC spans, and with a box that reaches into -1..1 on both axes.
        if (x1 - x0 > 0.8f && x1 > -1.0f && x0 < 1.0f && y1 > -1.0f && y0 < 1.0f)
            fprintf(stderr, "[keytri] K=%.0f x=[%.2f,%.2f] y=[%.2f,%.2f]\n", K, x0, x1, y0, y1);
    }
}

static void key_draw_runs(int32_t first, int32_t untextured, const NativeKeyRun *runs,
                          int32_t nruns, rhi_pipeline *plain, rhi_pipeline *cutout)
{
    rhi_device *dev = g_native.dev;
    rhi_bind_vertex_buffer(dev, g_native.key_vb);
    rhi_bind_pipeline(dev, plain);
    if (untextured > 0) rhi_draw(dev, (uint32_t)untextured, (uint32_t)first);
    rhi_pipeline *bound = plain;
    for (int32_t i = 0; i < nruns; i++) {
        const NativeKeyRun &r = runs[i];
        if (r.count <= 0) continue;
        // The plain pipeline also serves textured runs when there is no cutout pipeline or no VRAM
        // image to sample; they are then drawn as full triangles.
        rhi_pipeline *p = r.bpp == -1 || !cutout || !g_native.vram_image ? plain : cutout;
        if (p != bound) {
            rhi_bind_pipeline(dev, p);
            if (p == cutout) rhi_bind_texture(dev, g_native.vram_image, 0);
            bound = p;
        }
        // The page and palette position differ from run to run, so the constants are pushed for
        // each one even when the pipeline stays bound.
        if (p == cutout) {
            const int32_t push[5] = {r.tpage_x, r.tpage_y, r.clut_x, r.clut_y, r.bpp};
            rhi_push_constants(dev, push, sizeof push);
        }
        // Run positions count from the start of their list, and first is where that list lies in
        // the shared buffer: a list at 300 with a run at 60 draws from vertex 360.
        rhi_draw(dev, (uint32_t)r.count, (uint32_t)(first + r.first));
    }
}

void native_key_passes(int capture, int32_t width, int32_t height)
{
    const NativeState &g = g_native;
    // The three depth classes are required; the rank target and its pipeline are optional and are
    // checked separately below.
    if (!g.active || !g.pipe_terrain_key || !g.key_vb || !s_cmp.key[0] || !s_cmp.key[1] ||
        !s_cmp.key[2])
        return;
    rhi_device *dev = g.dev;
    const uint64_t frame = rhi_frame_counter(dev);
    // The passes may run more than once in a frame. Later ones append to the vertex buffer, so
    // they do not overwrite vertices that draws already recorded in this frame still need.
    if (!s_cmp.key_frame_set || frame != s_cmp.key_frame) {
        s_cmp.key_frame_set = 1;
        s_cmp.key_frame = frame;
        s_cmp.key_base = 0;
    }
    int32_t n = 0;
    uint32_t back = 0;
    const SceneTri *tris = native_scene_select(&n, &back, nullptr, nullptr, nullptr, nullptr);
    // Capture mode is on while the probe point and the lists are worked out, and is switched off
    // again before anything is drawn.
    if (capture) native_set_capture_mode(1, native_capture_widen());
    NativeLayoutParams lp;
    native_layout_params(&lp);
    // The probe point under the mapping the key lists are built with.
    read_switches();
    float probe[2] = {};
    if (s_cmp.key_px_set) native_psx_to_ndc(s_cmp.key_px[0], s_cmp.key_px[1], &probe[0], &probe[1]);
    int32_t count[4] = {}, ut[4] = {}, nruns[4] = {};
    const int ranked = s_cmp.key[3] && g.pipe_moby_rank;
    // The live scene's kept run: its part of each list is taken from the last list holding it.
    SceneKeptRun kept;
    // The run's indices refer to the live scene's triangles. When another scene was selected they
    // would point at the wrong ones, so no run is passed.
    const SceneKeptRun *run =
        tris && tris == native_scene_tris() && native_scene_kept_run(&kept) ? &kept : nullptr;
    for (int c = 0; c < 4; c++)
        if (c < 3 || ranked)
            count[c] = native_build_key_list_kept(tris, n, capture, c, run, s_key_verts[c], &ut[c],
                                                  s_key_runs[c], &nruns[c]);
    if (capture) native_set_capture_mode(0, native_capture_widen());
    const int64_t total = (int64_t)count[0] + count[1] + count[2] + count[3];
    int32_t at[4] = {};
    if (s_cmp.key_base + total > NATIVE_SCENE_VERTS) {
        fprintf(stderr,
                "[keypass f=%u] key VB exhausted (base=%d + m=%d+%d+%d+%d > %d): contest OFF for "
                "this target\n",
                (unsigned)native_scene_frame(), s_cmp.key_base, count[0], count[1], count[2],
                count[3], (int)NATIVE_SCENE_VERTS);
        // With the counts at 0 the passes below still run, so each target that held something is
        // cleared and no keys of an earlier picture remain.
        memset(count, 0, sizeof count);
        memset(ut, 0, sizeof ut);
        memset(nruns, 0, sizeof nruns);
    } else {
        int32_t base = s_cmp.key_base;
        for (int c = 0; c < 4; c++) {
            // The lists lie one after another: from base 600 with counts 300, 0, 90 and 30 they
            // start at 600, 900, 900 and 990, and the next call in this frame starts at 1020.
            at[c] = base;
            if (count[c] > 0)
                rhi_buffer_write_range(g.key_vb, s_key_verts[c], (size_t)base * sizeof(rhi_vertex),
                                       (size_t)count[c] * sizeof(rhi_vertex));
            base += count[c];
        }
    }
    const uint32_t vw = (uint32_t)(width < s_cmp.key_w ? width : s_cmp.key_w);
    const uint32_t vh = (uint32_t)(height < s_cmp.key_h ? height : s_cmp.key_h);
    if (s_cmp.key_dbg || s_cmp.key_dump || s_cmp.key_px_set)
        key_diagnostics(s_key_verts[0], count[0], vw, vh, capture, probe[0], probe[1]);
    // A pass with nothing to draw into a target that holds its clear alone would only clear it
    // again: it is skipped (the clear covers the whole target, whatever the viewport).
    for (int c = 0; c < 3; c++) {
        // Retained terrain is drawn into the class 0 target as well, so that pass can have work
        // even when the scene gave it no triangles.
        const int terrain = c == 0 && native_tercache()->tercache_state_selected();
        const int empty = count[c] == 0 && !terrain;
        if (empty && s_cmp.key_clear[c]) continue;
        rhi_begin_target_pass(dev, s_cmp.key[c], 0, 0, 0, 1);
        if (vw > 0 && vh > 0) rhi_set_viewport(dev, vw, vh);
        key_draw_runs(at[c], ut[c], s_key_runs[c], nruns[c], g.pipe_terrain_key,
                      g.pipe_terrain_key_cutout);
        if (terrain) native_tercache()->tercache_draw(6, &lp, g.vram_image, nullptr, nullptr, 0);
        rhi_end_target_pass(dev, s_cmp.key[c]);
        // Noted after the pass: an empty one left just the clear, so the next empty one can be
        // skipped; one that drew something must be cleared later.
        s_cmp.key_clear[c] = empty;
    }
    const int rank_empty = !ranked || count[3] == 0;
    // If the rank pipeline is missing, its target is still cleared once, so that whoever samples
    // it finds a defined content.
    if (s_cmp.key[3] && !(rank_empty && s_cmp.key_clear[3])) {
        rhi_begin_target_pass(dev, s_cmp.key[3], 0, 0, 0, 0);
        if (vw > 0 && vh > 0) rhi_set_viewport(dev, vw, vh);
        if (!rank_empty)
            key_draw_runs(at[3], ut[3], s_key_runs[3], nruns[3], g.pipe_moby_rank,
                          g.pipe_moby_rank_cutout);
        rhi_end_target_pass(dev, s_cmp.key[3]);
        s_cmp.key_clear[3] = rank_empty;
    }
    if (s_cmp.rank_dbg && count[3] > 0) {
        int cutout = 0;
        for (int32_t i = 0; i < nruns[3]; i++) cutout += s_key_runs[3][i].bpp != -1;
        // rr and untex are vertex counts, not triangles; nspans and cutout count runs.
        fprintf(stderr, "[rankpass f=%u] rr=%d untex=%d nspans=%d cutout=%d\n",
                (unsigned)native_scene_frame(), count[3], ut[3], nruns[3], cutout);
    }
    s_cmp.key_base += count[0] + count[1] + count[2] + count[3];
    s_cmp.lists_stored = 1;
    // The size is that of the three-entry destination, so the rank count is left out.
    memcpy(s_cmp.list_count, count, sizeof s_cmp.list_count);
    s_cmp.list_scene = tris;
    s_cmp.list_n = n;
    s_cmp.list_capture = capture;
}

int native_key_last_list(int cls, NativeKeyListRecord *out)
{
    // The record points into the static lists and at the scene's own triangles, without copies. It
    // must be used before the next key passes and while that scene still exists.
    if (!s_cmp.lists_stored || cls < 0 || cls > 2) return 0;
    *out = {s_key_verts[cls], s_cmp.list_count[cls], s_cmp.list_scene, s_cmp.list_n,
            s_cmp.list_capture};
    return 1;
}

// ---- freeze verdict ----

int native_scene_is_keepable(const SceneTri *tris, int32_t n, uint32_t freeze_word)
{
    // The top bit of the freeze word rules a scene out at once: it is already a frozen one.
    if (!tris || n <= 0 || (freeze_word & 0x80000000u)) return 0;
    int unmarked = 0, non2d = 0, solid = 0, world = 0;
    for (int32_t i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        // Marked triangles have no say, so a scene made only of them is not keepable.
        if (t.mark != 0) continue;
        unmarked = 1;
        const int c = t.category;
        if (t.kind == 0 && c != SCENE_CAT_HUD && c != SCENE_CAT_OVERLAY && c != SCENE_CAT_HUDPANEL)
            non2d = 1;
        if (c == SCENE_CAT_WORLD || c == SCENE_CAT_ACTOR || c == SCENE_CAT_SKY ||
            c == SCENE_CAT_ACTORFRONT)
            solid = 1;
        if (c == SCENE_CAT_WORLD) world = 1;
    }
    if (!unmarked) return 0;
    // A scene with nothing but 2D content needs no ground and can be kept as it is. One with 3D
    // content has to pass the test below: sky and HUD alone count only if retained terrain
    // supplies the world.
    if (!non2d) return 1;
    // Without world triangles of its own, the scene's ground may be the retained terrain.
    return solid && (world || native_tercache()->tercache_state_nonempty() > 0);
}

// Works only on scenes with the freeze bit set, the opposite of native_scene_is_keepable. World
// triangles alone do not make a scene live; one unmarked actor, actor-front or sky triangle does.
int native_scene_is_frozen_live(const SceneTri *tris, int32_t n, uint32_t freeze_word)
{
    if (!tris || !(freeze_word & 0x80000000u)) return 0;
    for (int32_t i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        if (t.mark == 0 && (t.category == SCENE_CAT_ACTOR || t.category == SCENE_CAT_ACTORFRONT ||
                            t.category == SCENE_CAT_SKY))
            return 1;
    }
    return 0;
}

// ---- compose ----

static void freeze_line(const SceneTri *tris, int32_t n, uint32_t freeze_word, int keepable)
{
    int world = 0, actor = 0;
    for (int32_t i = 0; tris && i < n; i++) {
        const int c = tris[i].category;
        world += c == SCENE_CAT_WORLD;
        actor += c == SCENE_CAT_ACTOR || c == SCENE_CAT_ACTORFRONT;
    }
    const TercacheOps *tc = native_tercache();
    int32_t valid = 0, f2 = 0, f4 = 0, f200 = 0, bins[8];
    tc->tercache_sector_census(&valid, &f2, &f4, &f200, bins);
    char dump[512] = "";
    // The sector text is appended where the camera text ended. If the returned length is negative
    // or does not fit the buffer, it is left out.
    const int32_t at = tc->tercache_dump_camera(dump, (int32_t)sizeof dump);
    if (at >= 0 && at < (int32_t)sizeof dump)
        tc->tercache_dump_sectors(dump + at, (int32_t)sizeof dump - at);
    fprintf(stderr,
            "[freeze f=%u stamp=%08x] world=%d n=%d W=%d A=%d freeze=%08x tc_src=%d drawn=%d | %s\n",
            (unsigned)native_scene_frame(), (unsigned)native_presented_stamp(), keepable, n, world,
            actor, freeze_word, tc->tercache_state_kind(), valid, dump);
}

static int display_known(const NativeDrawLayout &l)
{
    return l.display[2] > 0 && l.display[3] > 0;
}

// The 2D layers over the picture, the developer overlay on top.
static void draw_2d_layers(void)
{
    native_draw_version_line();
    native_draw_stats_overlay();
    native_draw_toasts();
    native_draw_menu();
    // With COMPOSITE post-effects the frame function draws it above them instead.
    if (!native_postfx_point_has_passes(POSTFX_POINT_COMPOSITE))
        native_ui_services()->devui_draw(g_native.dev);
}

// Returns the kind of picture shown and also stores it for native_compose_take_kind. With
// overlay_passes 0 the version line, statistics, toasts, menu and developer overlay are left out;
// post-effects and the mod overlay are still drawn.
int native_compose(int overlay_passes)
{
    const NativeState &g = g_native;
    rhi_device *dev = g.dev;
    NativeDrawLayout l;
    native_draw_layout(&l);
    const int known = display_known(l);
    int kind = NATIVE_SHOWS_CLEAR;
    // When the display is not owned, the reference texture is the picture: no scene is selected,
    // and there are no key passes and no freeze capture. Without a texture or a known display only
    // the clear shows.
    if (!g.owns_display) {
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
        rhi_texture *ref = native_reference_texture();
        if (ref && known && g.pipe_blit && native_layout_buffer()) {
            rhi_bind_pipeline(dev, g.pipe_blit);
            rhi_bind_texture(dev, ref, 0);
            rhi_bind_vertex_buffer(dev, native_layout_buffer());
            // Vertices 6 to 11 of the layout buffer, its second quad; the VRAM fallback below uses
            // the first, from vertex 0.
            rhi_draw(dev, 6, 6);
            kind = NATIVE_SHOWS_REFCORE_REF;
        }
        native_scene_postfx();
        native_draw_mod_overlay();
        native_toast_note_hud(nullptr, 0);
        if (overlay_passes) draw_2d_layers();
        rhi_end_pass(dev);
        s_cmp.kind = kind;
        s_cmp.kind_stored = 1;
        return kind;
    }
    int32_t n = 0;
    uint32_t back = 0, freeze_word = 0;
    const SceneTri *tris =
        native_scene_select(&n, &back, nullptr, &freeze_word, nullptr, nullptr);
    // Must come before the keepable test and the key passes, because both ask the terrain cache
    // about the state selected here.
    native_tercache()->tercache_select_state(native_presented_stamp());
    const int keepable = native_scene_is_keepable(tris, n, freeze_word);
    // The level-transition routine feeds world triangles of its own (its fill and sky) into
    // the scenes it freezes; objects or a sky besides them mean the game draws a scene again,
    // and the capture of an earlier one (the credits' last frame, a stage's) would hide it.
    if (native_scene_is_frozen_live(tris, n, freeze_word)) native_freeze_forget();
    native_toast_note_hud(tris, n);
    read_switches();
    if (s_cmp.freeze_dbg) freeze_line(tris, n, freeze_word, keepable);
    int drawn = 0;
    // drawn is filled in by the supersampled path when it takes over. The code below draws without
    // opening a pass in that case, so a main pass has to be open when it returns 1.
    const int supersampled = known && native_ssaa_compose(&drawn);
    if (!supersampled) {
        // The key passes open target passes of their own, so they have to be finished before the
        // main pass begins.
        native_key_passes(0, g.window_w, g.window_h);
        rhi_begin_main_pass(dev, 0, 0, 0, 1);
    }
    if (known) {
        if (!supersampled) {
            rhi_gpu_zone_begin(dev, "sc.scene");
            drawn = native_draw_scene(0);
            rhi_gpu_zone_end(dev);
        }
        // If no scene was drawn, the display area is shown straight from the VRAM image.
        if (!drawn && g.pipe_vram_sample && g.vram_image && native_layout_buffer()) {
            const int complete = l.display[7] > 0;
            const int32_t push[5] = {complete ? l.display[0] : 0,
                                     complete ? l.display[1] + (l.display[3] - l.display[7]) / 2 : 0,
                                     0, 0, 16};
            rhi_bind_pipeline(dev, g.pipe_vram_sample);
            rhi_bind_texture(dev, g.vram_image, 0);
            rhi_push_constants(dev, push, sizeof push);
            rhi_bind_vertex_buffer(dev, native_layout_buffer());
            rhi_draw(dev, 6, 0);
        }
        kind = drawn ? NATIVE_SHOWS_SCENE : NATIVE_SHOWS_VRAM_FB;
    }
    native_scene_postfx();
    native_draw_mod_overlay();
    int open = 1;
    // The capture is taken after the post-effects and the mod overlay but before the 2D layers, so
    // toasts and menus do not end up in the kept picture.
    if (keepable && native_freeze_target()) {
        rhi_end_pass(dev);
        native_freeze_capture(1);
        open = 0;
        if (overlay_passes) {
            // The pass had to end for the capture. It is reopened with its content loaded, since a
            // clearing pass would wipe the picture just drawn; open makes sure it is ended only
            // once.
            rhi_begin_main_pass_load(dev);
            open = 1;
        }
    }
    if (open && overlay_passes) draw_2d_layers();
    if (open) rhi_end_pass(dev);
    s_cmp.kind = kind;
    s_cmp.kind_stored = 1;
    return kind;
}

int native_compose_take_kind(void)
{
    if (!s_cmp.kind_stored) return -1;
    // The kind can be taken once per compose: a second call without a new compose in between
    // returns -1.
    s_cmp.kind_stored = 0;
    return s_cmp.kind;
}

void native_compose_shutdown(void)
{
    // Frames still on the GPU may use the key targets, so they are released only once it is idle.
    if (g_native.dev) rhi_wait_idle(g_native.dev);
    destroy_key_targets();
    s_cmp.key_w = s_cmp.key_h = 0;
}

void native_compose_reset_for_tests(void)
{
    memset(&s_cmp, 0, sizeof s_cmp);
    // The keeps hold vectors, so they cannot be wiped with memset like s_cmp; clearing valid is
    // enough to have them made afresh.
    for (KeyKeep &k : s_keep)
        k.valid = 0;
}
