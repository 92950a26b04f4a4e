// core/native/subtick_view.cpp: the sub-tick view's staging (spans, arena, granule index), its
// ten memory callbacks, the reads and writes through it, and its exit report.
#include "core/native/subtick_view.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_runtime.h"
#include <cstring>

static const char TAG[] = "subtick-view";
enum : uint32_t {
    INDEX_SLOTS = 32768,
    GRANULE_SHIFT = 5, // 32-byte granules
    GRANULE_BYTES = 1u << GRANULE_SHIFT,
    TRACED_WRITES = 16, // write-throughs per present the write trace may name
    // The page filter: 1 KiB pages over a 4 MiB window, so guest RAM's mirrors share a page.
    PAGE_SHIFT = 10,
    PAGES = 4096,
};
// A span of n bytes touches at most n / 32 + 2 granules, so a present never enters more than
// 12,288 slots: the probes always meet a slot of another generation and end.
static_assert((uint32_t)SUBTICK_VIEW_ARENA_BYTES / (uint32_t)GRANULE_BYTES + 2 * (uint32_t)SUBTICK_VIEW_SPANS < (uint32_t)INDEX_SLOTS,
              "the granule index never fills");

struct StagedSpan {
    uint32_t begin, length, offset; // guest range and its place in the arena
};
struct IndexSlot {
    uint32_t granule, span, generation; // current only while generation is the present's
};
struct WrittenAddress {
    uint32_t addr, count;
};

// Simulation thread only. Zero is the state at load: idle, generation 0 (never a present's, so
// the zeroed index holds nothing).
struct SubtickView {
    StagedSpan spans[SUBTICK_VIEW_SPANS];
    uint32_t span_count, arena_fill;
    IndexSlot index[INDEX_SLOTS];
    uint32_t page_generation[PAGES]; // the present's generation: a span touches the page
    uint32_t generation;
    bool active;
    bool write_trace;
    CPUState *cpu;            // the context whose callbacks are saved; null: none saved
    PsxMemoryCallbacks saved; // its ten callbacks as they were at begin
    // The current or last present.
    uint32_t reads_served, writes_through;
    // The process.
    uint32_t presents, staged_writes, refusals, dropped_bytes, unaligned_hits;
    WrittenAddress written[SUBTICK_VIEW_ADDRESS_SET];
    uint32_t written_count, written_overflow;
    bool warned_exhausted, warned_disabled;
    alignas(64) uint8_t arena[SUBTICK_VIEW_ARENA_BYTES];
};
static SubtickView s_v;
static void (*s_frame_hook)(CPUState *cpu);

static inline uint32_t slot_of(uint32_t granule) { return (granule * 0x9E3779B1u) & (INDEX_SLOTS - 1); }

static inline uint32_t page_of(uint32_t addr) { return (addr >> PAGE_SHIFT) & (PAGES - 1); }

static int32_t find_span(uint32_t addr)
{
    // Most reads of a present lie on pages no span touches: no probe for them.
    if (!s_v.active || s_v.page_generation[page_of(addr)] != s_v.generation) return -1;
    const uint32_t g = addr >> GRANULE_SHIFT;
    int32_t best = -1;
    for (uint32_t i = slot_of(g);; i = (i + 1) & (INDEX_SLOTS - 1)) {
        const IndexSlot &e = s_v.index[i];
        if (e.generation != s_v.generation) return best;
        if (e.granule != g || (int32_t)e.span <= best) continue;
        const StagedSpan &sp = s_v.spans[e.span];
        if (addr - sp.begin < sp.length) best = (int32_t)e.span;
    }
}

// The staged copy of the k bytes at addr when all of them lie in the span find_span picks.
static inline uint8_t *staged_whole(uint32_t addr, uint32_t k)
{
    const int32_t i = find_span(addr);
    if (i < 0) return nullptr;
    const StagedSpan &sp = s_v.spans[i];
    const uint32_t off = addr - sp.begin;
    if (k > sp.length - off) return nullptr;
    return s_v.arena + sp.offset + off;
}

// Host bytes of [addr, addr + n) when the whole range maps to one stretch of guest memory
// (psx_guest_ptr gives no region length: both ends must map, n - 1 bytes apart).
static uint8_t *guest_range(uint32_t addr, uint32_t n)
{
    if (n == 0 || (uint64_t)addr + n > 0x100000000ull) return nullptr;
    uint8_t *first = (uint8_t *)psx_guest_ptr(addr);
    if (!first || n == 1) return first;
    const uint8_t *last = (const uint8_t *)psx_guest_ptr(addr + n - 1);
    if (!last || (uintptr_t)last - (uintptr_t)first != n - 1) return nullptr;
    return first;
}

static void note_write_through(uint32_t addr)
{
    s_v.writes_through++;
    for (uint32_t i = 0; i < s_v.written_count; i++)
        if (s_v.written[i].addr == addr) {
            s_v.written[i].count++;
            return;
        }
    if (s_v.written_count < SUBTICK_VIEW_ADDRESS_SET)
        s_v.written[s_v.written_count++] = {addr, 1};
    else
        s_v.written_overflow++;
}

// ---- the ten callbacks (installed only between begin and end) ----

static inline uint32_t load(const uint8_t *h, unsigned n)
{
    uint32_t v = 0;
    memcpy(&v, h, n); // little-endian host, as the guest
    return v;
}

static uint32_t view_read32(CPUState *cpu, uint32_t addr)
{
    if (const uint8_t *h = staged_whole(addr, 4)) {
        s_v.reads_served++;
        return load(h, 4);
    }
    return s_v.saved.read32(cpu, addr);
}
static uint32_t view_read16(CPUState *cpu, uint32_t addr)
{
    if (const uint8_t *h = staged_whole(addr, 2)) {
        s_v.reads_served++;
        return load(h, 2);
    }
    return s_v.saved.read16(cpu, addr);
}
static uint32_t view_read8(CPUState *cpu, uint32_t addr)
{
    if (const uint8_t *h = staged_whole(addr, 1)) {
        s_v.reads_served++;
        return *h;
    }
    return s_v.saved.read8(cpu, addr);
}

// 1 when the n-byte store landed in the staging; else the caller writes it through.
static inline int store_staged(uint32_t addr, uint32_t value, unsigned n)
{
    uint8_t *h = staged_whole(addr, n);
    if (!h) {
        if (s_v.active) note_write_through(addr);
        return 0;
    }
    memcpy(h, &value, n);
    s_v.staged_writes++;
    return 1;
}

static void view_write32(CPUState *cpu, uint32_t addr, uint32_t value)
{
    if (store_staged(addr, value, 4)) return;
    if (s_v.active && s_v.write_trace && s_v.writes_through <= TRACED_WRITES)
        tindrel_logf(TD_LOG_WARN, TAG, "guest write during present: [%08x] <- %08x", addr, value);
    s_v.saved.write32(cpu, addr, value);
}
static void view_write16(CPUState *cpu, uint32_t addr, uint32_t value)
{
    if (!store_staged(addr, value, 2)) s_v.saved.write16(cpu, addr, value);
}
static void view_write8(CPUState *cpu, uint32_t addr, uint32_t value)
{
    if (!store_staged(addr, value, 1)) s_v.saved.write8(cpu, addr, value);
}
// The unaligned loads always read canonical bytes: a hit on a span is only counted.
static uint32_t view_lwl(CPUState *cpu, uint32_t addr, uint32_t old_value)
{
    if (find_span(addr) >= 0) s_v.unaligned_hits++;
    return s_v.saved.lwl(cpu, addr, old_value);
}
static uint32_t view_lwr(CPUState *cpu, uint32_t addr, uint32_t old_value)
{
    if (find_span(addr) >= 0) s_v.unaligned_hits++;
    return s_v.saved.lwr(cpu, addr, old_value);
}
// The unaligned stores always write guest RAM.
static void view_swl(CPUState *cpu, uint32_t addr, uint32_t value)
{
    if (s_v.active) note_write_through(addr);
    s_v.saved.swl(cpu, addr, value);
}
static void view_swr(CPUState *cpu, uint32_t addr, uint32_t value)
{
    if (s_v.active) note_write_through(addr);
    s_v.saved.swr(cpu, addr, value);
}

static const PsxMemoryCallbacks VIEW = {view_read32, view_write32, view_read16, view_write16,
                                        view_read8,  view_write8,  view_lwl,    view_lwr,
                                        view_swl,    view_swr};

static void save_and_install(CPUState *cpu)
{
    PsxMemoryCallbacks &s = s_v.saved;
    s = {cpu->read32, cpu->write32, cpu->read16, cpu->write16, cpu->read8,
         cpu->write8, cpu->lwl,     cpu->lwr,    cpu->swl,     cpu->swr};
    cpu->read32 = VIEW.read32;
    cpu->write32 = VIEW.write32;
    cpu->read16 = VIEW.read16;
    cpu->write16 = VIEW.write16;
    cpu->read8 = VIEW.read8;
    cpu->write8 = VIEW.write8;
    cpu->lwl = VIEW.lwl;
    cpu->lwr = VIEW.lwr;
    cpu->swl = VIEW.swl;
    cpu->swr = VIEW.swr;
    psx_cpu_note_callbacks(cpu); // compiled code now calls the view at every access
    s_v.cpu = cpu;
}

static void restore_saved(void)
{
    CPUState *cpu = s_v.cpu;
    const PsxMemoryCallbacks &s = s_v.saved;
    cpu->read32 = s.read32;
    cpu->write32 = s.write32;
    cpu->read16 = s.read16;
    cpu->write16 = s.write16;
    cpu->read8 = s.read8;
    cpu->write8 = s.write8;
    cpu->lwl = s.lwl;
    cpu->lwr = s.lwr;
    cpu->swl = s.swl;
    cpu->swr = s.swr;
    psx_cpu_note_callbacks(cpu); // in place again when the saved ones are the defaults
    s_v.cpu = nullptr;
    s_v.saved = PsxMemoryCallbacks{};
}

// ---- presents ----

void interp_set_frame_hook(void (*hook)(CPUState *cpu))
{
    s_frame_hook = hook;
    native_set_present_hook(interp_present_hook);
}

void interp_present_hook(CPUState *cpu)
{
    subtick_view_begin(cpu);
    if (s_frame_hook) s_frame_hook(cpu);
    native_scene_mark_intermediate();
    subtick_view_end(cpu);
}

void subtick_view_begin(CPUState *cpu)
{
    if (s_v.cpu) subtick_view_end(s_v.cpu);
    s_v.span_count = 0;
    s_v.arena_fill = 0;
    s_v.reads_served = 0;
    s_v.writes_through = 0;
    s_v.generation = s_v.generation == UINT32_MAX ? 1 : s_v.generation + 1;
    s_v.presents++;
    s_v.active = true;
    s_v.write_trace = env_switch_on(ENV_SUBTICK_WRITE_TRACE) != 0;
    if (cpu) save_and_install(cpu);
}

void subtick_view_end(CPUState *cpu)
{
    s_v.active = false;
    if (cpu && cpu == s_v.cpu) restore_saved();
}

bool subtick_view_active(void) { return s_v.active; }

int32_t subtick_view_find_span(uint32_t guest_addr) { return find_span(guest_addr); }

void *subtick_view_stage(uint32_t guest_addr, uint32_t length)
{
    if (!env_switch_on(ENV_SUBTICK_VIEW)) {
        if (!s_v.warned_disabled) {
            s_v.warned_disabled = true;
            tindrel_logf(TD_LOG_WARN, TAG, "%s",
                         "DISABLED — producers write guest RAM directly (legacy path)");
        }
        return nullptr;
    }
    if (!s_v.active || length == 0) return nullptr;
    const int32_t in = find_span(guest_addr);
    if (in >= 0) {
        const StagedSpan &sp = s_v.spans[in];
        const uint32_t off = guest_addr - sp.begin;
        if (length <= sp.length - off) return s_v.arena + sp.offset + off;
        s_v.refusals++;
        return nullptr;
    }
    const uint8_t *src = guest_range(guest_addr, length);
    if (!src) {
        s_v.refusals++;
        return nullptr;
    }
    if (s_v.span_count >= SUBTICK_VIEW_SPANS ||
        length > SUBTICK_VIEW_ARENA_BYTES - s_v.arena_fill) {
        s_v.refusals++;
        if (!s_v.warned_exhausted) {
            s_v.warned_exhausted = true;
            tindrel_logf(TD_LOG_WARN, TAG,
                         "staging exhausted (%u spans, %u/%u bytes) — regions past this point "
                         "stay canonical this present",
                         s_v.span_count, s_v.arena_fill, (unsigned)SUBTICK_VIEW_ARENA_BYTES);
        }
        return nullptr;
    }
    const uint32_t idx = s_v.span_count++;
    s_v.spans[idx] = {guest_addr, length, s_v.arena_fill};
    uint8_t *dst = s_v.arena + s_v.arena_fill;
    s_v.arena_fill += length;
    const uint32_t last = (guest_addr + length - 1) >> GRANULE_SHIFT;
    for (uint32_t g = guest_addr >> GRANULE_SHIFT;; g++) {
        uint32_t i = slot_of(g);
        while (s_v.index[i].generation == s_v.generation) i = (i + 1) & (INDEX_SLOTS - 1);
        s_v.index[i] = {g, idx, s_v.generation};
        if (g == last) break;
    }
    const uint32_t last_page = (guest_addr + length - 1) >> PAGE_SHIFT;
    for (uint32_t page = guest_addr >> PAGE_SHIFT;; page++) {
        s_v.page_generation[page & (PAGES - 1)] = s_v.generation;
        if (page == last_page || page - (guest_addr >> PAGE_SHIFT) >= PAGES) break;
    }
    memcpy(dst, src, length);
    return dst;
}

// The unstaged piece that starts at addr: to the next granule boundary, then whole granules
// while the next one's first byte lies in no span and continues the same stretch of guest
// memory (or, from an unmapped start, is unmapped too); never past left bytes, and cut where a span begins inside it (a span may begin in
// the middle of a granule), so that the piece overlaps no span.
static uint32_t unstaged_chunk(uint32_t addr, uint32_t left)
{
    const uint32_t to_boundary = GRANULE_BYTES - (addr & (GRANULE_BYTES - 1));
    uint32_t k = to_boundary < left ? to_boundary : left;
    const uint8_t *host = (const uint8_t *)psx_guest_ptr(addr);
    while (k < left && find_span(addr + k) < 0) {
        const uint8_t *next = (const uint8_t *)psx_guest_ptr(addr + k);
        if (host ? next != host + k : next != nullptr) break;
        k = left - k > GRANULE_BYTES ? k + GRANULE_BYTES : left;
    }
    if (!s_v.active || !s_v.span_count) return k;
    const uint32_t last = (addr + k - 1) >> GRANULE_SHIFT;
    for (uint32_t g = addr >> GRANULE_SHIFT;; g++) {
        for (uint32_t i = slot_of(g); s_v.index[i].generation == s_v.generation;
             i = (i + 1) & (INDEX_SLOTS - 1)) {
            if (s_v.index[i].granule != g) continue;
            const uint32_t begin_off = s_v.spans[s_v.index[i].span].begin - addr;
            if (begin_off > 0 && begin_off < k) k = begin_off;
        }
        if (g == last) break;
    }
    return k;
}

uint32_t subtick_view_write(uint32_t guest_addr, const void *bytes, uint32_t length)
{
    if (!s_v.active) {
        s_v.dropped_bytes += length;
        return length;
    }
    const uint8_t *src = (const uint8_t *)bytes;
    uint32_t done = 0, dropped = 0;
    while (done < length) {
        const uint32_t at = guest_addr + done, left = length - done;
        const int32_t in = find_span(at);
        if (in >= 0) {
            const StagedSpan &sp = s_v.spans[in];
            const uint32_t off = at - sp.begin, room = sp.length - off;
            const uint32_t k = left < room ? left : room;
            memcpy(s_v.arena + sp.offset + off, src + done, k);
            s_v.staged_writes++;
            done += k;
            continue;
        }
        const uint32_t k = unstaged_chunk(at, left);
        if (uint8_t *dst = (uint8_t *)subtick_view_stage(at, k)) {
            memcpy(dst, src + done, k);
            s_v.staged_writes++;
        } else {
            dropped += k;
        }
        done += k;
    }
    s_v.dropped_bytes += dropped;
    return dropped;
}

// Guest bytes of an unstaged piece; what does not map reads as 0.
static void read_guest(uint32_t addr, uint8_t *out, uint32_t n)
{
    if (const uint8_t *h = guest_range(addr, n)) {
        memcpy(out, h, n);
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *b = (const uint8_t *)psx_guest_ptr(addr + i);
        out[i] = b ? *b : 0;
    }
}

void subtick_view_read(uint32_t guest_addr, void *out, uint32_t length)
{
    uint8_t *dst = (uint8_t *)out;
    uint32_t done = 0;
    while (done < length) {
        const uint32_t at = guest_addr + done, left = length - done;
        const int32_t in = find_span(at);
        if (in >= 0) {
            const StagedSpan &sp = s_v.spans[in];
            const uint32_t off = at - sp.begin, room = sp.length - off;
            const uint32_t k = left < room ? left : room;
            memcpy(dst + done, s_v.arena + sp.offset + off, k);
            s_v.reads_served++;
            done += k;
            continue;
        }
        const uint32_t k = unstaged_chunk(at, left);
        read_guest(at, dst + done, k);
        done += k;
    }
}

const void *subtick_view_ptr(uint32_t guest_addr)
{
    const int32_t in = find_span(guest_addr);
    if (in < 0) return psx_guest_ptr(guest_addr);
    s_v.reads_served++;
    const StagedSpan &sp = s_v.spans[in];
    return s_v.arena + sp.offset + (guest_addr - sp.begin);
}

const void *subtick_view_range_ptr(uint32_t guest_addr, uint32_t length)
{
    if (length == 0 || (uint64_t)guest_addr + length > 0x100000000ull) return nullptr;
    const int32_t in = find_span(guest_addr);
    if (in >= 0) {
        // A later span can only begin outside every span, so one holding both ends holds all.
        const StagedSpan &sp = s_v.spans[in];
        const uint32_t off = guest_addr - sp.begin;
        if (length > sp.length - off || find_span(guest_addr + length - 1) != in) return nullptr;
        s_v.reads_served++;
        return s_v.arena + sp.offset + off;
    }
    if (unstaged_chunk(guest_addr, length) != length) return nullptr;
    return guest_range(guest_addr, length);
}

// ---- statistics ----

uint32_t subtick_view_present_count(void) { return s_v.presents; }

void subtick_view_counters(uint32_t *spans_staged, uint32_t *reads_served,
                           uint32_t *writes_through)
{
    if (spans_staged) *spans_staged = s_v.span_count;
    if (reads_served) *reads_served = s_v.reads_served;
    if (writes_through) *writes_through = s_v.writes_through;
}

uint32_t subtick_view_staged_writes(void) { return s_v.staged_writes; }
uint32_t subtick_view_dropped_bytes(void) { return s_v.dropped_bytes; }

void subtick_view_report(void)
{
    if (s_v.refusals)
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%u stage() refusal(s) -- that many producer writes went to guest RAM "
                     "instead of the view",
                     s_v.refusals);
    if (s_v.dropped_bytes)
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%u byte(s) of producer output could not be staged and were DROPPED -- "
                     "that range shows canonical bytes this present",
                     s_v.dropped_bytes);
    if (s_v.unaligned_hits)
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%u unaligned load(s) hit a staged span and read CANONICAL bytes -- "
                     "lwl/lwr are not served from staging",
                     s_v.unaligned_hits);
    if (!s_v.written_count) return;
    tindrel_logf(TD_LOG_WARN, TAG, "%u distinct guest address(es) written during sub-tick presents%s:",
                 s_v.written_count, s_v.written_overflow ? " (set full, more elided)" : "");
    for (uint32_t i = 0; i < s_v.written_count; i++)
        tindrel_logf(TD_LOG_WARN, TAG, "  [%08x] x%u", s_v.written[i].addr, s_v.written[i].count);
}

void subtick_view_reset_for_tests(void)
{
    if (s_v.cpu) restore_saved();
    memset(&s_v, 0, sizeof s_v);
    s_frame_hook = nullptr;
}
