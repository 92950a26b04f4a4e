// core/packs/texpack_lookup.cpp: the draw-time lookup. A textured draw (page, CLUT, depth, texel
// bounds) resolves to the key of the live identity holding its texels; a key finds the pack entry
// replacing it. Both answers are cached per texpack generation, so a repeated draw costs a few
// probes.
#include "core/host/base/containers.h"
#include "core/packs/pack_host.h"
#include "core/packs/texpack_internal.h"
#include <cstring>
#define XXH_INLINE_ALL
#include <xxhash.h>

// A resolve-cache slot answers only the draw whose inputs it keeps: the draw key is a hash whose
// terms share bits (v_min << 16 and clut_x << 16), and two real draws can produce one key.
struct TexResolveSlot {
    uint64_t key; // 0 = empty
    // The answer holds only while this equals the current generation.
    uint32_t generation;
    int32_t inputs[9];
    TexKey result;
    int32_t valid; // 0 caches "no identity holds the draw"
};

struct TexMatchSlot {
    uint64_t hash; // 0 = empty
    uint32_t generation;
    // Otherwise an index for texpack_entry_at.
    int32_t index; // -1 caches "no entry applies"
};

// Guarded by the texpack lock.
struct TexLookupState {
    TexResolveSlot resolve[TEXPACK_RESOLVE_SLOTS];
    ModVec match; // TexMatchSlot, "texpack_match"
    int match_ready;
};
static TexLookupState s_lk;

uint64_t texkey_hash(const TexKey *key)
{
    const uint32_t m = (uint32_t)key->h ^ (uint32_t)key->bpp ^ ((uint32_t)key->x << 20) ^ ((uint32_t)key->y << 8) ^
                       ((uint32_t)key->w << 26);
    const uint64_t h = (key->thash ^ (key->phash * 0x9E3779B97F4A7C15ull)) ^ ((uint64_t)m * 2u);
    // 0 marks an empty slot in the match table, so a hash that comes out as 0 becomes 1.
    return h ? h : 1;
}

// Sizes the match table to a power of two at least twice the entry count, as the probe masks with
// size - 1: 5000 entries give 16384 slots. Zeroing the slots marks them all empty. If the resize
// fails the table is left with no slots, and lookups search the entries each time.
void texpack_match_init(void)
{
    size_t size = 8192;
    const size_t entries = (size_t)texpack_entry_count();
    while (size < 2 * entries) size *= 2;
    if (!s_lk.match_ready) {
        mod_vec_init(&s_lk.match, sizeof(TexMatchSlot), 8192, "texpack_match", 8192);
        s_lk.match_ready = 1;
    }
    if (mod_vec_count(&s_lk.match) != size && mod_vec_resize(&s_lk.match, size) != 0) mod_vec_truncate(&s_lk.match, 0);
    const size_t n = mod_vec_count(&s_lk.match);
    if (n) memset(mod_vec_data(&s_lk.match), 0, n * sizeof(TexMatchSlot));
}

// The CLUT row's hash from the VRAM mirror (n entries from clut_x, clut_y; a row reaching past
// the mirror's end is hashed up to it). 0 without a mirror.
static uint64_t clut_hash(int clut_x, int clut_y, int entries)
{
    const uint16_t *vram = pack_host()->vram_mirror();
    if (!vram) return 0;
    const size_t start = (size_t)(clut_y & 0x1FF) * 1024 + (size_t)(clut_x & 0x3FF);
    const size_t end = 1024 * 512;
    // For 256 entries from 1008,511 the start is 524272 and the end 524288, so 16 entries are
    // hashed.
    const size_t n = start + (size_t)entries <= end ? (size_t)entries : end - start;
    return XXH3_64bits(vram + start, n * 2);
}

// Texel bounds are inclusive. Returns 1 with the key filled, or 0 with out untouched when no
// single identity holds the whole draw.
int texpack_resolve_draw(int tp_x, int tp_y, int clut_x, int clut_y, int bpp, int u_min, int v_min, int u_max,
                         int v_max, TexKey *out)
{
    TexpackLocked g;
    if (!texpack_initialised() || u_min > u_max || v_min > v_max) return 0;
    texpack_refresh();
    uint64_t key = ((uint64_t)(u_min & 0xFF) << 8) ^ ((uint64_t)(v_min & 0xFF) << 16) ^ (uint64_t)(clut_y & 0xFFFF) ^
                   ((uint64_t)(clut_x & 0xFFFF) << 16) ^ ((uint64_t)((u_max - u_min) & 0xFF) << 24) ^
                   ((uint64_t)(tp_y & 0xFFFF) << 32) ^ ((uint64_t)((v_max - v_min) & 0xFF) << 40) ^
                   ((uint64_t)(uint32_t)tp_x << 48) ^ ((uint64_t)(uint32_t)bpp << 56);
    if (!key) key = 1;
    // One slot per hash value and no probing: a colliding draw simply replaces the answer. The
    // mask needs the array to have at least 4096 slots.
    TexResolveSlot &slot = s_lk.resolve[((key * 0x9E3779B97F4A7C15ull) >> 32) & 0xFFF];
    const int32_t inputs[9] = {tp_x, tp_y, clut_x, clut_y, bpp, u_min, v_min, u_max, v_max};
    const uint32_t gen = texpack_generation_locked();
    if (slot.key == key && slot.generation == gen && !memcmp(slot.inputs, inputs, sizeof inputs)) {
        if (!slot.valid) return 0;
        *out = slot.result;
        return 1;
    }
    slot.key = key;
    slot.generation = gen;
    memcpy(slot.inputs, inputs, sizeof inputs);
    // Stored as a negative answer first, so the early return below leaves "no identity" cached.
    slot.valid = 0;
    // Turns texels into VRAM's 16-bit columns: four 4-bit texels or two 8-bit ones share a column.
    // At 4 bits with tp_x 320, u 64 to 127 covers columns 336 to 351.
    const int s = bpp == 16 ? 0 : bpp == 8 ? 1 : 2;
    const int c0 = tp_x + (u_min >> s), c1 = tp_x + (u_max >> s);
    const int r0 = tp_y + v_min, r1 = tp_y + v_max;
    const TexIdentity *id = nullptr;
    const int count = texpack_identity_count();
    for (int i = 0; i < count && !id; i++) {
        const TexIdentity *t = texpack_identity_at(i);
        // c1 and r1 are the last column and row read, hence the strict comparisons.
        if (t->live && t->x <= c0 && c1 < t->x + t->w && t->y <= r0 && r1 < t->y + t->h) id = t;
    }
    if (!id) return 0;
    TexKey k = {};
    k.thash = id->thash;
    k.phash = bpp == 16 ? 0 : clut_hash(clut_x, clut_y, bpp == 8 ? 256 : 16);
    k.bpp = bpp;
    // The position inside the identity, in texels of the draw's depth: at 4 bits, with the page at
    // 336, the identity at 320 and u_min 8, x is 16 * 4 + 8 = 72.
    k.x = ((tp_x - id->x) << s) + u_min;
    k.y = (tp_y - id->y) + v_min;
    k.w = u_max - u_min + 1;
    k.h = v_max - v_min + 1;
    k.id_w = id->w << s;
    k.id_h = id->h;
    k.name = id->name;
    slot.result = k;
    slot.valid = 1;
    *out = k;
    return 1;
}

static int entry_applies_keyed(const TexPackEntry *e, const TexKey *key)
{
    return !e->named && e->thash == key->thash && e->bpp == key->bpp && e->phash == key->phash;
}

// Returns the index of the entry to use, or -1. A named entry comes before keyed ones, and the
// last enabled match wins, so later entries override earlier ones. Failing that, it takes the
// smallest keyed entry whose rectangle contains the key's.
static int search_entry(const TexKey *key)
{
    const int count = texpack_entry_count();
    if (key->name) {
        int found = -1;
        for (int i = 0; i < count; i++) {
            const TexPackEntry *e = texpack_entry_at(i);
            if (e->named && !strcmp(e->name, key->name) && texpack_source_enabled(e->source)) found = i;
        }
        if (found >= 0) return found;
    }
    int best = -1;
    int64_t best_area = 0;
    for (int i = 0; i < count; i++) {
        const TexPackEntry *e = texpack_entry_at(i);
        if (!entry_applies_keyed(e, key)) continue;
        if (e->x > key->x || e->y > key->y || (int64_t)key->x + key->w > (int64_t)e->x + e->w ||
            (int64_t)key->y + key->h > (int64_t)e->y + e->h)
            continue;
        if (!texpack_source_enabled(e->source)) continue;
        const int64_t area = (int64_t)e->w * e->h;
        // Equal areas go to the later entry: among 64x64, 32x32 and another 32x32, the last is
        // chosen.
        if (best < 0 || area <= best_area) {
            best = i;
            best_area = area;
        }
    }
    return best;
}

// The pixels handed out still belong to the entry. A 0 may also mean that the image is not decoded
// yet, so a later draw can succeed where this one did not.
int texpack_lookup_image(const TexKey *key, TexPackImage *out)
{
    if (!key) return 0;
    TexpackLocked g;
    texpack_refresh();
    if (!texpack_loaded_locked()) return 0;
    const uint64_t k = texkey_hash(key);
    const uint32_t gen = texpack_generation_locked();
    const size_t n = s_lk.match_ready ? mod_vec_count(&s_lk.match) : 0;
    TexMatchSlot *slots = n ? (TexMatchSlot *)mod_vec_data(&s_lk.match) : nullptr;
    TexMatchSlot *store = nullptr;
    int index = -2; // not yet known
    const uint64_t p = (k * 0xFF51AFD7ED558CCDull) >> 32;
    for (int i = 0; i < 16 && n; i++) {
        TexMatchSlot &s = slots[(p + (uint64_t)i) & (n - 1)];
        // An empty slot ends the probe, as does this key's own stale slot, and either takes the
        // new answer. Another key's stale slot is stepped over. If 16 probes find neither place
        // nor answer, the search result is not cached.
        if (s.hash == 0 || (s.hash == k && s.generation != gen)) {
            store = &s;
            break;
        }
        if (s.hash == k) {
            index = s.index;
            break;
        }
    }
    if (index == -2) {
        index = search_entry(key);
        // A result of -1 is stored as well, which spares unreplaced textures the full search.
        if (store) *store = TexMatchSlot{k, gen, index};
    }
    if (index < 0) return 0;
    TexPackEntry *e = texpack_entry_at(index);
    if (!e) return 0;
    // The acquire load pairs with the decoder writing pixels and size before the status, so they
    // may be read once it is 2. It is checked again after the request because the decode may have
    // run at once on this thread.
    if (__atomic_load_n(&e->status, __ATOMIC_ACQUIRE) != 2) {
        texpack_request_decode(index, 1);
        if (__atomic_load_n(&e->status, __ATOMIC_ACQUIRE) != 2) return 0;
    }
    if (!e->pixels) return 0;
    out->pixels = e->pixels;
    out->width = e->width;
    out->height = e->height;
    // A named image covers the whole identity, whatever part is drawn; a keyed one covers its
    // entry's own rectangle.
    if (e->named) {
        out->x = 0;
        out->y = 0;
        out->w = key->id_w;
        out->h = key->id_h;
    } else {
        out->x = e->x;
        out->y = e->y;
        out->w = e->w;
        out->h = e->h;
    }
    return 1;
}

// Asks whether an enabled entry touches the key, without starting a decode or using the match
// cache.
int texpack_has_replacement(const TexKey *key)
{
    if (!key) return 0;
    TexpackLocked g;
    texpack_refresh();
    if (!texpack_loaded_locked()) return 0;
    const int count = texpack_entry_count();
    for (int i = 0; i < count; i++) {
        const TexPackEntry *e = texpack_entry_at(i);
        if (!texpack_source_enabled(e->source)) continue;
        if (e->named) {
            if (key->name && !strcmp(e->name, key->name)) return 1;
            continue;
        }
        // Overlap is enough here, while search_entry wants containment: an entry on x 0 to 63
        // counts for a key on 32 to 95, though the lookup would not use it.
        if (entry_applies_keyed(e, key) && e->x < key->x + key->w && key->x < e->x + e->w && e->y < key->y + key->h &&
            key->y < e->y + e->h)
            return 1;
    }
    return 0;
}
