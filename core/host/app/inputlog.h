// core/host/app/inputlog.h: the input log: after each tick the four staged pad records are
// appended as one 32-byte entry; movie recording writes it out, rewind and state loads cut it
// back to the restored tick. Simulation thread.
#pragma once
#include "core/host/app/input.h"
#include <cstdint>

struct InputLogEntry {
    PsxPadRecord port[INPUT_PORTS];
};
static_assert(sizeof(InputLogEntry) == 32, "an input log entry is 32 bytes");

// Appends the staged records (padstate_records); the new entry's index, or -1 when the log is
// frozen or cannot grow (then frozen, logged once under "input-log").
int inputlog_append(void);
int inputlog_count(void);
// The entry at index, or null outside 0..count-1. Valid until the next append or reset.
const InputLogEntry *inputlog_entry(int index);
// Forgets the entries from count on (a negative count counts as 0; a larger one changes
// nothing).
void inputlog_truncate(int count);
// Frees the log (count and capacity 0, not frozen) and resets the staging (released, tick 0).
void inputlog_reset(void);

// Tests: the next n growths fail as an allocation failure would.
void inputlog_fail_growth_for_test(int n);
// Tests: the current capacity in entries.
int inputlog_capacity(void);
