// core/native/fbsnap.cpp: framebuffer snapshots: the drawing areas, the texture windows, their
// capture requests and images, and the quad lookup.
#include "core/native/fbsnap.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_scene.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Moves must come from the columns the game draws in.
enum { DRAW_COLUMNS = 512, HALF_ROWS = 256 };

// Simulation thread.
struct FbsnapState {
    // Each area in use has a clip rectangle of its own: fbsnap_note_draw_env updates the entry
    // whose clip matches before it takes another.
    FbsnapArea areas[FBSNAP_AREAS];
    FbsnapWindow windows[FBSNAP_WINDOWS];
    int32_t current;   // the area of the latest draw environment, -1 before any
    int32_t next_area; // round-robin index once every area is in use
    // Starts at 1, so that id 0 can mean an empty slot.
    uint64_t next_id;  // the id of the next stored image
    uint32_t moves, resolved, quads, hits;
    bool switches_read, on, census; // TINDREL_FBSNAP, TINDREL_FBSNAP_CENSUS
};
static const FbsnapState START = {{}, {}, -1, 0, 1, 0, 0, 0, 0, false, false, false};
static FbsnapState s_fb = START;

static void read_switches(void)
{
    if (s_fb.switches_read) return;
    s_fb.on = env_switch_on(ENV_FBSNAP) != 0;
    s_fb.census = env_switch_on(ENV_FBSNAP_CENSUS) != 0;
    s_fb.switches_read = true;
}

bool fbsnap_enabled(void)
{
    read_switches();
    return s_fb.on;
}

static bool census(void)
{
    read_switches();
    return s_fb.census;
}

// The frame whose scene a request captures: the scene's, or the guest's before any scene.
static uint32_t request_frame(void)
{
    // -1 stands for no scene yet; any other value is a frame number and goes back to unsigned.
    const int32_t f = native_scene_frame();
    return f == -1 ? tindrel_frame : (uint32_t)f;
}

// Leaves the slot as it is before its first image: null pixels, zero size, id 0. Freeing a null
// image does nothing, so an empty slot may be dropped again.
static void drop_image(uint8_t **image, int32_t *w, int32_t *h, uint64_t *id)
{
    free(*image);
    *image = nullptr;
    *w = *h = 0;
    *id = 0;
}

// Takes over pixels without copying and frees the old image first, so pixels must not be the
// buffer the slot already holds. Each call draws a new id, which tells a reader comparing ids that
// the picture changed even when its size did not.
static void set_image(uint8_t **image, int32_t *iw, int32_t *ih, uint64_t *id, uint8_t *pixels,
                      int32_t w, int32_t h)
{
    free(*image);
    *image = pixels;
    *iw = w;
    *ih = h;
    *id = s_fb.next_id++;
}

static_assert(FBSNAP_AREAS == FBSNAP_WINDOWS, "deliveries of both kinds take slots 0-3");
static bool valid_delivery(uint32_t slot, const uint8_t *pixels, int32_t w, int32_t h)
{
    return slot < FBSNAP_WINDOWS && pixels && w > 0 && h > 0;
}

// Finds the entry for this clip rectangle in three steps: the same rectangle, then an unused
// entry, then the next in round-robin order. Areas stay in use until fbsnap_reset, so a fifth
// distinct rectangle takes entry 0, a sixth entry 1, and after entry 3 the index wraps.
void fbsnap_note_draw_env(int x, int y, int w, int h, int ofs_x, int ofs_y, int isbg)
{
    if (!fbsnap_enabled() || w <= 0 || h <= 0) return;
    int a = -1;
    for (int i = 0; i < FBSNAP_AREAS && a < 0; i++) {
        const FbsnapArea &r = s_fb.areas[i];
        // The offset is not compared: two environments with one clip rectangle share an entry, and
        // the later offset replaces the earlier.
        if (r.in_use && r.clip_x == x && r.clip_y == y && r.clip_w == w && r.clip_h == h) a = i;
    }
    for (int i = 0; i < FBSNAP_AREAS && a < 0; i++)
        if (!s_fb.areas[i].in_use) a = i;
    if (a < 0) {
        a = s_fb.next_area;
        s_fb.next_area = (s_fb.next_area + 1) % FBSNAP_AREAS;
    }
    FbsnapArea &r = s_fb.areas[a];
    if (census())
        fprintf(stderr, "[fbsnap] drawenv area %d clip=%d,%d %dx%d ofs=%d,%d isbg=%d had_px=%d\n",
                a, x, y, w, h, ofs_x, ofs_y, isbg, r.image ? 1 : 0);
    // A cleared background makes whatever was captured before stale.
    if (isbg) {
        drop_image(&r.image, &r.image_w, &r.image_h, &r.image_id);
        r.capture_requested = 0;
    }
    // fbsnap_on_move compares against this: the image of the area being drawn now is not used for
    // a crop, since it may predate the drawing under way.
    s_fb.current = a;
    r.clip_x = x;
    r.clip_y = y;
    r.clip_w = w;
    r.clip_h = h;
    r.ofs_x = ofs_x;
    r.ofs_y = ofs_y;
    r.in_use = 1;
}

// Containment includes the edges, so a rectangle equal to the clip matches. The pointer leads into
// the module's own table and stays the module's.
FbsnapArea *fbsnap_find_area(int x, int y, int w, int h)
{
    for (FbsnapArea &r : s_fb.areas)
        if (r.in_use && x >= r.clip_x && y >= r.clip_y && x + w <= r.clip_x + r.clip_w &&
            y + h <= r.clip_y + r.clip_h)
            return &r;
    return nullptr;
}

// A copy from one area onto another of exactly the moved rectangle: the destination shows the
// source's picture, or both are captured when the source has none yet.
static void area_to_area(FbsnapArea *src, int dx, int dy, int w, int h)
{
    FbsnapArea *dst = nullptr;
    // Clip rectangles are distinct among areas in use, so at most one entry matches and the loop
    // needs no break.
    for (FbsnapArea &r : s_fb.areas)
        if (&r != src && r.in_use && r.clip_x == dx && r.clip_y == dy && r.clip_w == w &&
            r.clip_h == h)
            dst = &r;
    if (!dst) return;
    // The move overwrites the whole destination, so its old picture and any pending request are
    // void before the new source is chosen.
    drop_image(&dst->image, &dst->image_w, &dst->image_h, &dst->image_id);
    dst->capture_requested = 0;
    if (src->image) {
        const size_t bytes = (size_t)src->image_w * (size_t)src->image_h * 4;
        // A deep copy, because each area frees its own image; sharing the pointer would free it
        // twice.
        uint8_t *copy = (uint8_t *)malloc(bytes);
        if (copy) {
            memcpy(copy, src->image, bytes);
            set_image(&dst->image, &dst->image_w, &dst->image_h, &dst->image_id, copy, src->image_w,
                      src->image_h);
        } else {
            // Without memory for the copy, the destination asks for a capture of its own instead.
            dst->capture_requested = 1;
            dst->request_frame = request_frame();
        }
        return;
    }
    // Read once, so both captures come from the same scene.
    const uint32_t f = request_frame();
    src->capture_requested = dst->capture_requested = 1;
    src->request_frame = dst->request_frame = f;
}

// The part of the area's image under the moved rectangle, scaled by image size over clip size.
static uint8_t *crop(const FbsnapArea &r, int sx, int sy, int w, int h, int32_t *cw, int32_t *ch)
{
    // 64-bit, so that coordinate times image size cannot overflow. The caller makes sure that the
    // clip size, the divisor, is positive.
    const int64_t iw = r.image_w, ih = r.image_h;
    int64_t x0 = (int64_t)(sx - r.clip_x) * iw / r.clip_w;
    // Both edges are scaled from their own coordinate instead of adding a scaled width, so
    // neighbouring rectangles meet without gap or overlap. With a clip of 320 columns at 0 and an
    // image 1280 wide, sx = 64 and w = 128 give x0 = 256 and x1 = 768, a crop 512 wide.
    int64_t x1 = (int64_t)(sx + w - r.clip_x) * iw / r.clip_w;
    int64_t y0 = (int64_t)(sy - r.clip_y) * ih / r.clip_h;
    int64_t y1 = (int64_t)(sy + h - r.clip_y) * ih / r.clip_h;
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > iw) x1 = iw;
    if (y1 > ih) y1 = ih;
    // In an image smaller than its clip, a narrow rectangle can round to no pixels; null makes
    // fbsnap_on_move request a capture instead.
    if (x1 <= x0 || y1 <= y0) return nullptr;
    uint8_t *px = (uint8_t *)malloc((size_t)(x1 - x0) * (size_t)(y1 - y0) * 4);
    if (!px) return nullptr;
    // Copied row by row, since the source stride is the full image width while the crop is packed
    // tightly.
    for (int64_t y = y0; y < y1; y++)
        memcpy(px + (size_t)(y - y0) * (size_t)(x1 - x0) * 4,
               r.image + ((size_t)y * (size_t)iw + (size_t)x0) * 4, (size_t)(x1 - x0) * 4);
    *cw = (int32_t)(x1 - x0);
    *ch = (int32_t)(y1 - y0);
    return px;
}

// Sorts a move by its destination: within the drawing columns it is a copy between areas and
// returns false; beyond them it gets a window slot. The window is then filled at once by a crop of
// the source area's image, or left with a capture request for the frame step.
bool fbsnap_on_move(int sx, int sy, int w, int h, int dx, int dy)
{
    if (!fbsnap_enabled() || w <= 0 || h <= 0 || sx + w > DRAW_COLUMNS) return false;
    FbsnapArea *r = fbsnap_find_area(sx, sy, w, h);
    // Only a move whose source lies in a known area can pass a picture on to another area.
    if (r && dx < DRAW_COLUMNS) {
        area_to_area(r, dx, dy, w, h);
        return false;
    }
    int src_x, src_y;
    if (r) {
        src_x = sx - r->ofs_x;
        src_y = sy - r->ofs_y;
    } else {
        // Without an area, the source must lie in one 256-row half and the destination outside the
        // drawing columns. For sy = 300 the half ends at 512, and src_y becomes 44.
        const int half_end = sy < HALF_ROWS ? HALF_ROWS : 2 * HALF_ROWS;
        if (sy + h > half_end || dx < DRAW_COLUMNS) return false;
        src_x = sx;
        src_y = sy >= HALF_ROWS ? sy - HALF_ROWS : sy;
    }
    int slot = -1;
    // A repeated copy to the same rectangle keeps its slot. Windows not used yet have zero size
    // and cannot match, as w and h are positive here.
    for (int i = 0; i < FBSNAP_WINDOWS && slot < 0; i++) {
        const FbsnapWindow &v = s_fb.windows[i];
        if (v.x == dx && v.y == dy && v.w == w && v.h == h) slot = i;
    }
    // A window waiting for its capture counts as taken, though it has no image yet. When all four
    // are taken, slot 0 gives way.
    for (int i = 0; i < FBSNAP_WINDOWS && slot < 0; i++)
        if (!s_fb.windows[i].image && !s_fb.windows[i].capture_requested) slot = i;
    if (slot < 0) slot = 0;
    FbsnapWindow &v = s_fb.windows[slot];
    v.x = dx;
    v.y = dy;
    v.w = w;
    v.h = h;
    v.src_x = src_x;
    v.src_y = src_y;
    v.request_frame = request_frame();
    s_fb.moves++;
    // The pointer difference is the area's index, compared with the index of the latest draw
    // environment.
    if (r && r - s_fb.areas != s_fb.current && r->image && r->clip_w > 0 && r->clip_h > 0) {
        int32_t cw = 0, ch = 0;
        if (uint8_t *px = crop(*r, sx, sy, w, h, &cw, &ch)) {
            // The window takes ownership of the crop; the call also raises the resolved count.
            fbsnap_store_window((uint32_t)slot, px, cw, ch);
            // An earlier move to this rectangle may have left a request; a capture for it would
            // later replace this crop.
            v.capture_requested = 0;
            s_fb.hits++;
            if (census())
                fprintf(stderr,
                        "[fbsnap] window %d,%d %dx%d from area clip=%d,%d image=%dx%d "
                        "hits=%u\n",
                        dx, dy, w, h, r->clip_x, r->clip_y, cw, ch, s_fb.hits);
            return true;
        }
    }
    v.capture_requested = 1;
    return true;
}

bool fbsnap_pending(void)
{
    for (const FbsnapWindow &v : s_fb.windows)
        if (v.capture_requested) return true;
    for (const FbsnapArea &r : s_fb.areas)
        if (r.capture_requested) return true;
    return false;
}

// Call until it returns false to drain the requests in slot order. The request is cleared on
// hand-out, not on delivery, so a capture that fails is not tried again until something requests
// it anew. Subtracting the draw offset turns the VRAM clip corner into drawing coordinates.
bool fbsnap_next_area_request(uint32_t *slot, int32_t *x, int32_t *y, int32_t *w, int32_t *h,
                              uint32_t *frame)
{
    for (uint32_t i = 0; i < FBSNAP_AREAS; i++) {
        FbsnapArea &r = s_fb.areas[i];
        if (!r.capture_requested) continue;
        r.capture_requested = 0;
        *slot = i;
        *x = r.clip_x - r.ofs_x;
        *y = r.clip_y - r.ofs_y;
        *w = r.clip_w;
        *h = r.clip_h;
        *frame = r.request_frame;
        return true;
    }
    return false;
}

// Unlike the area version it subtracts no offset, because fbsnap_on_move stored the source
// rectangle already converted.
bool fbsnap_next_window_request(uint32_t *slot, int32_t *x, int32_t *y, int32_t *w, int32_t *h,
                                uint32_t *frame)
{
    for (uint32_t i = 0; i < FBSNAP_WINDOWS; i++) {
        FbsnapWindow &v = s_fb.windows[i];
        if (!v.capture_requested) continue;
        v.capture_requested = 0;
        *slot = i;
        *x = v.src_x;
        *y = v.src_y;
        *w = v.w;
        *h = v.h;
        *frame = v.request_frame;
        return true;
    }
    return false;
}

// The pixels belong to this function in both outcomes, so the caller must not free them or use
// them after a refusal.
void fbsnap_store_area(uint32_t slot, uint8_t *pixels, int32_t w, int32_t h)
{
    if (!valid_delivery(slot, pixels, w, h)) {
        free(pixels);
        return;
    }
    FbsnapArea &r = s_fb.areas[slot];
    set_image(&r.image, &r.image_w, &r.image_h, &r.image_id, pixels, w, h);
    if (census()) {
        float mean = 0, spread = 0;
        fbsnap_luma_stats(pixels, w, h, &mean, &spread);
        fprintf(stderr,
                "[fbsnap] area %d clip=%d,%d %dx%d ofs=%d,%d image=%dx%d luma=%.1f "
                "spread=%.1f\n",
                (int)slot, r.clip_x, r.clip_y, r.clip_w, r.clip_h, r.ofs_x, r.ofs_y, w, h, mean,
                spread);
    }
}

// Forwards to the store, so deliveries through here count as resolved too.
void fbsnap_deliver(uint32_t slot, uint8_t *pixels, int32_t w, int32_t h)
{
    fbsnap_store_window(slot, pixels, w, h);
}

void fbsnap_store_window(uint32_t slot, uint8_t *pixels, int32_t w, int32_t h)
{
    if (!valid_delivery(slot, pixels, w, h)) {
        free(pixels);
        return;
    }
    FbsnapWindow &v = s_fb.windows[slot];
    set_image(&v.image, &v.image_w, &v.image_h, &v.image_id, pixels, w, h);
    // Counts crops made by fbsnap_on_move as well as captures handed in from outside.
    s_fb.resolved++;
    if (census()) {
        float mean = 0, spread = 0;
        fbsnap_luma_stats(pixels, w, h, &mean, &spread);
        fprintf(stderr,
                "[fbsnap] window slot %d rect=%d,%d %dx%d image=%dx%d luma=%.1f "
                "spread=%.1f\n",
                (int)slot, v.src_x, v.src_y, v.w, v.h, w, h, mean, spread);
    }
}

// Whether the quad's texels lie in the rectangle; its scale and offset into the image.
static bool match_rect(int32_t px, int32_t py, int32_t u0, int32_t v0, int32_t u1, int32_t v1,
                       int32_t rx, int32_t ry, int32_t rw, int32_t rh, int32_t iw, int32_t ih,
                       float out[4])
{
    // Texel (u, v) of the page lies at VRAM (px + u, py + v). With px = 640, a rectangle at 656
    // that is 64 wide and an image 256 wide, the scale is 4 and the offset 4 * (640 - 656) = -64:
    // texel 16 maps to image column 0 and texel 80 to 256.
    const int32_t L = rx, D = py - ry;
    if (rw <= 0 || rh <= 0) return false;
    // Expects u0 <= u1 and v0 <= v1, as only the low corner is tested against the start and the
    // high corner against the end. The far edge is inclusive: u1 may equal the rectangle's end.
    if (px + u0 - L < 0 || v0 + D < 0 || rw < px + u1 - L || rh < v1 + D) return false;
    out[0] = (float)iw / (float)rw;
    out[1] = (float)ih / (float)rh;
    out[2] = out[0] * (float)(px - L);
    out[3] = out[1] * (float)D;
    return true;
}

int32_t fbsnap_match_quad(int32_t page_x, int32_t page_y, int32_t bpp, int32_t u0, int32_t v0,
                          int32_t u1, int32_t v1, float *scale_u, float *scale_v, float *offset_u,
                          float *offset_v)
{
    // Only at 16 bits is one texel one VRAM column, which the mapping relies on; 4-bit and 8-bit
    // texels are packed four and two to a column.
    if (bpp != 16 || !fbsnap_enabled()) return -1;
    float m[4];
    int32_t slot = -1;
    // Windows are searched before areas, so a window wins where both cover the texels. The four
    // outputs are written only on a match.
    for (int i = 0; i < FBSNAP_WINDOWS && slot < 0; i++) {
        const FbsnapWindow &v = s_fb.windows[i];
        if (v.image &&
            match_rect(page_x, page_y, u0, v0, u1, v1, v.x, v.y, v.w, v.h, v.image_w, v.image_h, m))
            slot = i;
    }
    for (int i = 0; i < FBSNAP_AREAS && slot < 0; i++) {
        const FbsnapArea &r = s_fb.areas[i];
        if (r.image && match_rect(page_x, page_y, u0, v0, u1, v1, r.clip_x, r.clip_y, r.clip_w,
                                  r.clip_h, r.image_w, r.image_h, m))
            slot = FBSNAP_WINDOWS + i;
    }
    if (slot < 0) return -1;
    *scale_u = m[0];
    *scale_v = m[1];
    *offset_u = m[2];
    *offset_v = m[3];
    s_fb.quads++;
    return slot;
}

// The pointer is borrowed: a later store, drop or reset of the slot frees the pixels.
const uint8_t *fbsnap_image(int32_t slot, int32_t *width, int32_t *height)
{
    const uint8_t *px = nullptr;
    int32_t w = 0, h = 0;
    if (slot >= 0 && slot < FBSNAP_WINDOWS) {
        const FbsnapWindow &v = s_fb.windows[slot];
        px = v.image;
        w = v.image_w;
        h = v.image_h;
    } else if (slot >= FBSNAP_WINDOWS && slot < FBSNAP_SLOTS) {
        const FbsnapArea &r = s_fb.areas[slot - FBSNAP_WINDOWS];
        px = r.image;
        w = r.image_w;
        h = r.image_h;
    }
    if (width) *width = px ? w : 0;
    if (height) *height = px ? h : 0;
    return px;
}

// An empty slot gives 0 as well. Ids start again at 1 after fbsnap_reset, so an id kept from
// before it proves nothing.
uint64_t fbsnap_image_id(int32_t slot)
{
    if (slot >= 0 && slot < FBSNAP_WINDOWS) return s_fb.windows[slot].image_id;
    if (slot >= FBSNAP_WINDOWS && slot < FBSNAP_SLOTS)
        return s_fb.areas[slot - FBSNAP_WINDOWS].image_id;
    return 0;
}

void fbsnap_counters(uint32_t *moves, uint32_t *resolved, uint32_t *quads)
{
    if (moves) *moves = s_fb.moves;
    if (resolved) *resolved = s_fb.resolved;
    if (quads) *quads = s_fb.quads;
}

void fbsnap_luma_stats(const uint8_t *rgba, int32_t w, int32_t h, float *mean, float *spread)
{
    *mean = *spread = 0;
    if (!rgba || w <= 0 || h <= 0) return;
    const size_t n = (size_t)w * (size_t)h;
    double sum = 0, sum2 = 0;
    for (size_t i = 0; i < n; i++) {
        const double l = (rgba[i * 4] + rgba[i * 4 + 1] + rgba[i * 4 + 2]) / 3.0;
        sum += l;
        sum2 += l * l;
    }
    // Variance as the mean of squares minus the squared mean: values 0 and 200 give 20000 - 10000,
    // a spread of 100. For a flat image rounding can leave this slightly below zero, hence the
    // clamp before the root.
    const double m = sum / (double)n, var = sum2 / (double)n - m * m;
    *mean = (float)m;
    *spread = (float)std::sqrt(var > 0 ? var : 0);
}

// The images must be freed before START overwrites the pointers, or they would leak.
void fbsnap_reset(void)
{
    for (FbsnapArea &r : s_fb.areas)
        free(r.image);
    for (FbsnapWindow &v : s_fb.windows)
        free(v.image);
    s_fb = START;
}
