// core/packs/texpack_identity.cpp: the identities of VRAM uploads. Every LoadImage records its
// rectangle with the XXH3-64 of its pixels; uploads, moves and clears kill what they overwrite;
// annotations bind names to rectangles; a state restore re-verifies every identity against
// RefCore's VRAM. Owns the texpack lock and generation.
#include "core/packs/texpack_internal.h"
#include "core/host/base/log.h"
#include "refcore/refx_gpu.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#define XXH_INLINE_ALL
#include <xxhash.h>

// Keeps a pool of rectangles in VRAM, each with the hash of the pixels last known to be there, so
// that later lookups can tell which texture a draw reads. An upload adds or refreshes an identity,
// a move copies those inside its source, and a write of any kind kills the ones it overlaps. These
// changes bump the generation, which is how caches elsewhere learn that their answers are stale.
// Annotations outlive the identities and give the name back when the same pixels return to the
// same rectangle.
struct TexAnnotation {
    int32_t x, y, w, h;
    const char *name;
    uint64_t thash; // 0 while armed
};

// Guarded by s_lock; generation_bumps is also read atomically by texpack_generation's callers.
struct TexIdentityState {
    // Slots below count have been used at some time; a dead one stays in place, with live at 0,
    // until it is handed out again.
    TexIdentity pool[TEXPACK_IDENTITIES];
    int32_t count;
    TexAnnotation annotations[TEXPACK_ANNOTATIONS];
    int32_t annotation_count;
    uint32_t generation_bumps; // the generation is this plus 1: it starts at 1
    int32_t pool_full_said;
    // As long as the pool, so it can hold every identity at once.
    int32_t move_list[TEXPACK_IDENTITIES]; // a move's source identities
};
static TexIdentityState s_id;
static std::mutex s_lock; // constant-initialised, so usable from the first call on any thread

void texpack_lock(void) { s_lock.lock(); }
void texpack_unlock(void) { s_lock.unlock(); }

uint32_t texpack_generation_locked(void) { return __atomic_load_n(&s_id.generation_bumps, __ATOMIC_ACQUIRE) + 1u; }
void texpack_generation_bump(void) { __atomic_add_fetch(&s_id.generation_bumps, 1u, __ATOMIC_ACQ_REL); }
int texpack_identity_count(void) { return s_id.count; }
// May return a dead slot, so callers must check live; null outside the used part of the pool.
const TexIdentity *texpack_identity_at(int slot) { return slot >= 0 && slot < s_id.count ? &s_id.pool[slot] : nullptr; }

static int overlaps(const TexIdentity &t, int x, int y, int w, int h)
{
    // Edges are half-open, so neighbours do not overlap: a rectangle at x 0 and 64 wide leaves one
    // starting at x 64 alone.
    return t.x < x + w && x < t.x + t.w && t.y < y + h && y < t.y + t.h;
}

static int same_rect(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh)
{
    return ax == bx && ay == by && aw == bw && ah == bh;
}

// Takes the first dead slot, then grows the pool. When full it hands out slot 0, whose identity
// the caller then overwrites. The slot is not marked live here, so it must be filled before the
// next call or that call may return it again.
int texpack_identity_alloc(void)
{
    for (int i = 0; i < s_id.count; i++)
        if (!s_id.pool[i].live) return i;
    if (s_id.count < TEXPACK_IDENTITIES) return s_id.count++;
    if (!s_id.pool_full_said) {
        s_id.pool_full_said = 1;
        fprintf(stderr, "[texpack] entry pool full\n");
    }
    return 0;
}

static uint64_t hash_rows(const uint16_t *pixels, int w, int h, int stride)
{
    // stride counts pixels, not bytes. Both paths give the same hash for the same pixels, which
    // lets a tightly packed upload be compared later with rows read out of full-width VRAM.
    if (stride == w) return XXH3_64bits(pixels, (size_t)w * (size_t)h * 2);
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    for (int r = 0; r < h; r++) XXH3_64bits_update(&st, pixels + (size_t)r * (size_t)stride, (size_t)w * 2);
    return XXH3_64bits_digest(&st);
}

// Needs the texpack lock held. An identity on exactly this rectangle has its slot reused; one that
// is overlapped even in part is killed whole, as its hash no longer describes its pixels.
void texpack_on_upload(int x, int y, int w, int h, const uint16_t *pixels, int stride)
{
    if (w <= 0 || h <= 0 || !pixels) return;
    texpack_generation_bump();
    int reuse = -1;
    for (int i = 0; i < s_id.count; i++) {
        TexIdentity &t = s_id.pool[i];
        if (!t.live || !overlaps(t, x, y, w, h)) continue;
        if (same_rect(t.x, t.y, t.w, t.h, x, y, w, h)) {
            if (reuse >= 0) s_id.pool[reuse].live = 0;
            reuse = i;
        } else {
            t.live = 0;
        }
    }
    const int slot = reuse >= 0 ? reuse : texpack_identity_alloc();
    TexIdentity &t = s_id.pool[slot];
    t = TexIdentity{1, x, y, w, h, hash_rows(pixels, w, h, stride), nullptr};
    for (int a = 0; a < s_id.annotation_count; a++) {
        TexAnnotation &an = s_id.annotations[a];
        if (!same_rect(an.x, an.y, an.w, an.h, x, y, w, h)) continue;
        // An armed annotation binds to the first pixels uploaded on its rectangle. After that,
        // other pixels there go unnamed, and the bound ones get the name again whenever they
        // return.
        if (an.thash == 0) {
            an.thash = t.thash;
            tindrel_log_line(TD_LOG_INFO, "[texpack] annotate %s: bound to thash=%016llx (%d,%d %dx%d, on upload)\n", an.name,
                    (unsigned long long)an.thash, x, y, w, h);
        }
        if (an.thash == t.thash) t.name = an.name;
    }
}

// Takes the lock itself, so it must not be called with the lock held: the mutex is not recursive.
void texpack_on_load_locked(int x, int y, int w, int h, const uint16_t *pixels, int stride)
{
    std::lock_guard<std::mutex> g(s_lock);
    texpack_on_upload(x, y, w, h, pixels, stride);
}

void texpack_on_move_locked(int src_x, int src_y, int w, int h, int dst_x, int dst_y)
{
    if (w <= 0 || h <= 0) return;
    std::lock_guard<std::mutex> g(s_lock);
    texpack_generation_bump();
    for (int i = 0; i < s_id.count; i++)
        if (s_id.pool[i].live && overlaps(s_id.pool[i], dst_x, dst_y, w, h)) s_id.pool[i].live = 0;
    // Only identities live before the move are copied, never a copy made by it (a copy may take a
    // free slot the walk has not reached yet).
    int n = 0;
    for (int i = 0; i < s_id.count; i++) {
        const TexIdentity &t = s_id.pool[i];
        // An identity must lie wholly inside the source rectangle, since a part of it would not
        // match its hash.
        if (t.live && t.x >= src_x && t.y >= src_y && t.x + t.w <= src_x + w && t.y + t.h <= src_y + h)
            s_id.move_list[n++] = i;
    }
    for (int k = 0; k < n; k++) {
        // Copied by value, because a full pool may hand back the very slot being read. The hash
        // travels unchanged: an identity at 320,16 in a move from 320,0 to 640,256 lands at
        // 640,272.
        const TexIdentity src = s_id.pool[s_id.move_list[k]];
        const int slot = texpack_identity_alloc();
        s_id.pool[slot] = TexIdentity{1, src.x + dst_x - src_x, src.y + dst_y - src_y, src.w, src.h, src.thash, src.name};
    }
}

void texpack_on_clear_locked(int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0) return;
    std::lock_guard<std::mutex> g(s_lock);
    texpack_generation_bump();
    for (int i = 0; i < s_id.count; i++)
        if (s_id.pool[i].live && overlaps(s_id.pool[i], x, y, w, h)) s_id.pool[i].live = 0;
}

// Keeps the name pointer without copying the text, so the string must outlive the registry. Once
// the table is full, further annotations are ignored.
void texpack_annotate(int x, int y, int w, int h, const char *name)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (s_id.annotation_count >= TEXPACK_ANNOTATIONS) return;
    TexAnnotation &an = s_id.annotations[s_id.annotation_count++];
    an = TexAnnotation{x, y, w, h, name, 0};
    for (int i = 0; i < s_id.count; i++) {
        TexIdentity &t = s_id.pool[i];
        if (!t.live || !same_rect(t.x, t.y, t.w, t.h, x, y, w, h)) continue;
        t.name = name;
        an.thash = t.thash;
    }
    if (an.thash)
        tindrel_log_line(TD_LOG_INFO, "[texpack] annotate %s: bound to thash=%016llx (%d,%d %dx%d, live entry)\n", name,
                (unsigned long long)an.thash, x, y, w, h);
    else
        tindrel_log_line(TD_LOG_INFO, "[texpack] annotate %s: armed for the next upload on %d,%d %dx%d\n", name, x, y, w, h);
}

// Needs the texpack lock held; texpack_on_state_restored is the entry that takes it.
void texpack_guest_restore(void)
{
    if (!texpack_initialised()) return;
    const int size = GR_VRAMStateSize();
    uint8_t *copy = size > 0 ? (uint8_t *)malloc((size_t)size) : nullptr;
    if (!copy || GR_SaveVRAM(copy, size) != 0) {
        free(copy);
        // With no snapshot nothing can be checked, so all live identities are dropped rather than
        // left to name the wrong pixels.
        int killed = 0;
        for (int i = 0; i < s_id.count; i++)
            if (s_id.pool[i].live) {
                s_id.pool[i].live = 0;
                killed++;
            }
        if (killed) texpack_generation_bump();
        fprintf(stderr, "[texpack] guest restore: VRAM snapshot failed; %d entries killed unverified\n", killed);
        return;
    }
    const int rows = size / 2048;
    int verified = 0, stale = 0;
    for (int i = 0; i < s_id.count; i++) {
        TexIdentity &t = s_id.pool[i];
        if (!t.live) continue;
        // The bounds test comes first because the hash reads straight from the snapshot. A row is
        // 2048 bytes, so a 1 MiB snapshot has 512 rows.
        int ok = t.x >= 0 && t.y >= 0 && t.x + t.w <= 1024 && t.y + t.h <= rows;
        if (ok) ok = hash_rows((const uint16_t *)(copy + (size_t)t.y * 2048 + (size_t)t.x * 2), t.w, t.h, 1024) == t.thash;
        if (ok) {
            verified++;
        } else {
            t.live = 0;
            stale++;
        }
    }
    free(copy);
    // When all identities verify, the generation stays and cached answers remain usable.
    if (stale) texpack_generation_bump();
    fprintf(stderr, "[texpack] guest restore: %d entries verified live, %d stale (killed)\n", verified, stale);
}

void texpack_on_state_restored(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    texpack_guest_restore();
}

void texpack_dump_registry(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    int live = 0;
    for (int i = 0; i < s_id.count; i++) {
        const TexIdentity &t = s_id.pool[i];
        if (!t.live) continue;
        live++;
        fprintf(stderr, "[texpack] entry %d,%d %dx%d thash=%016llx%s%s\n", t.x, t.y, t.w, t.h,
                (unsigned long long)t.thash, t.name ? " asset=" : "", t.name ? t.name : "");
    }
    fprintf(stderr, "[texpack] registry: %d live / %d slots, gen %u\n", live, s_id.count, texpack_generation_locked());
}

// Needs the texpack lock held. Resetting the counts is enough to hide the old slots, and the bump
// retires answers cached from them.
void texpack_identities_clear(void)
{
    s_id.count = 0;
    s_id.annotation_count = 0;
    texpack_generation_bump();
}
