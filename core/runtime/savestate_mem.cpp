// core/runtime/savestate_mem.cpp: StateSnapshot, the in-memory machine copy of rewind,
// run-ahead and the stress options: the sections of the savestate table that snapshots keep,
// each in a buffer allocated once (grown when a section grows), a capture of a few large
// copies, and the table's restore.
#include "core/host/base/log.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/savestate.h"
#include "core/runtime/savestate_internal.h"
#include "core/runtime/vbl.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "savestate";
static const char WHAT[] = "in-memory state load";

typedef uint64_t (*SerialFn)(void);

struct StateSnapshot {
    uint32_t valid;
    uint32_t frame;
    uint32_t vbl;
    // Per row of the table: the buffer, the bytes of the last capture, the buffer's size (it
    // grows on demand, never shrinks).
    uint8_t *bytes[SAVESTATE_SECTIONS_MAX];
    uint32_t size[SAVESTATE_SECTIONS_MAX], capacity[SAVESTATE_SECTIONS_MAX];
    size_t prepared; // bytes of the buffers, in row order, touched by savestate_mem_prepare
    // Per row with a serial: the row's serial when the buffer held the live bytes at the count
    // serial[row] (taken or restored then), else null. While that count stands, the buffer
    // needs no copy and the section no restore.
    SerialFn held[SAVESTATE_SECTIONS_MAX];
    uint64_t serial[SAVESTATE_SECTIONS_MAX];
};

static bool holds(const StateSnapshot *s, const SavestateSection &r, int row)
{
    return r.serial && s->held[row] == r.serial;
}

static bool still_held(const StateSnapshot *s, const SavestateSection &r, int row, uint32_t n)
{
    return holds(s, r, row) && s->size[row] == n && s->serial[row] == r.serial();
}

static int grow(StateSnapshot *s, int row, uint32_t n)
{
    if (n <= s->capacity[row]) return 0;
    uint8_t *grown = (uint8_t *)realloc(s->bytes[row], n);
    if (!grown) return -1;
    s->bytes[row] = grown;
    s->capacity[row] = n;
    return 0;
}

StateSnapshot *savestate_mem_new(void)
{
    StateSnapshot *s = (StateSnapshot *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    const SavestateStep step = {SAVESTATE_IN_MEMORY, WHAT, nullptr, 0};
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    for (int i = 0; i < count; i++) {
        if (!(rows[i].paths & SAVESTATE_IN_MEMORY)) continue;
        if (grow(s, i, rows[i].size(&step)) != 0) {
            savestate_mem_free(s);
            return nullptr;
        }
    }
    return s;
}

void savestate_mem_free(StateSnapshot *s)
{
    if (!s) return;
    for (uint8_t *b : s->bytes) free(b);
    free(s);
}

int savestate_mem_prepare(StateSnapshot *s, size_t budget)
{
    if (!s) return 0;
    // A fresh allocation maps its pages at first touch; touching them ahead, a piece at a
    // time, keeps those faults out of the capture.
    size_t total = 0;
    for (int i = 0; i < SAVESTATE_SECTIONS_MAX; i++) {
        const size_t start = total;
        total += s->capacity[i];
        while (s->prepared < total && budget) {
            const size_t at = s->prepared - start;
            const size_t n = std::min(std::min(total - s->prepared, budget), (size_t)65536);
            memset(s->bytes[i] + at, 0, n);
            s->held[i] = nullptr;
            s->prepared += n;
            budget -= n;
        }
    }
    return s->prepared >= total;
}

int savestate_mem_valid(const StateSnapshot *s) { return s && s->valid; }
uint32_t savestate_mem_frame(const StateSnapshot *s) { return s ? s->frame : 0; }

// Row's bytes into its buffer: nothing when the buffer still holds them, what changed when it
// held them before, else the whole.
static int capture(StateSnapshot *s, const SavestateSection &r, int row, uint32_t n,
                   const SavestateStep *step)
{
    if (still_held(s, r, row, n)) return 0;
    const bool refresh = r.refresh && n && holds(s, r, row) && s->size[row] == n;
    s->held[row] = nullptr;
    if (refresh) {
        if (r.refresh(step, s->bytes[row], n, s->serial[row]) != 0) return -1;
    } else {
        if (grow(s, row, n) != 0) return -1;
        s->size[row] = n;
        if (n && r.live) {
            const void *from = r.live(step, n);
            if (!from) return -1;
            memcpy(s->bytes[row], from, n);
        } else if (n && r.save(step, s->bytes[row], n) != 0) {
            return -1;
        }
    }
    if (r.serial) {
        s->serial[row] = r.serial();
        s->held[row] = r.serial;
    }
    return 0;
}

int savestate_mem_save(StateSnapshot *s, CPUState *cpu, uint32_t frame)
{
    if (!s || !cpu) return -1;
    s->valid = 0;
    s->prepared = SIZE_MAX; // the copies below touch every page
    s->frame = frame;
    s->vbl = tindrel_vbl.load(std::memory_order_acquire);
    const SavestateStep step = {SAVESTATE_IN_MEMORY, WHAT, cpu, 0};
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    for (int i = 0; i < count; i++) {
        const SavestateSection &r = rows[i];
        if (!(r.paths & SAVESTATE_IN_MEMORY)) continue;
        // A section that grew since (the game's table registered, the mods' arena filled)
        // takes a larger buffer.
        const uint32_t n = r.size(&step);
        if (capture(s, r, i, n, &step) != 0) return -1;
    }
    s->valid = 1;
    return 0;
}

int savestate_mem_load(StateSnapshot *s, CPUState *cpu, uint32_t *out_frame, int speculative)
{
    if (!s || !s->valid || !cpu) return -1;
    if (savestate_schedule_refuses(WHAT)) return -1;
    const SavestateStep step = {SAVESTATE_IN_MEMORY, WHAT, cpu, speculative};
    int count = 0;
    const SavestateSection *rows = savestate_sections(&count);
    // Every section checked before anything changes (a fixed one must still have this build's
    // size: the renderer's VRAM may have changed since); then the table's restore.
    const uint8_t *at[SAVESTATE_SECTIONS_MAX] = {};
    uint8_t held[SAVESTATE_SECTIONS_MAX] = {};
    const char *damaged = nullptr;
    for (int i = 0; i < count && !damaged; i++) {
        const SavestateSection &r = rows[i];
        if (!(r.paths & SAVESTATE_IN_MEMORY)) continue;
        at[i] = s->size[i] ? s->bytes[i] : nullptr;
        if ((!r.max_bytes && s->size[i] != r.size(&step)) ||
            (r.check && r.check(&step, at[i], s->size[i]) != 0))
            damaged = r.name;
        held[i] = still_held(s, r, i, s->size[i]);
    }
    int keeping = 0;
    if (!damaged &&
        savestate_sections_restore(&step, at, s->size, held, nullptr, &damaged, &keeping) == 0) {
        // The live bytes are the buffers' now.
        for (int i = 0; i < count; i++) {
            if (!(rows[i].paths & SAVESTATE_IN_MEMORY) || !rows[i].serial) continue;
            s->serial[i] = rows[i].serial();
            s->held[i] = rows[i].serial;
        }
        tindrel_vbl.store(s->vbl, std::memory_order_release);
        if (!speculative) discontinuity_notify();
        if (out_frame) *out_frame = s->frame;
        return 0;
    }
    tindrel_logf(TD_LOG_ERROR, TAG,
                 "%s: the snapshot of f=%u was refused (%s%s); load refused — running state "
                 "untouched",
                 WHAT, s->frame, keeping ? "running " : "", damaged);
    return -1;
}
