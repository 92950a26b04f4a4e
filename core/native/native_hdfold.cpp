// core/native/native_hdfold.cpp: the hdfold atlas: placements, shelf packer, upload queue.
#include "core/native/native_hdfold.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/profiler.h"
#include "core/native/native_helpers.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_state.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Folds HD replacement images into one shared atlas, in two halves that meet at a locked queue. A
// resolve on the simulation thread finds the image of a face, returns the placement it already
// has, or packs a new tile and writes its record. Placements, records and shelves belong to that
// thread and are used without the lock. The upload takes tiles from the front of the queue, so
// they reach the atlas in the order they were packed. Code that keeps a copy of the records can
// watch the epoch to learn that something changed.
const char TAG[] = "native";

// A placement is recognised by its pixel pointer together with page, palette and depth. The pixels
// are not copied: the queue reads them at upload time, and again after a lost tile is requeued, so
// they must stay readable until then.
struct Placement {
    const uint8_t *image;
    int32_t tp_x, tp_y, clut_x, clut_y, bpp;
    int32_t atlas_x, atlas_y, width, height; // its tile
};

// Simulation thread: the placements, their records and the shelves.
struct Table {
    Placement placements[NATIVE_HDFOLD_PLACEMENTS];
    NativeHdfoldRecord records[NATIVE_HDFOLD_PLACEMENTS];
    int32_t count;
    // The next free column of the open shelf, the shelf's top row, and its height so far including
    // the one-texel gap.
    int32_t x, row_top, row_h;
};
Table s_table;

struct Queue { // guarded by s_lock
    rhi_upload_tile tiles[NATIVE_HDFOLD_QUEUE];
    int16_t placement[NATIVE_HDFOLD_QUEUE]; // the placement index of each tile
    int32_t count;
    // Placements whose tile a failed atlas creation dropped: queued again at their next resolve.
    uint8_t lost[NATIVE_HDFOLD_PLACEMENTS];
};
Queue s_queue;
std::atomic<int32_t> s_lost{0}; // lost placements, so that a resolve asks the lock only then
// A constant-initialised mutex: the simulation thread's resolve and the frame's upload may each
// be its first user.
std::mutex s_lock;

// Published with release and read with acquire, so a thread that sees the pointer also sees the
// finished creation.
std::atomic<rhi_texture *> s_atlas{nullptr};
std::atomic<uint32_t> s_epoch{0};
std::atomic<int> s_enabled{-1}; // -1 not decided yet

// Open only while a trace records; -1: not opened.
int span_begin(const char *name)
{
    if (!td_prof_enabled()) return -1;
    const int id = td_prof_name_id(name);
    if (id >= 0) td_prof_begin(id);
    return id;
}

// Takes the id span_begin returned, not the profiler's present state, so a recording that starts
// in between does not end a span that was not begun.
void span_end(int id)
{
    if (id >= 0) td_prof_end();
}

rhi_texture *create_atlas(rhi_device *dev)
{
    return rhi_create_texture(dev, NATIVE_HDFOLD_ATLAS_SIZE, NATIVE_HDFOLD_ATLAS_SIZE);
}

// 512 over 256 gives 1, while 300 over 256 and 128 over 256 give 0. Zero or negative sizes give 0
// before the division is reached.
int integer_multiple(int32_t image, int32_t identity)
{
    return identity > 0 && image > 0 && image % identity == 0;
}

// Steps 5 to 9 of a new placement; the profiler times them as one span.
int place(const TexKey &key, const TexPackImage &img, int tp_x, int tp_y, int clut_x, int clut_y,
          int bpp, float umin, float vmin)
{
    Table &t = s_table;
    if (img.width > NATIVE_HDFOLD_ATLAS_SIZE || img.height > NATIVE_HDFOLD_ATLAS_SIZE) return -1;
    // With 512-wide tiles the shelf stands at x = 1539 after three of them; 1539 + 512 = 2051 does
    // not fit, so the fourth opens a new shelf below.
    if (t.x + img.width > NATIVE_HDFOLD_ATLAS_SIZE) {
        t.x = 0;
        t.row_top += t.row_h;
        t.row_h = 0;
    }
    // A failure here leaves the shelf as it is, so a lower image can still be placed later.
    if (t.row_top + img.height > NATIVE_HDFOLD_ATLAS_SIZE) return -1;
    int32_t ax, ay;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        // Tested before the shelf moves, so a full queue costs no atlas space and the face can be
        // tried again.
        if (s_queue.count >= NATIVE_HDFOLD_QUEUE) return -1;
        ax = t.x;
        ay = t.row_top;
        // The extra texel to the right and below keeps neighbouring tiles from touching.
        t.x += img.width + 1;
        t.row_h = std::max(t.row_h, img.height + 1);
        // The index this placement is about to get. Nothing after this point can fail, so the
        // queued tile always gains its placement.
        s_queue.placement[s_queue.count] = (int16_t)t.count;
        s_queue.tiles[s_queue.count++] = {img.pixels, ax, ay, img.width, img.height};
    }

    float fit[6];
    // Row 15 is the furthest row the fit accepts. Gains come back in fit[0..2], offsets in
    // fit[3..5].
    native_clut_fog_fit(clut_x, clut_y, 15, bpp, fit);
    NativeHdfoldRecord r;
    memset(&r, 0, sizeof r);
    // Moves from the face's corner back to the image's: umin 40 with key.x 200 and img.x 192 gives
    // 40 - 8 = 32.
    r.u_origin = umin - (float)(key.x - img.x);
    r.v_origin = vmin - (float)(key.y - img.y);
    r.id_w = (float)img.w;
    r.id_h = (float)img.h;
    r.atlas_x = (float)ax;
    r.atlas_y = (float)ay;
    r.image_w = (float)img.width;
    r.image_h = (float)img.height;
    r.non_integer_scale =
        integer_multiple(img.width, img.w) && integer_multiple(img.height, img.h) ? 0.0f : 1.0f;
    const NativeModServices *ms = native_mod_services();
    float G[3], O[3], F[3], P[3];
    const int graded = ms->texpack_grade_fit(&key, &img, tp_x, tp_y, clut_x, clut_y, bpp,
                                             (int)r.u_origin, (int)r.v_origin, G, O);
    // The fallback fit is asked for only when there is no grade fit, so at most one of the two
    // pairs of arrays is used below.
    const int fallback = !graded && ms->texpack_get_fog_fit(F, P);
    for (int c = 0; c < 3; c++) {
        const float g = fit[c], o = fit[3 + c];
        r.fog_gain[c] = g;
        // Only the offset is graded; the gain stays that of the palette. With g 0.5, o 0.4, G 1.2
        // and O 0.1 the graded offset is 0.48 + 0.05 = 0.53.
        r.fog_offset[c] = graded     ? o * G[c] + (1 - g) * O[c]
                          : fallback ? o * F[c] + (P[c] / 255.0f) * (1 - g)
                                     : o;
    }
    t.placements[t.count] = {img.pixels, tp_x, tp_y, clut_x, clut_y, bpp, ax, ay, img.width, img.height};
    t.records[t.count] = r;
    t.count++;
    s_epoch.fetch_add(1, std::memory_order_relaxed);
    // The count after the increment is the index plus one, which leaves 0 free to mean no
    // replacement.
    return t.count;
}

// A placement whose tile was dropped goes into the queue again: 0, or -1 when the queue is full
// (it stays lost for a later resolve).
int requeue_if_lost(int32_t i)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (!s_queue.lost[i]) return 0;
    if (s_queue.count >= NATIVE_HDFOLD_QUEUE) return -1;
    // The tile goes back to the atlas position it was given first, so the record already written
    // stays right.
    const Placement &p = s_table.placements[i];
    s_queue.placement[s_queue.count] = (int16_t)i;
    s_queue.tiles[s_queue.count++] = {p.image, p.atlas_x, p.atlas_y, p.width, p.height};
    s_queue.lost[i] = 0;
    s_lost.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

// Empties the queue, marking the placements of its tiles lost. Under s_lock.
void drop_queue(void)
{
    // Testing the flag first keeps s_lost equal to the number of flags set, even if a placement is
    // met twice.
    for (int32_t k = 0; k < s_queue.count; k++)
        if (!s_queue.lost[s_queue.placement[k]]) {
            s_queue.lost[s_queue.placement[k]] = 1;
            s_lost.fetch_add(1, std::memory_order_relaxed);
        }
    s_queue.count = 0;
}

} // namespace

int native_hdfold_enabled(void)
{
    int on = s_enabled.load(std::memory_order_relaxed);
    if (on < 0) {
        const char *fold = env_switch_text(ENV_TERRAIN_HDFOLD);
        on = !(fold && fold[0] == '0') && env_switch_on(ENV_TEXPACK_FOG_CONT) &&
             env_switch_on(ENV_TEXPACK_FOG_FIT);
        s_enabled.store(on, std::memory_order_relaxed);
    }
    // Only the switches are remembered; whether a pack is active is asked again on each call.
    return on && native_mod_services()->texpack_active();
}

void native_hdfold_reset(void)
{
    s_table.count = 0;
    s_table.x = s_table.row_top = s_table.row_h = 0;
    std::lock_guard<std::mutex> hold(s_lock);
    s_queue.count = 0;
    // Indexes start again from 0, so an old flag left here would be taken for that of a new
    // placement.
    memset(s_queue.lost, 0, sizeof s_queue.lost);
    s_lost.store(0, std::memory_order_relaxed);
}

int native_hdfold_resolve_face(int tp_x, int tp_y, int clut_x, int clut_y, int bpp,
                               const float u[3], const float v[3])
{
    if (!native_hdfold_enabled()) return 0;
    const float umin = std::min({u[0], u[1], u[2]}), umax = std::max({u[0], u[1], u[2]});
    const float vmin = std::min({v[0], v[1], v[2]}), vmax = std::max({v[0], v[1], v[2]});
    const NativeModServices *ms = native_mod_services();
    TexKey key;
    memset(&key, 0, sizeof key);
    if (!ms->texpack_resolve_draw(tp_x, tp_y, clut_x, clut_y, bpp, (int)umin, (int)vmin, (int)umax,
                                  (int)vmax, &key))
        return 0;
    TexPackImage img;
    memset(&img, 0, sizeof img);
    if (!ms->texpack_lookup_image(&key, &img) || !img.pixels) return 0;
    Table &t = s_table;
    for (int32_t i = 0; i < t.count; i++) {
        const Placement &p = t.placements[i];
        // Page, palette and depth are part of the match because the record's fog values depend on
        // them, so one image may hold several tiles.
        if (p.image == img.pixels && p.tp_x == tp_x && p.tp_y == tp_y && p.clut_x == clut_x &&
            p.clut_y == clut_y && p.bpp == bpp) {
            if (s_lost.load(std::memory_order_relaxed) && requeue_if_lost(i) != 0) return -1;
            return i + 1;
        }
    }
    // Tested after the search, so faces already placed still resolve when the table is full.
    if (t.count >= NATIVE_HDFOLD_PLACEMENTS) return -1;
    const int span = span_begin("tex.hdfold_new");
    const int n = place(key, img, tp_x, tp_y, clut_x, clut_y, bpp, umin, vmin);
    span_end(span);
    return n;
}

const NativeHdfoldRecord *native_hdfold_slots(int32_t *count, float fog_range[2])
{
    if (count) *count = s_table.count;
    if (fog_range) {
        float nr = 0, fr = 0;
        if (!native_mod_services()->texpack_get_fog_range(&nr, &fr)) nr = fr = 0;
        fog_range[0] = nr;
        fog_range[1] = fr;
    }
    // Points into the live table: later placements are added in place, and entries from the count
    // on hold nothing current.
    return s_table.records;
}

rhi_texture *native_hdfold_atlas(void)
{
    return s_atlas.load(std::memory_order_acquire);
}

uint32_t native_hdfold_epoch(void)
{
    return s_epoch.load(std::memory_order_relaxed);
}

void native_hdfold_prime_atlas(rhi_device *dev)
{
    if (!dev) return;
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_atlas.load(std::memory_order_relaxed)) return;
    rhi_texture *atlas = create_atlas(dev);
    if (!atlas) return;
    static const uint8_t ZERO[4] = {0, 0, 0, 0};
    // One zero texel at the corner is uploaded before the pointer is published; the first tile
    // packed into an empty table lands on the same spot and replaces it.
    const rhi_upload_tile tile = {ZERO, 0, 0, 1, 1};
    rhi_update_texture_tiles(dev, atlas, &tile, 1);
    s_atlas.store(atlas, std::memory_order_release);
    tindrel_logf(TD_LOG_INFO, TAG, "hdfold atlas primed (%dx%d)", NATIVE_HDFOLD_ATLAS_SIZE,
                 NATIVE_HDFOLD_ATLAS_SIZE);
}

void native_hdfold_upload(void)
{
    if (!g_native.active) return;
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_queue.count == 0) return;
    rhi_texture *atlas = s_atlas.load(std::memory_order_relaxed);
    if (!atlas) {
        const int span = span_begin("tex.atlas_create");
        atlas = create_atlas(g_native.dev);
        span_end(span);
        if (!atlas) {
            drop_queue();
            return;
        }
        s_atlas.store(atlas, std::memory_order_release);
    }
    // With 200 tiles waiting, three frames take 96, 96 and 8, and the epoch moves on in the third.
    const int n = std::min<int>(s_queue.count, NATIVE_HDFOLD_UPLOADS_PER_FRAME);
    const int span = span_begin("tex.atlas_upload");
    rhi_update_texture_tiles(g_native.dev, atlas, s_queue.tiles, n);
    span_end(span);
    memmove(s_queue.tiles, s_queue.tiles + n,
            sizeof(rhi_upload_tile) * (size_t)(s_queue.count - n));
    s_queue.count -= n;
    if (s_queue.count == 0) s_epoch.fetch_add(1, std::memory_order_relaxed);
}

int32_t native_hdfold_queued(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    return s_queue.count;
}

void native_hdfold_shutdown(rhi_device *dev)
{
    std::lock_guard<std::mutex> hold(s_lock);
    // The pointer is swapped for null before the destruction, so native_hdfold_atlas no longer
    // hands it out.
    rhi_destroy_texture(dev, s_atlas.exchange(nullptr));
    s_queue.count = 0;
}

void native_hdfold_reset_for_tests(void)
{
    native_hdfold_reset();
    s_epoch.store(0);
    s_enabled.store(-1);
}
