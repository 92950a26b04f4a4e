// core/native/paths/terrain/terrain_gpu_cache.cpp: the terrain GPU cache's arenas, ranges, overflow and
// replacement buffers, uploads, the GPU vertex writer and the statistics.
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/host/base/env_switches.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A half-open run of vertices, [first, first + count). In a slot's free list the runs are kept
// sorted by first, and runs that touch are merged.
struct FreeRange {
    uint32_t first, count;
};

// One vertex buffer's space. New ranges come from a free run or from the tail, which only
// slot_reset moves back to 0, so freed space stays below the tail. The counters and free list are
// plain fields and belong to the build side; only the atomics may be read elsewhere.
struct BufferSlot {
    std::atomic<TercacheArena *> buffer{nullptr}; // read by the recording thread's draws
    std::atomic<uint32_t> capacity{0};
    std::atomic<uint32_t> tail{0};
    FreeRange free_ranges[TERCACHE_FREE_MAX];
    uint32_t free_count;
    // Drops as soon as a range is released, although its space may still sit in the pending list
    // and not be reusable yet.
    uint32_t live_vertices;
    uint32_t live_ranges;
};

// Slot 0 holds the arena's base buffer and slot 1 the overflow buffer, if one was adopted.
// buffer_count bounds the search in tercache_range_alloc.
struct ArenaBook {
    BufferSlot slots[2];
    uint32_t buffer_count;
    // Only swap_arenas sets this back to 0, so an arena gets at most one overflow request between
    // two swaps, whether that request succeeded or failed.
    uint32_t overflow_state; // 0 none, 1 requested, 2 adopted, 3 allocation failed
};

// A released range that waits before it may be reused; ctr is the build counter at the time of
// release.
struct PendingFree {
    uint8_t arena, buffer;
    uint32_t first, count, ctr;
};

// All state of the cache. tercache_level_arenas creates and destroys buffers, while the build side
// puts them into use. Plain fields are handed over through the atomics beside them: requested_size
// goes with request_bits, ready with ready_bits, new_arenas with replacement 1, and retired with
// replacement 2. The plain field has to be written before its atomic is published.
struct TerrainGpuCache {
    rhi_device *device;
    std::atomic<int> enabled{0};
    ArenaBook arenas[TERCACHE_ARENAS];
    std::atomic<int32_t> level{0};
    std::atomic<uint32_t> level_request{0};
    std::atomic<uint32_t> replacement{0}; // 0 idle, 1 new arenas ready, 2 retiring
    TercacheArena *new_arenas[TERCACHE_ARENAS];
    // Per arena: the old base buffer, the old overflow buffer, and an overflow buffer that was
    // made but not yet adopted when the swap came.
    TercacheArena *retired[TERCACHE_ARENAS][3];
    uint32_t retire_build, retire_service;
    int replacement_failure_shown;
    std::atomic<uint32_t> request_bits{0}, ready_bits{0};
    uint32_t requested_size[TERCACHE_ARENAS];
    uint32_t request_service[TERCACHE_ARENAS], request_build[TERCACHE_ARENAS];
    TercacheArena *ready[TERCACHE_ARENAS];
    int overflow_failure_shown[TERCACHE_ARENAS];
    PendingFree pending[TERCACHE_PENDING_MAX];
    uint32_t pending_count;
    std::atomic<uint32_t> build_counter{0};
    std::atomic<uint32_t> service_counter{0};
    // Rises with each adopted overflow buffer and each arena swap, unlike build_counter, which
    // rises with each begun build.
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> level_arena_builds{0};
    std::atomic<uint32_t> retired_draws{0};
    std::atomic<uint32_t> draws{0};
    std::atomic<uint32_t> prev_draws{0};
    uint32_t alloc_failures[TERCACHE_ARENAS];
    uint32_t adoptions[TERCACHE_ARENAS];
};

TerrainGpuCache g_tc;
// A block of ready-made dead vertices that write_dead copies from, filled on first use.
TerrainGpuVertex g_dead[512];
// The last statistics before teardown. They live outside g_tc because clear_record wipes that
// record.
TercacheStats g_saved;
int g_saved_valid;

// Levels 10 and 52 ship their own rows; every other level takes the fallback row.
struct CapacityRow {
    int32_t level;
    uint32_t caps[TERCACHE_ARENAS];
};
const CapacityRow kCapacityRows[] = {
    {10, {212992, 16384, 16384, 16384, 32768, 81920, 16384, 16384, 16384, 16384, 180224, 16384,
          16384, 16384, 16384}},
    {52, {393216, 16384, 49152, 16384, 32768, 16384, 16384, 16384, 16384, 16384, 65536, 16384,
          16384, 16384, 16384}},
};
const uint32_t kFallbackRow[TERCACHE_ARENAS] = {393216, 32768, 49152, 16384, 49152,
                                                311296, 16384, 16384, 16384, 32768,
                                                294912, 16384, 32768, 16384, 49152};

// Capacities are in vertices. At start the level is -1, which matches no row and so takes the
// fallback.
uint32_t table_capacity(int32_t level, int arena)
{
    for (const CapacityRow &row : kCapacityRows)
        if (row.level == level)
            return row.caps[arena];
    return kFallbackRow[arena];
}

// Bytes of side data per vertex: none for arenas 0 to 4, an animation record for 5 to 9, a near
// record for 10 to 14. The upload functions test the same limits, so both must change together.
size_t side_size(int arena)
{
    return arena >= 10 ? sizeof(TerrainGpuNearSide) : arena >= 5 ? sizeof(TerrainGpuAnimSide) : 0;
}

// Rebuilds the record in place, since its atomics cannot be copied or assigned as a whole. Buffers
// are not destroyed here: their pointers are simply forgotten, so the caller has to destroy them
// first.
void clear_record(void)
{
    g_tc.~TerrainGpuCache();
    new (&g_tc) TerrainGpuCache();
}

// Uses g_tc.device, so it has to run before clear_record drops the device. Null is accepted, which
// lets callers pass empty seats.
void destroy_arena(TercacheArena *a)
{
    if (!a)
        return;
    rhi_destroy_buffer(g_tc.device, a->vertices);
    if (a->side)
        rhi_destroy_buffer(g_tc.device, a->side);
    delete a;
}

// Makes the vertex buffer and, where the arena needs one, a side buffer with the same number of
// entries. A capacity of 16384 takes 16384 * 64 bytes, which is 1 MiB of vertices. The result is
// complete or null.
TercacheArena *create_arena(int arena, uint32_t capacity)
{
    TercacheArena *a = new (std::nothrow) TercacheArena{};
    if (!a)
        return nullptr;
    a->capacity = capacity;
    a->vertices = rhi_create_device_vertex_buffer(g_tc.device, (size_t)capacity * 64);
    const size_t side = side_size(arena);
    if (a->vertices && side)
        a->side = rhi_create_device_vertex_buffer(g_tc.device, (size_t)capacity * side);
    if (!a->vertices || (side && !a->side)) {
        destroy_arena(a);
        return nullptr;
    }
    return a;
}

// Points the slot at another buffer with all space unused. The old buffer is not destroyed, so the
// caller must have saved its pointer.
void slot_reset(BufferSlot &s, TercacheArena *buffer)
{
    s.free_count = 0;
    s.live_vertices = 0;
    s.live_ranges = 0;
    s.tail.store(0, std::memory_order_relaxed);
    s.capacity.store(buffer ? buffer->capacity : 0, std::memory_order_relaxed);
    // Stored last with release order, so a reader that acquires the new pointer also sees the
    // reset tail and capacity.
    s.buffer.store(buffer, std::memory_order_release);
}

// Checks the indices only; the returned slot may have no buffer, which callers test themselves.
BufferSlot *slot_of(int arena, int buffer_index)
{
    if (arena < 0 || arena >= TERCACHE_ARENAS || buffer_index < 0 || buffer_index > 1)
        return nullptr;
    return &g_tc.arenas[arena].slots[buffer_index];
}

// Into the sorted, coalesced free list; a full list drops the range.
void free_into(BufferSlot &s, uint32_t f, uint32_t c)
{
    const uint32_t n = s.free_count;
    uint32_t i = 0;
    // Finds the first free run that starts at or after f. The new range can touch only this run
    // and the one before it.
    while (i < n && s.free_ranges[i].first < f)
        i++;
    // With {0,100} and {300,50} free, releasing 100..299 grows the first run to {0,300}. That now
    // meets the second, so both become {0,350} and one entry goes away.
    if (i > 0 && s.free_ranges[i - 1].first + s.free_ranges[i - 1].count == f) {
        FreeRange &prev = s.free_ranges[i - 1];
        prev.count += c;
        if (i < n && prev.first + prev.count == s.free_ranges[i].first) {
            prev.count += s.free_ranges[i].count;
            memmove(&s.free_ranges[i], &s.free_ranges[i + 1], (n - i - 1) * sizeof(FreeRange));
            s.free_count--;
        }
        return;
    }
    if (i < n && f + c == s.free_ranges[i].first) {
        s.free_ranges[i].first = f;
        s.free_ranges[i].count += c;
        return;
    }
    // Merging is tried first because it needs no new entry, so a full list still takes ranges that
    // touch a free run. A dropped range stays unusable until slot_reset.
    if (n >= TERCACHE_FREE_MAX)
        return;
    memmove(&s.free_ranges[i + 1], &s.free_ranges[i], (n - i) * sizeof(FreeRange));
    s.free_ranges[i] = {f, c};
    s.free_count++;
}

void prepare_dead(void)
{
    if (g_dead[0].face == TERCACHE_DEAD_FACE)
        return;
    memset(g_dead, 0, sizeof g_dead);
    for (TerrainGpuVertex &v : g_dead)
        v.face = TERCACHE_DEAD_FACE;
}

// Overwrites the range with dead vertices in blocks of up to 512; 1200 vertices go out as 512, 512
// and 176. The side stream is left as it is.
void write_dead(BufferSlot &s, uint32_t first, uint32_t count)
{
    TercacheArena *b = s.buffer.load(std::memory_order_relaxed);
    if (!b)
        return;
    prepare_dead();
    while (count) {
        const uint32_t n = count < 512 ? count : 512;
        rhi_buffer_write_range(b->vertices, g_dead, (size_t)first * 64, (size_t)n * 64);
        first += n;
        count -= n;
    }
}

// Attaches the overflow buffers that serve_overflow has finished. A set bit with a null pointer
// reports a failed allocation, and state 3 then stops the arena from asking again until the next
// swap.
void adopt_overflow(void)
{
    // Taking the bits with acquire order makes the ready pointers written before them visible
    // here.
    const uint32_t bits = g_tc.ready_bits.exchange(0, std::memory_order_acq_rel);
    for (int a = 0; a < TERCACHE_ARENAS; a++) {
        if (!(bits & (1u << a)))
            continue;
        ArenaBook &book = g_tc.arenas[a];
        TercacheArena *buffer = g_tc.ready[a];
        g_tc.ready[a] = nullptr;
        if (!buffer) {
            book.overflow_state = 3;
            continue;
        }
        // A request is made only while buffer_count is 1, so this fills slot 1.
        slot_reset(book.slots[book.buffer_count], buffer);
        book.buffer_count++;
        book.overflow_state = 2;
        g_tc.adoptions[a]++;
        g_tc.generation.fetch_add(1, std::memory_order_relaxed);
        fprintf(stderr,
                "[ter-gpu] arena %d overflow buffer of %u vertices adopted %u service calls / %u "
                "builds after the request\n",
                a, buffer->capacity,
                g_tc.service_counter.load(std::memory_order_relaxed) - g_tc.request_service[a],
                g_tc.build_counter.load(std::memory_order_relaxed) - g_tc.request_build[a]);
    }
}

// Replaces the buffers of all arenas in one step, once the new set is complete. Ranges allocated
// before the swap refer to the retired buffers, which the raised generation tells to their
// holders.
void swap_arenas(void)
{
    if (g_tc.replacement.load(std::memory_order_acquire) != 1)
        return;
    // An overflow buffer that is ready but not adopted belongs to the old set. It is parked in the
    // third retired seat so that it is still destroyed later.
    const uint32_t bits = g_tc.ready_bits.exchange(0, std::memory_order_acq_rel);
    for (int a = 0; a < TERCACHE_ARENAS; a++)
        if (bits & (1u << a)) {
            g_tc.retired[a][2] = g_tc.ready[a];
            g_tc.ready[a] = nullptr;
        }
    // Requests not yet served were sized for the old arenas and are void. Resetting overflow_state
    // below lets each arena ask again.
    g_tc.request_bits.store(0, std::memory_order_relaxed);
    for (int a = 0; a < TERCACHE_ARENAS; a++) {
        ArenaBook &book = g_tc.arenas[a];
        g_tc.retired[a][0] = book.slots[0].buffer.load(std::memory_order_relaxed);
        g_tc.retired[a][1] = book.slots[1].buffer.load(std::memory_order_relaxed);
        slot_reset(book.slots[0], g_tc.new_arenas[a]);
        slot_reset(book.slots[1], nullptr);
        g_tc.new_arenas[a] = nullptr;
        book.buffer_count = 1;
        book.overflow_state = 0;
        g_tc.overflow_failure_shown[a] = 0;
    }
    // Both counters are noted because tercache_level_arenas waits for both to advance before it
    // destroys the old buffers.
    g_tc.retire_build = g_tc.build_counter.load(std::memory_order_relaxed);
    g_tc.retire_service = g_tc.service_counter.load(std::memory_order_relaxed);
    g_tc.generation.fetch_add(1, std::memory_order_relaxed);
    // The pending ranges lie in the retired buffers. If they were kept,
    // tercache_arena_work_pending would free them into the new ones.
    g_tc.pending_count = 0;
    // Published last, so whoever acquires state 2 sees the retired seats and the two counter
    // marks.
    g_tc.replacement.store(2, std::memory_order_release);
}

// Creates the requested overflow buffers. A failure is posted too, as a null pointer with its bit
// set, since adopt_overflow has to learn of it to close the request.
void serve_overflow(void)
{
    const uint32_t bits = g_tc.request_bits.exchange(0, std::memory_order_acq_rel);
    for (int a = 0; a < TERCACHE_ARENAS; a++) {
        if (!(bits & (1u << a)))
            continue;
        const uint32_t size = g_tc.requested_size[a];
        TercacheArena *buffer = create_arena(a, size);
        if (!buffer && !g_tc.overflow_failure_shown[a]) {
            g_tc.overflow_failure_shown[a] = 1;
            fprintf(stderr,
                    "[ter-gpu] arena %d overflow buffer of %u vertices: allocation failed, its "
                    "sectors stay on the CPU walk\n",
                    a, size);
        }
        g_tc.ready[a] = buffer;
        g_tc.ready_bits.fetch_or(1u << a, std::memory_order_acq_rel);
    }
}

} // namespace

// A positive number in the environment switch, up to 0x7fffffff, replaces the table value for each
// arena and level. Other text falls through to the table.
uint32_t tercache_initial_capacity(int32_t level, int arena)
{
    if (arena < 0 || arena >= TERCACHE_ARENAS)
        return 0;
    const char *text = env_switch_text(ENV_TC_INITIAL_CAP);
    if (text && *text) {
        const long long v = strtoll(text, nullptr, 10);
        if (v > 0 && v <= 0x7fffffffLL)
            return (uint32_t)v;
    }
    return table_capacity(level, arena);
}

// Starts from an empty record, tearing down a running cache first. Returns 1 once all arenas have
// their base buffer. If one fails, the teardown destroys those already made and the cache stays
// disabled.
int tercache_arena_start(rhi_device *dev)
{
    if (g_tc.enabled.load())
        tercache_teardown(g_tc.device);
    clear_record();
    if (!dev)
        return 0;
    g_tc.device = dev;
    for (int a = 0; a < TERCACHE_ARENAS; a++) {
        TercacheArena *buffer = create_arena(a, tercache_initial_capacity(-1, a));
        if (!buffer) {
            tercache_teardown(dev);
            return 0;
        }
        slot_reset(g_tc.arenas[a].slots[0], buffer);
        g_tc.arenas[a].buffer_count = 1;
    }
    g_tc.level.store(-1);
    // Set last, since the other functions take a nonzero value to mean that each arena has its
    // base buffer.
    g_tc.enabled.store(1);
    return 1;
}

// Destroys the buffers in use, retired, waiting for a swap and waiting for adoption. Each pointer
// is moved from seat to seat with the old seat cleared, so none is destroyed twice.
void tercache_teardown(rhi_device *dev)
{
    if (!g_tc.device && !dev)
        return;
    // The figures must be taken while the cache is enabled and its buffers exist, because
    // tercache_stats reads them from the live slots.
    if (g_tc.enabled.load()) {
        tercache_stats(&g_saved);
        g_saved_valid = 1;
    }
    if (!g_tc.device)
        g_tc.device = dev;
    for (int a = 0; a < TERCACHE_ARENAS; a++) {
        for (BufferSlot &s : g_tc.arenas[a].slots)
            destroy_arena(s.buffer.exchange(nullptr));
        for (TercacheArena *&r : g_tc.retired[a])
            destroy_arena(r);
        destroy_arena(g_tc.new_arenas[a]);
        destroy_arena(g_tc.ready[a]);
    }
    clear_record();
}

int tercache_enabled(void)
{
    return g_tc.enabled.load(std::memory_order_acquire);
}

rhi_device *tercache_device(void)
{
    return g_tc.device;
}

// The service step that creates and destroys buffers, doing one kind of work per call. Retired
// buffers come first, then a level replacement, then overflow requests. While a new set waits for
// its swap it does nothing, and later requests stay posted.
void tercache_level_arenas(void)
{
    if (!tercache_enabled() || !g_tc.device)
        return;
    const uint32_t service = g_tc.service_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint32_t state = g_tc.replacement.load(std::memory_order_acquire);
    if (state == 2) {
        // Buffers retired at build 100 and service call 40 are destroyed at the earliest with
        // build 105 and call 43. The unsigned differences stay right when a counter wraps.
        if (g_tc.build_counter.load(std::memory_order_relaxed) - g_tc.retire_build > 4 &&
            service - g_tc.retire_service > 2) {
            for (auto &row : g_tc.retired)
                for (TercacheArena *&r : row) {
                    destroy_arena(r);
                    r = nullptr;
                }
            // Idle is set only after the seats are emptied, because the next swap relies on unused
            // retired seats being null.
            g_tc.replacement.store(0, std::memory_order_release);
        }
        return;
    }
    if (state != 0)
        return;
    // The request is consumed here even if an allocation below fails. Another attempt then needs a
    // new tercache_request_level.
    if (g_tc.level_request.exchange(0, std::memory_order_acq_rel)) {
        const int32_t level = g_tc.level.load(std::memory_order_relaxed);
        // The new set is gathered locally and handed over only when complete, so a failure can
        // drop it without touching the live arenas.
        TercacheArena *made[TERCACHE_ARENAS] = {};
        for (int a = 0; a < TERCACHE_ARENAS; a++) {
            made[a] = create_arena(a, tercache_initial_capacity(level, a));
            if (made[a])
                continue;
            for (int b = 0; b < a; b++)
                destroy_arena(made[b]);
            if (!g_tc.replacement_failure_shown) {
                g_tc.replacement_failure_shown = 1;
                fprintf(stderr,
                        "[ter-gpu] arena replacement at level %d: allocation failed, the live "
                        "buffers stay\n",
                        level);
            }
            return;
        }
        memcpy(g_tc.new_arenas, made, sizeof made);
        g_tc.level_arena_builds.fetch_add(1, std::memory_order_relaxed);
        // Release order makes new_arenas visible to swap_arenas, which acts on state 1.
        g_tc.replacement.store(1, std::memory_order_release);
        return;
    }
    serve_overflow();
}

// The level is stored before the flag, so the service step that takes the flag reads a matching
// level. Several requests before one service call collapse into the last level.
void tercache_request_level(int32_t level)
{
    if (!tercache_enabled())
        return;
    g_tc.level.store(level, std::memory_order_relaxed);
    g_tc.level_request.store(1, std::memory_order_release);
}

// Changes the level without asking for new arenas; later overflow sizes then come from this
// level's row.
void tercache_set_level(int32_t level)
{
    g_tc.level.store(level, std::memory_order_relaxed);
}

// True only between the completion of a new set and its swap, not while old buffers are retiring.
int tercache_replacing(void)
{
    return tercache_enabled() && g_tc.replacement.load(std::memory_order_acquire) == 1;
}

// Returns the generation, not the number of builds. A changed value means a swap or an adoption
// has taken place; tercache_build_counter gives the builds.
uint32_t tercache_build_count(void)
{
    return g_tc.generation.load(std::memory_order_relaxed);
}

uint32_t tercache_build_counter(void)
{
    return g_tc.build_counter.load(std::memory_order_relaxed);
}

// Puts finished buffers into use without counting a build or rolling over the draw counts, unlike
// tercache_arena_begin_build.
void tercache_arena_swap_adopt(void)
{
    if (!tercache_enabled())
        return;
    // The swap goes first because it takes the ready bits for itself. In the other order, an
    // overflow buffer of the old set would be adopted just before being retired.
    swap_arenas();
    adopt_overflow();
}

void tercache_arena_begin_build(void)
{
    if (!tercache_enabled())
        return;
    g_tc.build_counter.fetch_add(1, std::memory_order_relaxed);
    swap_arenas();
    adopt_overflow();
    // Closes the draw count of the previous build and starts the new one at zero.
    g_tc.prev_draws.store(g_tc.draws.exchange(0, std::memory_order_relaxed),
                          std::memory_order_relaxed);
}

// Moves released ranges that have waited long enough into their free lists and reports how many
// were freed and how many still wait. With have set, a range newer than floor also waits, whatever
// its age.
void tercache_arena_work_pending(int have, uint32_t floor, int *released, int *held)
{
    int freed = 0;
    uint32_t kept = 0;
    if (tercache_enabled()) {
        const uint32_t now = g_tc.build_counter.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < g_tc.pending_count; i++) {
            const PendingFree p = g_tc.pending[i];
            // A range released at build 10 is kept through build 14 and may go at build 15,
            // provided floor is at least 10 when have is set. The signed difference compares the
            // counters correctly across a wrap.
            if ((have && (int32_t)(p.ctr - floor) > 0) || now - p.ctr <= 4) {
                // Compacts the list in place; kept does not run ahead of i, so no unread entry is
                // overwritten.
                g_tc.pending[kept++] = p;
                continue;
            }
            BufferSlot &s = g_tc.arenas[p.arena].slots[p.buffer];
            // The old triangles must be gone before the range can be handed out again, as the tail
            // does not shrink and the freed vertices stay below it.
            write_dead(s, p.first, p.count);
            if (env_switch_on(ENV_TC_DBG))
                fprintf(stderr, "[tc] release arena=%d first=%u count=%u freed_at=%u ctr=%u floor=%u\n",
                        p.arena, p.first, p.count, p.ctr, now, floor);
            free_into(s, p.first, p.count);
            freed++;
        }
        g_tc.pending_count = kept;
    }
    if (released)
        *released = freed;
    if (held)
        *held = (int)kept;
}

void tercache_count_draw(int retired)
{
    g_tc.draws.fetch_add(1, std::memory_order_relaxed);
    if (retired)
        g_tc.retired_draws.fetch_add(1, std::memory_order_relaxed);
}

// Tells whether b is one of the arena's buffers waiting for destruction. The acquire load of state
// 2 comes before the seats are read, as they are filled just before it is published.
int tercache_arena_retired(int arena, const TercacheArena *b)
{
    if (!b || arena < 0 || arena >= TERCACHE_ARENAS ||
        g_tc.replacement.load(std::memory_order_acquire) != 2)
        return 0;
    for (const TercacheArena *r : g_tc.retired[arena])
        if (r == b)
            return 1;
    return 0;
}

// Returns the slot's buffer, or null, and the number of vertices up to its tail. The pointer is
// loaded before the tail, to match the order of stores in slot_reset.
const TercacheArena *tercache_arena_buffer(int arena, int buffer_index, uint32_t *tail)
{
    BufferSlot *s = slot_of(arena, buffer_index);
    TercacheArena *b = s ? s->buffer.load(std::memory_order_acquire) : nullptr;
    if (tail)
        *tail = b ? s->tail.load(std::memory_order_acquire) : 0;
    return b;
}

// Takes count vertices from the base buffer, else from the overflow buffer, and returns 0 with the
// place found. In each buffer the first free run that is large enough wins, and the tail is used
// only when none fits. Returns -1 if there is no room.
int tercache_range_alloc(int arena, int32_t count, uint32_t *first, int *buffer_index)
{
    if (!tercache_enabled() || arena < 0 || arena >= TERCACHE_ARENAS || count <= 0)
        return -1;
    const uint32_t n = (uint32_t)count;
    ArenaBook &book = g_tc.arenas[arena];
    for (uint32_t b = 0; b < book.buffer_count; b++) {
        BufferSlot &s = book.slots[b];
        if (!s.buffer.load(std::memory_order_relaxed))
            continue;
        uint32_t at = UINT32_MAX;
        for (uint32_t i = 0; i < s.free_count; i++) {
            FreeRange &r = s.free_ranges[i];
            if (r.count < n)
                continue;
            // The range is cut from the front of the run: 30 vertices out of {100,50} start at 100
            // and leave {130,20}. An exact fit removes the entry, so no empty runs stay in the
            // list.
            at = r.first;
            r.first += n;
            r.count -= n;
            if (!r.count) {
                memmove(&s.free_ranges[i], &s.free_ranges[i + 1],
                        (s.free_count - i - 1) * sizeof(FreeRange));
                s.free_count--;
            }
            break;
        }
        const uint32_t tail = s.tail.load(std::memory_order_relaxed);
        // The sum is made in 64 bits so that a large count cannot wrap and appear to fit.
        if (at == UINT32_MAX && (uint64_t)tail + n <= s.capacity.load(std::memory_order_relaxed)) {
            at = tail;
            s.tail.store(tail + n, std::memory_order_release);
        }
        if (at == UINT32_MAX)
            continue;
        s.live_vertices += n;
        s.live_ranges++;
        if (first)
            *first = at;
        if (buffer_index)
            *buffer_index = (int)b;
        return 0;
    }
    // Each failure is counted, but only the first one since the last swap asks for an overflow
    // buffer. The present call still fails; the room appears after a service call and an adoption.
    g_tc.alloc_failures[arena]++;
    if (book.overflow_state == 0 && book.buffer_count == 1) {
        const uint32_t table = table_capacity(g_tc.level.load(std::memory_order_relaxed), arena);
        // The buffer is at least as large as the range that failed: 20000 vertices against a table
        // value of 16384 ask for 20000. The table is read directly, so the environment switch does
        // not apply here.
        g_tc.requested_size[arena] = n > table ? n : table;
        g_tc.request_service[arena] = g_tc.service_counter.load(std::memory_order_relaxed);
        g_tc.request_build[arena] = g_tc.build_counter.load(std::memory_order_relaxed);
        book.overflow_state = 1;
        // Published last, so that serve_overflow finds the size already written.
        g_tc.request_bits.fetch_or(1u << arena, std::memory_order_acq_rel);
    }
    return -1;
}

// Gives a range back. The live counts drop at once, while the space normally waits in the pending
// list for tercache_arena_work_pending.
void tercache_range_release(int arena, int buffer_index, uint32_t first, int32_t count)
{
    BufferSlot *s = slot_of(arena, buffer_index);
    if (!tercache_enabled() || !s || count <= 0)
        return;
    const uint32_t c = (uint32_t)count;
    // A range that was never handed out (an empty slot, or past the tail) would put vertices the
    // buffer does not have into its free list.
    if (!s->buffer.load(std::memory_order_relaxed) ||
        (uint64_t)first + c > s->tail.load(std::memory_order_relaxed))
        return;
    s->live_vertices -= c < s->live_vertices ? c : s->live_vertices;
    if (s->live_ranges)
        s->live_ranges--;
    if (g_tc.pending_count >= TERCACHE_PENDING_MAX) {
        free_into(*s, first, c);
        return;
    }
    g_tc.pending[g_tc.pending_count++] = {(uint8_t)arena, (uint8_t)buffer_index, first, c,
                                          g_tc.build_counter.load(std::memory_order_relaxed)};
}

// Copies records to the place of vertex first in the vertex or side buffer. Both are indexed by
// vertex number, so the same first serves both with a different record size. Without a target
// buffer it does nothing.
static void upload(int arena, int buffer_index, uint32_t first, const void *records,
                   uint32_t count, size_t size, int side)
{
    BufferSlot *s = slot_of(arena, buffer_index);
    if (!tercache_enabled() || !s || !records || !count)
        return;
    TercacheArena *b = s->buffer.load(std::memory_order_relaxed);
    rhi_buffer *target = b ? (side ? b->side : b->vertices) : nullptr;
    if (!target)
        return;
    rhi_buffer_write_range(target, records, (size_t)first * size, (size_t)count * size);
}

void tercache_upload_vertices(int arena, int buffer_index, uint32_t first,
                              const TerrainGpuVertex *records, uint32_t count)
{
    upload(arena, buffer_index, first, records, count, sizeof(TerrainGpuVertex), 0);
}

void tercache_upload_anim(int arena, int buffer_index, uint32_t first,
                          const TerrainGpuAnimSide *records, uint32_t count)
{
    // Other arenas either have no side buffer or hold near records in it, which have another
    // layout.
    if (arena >= 5 && arena <= 9)
        upload(arena, buffer_index, first, records, count, sizeof(TerrainGpuAnimSide), 1);
}

void tercache_upload_near(int arena, int buffer_index, uint32_t first,
                          const TerrainGpuNearSide *records, uint32_t count)
{
    if (arena >= 10 && arena <= 14)
        upload(arena, buffer_index, first, records, count, sizeof(TerrainGpuNearSide), 1);
}

// Adds one vertex, doubling the storage when full: 256, 512, 1024 and so on. The side arrays grow
// with the records, so that one index names the same vertex in each of them. Returns -1 if the
// list cannot grow.
int terrain_native_gpu_list_append(TerrainGpuList *list, const TerrainGpuVertex *record,
                                   const TerrainGpuAnimSide *anim, const TerrainGpuNearSide *near)
{
    if (!list || !record)
        return -1;
    if (list->count >= list->capacity) {
        const uint32_t cap = list->capacity ? list->capacity * 2 : 256;
        // Doubling may wrap around in 32 bits; a capacity that did not rise counts as a failure.
        if (cap <= list->capacity)
            return -1;
        void *r = realloc(list->records, (size_t)cap * sizeof(TerrainGpuVertex));
        if (!r)
            return -1;
        // Each grown pointer is stored at once, while capacity is raised only after all have
        // grown. If a later realloc fails, the list still owns valid arrays and its old contents.
        list->records = (TerrainGpuVertex *)r;
        if (list->has_anim) {
            void *a = realloc(list->anim, (size_t)cap * sizeof(TerrainGpuAnimSide));
            if (!a)
                return -1;
            list->anim = (TerrainGpuAnimSide *)a;
        }
        if (list->has_near) {
            void *n = realloc(list->near, (size_t)cap * sizeof(TerrainGpuNearSide));
            if (!n)
                return -1;
            list->near = (TerrainGpuNearSide *)n;
        }
        list->capacity = cap;
    }
    list->records[list->count] = *record;
    // A missing side record is stored as zeros, to keep the side array in step with the vertices.
    if (list->has_anim)
        list->anim[list->count] = anim ? *anim : TerrainGpuAnimSide{};
    if (list->has_near)
        list->near[list->count] = near ? *near : TerrainGpuNearSide{};
    list->count++;
    return 0;
}

void terrain_native_gpu_list_free(TerrainGpuList *list)
{
    if (!list)
        return;
    free(list->records);
    free(list->anim);
    free(list->near);
    // The flags say which side arrays the list carries. They outlast the reset so that the emptied
    // list can be filled again for the same arena.
    const uint8_t a = list->has_anim, n = list->has_near;
    *list = TerrainGpuList{};
    list->has_anim = a;
    list->has_near = n;
}

// Turns one triangle into three vertices in list cls + kind_offset and, if near is set, six more
// in list cls + 10. Class 2 with offset 5 goes to list 7, its near copies to list 12. If it
// returns -1 partway, vertices already added stay in the lists.
int terrain_native_gpu_write_tri(TerrainGpuList lists[TERCACHE_ARENAS], int cls, int kind_offset,
                                 int near, const TerrainGpuFaceIn *face,
                                 const TerrainGpuVertexIn vin[3], int second)
{
    if (!lists || !face || !vin || cls < 0 || cls > 4 || (kind_offset != 0 && kind_offset != 5))
        return -1;
    TerrainGpuVertex v[3];
    TerrainGpuAnimSide side[3];
    for (int k = 0; k < 3; k++) {
        TerrainGpuVertex &r = v[k];
        r = TerrainGpuVertex{};
        for (int i = 0; i < 3; i++)
            r.pos[i] = vin[k].pos[i];
        // Packs the corner from bit 3 upward, texid below it and the second flag in bit 13. Corner
        // 2 with texid 3 in a second triangle gives 0x2013. Texid must stay below 8 and corner
        // below 1024, or they run into their neighbours.
        r.pos[3] = (int16_t)(uint16_t)(((uint32_t)vin[k].corner << 3) | face->texid |
                                       (second ? 0x2000u : 0u));
        memcpy(r.uv, vin[k].uv, 4);
        // The top byte is forced to 0xff whatever the input holds, so 0x12345678 becomes
        // 0xff345678.
        r.col_far = (vin[k].col_far & 0xffffff) | 0xff000000u;
        r.col_near = (vin[k].col_near & 0xffffff) | 0xff000000u;
        memcpy(r.mat, face->tex, sizeof r.mat);
        r.face = face->face;
        memcpy(r.corners, face->corners, sizeof r.corners);
        side[k] = TerrainGpuAnimSide{};
        for (int i = 0; i < 3; i++)
            side[k].prev_pos[i] = vin[k].prev[i];
        memcpy(side[k].prev_corners, face->prev_corners, sizeof side[k].prev_corners);
    }
    // The animation record is passed in any case; the list keeps it only if has_anim is set.
    TerrainGpuList &base = lists[cls + kind_offset];
    for (int k = 0; k < 3; k++)
        if (terrain_native_gpu_list_append(&base, &v[k], &side[k], nullptr) != 0)
            return -1;
    if (!near)
        return 0;
    TerrainGpuList &nl = lists[cls + 10];
    // The triangle is written twice, and bit 15 of pos[3] is clear in the first copy and set in
    // the second.
    for (int copy = 0; copy < 2; copy++)
        for (int k = 0; k < 3; k++) {
            TerrainGpuVertex r = v[k];
            r.pos[3] = (int16_t)(uint16_t)(((uint16_t)r.pos[3] & 0x7fff) | (copy ? 0x8000 : 0));
            // Each vertex carries the texture coordinates and colours of the other two, taken in
            // cyclic order: for k = 1, a is vertex 2 and b is vertex 0.
            const TerrainGpuVertex &a = v[(k + 1) % 3], &b = v[(k + 2) % 3];
            TerrainGpuNearSide ns{};
            memcpy(ns.a_uv, a.uv, 4);
            ns.a_col[0] = a.col_far;
            ns.a_col[1] = a.col_near;
            memcpy(ns.b_uv, b.uv, 4);
            ns.b_col[0] = b.col_far;
            ns.b_col[1] = b.col_near;
            if (terrain_native_gpu_list_append(&nl, &r, nullptr, &ns) != 0)
                return -1;
        }
    return 0;
}

// Reports the running cache, or the figures saved at the last teardown when it is disabled. With
// neither, the result is all zeros. Capacity and use are summed over an arena's base and overflow
// buffers.
void tercache_stats(TercacheStats *out)
{
    if (!out)
        return;
    if (!tercache_enabled() && g_saved_valid) {
        *out = g_saved;
        return;
    }
    *out = TercacheStats{};
    if (!tercache_enabled())
        return;
    for (int a = 0; a < TERCACHE_ARENAS; a++) {
        const ArenaBook &book = g_tc.arenas[a];
        for (const BufferSlot &s : book.slots) {
            const TercacheArena *b = s.buffer.load(std::memory_order_relaxed);
            if (!b)
                continue;
            out->live_ranges += s.live_ranges;
            out->live_vertices += s.live_vertices;
            out->capacity += b->capacity;
            // The tail does not fall when ranges are freed, so it serves as the high-water mark
            // since the buffer was put in place.
            out->hwm[a] += s.tail.load(std::memory_order_relaxed);
            out->caps[a] += b->capacity;
            out->buffer_bytes += (uint64_t)b->capacity * (64 + side_size(a));
        }
        out->alloc_failures[a] = g_tc.alloc_failures[a];
        out->adoptions[a] = g_tc.adoptions[a];
    }
    out->prev_draws = g_tc.prev_draws.load(std::memory_order_relaxed);
    out->pending = g_tc.pending_count;
    out->service_calls = g_tc.service_counter.load(std::memory_order_relaxed);
    out->level_arena_builds = g_tc.level_arena_builds.load(std::memory_order_relaxed);
    out->retired_draws = g_tc.retired_draws.load(std::memory_order_relaxed);
}

// Gives back each arena's range; bit a of buffer_mask tells which of the two buffers holds it, so
// a mask of 4 puts arena 2 in the overflow buffer. Clearing the record afterwards makes a second
// call harmless.
void terrain_native_release_ranges(TerrainGpuRanges *ranges)
{
    if (!ranges)
        return;
    for (int a = 0; a < TERCACHE_ARENAS; a++)
        if (ranges->count[a])
            tercache_range_release(a, (ranges->buffer_mask >> a) & 1, ranges->first[a],
                                   (int32_t)ranges->count[a]);
    *ranges = TerrainGpuRanges{};
}

// Prints one line of statistics to stderr. After a teardown it still works, showing the saved
// figures. Capacity is converted from bytes to MiB.
void terrain_native_gpu_stats_line(uint32_t frame, long rebake)
{
    TercacheStats st;
    tercache_stats(&st);
    char hwm[400], afail[200], ovf[200];
    terrain_checks().terrain_native_list_format(hwm, sizeof hwm, st.hwm, st.caps);
    terrain_checks().terrain_native_list_format(afail, sizeof afail, st.alloc_failures, nullptr);
    terrain_checks().terrain_native_list_format(ovf, sizeof ovf, st.adoptions, nullptr);
    fprintf(stderr,
            "[ter-gpu f=%u] hwm=%s afail=%s ovf=%s caps=%.1fMiB svc=%u/%u draws-retired=%u "
            "rebake=%ld\n",
            frame, hwm, afail, ovf, (double)st.buffer_bytes / 1048576.0, st.service_calls,
            st.level_arena_builds, st.retired_draws, rebake);
}
