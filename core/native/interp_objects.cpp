// core/native/interp_objects.cpp: the object tracker's table, its per-tick capture and the
// walkers over the game's object lists.
#include "core/native/interp_objects.h"
#include "core/native/record_fields.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/pacer.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_cuts.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Holds a hash table of object snapshots for interpolation: per key the current bytes, the last
// different ones and those before them, with capture times. A tick runs begin, then captures, then
// end. A capture rotates the three buffers when the bytes changed and marks the record seen; the
// end drops the unseen records and rehashes the others through a second table. The walkers further
// down turn guest memory into captures and stop where an address does not map. All of it shares
// s_t without locks, so it must stay on one thread.
enum : uint32_t {
    // A count above this makes the walk skip the whole list; it is not cut down to the limit.
    TEXANIM_MAX_ENTRIES = 1024,
    OBJDBG_EVERY = 120,
    EXTRA_PARTICLES_MAX = 512,
};

// Simulation thread only. Zero is the state at load: no table, default shape.
struct Tracker {
    // slots is the live table and compact the scratch table of interp_obj_end_tick, equally large
    // because a full table may survive a tick whole. Records swap buffers between the two, so a
    // slot's pointers may lead into either storage block and both blocks must be freed together.
    InterpRecord *slots, *compact;
    uint8_t *storage, *compact_storage;
    uint32_t capacity, record_bytes; // of the configuration (0 before it)
    InterpTickFn per_tick, game_tick;
    // tracked, paired and despawned are set by the end of a tick; spawned counts from the last
    // begin.
    int tracked, paired, spawned, despawned;
    uint32_t occupied;
    uint32_t marked; // seen flags set since the last end of a tick (which clears them all)
    bool fail_alloc;
    bool trace_read; // TINDREL_CAPTRACE_CLS, read once
    long trace_cls;
};
static Tracker s_t;

static uint32_t record_bytes(void)
{
    return s_t.record_bytes ? s_t.record_bytes : INTERP_OBJ_DEFAULT_RECORD_BYTES;
}

static uint32_t capacity(void)
{
    return s_t.capacity ? s_t.capacity : INTERP_OBJ_DEFAULT_CAPACITY;
}

// Probing wraps with capacity - 1 as a mask, so the result must be a power of two: 3 gives 4, 4096
// stays 4096, 5000 gives 8192. Testing the maximum before the loop keeps the shift from running
// past 32 bits.
static uint32_t shape_capacity(uint32_t asked)
{
    if (asked == 0) return INTERP_OBJ_DEFAULT_CAPACITY;
    if (asked == 1) return 1;
    if (asked >= INTERP_OBJ_MAX_CAPACITY) return INTERP_OBJ_MAX_CAPACITY;
    uint32_t c = 2;
    while (c < asked) c <<= 1;
    return c;
}

static void free_tables(void)
{
    free(s_t.slots);
    free(s_t.compact);
    free(s_t.storage);
    free(s_t.compact_storage);
    s_t.slots = s_t.compact = nullptr;
    s_t.storage = s_t.compact_storage = nullptr;
}

static void assign_buffers(InterpRecord *slots, uint8_t *storage, uint32_t cap, uint32_t rb)
{
    for (uint32_t i = 0; i < cap; i++) {
        // With 88-byte records, slot 2 starts at 2 x 88 x 3 = 528: previous at 528, current at
        // 616, older at 704.
        uint8_t *share = storage + (size_t)i * rb * 3;
        slots[i].previous = share;
        slots[i].current = share + rb;
        slots[i].older = share + 2 * (size_t)rb;
    }
}

bool interp_obj_alloc(void)
{
    // The old table goes first, so a failed allocation leaves no table and lookups find nothing,
    // rather than a table whose size disagrees with the configured shape.
    free_tables();
    if (s_t.fail_alloc) return false;
    const size_t cap = capacity(), rb = record_bytes();
    s_t.slots = (InterpRecord *)calloc(cap, sizeof(InterpRecord));
    s_t.compact = (InterpRecord *)calloc(cap, sizeof(InterpRecord));
    s_t.storage = (uint8_t *)calloc(cap, rb * 3);
    s_t.compact_storage = (uint8_t *)calloc(cap, rb * 3);
    if (!s_t.slots || !s_t.compact || !s_t.storage || !s_t.compact_storage) {
        free_tables();
        return false;
    }
    assign_buffers(s_t.slots, s_t.storage, (uint32_t)cap, (uint32_t)rb);
    assign_buffers(s_t.compact, s_t.compact_storage, (uint32_t)cap, (uint32_t)rb);
    s_t.occupied = 0;
    return true;
}

void interp_obj_configure(InterpTickFn per_tick, uint32_t record_bytes_asked, uint32_t cap_asked)
{
    s_t.per_tick = per_tick;
    const uint32_t rb = record_bytes_asked ? record_bytes_asked : INTERP_OBJ_DEFAULT_RECORD_BYTES;
    const uint32_t cap = shape_capacity(cap_asked);
    // An unchanged shape keeps the table and its snapshots; just the callback is replaced.
    // Otherwise the new shape is stored before allocating, so if that fails, the next begin or
    // capture tries again with the same shape.
    if (s_t.slots && rb == s_t.record_bytes && cap == s_t.capacity) return;
    s_t.record_bytes = rb;
    s_t.capacity = cap;
    interp_obj_alloc();
}

void interp_obj_set_tick_callback(InterpTickFn per_tick, uint32_t record_bytes_asked,
                                  uint32_t cap_asked)
{
    // With the region census on, the stored callback is the census wrapper and per_tick is not the
    // one that runs.
    interp_obj_configure(interp_region_census_arm(per_tick), record_bytes_asked, cap_asked);
}

void interp_obj_set_game_tick(InterpTickFn game_tick) { s_t.game_tick = game_tick; }

void interp_obj_tick(void)
{
    if (interp_capture_enabled() && s_t.per_tick) s_t.per_tick();
}

void interp_obj_begin_tick(void)
{
    if (!s_t.slots && !interp_obj_alloc()) return;
    // The end of a tick leaves the seen flags at 0, so the sweep is needed just when captures
    // arrived since then, outside a begin and end. Without it such an object would survive one
    // tick too long.
    if (s_t.marked)
        for (uint32_t i = 0; i < capacity(); i++)
            if (s_t.slots[i].key) s_t.slots[i].seen = 0;
    s_t.marked = 0;
    s_t.spawned = 0;
}

static uint32_t start_slot(uint32_t key)
{
    // Multiplicative hash: the top 12 bits of the product, cut to the table. Key 1 gives 0x9E3,
    // slot 2531 of 4096, or 227 of 256.
    return ((key * 0x9E3779B1u) >> 20) & (capacity() - 1);
}

// The key must not be 0, because an empty slot would then count as a match; interp_obj_capture and
// interp_obj_find turn 0 away first.
uint32_t interp_obj_probe(uint32_t key, bool *found)
{
    if (found) *found = false;
    const uint32_t cap = capacity();
    if (!s_t.slots) return cap;
    uint32_t slot = start_slot(key);
    for (uint32_t i = 0; i < cap; i++, slot = (slot + 1) & (cap - 1)) {
        if (s_t.slots[slot].key == key) {
            if (found) *found = true;
            return slot;
        }
        // An empty slot proves the key absent, since single records are never removed in place:
        // the end of a tick rebuilds the table and a reset empties it all.
        if (!s_t.slots[slot].key) return slot;
    }
    return cap;
}

int64_t interp_obj_clock_ns(void)
{
    const int64_t published = host_tick_capture_ns();
    return published ? published : pacer_now_ns();
}

void interp_obj_capture(uint32_t key, const void *bytes, uint32_t length)
{
    if (!key || !bytes) return;
    if (!s_t.slots && !interp_obj_alloc()) return;
    bool found = false;
    const uint32_t slot = interp_obj_probe(key, &found);
    if (slot >= capacity()) return;
    const uint32_t rb = record_bytes();
    if (length > rb) length = rb;
    InterpRecord &r = s_t.slots[slot];
    if (found) {
        // Unchanged bytes keep their old times, so current_time_ns is when these bytes were first
        // captured and the pair still spans two different states. The object still counts as seen.
        if (r.length == length && memcmp(r.current, bytes, length) == 0) {
            r.seen = 1;
            s_t.marked++;
            return;
        }
        // The buffers move down one place by their pointers; each stays in this slot's share.
        uint8_t *reuse = r.older;
        // With buffers A, B, C as previous, current, older: a valid pair gives older = A, previous
        // = B and the new bytes go into C. Without a pair there is nothing to push down, so
        // previous = B, the new bytes go into A and C stays in place. The three pointers must
        // remain distinct, or one snapshot would overwrite another.
        if (r.pair_valid) {
            r.older = r.previous;
            r.older_time_ns = r.previous_time_ns;
            r.older_valid = 1;
        } else {
            reuse = r.previous;
        }
        r.previous = r.current;
        r.previous_time_ns = r.current_time_ns;
        r.pair_valid = 1;
        r.current = reuse;
    } else {
        if (s_t.occupied < capacity()) s_t.occupied++;
        r.pair_valid = 0;
        r.older_valid = 0;
        r.key = key;
        r.previous_time_ns = 0;
        r.older_time_ns = 0;
        s_t.spawned++;
        if (env_switch_on(ENV_INTERP_OBJS_KEYLOG))
            fprintf(stderr, "[interp-objs] f=%u spawn key=%08x\n", tindrel_frame, key);
    }
    r.current_time_ns = interp_obj_clock_ns();
    memcpy(r.current, bytes, length);
    r.length = (uint16_t)length;
    r.seen = 1;
    s_t.marked++;
}

void interp_obj_copy(InterpRecord *dst, const InterpRecord *src)
{
    // The struct assignment overwrites dst's pointers with src's, so they are saved and put back;
    // otherwise both records would share buffers. dst's buffers must each hold a full record size.
    uint8_t *previous = dst->previous, *current = dst->current, *older = dst->older;
    const uint32_t rb = record_bytes();
    memcpy(previous, src->previous, rb);
    memcpy(current, src->current, rb);
    memcpy(older, src->older, rb);
    *dst = *src;
    dst->previous = previous;
    dst->current = current;
    dst->older = older;
}

static void empty_slot(InterpRecord &r)
{
    r.key = 0;
    r.pair_valid = r.seen = r.older_valid = 0;
    r.length = 0;
    r.previous_time_ns = r.current_time_ns = r.older_time_ns = 0;
}

// Moves src's record into dst: dst takes src's fields and buffers, src keeps dst's old buffers
// (each slot keeps three distinct buffers of the storage; their contents move with the record).
static void move_record(InterpRecord *dst, InterpRecord *src)
{
    uint8_t *previous = dst->previous, *current = dst->current, *older = dst->older;
    *dst = *src;
    src->previous = previous;
    src->current = current;
    src->older = older;
}

void interp_obj_end_tick(void)
{
    if (!s_t.slots) return;
    const uint32_t cap = capacity();
    uint32_t kept = 0;
    s_t.tracked = s_t.paired = s_t.despawned = 0;
    // First pass: survivors move to the front of compact and the whole table is emptied.
    // Reinserting must wait for this, since a record still in its old slot would bend the probe
    // paths of the new layout.
    for (uint32_t i = 0; i < cap; i++) {
        InterpRecord &r = s_t.slots[i];
        if (!r.key) continue;
        if (r.seen) {
            s_t.tracked++;
            if (r.pair_valid) s_t.paired++;
            move_record(&s_t.compact[kept++], &r);
        } else {
            s_t.despawned++;
        }
        empty_slot(r);
    }
    s_t.occupied = 0;
    for (uint32_t k = 0; k < kept; k++) {
        bool found = false;
        const uint32_t slot = interp_obj_probe(s_t.compact[k].key, &found);
        if (slot >= cap) break;
        move_record(&s_t.slots[slot], &s_t.compact[k]);
        s_t.slots[slot].seen = 0;
        s_t.occupied++;
    }
    s_t.marked = 0;
}

void interp_obj_reset(void)
{
    if (s_t.slots)
        for (uint32_t i = 0; i < capacity(); i++) empty_slot(s_t.slots[i]);
    s_t.tracked = s_t.paired = s_t.spawned = s_t.despawned = 0;
    s_t.occupied = 0;
}

InterpRecord *interp_obj_find(uint32_t key)
{
    if (!key || !s_t.slots) return nullptr;
    bool found = false;
    const uint32_t slot = interp_obj_probe(key, &found);
    return found ? &s_t.slots[slot] : nullptr;
}

uint32_t interp_obj_record_size(void) { return record_bytes(); }
uint32_t interp_obj_capacity(void) { return capacity(); }

int64_t interp_obj_horizon_ns(void)
{
    // The tick period: the period of a pair whose times give no gap.
    int64_t horizon = interp_latest_capture_time() + (int64_t)canon_period_ns(0, 0);
    if (!s_t.slots) return horizon;
    for (uint32_t i = 0; i < capacity(); i++) {
        const InterpRecord &r = s_t.slots[i];
        // A record without two rising times gives no speed to extend and is passed over.
        if (!r.key || !r.pair_valid || !r.previous_time_ns ||
            r.previous_time_ns >= r.current_time_ns)
            continue;
        // One more gap beyond the current capture: times 100 and 133 give 166.
        const int64_t ahead = 2 * r.current_time_ns - r.previous_time_ns;
        if (ahead > horizon) horizon = ahead;
    }
    return horizon;
}

void interp_obj_stats(int *tracked, int *paired, int *spawned, int *despawned)
{
    if (tracked) *tracked = s_t.tracked;
    if (paired) *paired = s_t.paired;
    if (spawned) *spawned = s_t.spawned;
    if (despawned) *despawned = s_t.despawned;
}

// ---- The walkers ----

// The host bytes of [addr, addr + length) when the whole range maps as one block, else null.
static const uint8_t *guest_range(uint32_t addr, uint32_t length)
{
    const uint8_t *first = (const uint8_t *)psx_guest_ptr(addr);
    if (!first || length <= 1) return first;
    // Computed in 64 bits so that a range running past the top of the address space is refused
    // instead of wrapping to low addresses.
    const uint64_t last_addr = (uint64_t)addr + length - 1;
    if (last_addr > 0xFFFFFFFFull) return nullptr;
    const uint8_t *last = (const uint8_t *)psx_guest_ptr((uint32_t)last_addr);
    return last == first + (length - 1) ? first : nullptr;
}

// The 32-bit guest word at addr; false when it does not map.
static bool guest_word(uint32_t addr, uint32_t *out)
{
    const uint8_t *p = guest_range(addr, 4);
    if (!p) return false;
    memcpy(out, p, 4);
    return true;
}

// TINDREL_CAPTRACE_CLS: a class number (decimal or 0x-hex), -1 when unset or not a number.
static long trace_class(void)
{
    if (!s_t.trace_read) {
        s_t.trace_read = true;
        s_t.trace_cls = env_switch_int(ENV_CAPTRACE_CLS, -1);
    }
    return s_t.trace_cls;
}

void interp_capture_level_objects(void)
{
    const GameProfile &p = game_profile();
    if (!p.object_pool || !p.object_size) return;
    uint32_t first = p.object_pool;
    // With object_pool_option the profile value is the pool's address itself; otherwise it is the
    // address of a variable holding it. Either way the result needs its top bit set, which also
    // turns away a null pool.
    if (!p.object_pool_option && !guest_word(p.object_pool, &first)) return;
    if (!(first & 0x80000000u)) return;
    const long cls = trace_class();
    const uint32_t cap = capacity(), rb = record_bytes();
    // The slots held back leave room for the game tick's objects and the texture animations, which
    // are captured after the pool. A table of 512 slots or fewer captures no pool objects.
    const uint32_t limit = cap > INTERP_OBJ_POOL_RESERVE ? cap - INTERP_OBJ_POOL_RESERVE : 0;
    // A record is read whole: its captured bytes and the fields the walk looks at.
    uint32_t span = rb > p.object_size ? rb : p.object_size;
    if (p.object_state >= span) span = p.object_state + 1;
    if (cls >= 0 && p.object_class + 2 > span) span = p.object_class + 2;
    if (cls >= 0 && p.object_position + 12 > span) span = p.object_position + 12;
    for (uint32_t i = 0; i < limit; i++) {
        const uint64_t at = (uint64_t)first + (uint64_t)i * p.object_size;
        if (at > 0xFFFFFFFFull) break;
        const uint32_t addr = (uint32_t)at;
        const uint8_t *rec = guest_range(addr, span);
        if (!rec) break;
        const uint8_t state = rec[p.object_state];
        // The end marker is tested before bit 7: a marker with that bit set would otherwise pass
        // for an inactive record and the walk would run on.
        if (state == p.object_end_marker) break;
        if (state & 0x80) continue;
        interp_obj_capture(addr, rec, rb);
        if (cls < 0) continue;
        uint16_t c;
        memcpy(&c, rec + p.object_class, 2);
        // A class setting of 0xFFFF traces all classes.
        if (cls == 0xFFFF || cls == c)
            fprintf(stderr, "[cap-tick f=%u] m=%08x cls=%03x pos=(%d,%d,%d)\n", tindrel_frame, addr,
                    (unsigned)c, s32_at(rec, p.object_position), s32_at(rec, p.object_position + 4),
                    s32_at(rec, p.object_position + 8));
    }
}

// The texture-animation list {count, list}: each entry's word at entry + 4, keyed by the entry.
static void capture_texanim_list(void)
{
    const uint32_t head = game_profile().terrain_texanim_list;
    uint32_t count = 0, list = 0;
    if (!head || !guest_word(head, &count) || !guest_word(head + 4, &list)) return;
    if (count < 1 || count > TEXANIM_MAX_ENTRIES || !list) return;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t entry = 0;
        if (!guest_word(list + 4 * i, &entry) || !entry) continue;
        // The key is the entry's address although the bytes come from 4 past it, so lookups must
        // use the entry.
        if (const uint8_t *word = guest_range(entry + 4, 4)) interp_obj_capture(entry, word, 4);
    }
}

void interp_obj_tick_default(void)
{
    interp_obj_begin_tick();
    interp_capture_level_objects();
    if (s_t.game_tick) s_t.game_tick();
    capture_texanim_list();
    // The end sets the counters printed below, so the debug line has to follow it.
    interp_obj_end_tick();
    if (env_switch_on(ENV_INTERP_OBJDBG) && tindrel_frame % OBJDBG_EVERY == 0)
        fprintf(stderr, "[interp-objs f=%u] tracked=%d paired=%d spawned=%d despawned=%d\n",
                tindrel_frame, s_t.tracked, s_t.paired, s_t.spawned, s_t.despawned);
}

// The older particles: a chain of records from the pool variable, a 16-bit status word each.
static void capture_old_particles(const GameProfile &p)
{
    uint32_t first = 0;
    if (!p.particles_list || !p.particles_stride || !guest_word(p.particles_list, &first)) return;
    if (!(first & 0x80000000u)) return;
    const uint32_t rb = record_bytes();
    // Never more than one stride is captured, so a snapshot holds no bytes of the next particle;
    // span widens the mapped range when the status word lies beyond that.
    const uint32_t take = p.particles_stride < rb ? p.particles_stride : rb;
    const uint32_t span = take > p.particles_class_offset + 2 ? take : p.particles_class_offset + 2;
    for (uint32_t i = 0; i < EXTRA_PARTICLES_MAX; i++) {
        const uint64_t at = (uint64_t)first + (uint64_t)i * p.particles_stride;
        if (at > 0xFFFFFFFFull) break;
        const uint8_t *rec = guest_range((uint32_t)at, span);
        if (!rec) break;
        uint16_t status;
        memcpy(&status, rec + p.particles_class_offset, 2);
        // A high byte of 0xFF ends the pool and also has bit 15 set, so it must be tested before
        // the inactive bit.
        if ((status >> 8) == 0xFF) break;
        if (!(status & 0x8000)) interp_obj_capture((uint32_t)at, rec, take);
    }
}

// A fixed array of count records with an active byte each.
static void capture_array(uint32_t base, uint32_t count, uint32_t stride, uint32_t active_offset)
{
    if (!base || !count || !stride) return;
    const uint32_t rb = record_bytes();
    const uint32_t take = stride < rb ? stride : rb;
    const uint32_t span = take > active_offset + 1 ? take : active_offset + 1;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = (uint64_t)base + (uint64_t)i * stride;
        if (at > 0xFFFFFFFFull) break;
        const uint8_t *rec = guest_range((uint32_t)at, span);
        if (!rec) break;
        // A zero active byte skips the record and the walk goes on, as free places may lie between
        // live ones.
        if (rec[active_offset]) interp_obj_capture((uint32_t)at, rec, take);
    }
}

void interp_capture_extra_pools(void)
{
    const GameProfile &p = game_profile();
    capture_old_particles(p);
    capture_array(p.glint_objects, p.glint_object_count, p.glint_object_stride,
                  p.glint_state_offset);
    capture_array(p.glow_objects, p.glow_object_count, p.glow_object_stride, p.glow_state_offset);
    capture_array(p.zap_objects, p.zap_object_count, p.zap_object_stride, p.zap_state_offset);
}

void interp_obj_fail_alloc_for_tests(bool on) { s_t.fail_alloc = on; }

void interp_obj_reset_for_tests(void)
{
    // The tables are freed before the assignment, which would otherwise lose their pointers.
    free_tables();
    s_t = Tracker{};
}
