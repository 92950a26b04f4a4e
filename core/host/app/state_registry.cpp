// core/host/app/state_registry.cpp: see state_registry.h.
#include "core/host/app/state_registry.h"
#include "core/host/base/log.h"
#include "core/runtime/memory.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>

// Holds the registered region table and hashes the guest RAM it describes. Registration borrows
// the rows but builds its own sorted exclusion lists, which the hash depends on.
// host_gameplay_hash resolves each row against current RAM with extent, then fold_runs passes the
// bytes between exclusions to fold, which updates the row's hash and the total together. s_reg has
// no lock, so registration must be finished before the simulation thread reads it.
static const char TAG[] = "state-registry";

// A row's exclusions, sorted and unique, as the hash walks them.
struct Exclusions {
    // Null with a count of 0 for a row without exclusions.
    uint16_t *offsets;
    uint32_t count;
};

struct Registry {                   // written before the run loop, read by the simulation thread
    const StateRegion *rows;
    size_t count;
    // Stored as given by the caller, not computed from the rows here.
    uint64_t layout_hash;
    Exclusions *excl;               // one per row; owned
};
static Registry s_reg;

static void clear(void)
{
    // The lists are freed while count still gives their number; the reset comes last.
    if (s_reg.excl)
        for (size_t i = 0; i < s_reg.count; i++) free(s_reg.excl[i].offsets);
    free(s_reg.excl);
    s_reg = Registry{};
}

int host_register_state_registry(const StateRegion *rows, size_t count, uint64_t layout_hash)
{
    // Cleared before anything can fail, so an error below leaves an empty registry, not the
    // previous table.
    clear();
    if (!rows || !count) return 0;
    Exclusions *excl = (Exclusions *)calloc(count, sizeof *excl);
    if (!excl) {
        tindrel_logf(TD_LOG_ERROR, TAG, "out of memory for %zu rows", count);
        return -1;
    }
    for (size_t i = 0; i < count; i++) {
        const StateRegion &r = rows[i];
        if (!r.exclude_count || !r.exclude) continue;
        uint16_t *o = (uint16_t *)malloc(r.exclude_count * sizeof *o);
        if (!o) {
            // Only rows before this one can own a list; those without exclusions hold null, which
            // free ignores.
            for (size_t j = 0; j < i; j++) free(excl[j].offsets);
            free(excl);
            tindrel_logf(TD_LOG_ERROR, TAG, "out of memory for the exclusions of %s",
                         r.name ? r.name : "?");
            return -1;
        }
        memcpy(o, r.exclude, r.exclude_count * sizeof *o);
        // std::unique drops only neighbouring duplicates, so the sort must come first: {8, 3, 8}
        // becomes {3, 8} with count 2.
        std::sort(o, o + r.exclude_count);
        excl[i].offsets = o;
        excl[i].count = (uint32_t)(std::unique(o, o + r.exclude_count) - o);
    }
    // Published only after every allocation has succeeded.
    s_reg.rows = rows;
    s_reg.count = count;
    s_reg.layout_hash = layout_hash;
    s_reg.excl = excl;
    return 0;
}

const StateRegion *host_state_registry_rows(void) { return s_reg.rows; }
size_t host_state_registry_count(void) { return s_reg.count; }
uint64_t host_state_registry_layout_hash(void) { return s_reg.layout_hash; }

// Addresses of KUSEG, KSEG0 and KSEG1 that land in the 2 MiB of RAM.
static bool in_ram(uint32_t addr) { return (addr & 0x1FFFFFFFu) < PSX_RAM_BYTES; }

static bool ram_word(const uint8_t *ram, uint32_t addr, uint32_t *out)
{
    if (!in_ram(addr)) return false;
    const uint32_t off = psx_ram_offset(addr);
    // The whole word must fit, so the last offset accepted is 0x1FFFFC.
    if (off > PSX_RAM_BYTES - 4) return false;
    memcpy(out, ram + off, 4);   // little-endian like the guest
    return true;
}

// Sizes and products in 64 bits: a count times a stride wraps 32.
static void extent(const StateRegion *r, const uint8_t *ram, uint32_t *base_off, uint64_t *len)
{
    *base_off = 0;
    *len = 0;
    uint32_t base = r->address;
    uint64_t n = r->size;
    if (r->kind != STATE_REGION_PLAIN) {
        // For the pointer kinds, address names the variable and the word read there becomes the
        // base.
        if (!ram_word(ram, r->address, &base) || base == 0) return;
    } else if (!in_ram(base)) {
        return;
    }
    const uint32_t off = psx_ram_offset(base);
    switch (r->kind) {
    case STATE_REGION_PLAIN:
    case STATE_REGION_POINTER:
        break;
    case STATE_REGION_POINTER_END: {
        uint32_t end = 0;
        if (!ram_word(ram, r->second, &end)) return;
        // size caps the distance: base 0x80010000, end 0x80010140 and size 0x100 give 0x100.
        n = end < base ? 0 : std::min<uint64_t>(n, (uint64_t)end - base);
        break;
    }
    case STATE_REGION_POINTER_COUNT: {
        uint32_t count = 0;
        if (!ram_word(ram, r->second, &count)) return;
        const uint64_t want = (uint64_t)count * r->stride;
        if (want < n) n = want;
        break;
    }
    case STATE_REGION_SCAN: {
        // second packs two bytes: 0xFF04 looks for the value 0xFF at offset 4 of each record.
        const uint32_t at = r->second & 0xFFu;
        const uint8_t term = (uint8_t)((r->second >> 8) & 0xFFu);
        // An offset outside the record leaves the full size. This also keeps stride 0 out of the
        // loop, where it would never advance.
        if (at >= r->stride) break;
        uint64_t records = 0;
        for (;;) {
            const uint64_t next_end = (records + 1) * r->stride;
            // Tested before the read, so it stays inside RAM. Only whole records count: size 100
            // with stride 32 gives at most 96 bytes.
            if (next_end > n || off + next_end > PSX_RAM_BYTES) break;
            if (ram[off + records * r->stride + at] == term) break;
            records++;
        }
        n = records * r->stride;
        break;
    }
    default:
        return;
    }
    if ((uint64_t)off + n > PSX_RAM_BYTES) n = PSX_RAM_BYTES - off;
    *base_off = off;
    *len = n;
}

void host_state_region_extent(const StateRegion *row, uint32_t *ram_offset, uint64_t *length)
{
    extent(row, psx_ram_base(), ram_offset, length);
}

// row starts afresh for each region while total runs on through the table; folded counts bytes, to
// tell an empty row from a hashed one.
struct Fnv2 {
    uint64_t row, total;
    uint64_t folded;
};

static inline void fold(Fnv2 *h, const uint8_t *p, uint64_t n)
{
    uint64_t row = h->row, total = h->total;
    for (uint64_t i = 0; i < n; i++) {
        row = (row ^ p[i]) * STATE_FNV_PRIME;
        total = (total ^ p[i]) * STATE_FNV_PRIME;
    }
    h->row = row;
    h->total = total;
    h->folded += n;
}

// Folds [from, to) of the region at p, skipping the sorted offsets of e that lie inside,
// shifted by shift (the start of the record they belong to).
static void fold_runs(Fnv2 *h, const uint8_t *p, uint64_t from, uint64_t to, const Exclusions *e,
                      uint64_t shift)
{
    // at is the next byte not yet handled. Offsets {3, 8} over [0, 10) fold 0 to 2, 4 to 7 and 9.
    uint64_t at = from;
    for (uint32_t k = 0; k < e->count && at < to; k++) {
        const uint64_t x = shift + e->offsets[k];
        if (x < at) continue;
        // Offsets ascend, so the rest lie beyond the range too.
        if (x >= to) break;
        fold(h, p + at, x - at);
        at = x + 1;
    }
    if (at < to) fold(h, p + at, to - at);
}

uint64_t host_gameplay_hash(uint64_t *per_row)
{
    const uint8_t *ram = psx_ram_base();
    uint64_t total = STATE_FNV_BASIS;
    for (size_t i = 0; i < s_reg.count; i++) {
        const StateRegion *r = &s_reg.rows[i];
        const Exclusions *e = &s_reg.excl[i];
        uint32_t off = 0;
        uint64_t len = 0;
        // Without RAM each row stays empty and the total remains the offset basis.
        if (ram) extent(r, ram, &off, &len);
        Fnv2 h = {STATE_FNV_BASIS, total, 0};
        if (len) {
            const uint8_t *p = ram + off;
            if (r->per_record && r->stride && e->count) {
                // Restarting the list at each record repeats it: stride 16 with offset 3 skips 3,
                // 19, 35 and so on. The last record may be cut short by len.
                for (uint64_t rec = 0; rec < len; rec += r->stride)
                    fold_runs(&h, p, rec, std::min<uint64_t>(rec + r->stride, len), e, rec);
            } else {
                fold_runs(&h, p, 0, len, e, 0);
            }
        }
        total = h.total;
        // A region whose bytes are all excluded also reports 0.
        if (per_row) per_row[i] = h.folded ? h.row : 0;
    }
    return total;
}
