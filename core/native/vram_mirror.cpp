// core/native/vram_mirror.cpp: the VRAM mirror, its hook journal, the changed-rectangle list,
// the 64-entry upload ring and the census, verify and peek diagnostics.
#include "core/native/vram_mirror.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/native/fbsnap.h"
#include "core/native/native_live.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_gpu.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Keeps a 1024 x 512 copy of RefCore's 16-bit VRAM and turns its changes into a queue of uploads.
// The load, move and fill hooks write the mirror at once and journal their rectangle; separately,
// the changed hook lists rectangles that the sync re-reads from RefCore, so the mirror ends up
// right even where a hook did not cover a change. The sync runs the diagnostics first, because
// they need the list and the mirror as the hooks left them, then copies, queues one entry and
// empties the list. Pixel blocks pass from the ring to the taker and come back through the free
// call, which may keep one for reuse. Nothing here takes the mutex itself; callers hold it around
// the ring.
static const char TAG[] = "native";
enum { W = 1024, H = 512, ROW_PIXELS_MAX = 1024 };

// Keeps the first 64 operations since the last take; later ones are dropped and leave just the
// overflow mark.
struct VramJournal {
    uint32_t overflow;
    int32_t count;
    VramRect entries[VRAM_JOURNAL_MAX];
};

struct ChangedList {
    int32_t count;
    VramRect rects[VRAM_CHANGED_MAX];
    int overflow; // asks for a whole-VRAM sync
};

struct UploadRing { // guarded by the native VRAM mutex
    VramUploadEntry entries[VRAM_UPLOAD_RING];
    // head is the oldest entry and the next free slot is (head + count) % 64: with head 60 and
    // count 10 that is slot 6.
    int head, count;
    uint64_t queued;
    // The largest block handed back, kept for the next sync: large blocks come from fresh
    // pages of the system, and touching those costs more than the copy itself.
    void *spare;
    uint64_t spare_bytes;
};

struct VramDiag { // switches read once, totals since start; simulation thread
    int read;
    int census, verify, texpack_census;
    int peek_armed, peek_done;
    // x, y, width, rows and the scene frame from which the dump may run. Four numbers are enough
    // to arm it; the frame then stays 0.
    int peek[5];
    long c_presents, c_rects, c_full;
    double c_bytes;
    int c_lines;
    VramVerifyCounts v;
    int v_lines, v_mismatch_lines;
};

// The mirror, journal and list are written by the hooks and the sync (simulation thread).
alignas(64) static uint16_t s_shadow[H * W];
static VramJournal s_journal;
static ChangedList s_changed;
static UploadRing s_ring;
static VramDiag s_diag;
static std::mutex s_lock; // a constant-initialised mutex: no first use can race another

uint16_t *vram_shadow(void)
{
    return s_shadow;
}

static void read_switches(void)
{
    if (s_diag.read) return;
    s_diag.read = 1;
    s_diag.census = env_switch_on(ENV_VRAM_CENSUS);
    s_diag.verify = env_switch_on(ENV_VRAM_VERIFY);
    s_diag.texpack_census = env_switch_on(ENV_TEXPACK_CENSUS);
    const char *peek = env_switch_text(ENV_VRAM_PEEK);
    if (peek && *peek) {
        int v[5] = {0, 0, 0, 0, 0};
        if (sscanf(peek, "%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4]) >= 4) {
            memcpy(s_diag.peek, v, sizeof v);
            s_diag.peek_armed = 1;
        }
    }
}

static void journal(int x, int y, int w, int h)
{
    if (s_journal.count >= VRAM_JOURNAL_MAX) {
        s_journal.overflow = 1;
        return;
    }
    s_journal.entries[s_journal.count++] = {x, y, w, h};
}

void vram_load_image(int x, int y, int w, int h, const uint16_t *pixels)
{
    if (w <= 0 || h <= 0 || !pixels) return;
    // The start wraps into the image but the size is clipped: x 1030 becomes 6, while x 1000 with
    // w 64 keeps 24 columns. The source rows still lie w pixels apart, so the copy steps by w and
    // not by cw.
    const int x0 = x & 0x3FF, y0 = y & 0x1FF;
    const int cw = x0 + w <= W ? w : W - x0;
    const int ch = y0 + h <= H ? h : H - y0;
    for (int r = 0; r < ch; r++)
        memcpy(s_shadow + (y0 + r) * W + x0, pixels + (size_t)r * w, (size_t)cw * 2);
    journal(x0, y0, cw, ch);
    // The pixels go on unclipped, so the source pitch w travels with the clipped size.
    native_mod_services()->texpack_on_load_locked(x0, y0, cw, ch, pixels, w);
    read_switches();
    if (s_diag.texpack_census) {
        // An FNV-style hash, xor then multiply, that folds in a whole 16-bit pixel per step and
        // covers just the clipped part. The size is not hashed, so the line prints it beside the
        // hash.
        uint64_t hash = 0x14650FB0739D0383ull;
        for (int r = 0; r < ch; r++)
            for (int i = 0; i < cw; i++) hash = (hash ^ pixels[(size_t)r * w + i]) * 0x100000001B3ull;
        fprintf(stderr, "[texpack] f=%u load %d,%d %dx%d h=%016llx\n", tindrel_frame, x0, y0, cw,
                ch, (unsigned long long)hash);
    }
}

void vram_move_image(int sx, int sy, int w, int h, int dx, int dy)
{
    if (w <= 0 || h <= 0) return;
    sx &= 0x3FF;
    sy &= 0x1FF;
    // The size shrinks to what fits at both ends: w 64 from sx 1000 leaves 24, and a target dx of
    // 1010 then leaves 14. Without both clips a row would run on into the next one.
    if (w > W - sx) w = W - sx;
    if (h > H - sy) h = H - sy;
    dx &= 0x3FF;
    dy &= 0x1FF;
    if (w > W - dx) w = W - dx;
    if (h > H - dy) h = H - dy;
    // Row by row from the top, each row overlap-safe: the reference image moves the same way.
    for (int r = 0; r < h; r++)
        memmove(s_shadow + (dy + r) * W + dx, s_shadow + (sy + r) * W + sx, (size_t)w * 2);
    // Only the destination is journaled, since a move leaves the source pixels alone unless the
    // two overlap.
    journal(dx, dy, w, h);
    native_mod_services()->texpack_on_move_locked(sx, sy, w, h, dx, dy);
    fbsnap_on_move(sx, sy, w, h, dx, dy);
    read_switches();
    if (s_diag.texpack_census)
        fprintf(stderr, "[texpack] f=%u move %d,%d -> %d,%d %dx%d\n", tindrel_frame, sx, sy, dx,
                dy, w, h);
}

void vram_clear_image(int x, int y, int w, int h, int r, int g, int b)
{
    // Unlike load and move, a fill does not wrap its start: the part left of or above the image is
    // cut off, so x -10 with w 30 becomes x 0 with w 20.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (x > W - 1 || y > H - 1) return;
    if (w > W - x) w = W - x;
    if (h > H - y) h = H - y;
    if (w <= 0 || h <= 0) return;
    // Five bits per channel with red lowest and bit 15 left clear: 255, 128, 8 gives 31 | 16 << 5
    // | 1 << 10 = 0x061F.
    const uint16_t px =
        (uint16_t)(((r & 0xFF) >> 3) | ((g & 0xFF) >> 3) << 5 | ((b & 0xFF) >> 3) << 10);
    for (int row = 0; row < h; row++) {
        uint16_t *p = s_shadow + (y + row) * W + x;
        for (int i = 0; i < w; i++) p[i] = px;
    }
    journal(x, y, w, h);
    native_mod_services()->texpack_on_clear_locked(x, y, w, h);
    read_switches();
    if (s_diag.texpack_census)
        fprintf(stderr, "[texpack] f=%u clear %d,%d %dx%d rgb=%u,%u,%u\n", tindrel_frame, x, y, w,
                h, (unsigned)(r & 0xFF), (unsigned)(g & 0xFF), (unsigned)(b & 0xFF));
}

static void hook_load(int x, int y, int w, int h, const uint16_t *pixels)
{
    vram_load_image(x, y, w, h, pixels);
}
static void hook_move(int sx, int sy, int w, int h, int dx, int dy)
{
    vram_move_image(sx, sy, w, h, dx, dy);
}
static void hook_fill(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    vram_clear_image(x, y, w, h, r, g, b);
}

void vram_install_hooks(void)
{
    const RefX_VRAMHooks hooks = {hook_load, hook_move, hook_fill};
    RefX_SetVRAMHooks(&hooks);
    native_mod_services()->texpack_init();
}

int vram_journal_take(VramRect *dst, int max, int *overflow_out)
{
    // A negative max counts as 0. The journal is emptied whatever was copied: with 10 entries and
    // max 4, four are copied, six are forgotten and the overflow result is 1. A null dst just
    // empties it and returns 0.
    const int n = max < s_journal.count ? (max > 0 ? max : 0) : s_journal.count;
    if (n > 0 && dst) memcpy(dst, s_journal.entries, (size_t)n * sizeof(VramRect));
    if (overflow_out) *overflow_out = s_journal.overflow || s_journal.count > max;
    s_journal.count = 0;
    s_journal.overflow = 0;
    return dst ? n : 0;
}

void native_on_vram_changed(int x, int y, int w, int h)
{
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    // A rectangle that starts past the edge gets a negative size here and falls out at the next
    // test. What is listed therefore lies wholly inside the image, which copy_rect_twice relies on
    // because it checks no bounds.
    if (x + w > W) w = W - x;
    if (y + h > H) h = H - y;
    if (w <= 0 || h <= 0) return;
    // Once the list has overflowed the sync reads the whole image, so further rectangles add
    // nothing.
    if (s_changed.overflow) return;
    if (s_changed.count >= VRAM_CHANGED_MAX) {
        s_changed.overflow = 1;
        return;
    }
    // Equal or overlapping rectangles are not merged; each is staged on its own.
    s_changed.rects[s_changed.count++] = {x, y, w, h};
}

// ---- diagnostics, before the list is consumed ----

static void census(void)
{
    // Counted on each sync, even one that finds nothing changed, so the averages are per sync and
    // not per upload.
    s_diag.c_presents++;
    s_diag.c_rects += s_changed.count;
    for (int i = 0; i < s_changed.count; i++)
        s_diag.c_bytes += (double)s_changed.rects[i].w * s_changed.rects[i].h * 2;
    if (s_changed.overflow) s_diag.c_full++;
    // A line each 300 syncs and at most 40 lines, so the printing stops after 12000 while the
    // totals go on.
    if (s_diag.c_presents % 300 == 0 && s_diag.c_lines < 40) {
        s_diag.c_lines++;
        const double n = (double)s_diag.c_presents;
        fprintf(stderr,
                "[vram-census] presents=%ld rects=%.2f/present bytes=%.1fKB/present fullSyncs=%ld\n",
                s_diag.c_presents, s_diag.c_rects / n, s_diag.c_bytes / n / 1024.0, s_diag.c_full);
    }
}

// Checks the hooks against RefCore: each changed rectangle is paired with a journaled operation of
// exactly the same position and size, then the mirror's rows are compared with the reference. It
// must run before the sync refreshes the mirror, or the comparison would find RefCore's own pixels
// there. It also empties the journal, so each window covers the operations since the last check.
static void verify(void)
{
    VramRect ops[VRAM_JOURNAL_MAX];
    int op_overflow = 0;
    const int n = vram_journal_take(ops, VRAM_JOURNAL_MAX, &op_overflow);
    int used[VRAM_JOURNAL_MAX] = {0};
    VramVerifyCounts &v = s_diag.v;
    v.presents++;
    v.ops += n;
    // With either list cut short, a missing partner proves nothing, so the window is counted as
    // unverified.
    if (s_changed.overflow || op_overflow) {
        v.unverified++;
    } else {
        static uint16_t row[ROW_PIXELS_MAX]; // scratch of the simulation thread
        for (int i = 0; i < s_changed.count; i++) {
            const VramRect &r = s_changed.rects[i];
            v.dirty++;
            int k = 0;
            // An operation serves one rectangle; the same rectangle listed twice needs two
            // journaled operations.
            while (k < n && (used[k] || ops[k].w <= 0 || ops[k].x != r.x || ops[k].y != r.y ||
                             ops[k].w != r.w || ops[k].h != r.h))
                k++;
            if (k == n) {
                v.shadow_only++;
                continue;
            }
            // Matched means the geometry agreed; a pair whose pixels differ counts here and under
            // mismatch too.
            v.matched++;
            used[k] = 1;
            for (int y = 0; y < r.h; y++) {
                GR_ReadVRAM(row, r.x, r.y + y, r.w, 1);
                if (memcmp(row, s_shadow + (r.y + y) * W + r.x, (size_t)r.w * 2) != 0) {
                    v.mismatch++;
                    if (s_diag.v_mismatch_lines < 8) {
                        s_diag.v_mismatch_lines++;
                        fprintf(stderr, "[vram-verify] MISMATCH rect(%d,%d %dx%d) row %d\n", r.x,
                                r.y, r.w, r.h, y);
                    }
                    // One differing row settles the rectangle, so mismatch counts rectangles and
                    // not rows.
                    break;
                }
            }
        }
        for (int k = 0; k < n; k++) v.op_only += !used[k];
    }
    if (v.presents % 300 == 0 && s_diag.v_lines < 40) {
        s_diag.v_lines++;
        fprintf(stderr,
                "[vram-verify] presents=%ld dirty=%ld ops=%ld matched=%ld MISMATCH=%ld "
                "shadowOnly=%ld opOnly=%ld unverifiedWindows=%ld\n",
                v.presents, v.dirty, v.ops, v.matched, v.mismatch, v.shadow_only, v.op_only,
                v.unverified);
    }
}

static void peek(void)
{
    // Set before anything else, so the dump is tried once even when the width turns out to be 0.
    s_diag.peek_done = 1;
    const int x = s_diag.peek[0], y = s_diag.peek[1], rows = s_diag.peek[3];
    // The cap is the size of the ref buffer below.
    const int w = s_diag.peek[2] > 32 ? 32 : s_diag.peek[2];
    if (w <= 0) return;
    uint16_t ref[32];
    for (int r = 0; r < rows; r++) {
        const int yy = y + r;
        GR_ReadVRAM(ref, x, yy, w, 1);
        fprintf(stderr, "[vram-peek] psx  y=%3d:", yy);
        for (int i = 0; i < w; i++) fprintf(stderr, " %04X", ref[i]);
        fprintf(stderr, "\n[vram-peek] mirr y=%3d:", yy);
        // The mirror lookup wraps on both axes, so row 515 shows row 3 and column 1030 shows
        // column 6.
        const uint16_t *m = s_shadow + ((yy & (H - 1)) * W);
        for (int i = 0; i < w; i++) fprintf(stderr, " %04X", m[(x + i) & (W - 1)]);
        fprintf(stderr, "\n");
    }
}

// ---- sync and queue ----

static void entry_release(VramUploadEntry *e)
{
    // A block larger than the spare replaces it; anything else is freed. Null pixels take the
    // second branch, where free does nothing, so releasing an entry twice is harmless.
    if (e->pixels && e->pixel_bytes > s_ring.spare_bytes) {
        free(s_ring.spare);
        s_ring.spare = e->pixels;
        s_ring.spare_bytes = e->pixel_bytes;
    } else {
        free(e->pixels);
    }
    e->pixels = nullptr;
    e->pixel_bytes = 0;
}

static uint8_t *block_alloc(uint64_t bytes)
{
    if (s_ring.spare && s_ring.spare_bytes >= bytes) {
        // The block leaves the ring with its size forgotten: the entry records the bytes asked
        // for, so a reused block may later count as smaller than it is, never as larger.
        void *b = s_ring.spare;
        s_ring.spare = nullptr;
        s_ring.spare_bytes = 0;
        return (uint8_t *)b;
    }
    // At least one byte is asked for, so a null result can mean nothing but failure.
    return (uint8_t *)malloc(bytes ? bytes : 1);
}

static uint64_t staged_bytes(const VramRect *rects, int n)
{
    uint64_t total = 0;
    // Rounds up to 4 before each rectangle: a 3x1 one ends at 6, a 2x2 one then starts at 8 and
    // ends at 16. The sync must walk its offset by the same rule, or it would write past the
    // block.
    for (int i = 0; i < n; i++) total = ((total + 3) & ~3ull) + (uint64_t)rects[i].w * rects[i].h * 2;
    return total;
}

// One read of a reference rectangle, two writes: the staged block's packed rows and the
// mirror's. The listed rectangles lie inside the image, where reading the reference is a plain
// copy of its rows. Rows are short (128 bytes for a 64-pixel rectangle), so a row costs the two
// library copies and nothing else: no chunk loop or tail of its own around them.
static void copy_rect_twice(uint16_t *__restrict packed, const VramRect &r)
{
    const size_t row_bytes = (size_t)r.w * 2;
    const uint16_t *src = RefX_VRAM + r.y * W + r.x;
    uint16_t *mirror = s_shadow + r.y * W + r.x;
    // The block advances by the rectangle's width, the two images by the full row of 1024.
    for (int y = 0; y < r.h; y++, packed += r.w, src += W, mirror += W) {
        memcpy(packed, src, row_bytes);
        memcpy(mirror, src, row_bytes);
    }
}

// The caller holds the native VRAM mutex, as the ring changes here. Without changes no entry is
// queued, so a scene need not have one.
void native_vram_sync(void)
{
    read_switches();
    if (s_diag.census) census();
    if (s_diag.verify) verify();
    if (s_diag.peek_armed && !s_diag.peek_done && native_scene_frame() >= s_diag.peek[4]) peek();
    if (s_changed.count == 0 && !s_changed.overflow) return;
    if (s_ring.count >= VRAM_UPLOAD_RING) {
        // A full queue: the oldest entry goes and this sync uploads everything, so nothing
        // changed is lost.
        entry_release(&s_ring.entries[s_ring.head]);
        s_ring.head = (s_ring.head + 1) % VRAM_UPLOAD_RING;
        s_ring.count--;
        s_changed.overflow = 1;
    }
    VramUploadEntry &e = s_ring.entries[(s_ring.head + s_ring.count) % VRAM_UPLOAD_RING];
    // Clearing the slot loses no block: take and entry_release both null the pixels of an entry
    // that leaves the queue.
    memset(&e, 0, sizeof e);
    e.scene_id = (int32_t)native_scene_id();
    if (!s_changed.overflow) {
        // Each rectangle is read once, packed, straight into the staged block (its rows are
        // the block's layout), and the mirror takes its rows from there.
        const uint64_t bytes = staged_bytes(s_changed.rects, s_changed.count);
        uint8_t *block = block_alloc(bytes);
        uint64_t at = 0;
        for (int i = 0; i < s_changed.count; i++) {
            const VramRect &r = s_changed.rects[i];
            // Without a block the mirror is still brought up to date, since the full entry queued
            // instead carries no pixels of its own.
            if (!block) {
                for (int y = 0; y < r.h; y++)
                    GR_ReadVRAM(s_shadow + (r.y + y) * W + r.x, r.x, r.y + y, r.w, 1);
                continue;
            }
            at = (at + 3) & ~3ull;
            copy_rect_twice((uint16_t *)(block + at), r);
            at += (uint64_t)r.w * r.h * 2;
            e.rects[i] = r;
        }
        if (block) {
            e.rect_count = s_changed.count;
            e.pixels = (uint16_t *)block;
            e.pixel_bytes = bytes;
        } else {
            tindrel_logf(TD_LOG_WARN, TAG, "VRAM sync: no %llu bytes of staging; whole upload",
                         (unsigned long long)bytes);
            e.full = 1;
        }
    } else {
        GR_ReadVRAM(s_shadow, 0, 0, W, H);
        e.full = 1;
    }
    s_changed.count = 0;
    s_changed.overflow = 0;
    // The entry joins the queue once it is filled.
    s_ring.count++;
    s_ring.queued++;
}

// A plain std::mutex, so a thread that already holds it must not lock it again.
void native_vram_lock(void) { s_lock.lock(); }

void native_vram_unlock(void) { s_lock.unlock(); }

int native_vram_upload_take(int32_t scene_id, VramUploadEntry *out)
{
    if (s_ring.count == 0) return 0;
    VramUploadEntry &e = s_ring.entries[s_ring.head];
    // Only the head is looked at. When it belongs to a later scene nothing is taken, which keeps
    // the uploads in queue order.
    if (e.scene_id > scene_id) return 0;
    *out = e;
    // The block is the caller's now; a pointer left here would let the test reset free it a second
    // time.
    e.pixels = nullptr;
    e.pixel_bytes = 0;
    s_ring.head = (s_ring.head + 1) % VRAM_UPLOAD_RING;
    s_ring.count--;
    return 1;
}

int native_vram_upload_peek(VramUploadEntry *out)
{
    if (s_ring.count == 0) return 0;
    *out = s_ring.entries[s_ring.head];
    return 1;
}

// May put the block into the ring's spare, so it changes ring state and falls under the same
// mutex.
void native_vram_entry_free(VramUploadEntry *e)
{
    if (e) entry_release(e);
}

int native_vram_upload_count(void)
{
    return s_ring.count;
}

uint64_t native_vram_entries_queued(void)
{
    return s_ring.queued;
}

void native_vram_verify_counts(VramVerifyCounts *out)
{
    *out = s_diag.v;
}

void native_vram_reset_for_tests(void)
{
    // Releasing can move a block into the spare, so the spare is freed after this loop and the
    // ring zeroed last. Blocks already taken stay with their taker.
    for (VramUploadEntry &e : s_ring.entries) entry_release(&e);
    free(s_ring.spare);
    memset(&s_ring, 0, sizeof s_ring);
    memset(s_shadow, 0, sizeof s_shadow);
    memset(&s_journal, 0, sizeof s_journal);
    memset(&s_changed, 0, sizeof s_changed);
    // This also clears the read mark, so the next use reads the switches again.
    memset(&s_diag, 0, sizeof s_diag);
}
