// core/native/paths/terrain/terrain_cache.cpp: the sector cache's lookup and decode.
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/native/paths/terrain/terrain_fill.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_ui_services.h"
#include "recomp/src/psx_cpu.h"
#include <cstdlib>
#include <cstring>

// Keeps decoded copies of the game's terrain sectors so that unchanged ones are not decoded again.
// A lookup hashes the sector's address to a window of slots and compares the header words, then a
// hash of the vertex words, to choose between reusing a record and decoding it anew. A record
// pushed out of its slot moves whole to a second table, from which a later lookup can take it
// back. All of it shares one static cache, whose clock moves only with the tick and ranks records
// by age. Records own their heap arrays and move by plain struct copy, so one copy alone may keep
// the pointers.
struct SectorCache {
    TerrainHostSector slots[TERRAIN_CACHE_SLOTS];
    // Whole records the slots gave up, at most one a sector, found by their own home hash:
    // a view of more sectors than the slots cycles through them without decoding again.
    TerrainHostSector kept[TERRAIN_CACHE_KEPT];
    TerrainCacheStats stats;
};
static SectorCache s_cache;

// What a lookup passes on to a decode.
struct LookupArgs {
    CPUState *cpu;
    uint32_t lq_table, hq_table;
    int textbl, hidetail;
    uint32_t sector_table, sector_count;
};

uint32_t terrain_native_home_slot(uint32_t sector)
{
    // The mask needs a power-of-two slot count. The multiplication scatters neighbouring
    // addresses: sectors 4 and 8 give 0x278DD and 0xF1BB before the mask.
    return (((sector >> 2) * 0x9E3779B1u) >> 14) & (TERRAIN_CACHE_SLOTS - 1);
}

TerrainHostSector *terrain_native_cache_slot(uint32_t i)
{
    return i < TERRAIN_CACHE_SLOTS ? &s_cache.slots[i] : nullptr;
}

void terrain_native_cache_tick(void)
{
    // Records used between two ticks carry the same age, so eviction cannot tell them apart by it.
    s_cache.stats.lru_clock++;
}

void terrain_native_cache_stats(TerrainCacheStats *out)
{
    *out = s_cache.stats;
}

static void clear_fill(TerrainHostSector *r)
{
    // The pointer is tested as well as the count, because a failed allocation leaves the count set
    // with no array behind it.
    for (uint32_t i = 0; r->lp_faces && i < r->lp_face_count; i++)
        r->lp_faces[i].fill_flag = 0;
    r->gap_faces = 0;
}

// Frees the arrays but leaves the pointers as they were, so a caller must zero or overwrite the
// record before anything can free it again. A zeroed record is fine here, since free ignores null.
static void free_arrays(TerrainHostSector *r)
{
    free(r->lp_vertices);
    free(r->hp_vertices);
    free(r->lp_faces);
    free(r->hp_faces);
    free(r->prev_lp);
    free(r->prev_hp);
    free(r->blend_lp);
    free(r->blend_hp);
}

void terrain_native_cache_vhash_clear(void)
{
    TerrainCacheStats &st = s_cache.stats;
    st.vhash_changes = st.vhash_hashed = st.vhash_count = 0;
    memset(st.vhash_sectors, 0, sizeof st.vhash_sectors);
}

void terrain_native_cache_reset(void)
{
    for (TerrainHostSector &r : s_cache.slots)
        free_arrays(&r);
    for (TerrainHostSector &r : s_cache.kept)
        free_arrays(&r);
    // This also zeroes the clock, the decode serial and the counters. Record pointers handed out
    // earlier now see empty records.
    memset(&s_cache, 0, sizeof s_cache);
}

// Gives back the memory of the second table alone; the slots and statistics stay. A sector held
// only there must be decoded on its next lookup.
void terrain_native_cache_release_kept(void)
{
    for (TerrainHostSector &r : s_cache.kept)
        free_arrays(&r);
    memset(s_cache.kept, 0, sizeof s_cache.kept);
}

static uint32_t kept_home(uint32_t sector)
{
    return (((sector >> 2) * 0x9E3779B1u) >> 14) & (TERRAIN_CACHE_KEPT - 1);
}

static TerrainHostSector *find_kept(uint32_t sector)
{
    // Address 0 marks an empty record, so a search for it would return an unused place as if it
    // were a find.
    if (!sector) return nullptr;
    const uint32_t home = kept_home(sector);
    for (uint32_t p = 0; p < TERRAIN_CACHE_KEPT_PROBES; p++) {
        TerrainHostSector *r = &s_cache.kept[(home + p) & (TERRAIN_CACHE_KEPT - 1)];
        // The search runs on past empty places, because taking a record back leaves a hole that
        // others of the same window may lie behind.
        if (r->address == sector) return r;
    }
    return nullptr;
}

// Moves a slot's record into the kept records, over an older copy of its sector, else into an
// empty place of its window, else over the window's least recently used (freed). The slot is
// left empty.
static void keep(TerrainHostSector *r)
{
    // Reusing the place of an older copy keeps the table at one record a sector.
    TerrainHostSector *to = find_kept(r->address);
    if (!to) {
        const uint32_t home = kept_home(r->address);
        for (uint32_t p = 0; p < TERRAIN_CACHE_KEPT_PROBES; p++) {
            TerrainHostSector *k = &s_cache.kept[(home + p) & (TERRAIN_CACHE_KEPT - 1)];
            if (!k->address) {
                to = k;
                break;
            }
            // Only a strictly smaller age replaces the candidate, so among equals the first in
            // probe order goes.
            if (!to || k->lru < to->lru) to = k;
        }
    }
    free_arrays(to);
    *to = *r;
    // The copy above handed over the array pointers; without this clearing, two records would own
    // and free the same arrays.
    memset(r, 0, sizeof *r);
}

// The vertex words of a block decoded into a new array (null for none or a failed allocation).
static TerrainVertex *decode_vertices(CPUState *cpu, uint32_t base, uint32_t n, int zshift)
{
    // A null result can stand beside a non-zero count in the record, so users of the array test
    // the pointer, not the count.
    if (!n) return nullptr;
    TerrainVertex *v = (TerrainVertex *)malloc(n * sizeof *v);
    if (v) terrain_native_decode_vertices(cpu, base, n, zshift, v);
    return v;
}

// The fill rules' refresh: the picker's generation, the fill, preview and floor flags of the LP
// faces and the gap count; an animated sector has no fill faces.
static void refresh_fill(CPUState *cpu, TerrainHostSector *r, uint32_t sector_table,
                         uint32_t sector_count)
{
    // Stored so that a later hit can compare it with the picker's current generation and skip this
    // work while the two agree.
    r->fill_generation = native_ui_services()->fillpick_generation();
    if (env_switch_on(ENV_TERRAIN_FIELDCENSUS)) terrain_checks().terrain_native_face_dump(cpu, sector_table, sector_count);
    if (r->lp_faces && r->lp_vertices)
        terrain_native_fill_flags(cpu, r, sector_table, sector_count);
    if (r->animated) clear_fill(r);
}

static void decode_hp_texture(CPUState *cpu, TerrainFace *f, uint32_t lq_table, uint32_t hq_table,
                              int textbl, int hidetail)
{
    // Both blocks are cleared before the early returns, so an untextured face or a missing table
    // leaves no lookup result behind.
    terrain_native_tex_clear(&f->far_block);
    terrain_native_tex_clear(&f->near_block);
    if (f->texture_byte == TERRAIN_UNTEXTURED) return;
    f->tex_change = f->primary_change = terrain_native_tile_change(f->tile);
    // The HQ table serves only when textbl is 2 and the face layout is not 1; every other case
    // reads the LQ table.
    const int from_hq = textbl == 2 && game_profile().terrain_face_layout != 1;
    const uint32_t table = terrain_native_pointer(from_hq ? hq_table : lq_table);
    if (!table) return;
    // The semi flag travels in the top bit beside the tile: tile 5 with semi 1 gives 0x80000005.
    const uint32_t index = f->tile | (uint32_t)f->semi << 31;
    terrain_native_tex_lookup(cpu, table, index, hidetail != 0, &f->far_block, f->far_u, f->far_v);
    // The near block is looked up with the detail argument fixed at 1, while the far block follows
    // hidetail.
    terrain_native_tex_lookup(cpu, table, index, 1, &f->near_block, f->near_u, f->near_v);
}

// Brings the HP faces' textures up to date without decoding the sector again. The global change
// count rules out the whole record first, then each tile's own count picks out the faces to look
// up.
void terrain_native_texture_refresh(CPUState *cpu, TerrainHostSector *r, uint32_t lq_table,
                                    uint32_t hq_table, int textbl, int hidetail)
{
    const uint32_t now = terrain_native_lq_change();
    if (r->lq_change == now) return;
    r->lq_change = now;
    if (!r->hp_faces) return;
    const uint32_t b7 = game_profile().face_flag_skip;
    int changed = 0;
    for (uint32_t i = 0; i < r->hp_face_count; i++) {
        TerrainFace *f = &r->hp_faces[i];
        const uint32_t tile = terrain_native_tile_change(f->tile);
        if (f->quad && !(f->hp_w3 & b7)) f->primary_change = tile;
        if (f->texture_byte == TERRAIN_UNTEXTURED || f->tex_change == tile) continue;
        // The decode overwrites primary_change, so the value is saved and put back. When a tile's
        // count goes from 3 to 4, a face that is no quad, or has the skip flag, ends with
        // tex_change 4 and primary_change still 3.
        const uint32_t primary = f->primary_change;
        decode_hp_texture(cpu, f, lq_table, hq_table, textbl, hidetail);
        f->primary_change = primary;
        f->tex_change = tile;
        changed = 1;
    }
    // Rises once a pass, however many faces changed.
    if (changed) r->texture_revision++;
}

// Rebuilds a record in place from game memory. The header argument must not point into the record,
// which is zeroed before the words are copied.
static void decode(CPUState *cpu, TerrainHostSector *r, uint32_t sector, const uint32_t header[5],
                   uint32_t hash, uint32_t lq_table, uint32_t hq_table, int textbl, int hidetail,
                   uint32_t sector_table, uint32_t sector_count)
{
    const uint32_t layout = game_profile().terrain_face_layout;
    free_arrays(r);
    memset(r, 0, sizeof *r);
    r->address = sector;
    memcpy(r->header, header, sizeof r->header);
    TerrainSectorHeader h;
    terrain_native_read_header(cpu, sector, &h);
    r->content_hash = hash;
    r->lru = s_cache.stats.lru_clock;
    r->flags = h.flags;
    r->zshift_select = h.zshift_select;
    r->centre_x = h.centre_x;
    r->centre_y = h.centre_y;
    r->centre_z = h.centre_z;
    r->origin_x = h.origin_x;
    r->origin_y = h.origin_y;
    r->origin_z = h.origin_z;
    r->radius = h.radius;
    r->lp_vertex_count = h.lp_vertex_count;
    r->lp_colour_count = h.lp_colour_count;
    r->lp_face_count = h.lp_face_count;
    r->hp_vertex_count = h.hp_vertex_count;
    r->hp_colour_count = h.hp_colour_count;
    r->hp_face_count = h.hp_face_count;
    r->lp_colours = h.lp_colours;
    r->hp_colours_a = h.hp_colours_a;
    r->hp_colours_b = h.hp_colours_b;
    r->lp_faces_addr = h.lp_faces;
    r->hp_faces_addr = h.hp_faces;
    // Counted up before use, so the first decode after a reset carries 1 and a zeroed record 0.
    r->decode_serial = ++s_cache.stats.decode_serial;

    r->lp_vertices = decode_vertices(cpu, h.lp_vertices, h.lp_vertex_count, h.zshift_select);
    if (h.lp_face_count &&
        (r->lp_faces = (TerrainFace *)calloc(h.lp_face_count, sizeof(TerrainFace)))) {
        for (uint32_t i = 0; i < h.lp_face_count; i++) {
            TerrainFace *f = &r->lp_faces[i];
            const uint32_t at = h.lp_faces + TERRAIN_LP_FACE_BYTES * i;
            terrain_native_lp_face(cpu->read32(cpu, at), cpu->read32(cpu, at + 4), layout, f);
            terrain_native_tex_clear(&f->far_block);
            terrain_native_tex_clear(&f->near_block);
            // LP faces get no texture lookup here; the far block only carries the face's semi
            // class as its blend.
            f->far_block.blend = f->lp_semi_class;
        }
    }
    r->hp_vertices = decode_vertices(cpu, h.hp_vertices, h.hp_vertex_count, h.zshift_select);
    if (h.hp_face_count &&
        (r->hp_faces = (TerrainFace *)calloc(h.hp_face_count, sizeof(TerrainFace)))) {
        for (uint32_t i = 0; i < h.hp_face_count; i++) {
            TerrainFace *f = &r->hp_faces[i];
            const uint32_t at = h.hp_faces + TERRAIN_HP_FACE_BYTES * i;
            uint32_t w[4];
            for (uint32_t k = 0; k < 4; k++)
                w[k] = cpu->read32(cpu, at + 4 * k);
            terrain_native_hp_face(w, layout, f);
            decode_hp_texture(cpu, f, lq_table, hq_table, textbl, hidetail);
        }
    }
    // Has to follow the LP vertices and faces, which the fill flags work from.
    refresh_fill(cpu, r, sector_table, sector_count);
    for (int k = 0; k < 3; k++) {
        // The bounds start inside out, at the 16-bit extremes, so a sector without vertices keeps
        // its minimum above its maximum.
        r->bounds.min[k] = 0x7FFF;
        r->bounds.max[k] = -0x8000;
    }
    if (r->lp_vertices) terrain_native_bounds_add(&r->bounds, r->lp_vertices, r->lp_vertex_count);
    if (r->hp_vertices) terrain_native_bounds_add(&r->bounds, r->hp_vertices, r->hp_vertex_count);
    r->animated = terrain_native_sector_animated(cpu, sector, sector_table, sector_count);
    // The refresh above ran while the zeroed record still read as not animated, so its fill flags
    // are taken back here.
    if (r->animated) clear_fill(r);
}

static void note_hash_change(CPUState *cpu, uint32_t sector, uint32_t table, uint32_t count)
{
    if (!env_switch_on(ENV_TERRAIN_VHASH_CENSUS)) return;
    TerrainCacheStats &st = s_cache.stats;
    // The total goes on rising after the list is full, or when the table does not hold the sector.
    st.vhash_changes++;
    if (st.vhash_count >= TERRAIN_VHASH_RECORDED) return;
    for (uint32_t s = 0; s < count && s < TERRAIN_MAX_SECTORS; s++)
        if (terrain_native_sector_at(cpu, table, s) == sector) {
            st.vhash_sectors[st.vhash_count++] = (uint16_t)s;
            return;
        }
}

// Finds a record by address alone, slots first and then the kept ones. It compares no header or
// hash and leaves the age untouched, so the record may be behind the game's data.
TerrainHostSector *terrain_native_cache_find(uint32_t sector)
{
    if (!sector) return nullptr;
    const uint32_t home = terrain_native_home_slot(sector);
    for (uint32_t p = 0; p < TERRAIN_CACHE_PROBES; p++) {
        const uint32_t i = (home + p) & (TERRAIN_CACHE_SLOTS - 1);
        if (i != TERRAIN_CACHE_NEVER && s_cache.slots[i].address == sector)
            return &s_cache.slots[i];
    }
    return find_kept(sector);
}

struct Probe {
    TerrainHostSector *match, *replaced; // the record holding the sector, else the victim
};

static Probe probe(const uint32_t header[5], uint32_t sector)
{
    const uint32_t home = terrain_native_home_slot(sector);
    TerrainHostSector *empty = nullptr, *oldest = nullptr;
    for (uint32_t p = 0; p < TERRAIN_CACHE_PROBES; p++) {
        const uint32_t i = (home + p) & (TERRAIN_CACHE_SLOTS - 1);
        if (i == TERRAIN_CACHE_NEVER) continue;
        TerrainHostSector *r = &s_cache.slots[i];
        // All five header words must agree as well as the address; a record with other words
        // counts as an ordinary candidate for replacement.
        if (r->address == sector && memcmp(r->header, header, 5 * sizeof header[0]) == 0)
            return {r, nullptr};
        if (!r->address) {
            // The scan goes on after an empty slot, since a match further along the window still
            // wins.
            if (!empty) empty = r;
        } else if (!oldest || r->lru < oldest->lru) {
            // Ages 7, 5, 5, 9 in probe order pick the second slot.
            oldest = r;
        }
    }
    // Sectors claimed by the GPU cache in this guest frame would be passed over first; no
    // claims are made yet, so the oldest of the window goes.
    return {nullptr, empty ? empty : oldest};
}

static void read_header(CPUState *cpu, uint32_t sector, uint32_t header[5])
{
    for (uint32_t k = 0; k < 5; k++)
        header[k] = cpu->read32(cpu, sector + 4 + 4 * k);
}

// Tells which slot a lookup would use, without decoding or moving anything. The slot may be empty
// or hold another sector, so the caller has to check its address.
TerrainHostSector *terrain_native_lookup_slot(CPUState *cpu, uint32_t sector)
{
    uint32_t header[5];
    read_header(cpu, sector, header);
    const Probe pr = probe(header, sector);
    return pr.match ? pr.match : pr.replaced;
}

// A record holding the sector's header words: a hit when it is animated or its vertex words
// hash as at its decode (the fill refreshed when the picker moved on), else re-decoded in place
// (a miss). 1 for a hit.
static int reuse(const LookupArgs &a, TerrainHostSector *r, const uint32_t header[5])
{
    if (!r->animated && env_switch_on(ENV_TERRAIN_VHASH_CENSUS)) s_cache.stats.vhash_hashed++;
    // An animated record is compared with its own hash and so always hits; changed vertex words do
    // not cause a decode.
    const uint32_t hash = r->animated
                              ? r->content_hash
                              : terrain_native_content_hash(a.cpu, r->address, header[3], header[4]);
    if (hash == r->content_hash) {
        r->lru = s_cache.stats.lru_clock;
        s_cache.stats.hits++;
        if (r->fill_generation != native_ui_services()->fillpick_generation())
            refresh_fill(a.cpu, r, a.sector_table, a.sector_count);
        return 1;
    }
    note_hash_change(a.cpu, r->address, a.sector_table, a.sector_count);
    s_cache.stats.misses++;
    decode(a.cpu, r, r->address, header, hash, a.lq_table, a.hq_table, a.textbl, a.hidetail,
           a.sector_table, a.sector_count);
    return 0;
}

// Returns the sector's record, decoded if need be. A later lookup may move, refill or free that
// record, so the pointer should not be held across lookups.
TerrainHostSector *terrain_native_sector_lookup(CPUState *cpu, uint32_t sector, uint32_t lq_table,
                                                uint32_t hq_table, int textbl, int hidetail,
                                                uint32_t sector_table, uint32_t sector_count)
{
    const LookupArgs a = {cpu, lq_table, hq_table, textbl, hidetail, sector_table, sector_count};
    uint32_t header[5];
    read_header(cpu, sector, header);
    const Probe pr = probe(header, sector);
    if (pr.match) {
        reuse(a, pr.match, header);
        return pr.match;
    }
    // The victim's record is kept whole; a kept record of this sector comes back into its slot
    // (one with other header words is stale and freed).
    TerrainHostSector *slot = pr.replaced;
    // Holds the returning record while its slot is cleared. It must leave the kept table before
    // the victim enters, or the victim could take its place and free its arrays.
    TerrainHostSector back = {};
    if (TerrainHostSector *k = find_kept(sector)) {
        if (memcmp(k->header, header, sizeof k->header) == 0)
            back = *k;
        else
            free_arrays(k);
        // Empties the place without freeing: the arrays now belong to the local copy, or were
        // freed just above.
        memset(k, 0, sizeof *k);
    }
    if (slot->address == sector) { // an older copy of this sector
        free_arrays(slot);
        memset(slot, 0, sizeof *slot);
    } else if (slot->address) {
        keep(slot);
    }
    if (back.address) {
        *slot = back;
        // A returning record still has its vertex hash checked. If that differs, reuse decodes it
        // and counts a miss, and it is not counted as taken back.
        if (reuse(a, slot, header)) s_cache.stats.taken_back++;
        return slot;
    }
    s_cache.stats.misses++;
    decode(cpu, slot, sector, header, terrain_native_content_hash(cpu, sector, header[3], header[4]),
           lq_table, hq_table, textbl, hidetail, sector_table, sector_count);
    return slot;
}
