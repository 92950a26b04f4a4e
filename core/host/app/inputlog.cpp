// core/host/app/inputlog.cpp: the growable per-tick input log.
#include "core/host/app/inputlog.h"
#include "core/host/app/padstate.h"
#include "core/host/base/log.h"
#include <cstdlib>
#include <cstring>

// Keeps an array of pad records that inputlog_append extends by copying the staged ones, so an
// entry's index is its position in append order. Capacity starts here and doubles when full; if
// that fails the log freezes, with existing entries still readable, until inputlog_reset.
// Truncating lowers just the count, so later appends overwrite the dropped entries in place.
enum { FIRST_CAPACITY = 16384 };

struct InputLog {                 // simulation thread
    InputLogEntry *entries;
    int count, capacity;
    int frozen;
    int fail_growths;             // tests
};
static InputLog s_log;

static InputLogEntry *grow(InputLogEntry *old, size_t entries)
{
    if (s_log.fail_growths > 0) {
        s_log.fail_growths--;
        return nullptr;
    }
    return (InputLogEntry *)realloc(old, entries * sizeof(InputLogEntry));
}

int inputlog_append(void)
{
    if (s_log.frozen) return -1;
    if (s_log.count == s_log.capacity) {
        const int want = s_log.capacity ? s_log.capacity * 2 : FIRST_CAPACITY;
        InputLogEntry *e = want > s_log.capacity ? grow(s_log.entries, (size_t)want) : nullptr;
        if (!e) {
            tindrel_logf(TD_LOG_ERROR, "input-log", "realloc failed at %d entries; log frozen",
                         s_log.count);
            s_log.frozen = 1;
            return -1;
        }
        // Stored only after success: a failed realloc leaves the old block valid, and s_log must
        // go on pointing at it.
        s_log.entries = e;
        s_log.capacity = want;
    }
    memcpy(s_log.entries[s_log.count].port, padstate_records(), sizeof(InputLogEntry));
    return s_log.count++;
}

int inputlog_count(void) { return s_log.count; }

const InputLogEntry *inputlog_entry(int index)
{
    return index >= 0 && index < s_log.count ? &s_log.entries[index] : nullptr;
}

void inputlog_truncate(int count)
{
    if (count < 0) count = 0;
    if (count < s_log.count) s_log.count = count;
}

void inputlog_reset(void)
{
    free(s_log.entries);
    s_log = InputLog{};
    padstate_reset(0);
}

void inputlog_fail_growth_for_test(int n) { s_log.fail_growths = n; }
int inputlog_capacity(void) { return s_log.capacity; }
