// core/native/paths/terrain/terrain_anim.cpp: the vertex animation's iterator, refresh and blend, and
// the vertex and colour hashes.
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Walks the game's animation lists and keeps cached sector vertices in step with them. The driver
// takes each sector index from the iterator, finds its cached record and either refreshes it from
// guest memory or blends its two vertex copies. The build serial, stamped into the record, limits
// each of these to once per build, and the position getter uses the same stamp to decide whether a
// blend is current. The serial therefore has to be moved on before the driver runs. The hash
// functions stand beside this path and turn vertex words or colours into one comparable number.
bool terrain_inter_active;
double terrain_inter_alpha;
bool terrain_inter_vanim;
bool terrain_inter_tanim;

static uint32_t s_build_serial; // written by the frame build, simulation thread
static uint32_t s_anim_entries; // of the last vertex-animation scan, simulation thread

static const uint32_t FNV_START = 0x811C9DC5u, FNV_PRIME = 16777619u;

uint32_t terrain_native_build_serial(void)
{
    return s_build_serial;
}

void terrain_native_set_build_serial(uint32_t serial)
{
    s_build_serial = serial;
}

// ---- The iterator ----

void terrain_native_anim_begin(TerrainAnimIter *it, CPUState *cpu, uint32_t limit)
{
    memset(it, 0, sizeof *it);
    it->cpu = cpu;
    it->limit = limit;
    // The walk increments this before opening a list, so -1 makes list 0 the first one.
    it->list = -1;
    if (game_profile().terrain_anim_mode == 2) {
        const uint32_t at = game_profile().terrain_vanim_base;
        // A profile without a base address leaves 0 here, which the next call rejects because bit
        // 31 is clear.
        it->base = at ? cpu->read32(cpu, at) : 0;
    }
}

// Scheme 1: list n's entry array and count; 0 when the list is absent or its count is outside
// 1..1024.
static int open_list_scheme1(TerrainAnimIter *it, int n)
{
    const GameProfile &gp = game_profile();
    const uint32_t head = n == 0 ? gp.terrain_anim_list_b : gp.terrain_anim_list_c;
    it->entries = terrain_native_list_head(it->cpu, head, &it->count);
    it->index = 0;
    it->value = 0;
    it->skip_negative = 0;
    return it->entries != 0;
}

// Scheme 2: descriptor n {u16 offset, indirect, entry offset, skip-negative, value}.
static int open_list_scheme2(TerrainAnimIter *it, int n)
{
    CPUState *cpu = it->cpu;
    // Descriptors are 6 bytes each, with the offset stored low byte first: 10 02 reads as 0x210.
    const uint8_t *d = (const uint8_t *)game_profile().terrain_vanim_sources + 6 * n;
    uint32_t list = it->base + (uint32_t)(d[0] | d[1] << 8);
    // In the indirect form the word found at the offset is itself an offset from the base, so it
    // is added to the base again.
    if (d[2]) list = it->base + cpu->read32(cpu, list);
    const uint32_t count = cpu->read32(cpu, list);
    it->index = 0;
    // Cleared before the checks, so a rejected descriptor looks like an empty list and the walk
    // moves on to the next one.
    it->count = 0;
    if (count < 1 || count > TERRAIN_LIST_MAX || d[3] == 0) return 0;
    it->entries = list + d[3];
    it->count = count;
    it->skip_negative = d[4] != 0;
    it->value = d[5];
    return 1;
}

// Resumes where the last call stopped, opening lists as needed and passing over filtered entries.
// The same sector can come back more than once; callers have to cope with repeats.
int terrain_native_anim_next(TerrainAnimIter *it, uint32_t *index, uint32_t *value)
{
    const GameProfile &gp = game_profile();
    const int scheme = (int)gp.terrain_anim_mode;
    if (scheme != 1 && scheme != 2) return 0;
    // The base must be a guest address with bit 31 set; anything else means there are no lists to
    // read.
    if (scheme == 2 && !(it->base & 0x80000000u)) return 0;
    const int lists = scheme == 1 ? 2 : 3;
    CPUState *cpu = it->cpu;
    for (;;) {
        // A loop rather than a single test, because a newly opened list may be empty too.
        while (it->list < 0 || it->index >= it->count) {
            if (++it->list >= lists) {
                // Parking the iterator past the last list with count and index equal makes further
                // calls return 0 again.
                it->list = lists;
                it->count = it->index = 0;
                return 0;
            }
            if (scheme == 1)
                open_list_scheme1(it, it->list);
            else
                open_list_scheme2(it, it->list);
        }
        const uint32_t word = cpu->read32(cpu, it->entries + 4 * it->index++);
        it->words_read++;
        uint32_t s;
        if (scheme == 1) {
            // Scheme 1 entries are pointers, so a zero one is skipped before its record is read.
            if (!word) continue;
            s = cpu->read16(cpu, word + 4) & 0xFFFF;
        } else {
            if (it->skip_negative && (word & 0x80000000u)) continue;
            s = word & 0xFF;
            // The filter table holds one byte per sector index; an entry counts only when bit 0 of
            // its byte is set.
            if (gp.terrain_vanim_filter && !(cpu->read8(cpu, gp.terrain_vanim_filter + s) & 1))
                continue;
        }
        if (s >= it->limit) continue;
        *index = s;
        *value = it->value;
        return 1;
    }
}

// ---- Vertices and hashes ----

void terrain_native_decode_vertices(CPUState *cpu, uint32_t guest_addr, uint32_t count, int zshift,
                                    TerrainVertex *out)
{
    if (!count) return;
    // The host pointer covers the whole run or is null; null sends each word through the slower
    // guest read.
    const uint8_t *host = (const uint8_t *)subtick_view_range_ptr(guest_addr, 4 * count);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t w;
        if (host)
            memcpy(&w, host + 4 * i, 4);
        else
            w = cpu->read32(cpu, guest_addr + 4 * i);
        out[i] = terrain_native_vertex(w, zshift);
    }
}

static uint32_t fnv_whole_words(CPUState *cpu, uint32_t h, uint32_t base, uint32_t n)
{
    const uint8_t *host = n ? (const uint8_t *)subtick_view_range_ptr(base, 4 * n) : nullptr;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t w;
        if (host)
            memcpy(&w, host + 4 * i, 4);
        else
            w = cpu->read32(cpu, base + 4 * i);
        // Mixes a whole 32-bit word per multiplication, so the result differs from the bytewise
        // hash of the same memory.
        h = (h ^ w) * FNV_PRIME;
    }
    return h;
}

uint32_t terrain_native_vertex_hash(CPUState *cpu, uint32_t sector, const uint32_t header[5])
{
    const uint32_t lp = sector + TERRAIN_HEADER_BYTES;
    uint32_t h = fnv_whole_words(cpu, FNV_START, lp, header[3] & 0xFF);
    // The top byte of the last header word is the HP list's offset in words, the low byte its
    // count. With 0x1200000A the list starts 72 bytes after the header and has 10 vertices.
    h = fnv_whole_words(cpu, h, lp + 4 * (header[4] >> 24), header[4] & 0xFF);
    return h ? h : 1;
}

int terrain_native_vertices_moved(const TerrainVertex *a, const TerrainVertex *b, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        const int d[3] = {a[i].x - b[i].x, a[i].y - b[i].y, a[i].z - b[i].z};
        for (int k = 0; k < 3; k++)
            if (d[k] > (int)TERRAIN_ANIM_SNAP || d[k] < -(int)TERRAIN_ANIM_SNAP) return 1;
    }
    return 0;
}

void terrain_native_blend_vertices(const TerrainVertex *previous, const TerrainVertex *current,
                                   uint32_t count, double alpha, float *out)
{
    for (uint32_t i = 0; i < count; i++) {
        const double p[3] = {(double)previous[i].x, (double)previous[i].y, (double)previous[i].z};
        const double c[3] = {(double)current[i].x, (double)current[i].y, (double)current[i].z};
        for (int k = 0; k < 3; k++)
            out[3 * i + k] = (float)(p[k] + (c[k] - p[k]) * alpha);
    }
}

static uint32_t fnv_bytes(uint32_t h, const void *bytes, size_t n)
{
    const uint8_t *b = (const uint8_t *)bytes;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * FNV_PRIME;
    return h;
}

// One colour range into h: 0, or -1 when its start does not translate. The host view serves
// only a range lying whole in one mapping; any other range (past the end of RAM, across a staged
// span) is read byte by byte through the context, which shows the same bytes.
static int hash_range(CPUState *cpu, uint32_t base, uint32_t bytes, uint32_t *h)
{
    // An empty range succeeds before its address is looked at, so a sector without such colours
    // may hold any address there.
    if (!bytes) return 0;
    if (!subtick_view_ptr(base)) return -1;
    const uint8_t *host = (const uint8_t *)subtick_view_range_ptr(base, bytes);
    if (host) {
        *h = fnv_bytes(*h, host, bytes);
        return 0;
    }
    for (uint32_t i = 0; i < bytes; i++)
        *h = (*h ^ (cpu->read8(cpu, base + i) & 0xFF)) * FNV_PRIME;
    return 0;
}

int terrain_native_colour_hash(CPUState *cpu, const TerrainHostSector *r, uint32_t *out)
{
    // The three ranges chain through a local value, which leaves the caller's output untouched if
    // one of them fails.
    uint32_t h = FNV_START;
    if (hash_range(cpu, r->lp_colours, 4 * r->lp_colour_count, &h) != 0 ||
        hash_range(cpu, r->hp_colours_a, 4 * r->hp_colour_count, &h) != 0 ||
        hash_range(cpu, r->hp_colours_b, 4 * r->hp_colour_count, &h) != 0)
        return -1;
    *out = h;
    return 0;
}

void terrain_native_anim_position(const TerrainHostSector *r, int hp, uint32_t i, float out[3])
{
    const float *blend = hp ? r->blend_hp : r->blend_lp;
    // Blend buffers outlive the build that filled them; without the serial match an old blend
    // would be shown as the present position.
    if (blend && r->inter_serial == s_build_serial) {
        memcpy(out, blend + 3 * i, 3 * sizeof(float));
        return;
    }
    const TerrainVertex &v = (hp ? r->hp_vertices : r->lp_vertices)[i];
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// ---- Refresh and blend ----

struct VanimScan {
    // Counts entries naming a nonzero sector, those with a cached record, those with LP history,
    // and sectors blended. The first three count a repeated sector each time.
    uint32_t desc, cached, prev, filled;
};

// Moves current into previous (allocated on first use; without it the list keeps no history)
// and decodes current again.
static void refresh_list(CPUState *cpu, TerrainVertex *current, TerrainVertex **previous,
                         uint32_t n, uint32_t guest_addr, int zshift)
{
    if (!current || !n) return;
    if (!*previous) *previous = (TerrainVertex *)malloc(n * sizeof(TerrainVertex));
    // The copy must come before the decode, which overwrites current in place.
    if (*previous) memcpy(*previous, current, n * sizeof(TerrainVertex));
    terrain_native_decode_vertices(cpu, guest_addr, n, zshift, current);
}

static void refresh(CPUState *cpu, TerrainHostSector *r)
{
    const uint32_t lp = r->address + TERRAIN_HEADER_BYTES;
    refresh_list(cpu, r->lp_vertices, &r->prev_lp, r->lp_vertex_count, lp, r->zshift_select);
    // HP vertices are found by the same header offset that the vertex hash uses.
    refresh_list(cpu, r->hp_vertices, &r->prev_hp, r->hp_vertex_count,
                 lp + 4 * (r->header[4] >> 24), r->zshift_select);
    uint32_t h = FNV_START;
    if (r->lp_vertices)
        h = fnv_bytes(h, r->lp_vertices, r->lp_vertex_count * sizeof(TerrainVertex));
    if (r->hp_vertices)
        h = fnv_bytes(h, r->hp_vertices, r->hp_vertex_count * sizeof(TerrainVertex));
    // The revision moves only when the decoded vertices differ from the last refresh, so a sector
    // that is listed but standing still keeps its number.
    if (h != r->anim_hash) {
        r->anim_revision++;
        r->anim_hash = h;
    }
}

static void blend_list(const TerrainVertex *previous, const TerrainVertex *current, float **out,
                       uint32_t n, double alpha)
{
    // Without history there is nothing to blend from, and no buffer is made. If the allocation
    // below fails, the pointer stays null and the position getter falls back to current vertices.
    if (!previous || !current || !n) return;
    if (!*out) *out = (float *)malloc(3 * n * sizeof(float));
    if (*out) terrain_native_blend_vertices(previous, current, n, alpha, *out);
}

// The first vertex that differs between previous and current, LP before HP.
static void debug_line(const TerrainHostSector *r, uint32_t index)
{
    for (int hp = 0; hp < 2; hp++) {
        const TerrainVertex *p = hp ? r->prev_hp : r->prev_lp;
        const TerrainVertex *c = hp ? r->hp_vertices : r->lp_vertices;
        const float *b = hp ? r->blend_hp : r->blend_lp;
        const uint32_t n = hp ? r->hp_vertex_count : r->lp_vertex_count;
        if (!p || !c || !b) continue;
        for (uint32_t i = 0; i < n; i++) {
            if (p[i].x == c[i].x && p[i].y == c[i].y && p[i].z == c[i].z) continue;
            fprintf(stderr,
                    "[vanim f=%u pres=%u] s=%u a=%.3f %sV[%d] (%d,%d,%d)->(%d,%d,%d) "
                    "lerp=(%.2f,%.2f,%.2f)\n",
                    tindrel_frame, s_build_serial, index, terrain_inter_alpha, hp ? "hp" : "lp",
                    (int)i, p[i].x, p[i].y, p[i].z, c[i].x, c[i].y, c[i].z, b[3 * i], b[3 * i + 1],
                    b[3 * i + 2]);
            return;
        }
    }
}

uint32_t terrain_native_vertex_anim_entries(void)
{
    return s_anim_entries;
}

void terrain_native_vertex_anim(CPUState *cpu, uint32_t table, uint32_t count)
{
    // Cleared first, so a call without a table reports 0 instead of the previous scan's count.
    s_anim_entries = 0;
    if (!table) return;
    const int debug = env_switch_on(ENV_TERRAIN_VANIMDBG);
    if (count > TERRAIN_MAX_SECTORS) count = TERRAIN_MAX_SECTORS;
    TerrainAnimIter it;
    // The clamped count is also the iterator's limit, which keeps the table read below within the
    // sectors of this build.
    terrain_native_anim_begin(&it, cpu, count);
    VanimScan scan = {};
    uint32_t index, value;
    while (terrain_native_anim_next(&it, &index, &value)) {
        // Entries from a list with a nonzero value are not treated as vertex animation here.
        if (value) continue;
        const uint32_t sector = cpu->read32(cpu, table + 4 * index);
        if (!sector) continue;
        scan.desc++;
        TerrainHostSector *r = terrain_native_cache_find(sector);
        if (!r) continue;
        scan.cached++;
        if (r->prev_lp) scan.prev++;
        if (!terrain_inter_active) {
            // A repeated entry must not refresh twice: the second pass would copy the new vertices
            // into previous, and the movement to blend would be lost.
            if (r->refresh_serial == s_build_serial) continue;
            r->refresh_serial = s_build_serial;
            refresh(cpu, r);
            continue;
        }
        if (!terrain_inter_vanim || r->inter_serial == s_build_serial) continue;
        // A jump in either list leaves the whole sector unblended and unstamped, so LP and HP both
        // show their current vertices.
        if (r->prev_lp && r->lp_vertices &&
            terrain_native_vertices_moved(r->prev_lp, r->lp_vertices, r->lp_vertex_count))
            continue;
        if (r->prev_hp && r->hp_vertices &&
            terrain_native_vertices_moved(r->prev_hp, r->hp_vertices, r->hp_vertex_count))
            continue;
        blend_list(r->prev_lp, r->lp_vertices, &r->blend_lp, r->lp_vertex_count,
                   terrain_inter_alpha);
        blend_list(r->prev_hp, r->hp_vertices, &r->blend_hp, r->hp_vertex_count,
                   terrain_inter_alpha);
        scan.filled++;
        // Stamped after both blends; from here the position getter accepts the buffers for this
        // build.
        r->inter_serial = s_build_serial;
        if (debug) debug_line(r, index);
    }
    s_anim_entries = (uint32_t)scan.desc;
    // Nothing is printed when the lists held no entry words, even with the switch on.
    if (debug && it.words_read)
        fprintf(stderr,
                "[vanim-scan f=%u sub=%d on=%d entries=%u desc=%d cached=%d prev=%d filled=%d]\n",
                tindrel_frame, terrain_inter_active ? 1 : 0, terrain_inter_vanim ? 1 : 0,
                it.words_read, (int)scan.desc, (int)scan.cached, (int)scan.prev, (int)scan.filled);
}
