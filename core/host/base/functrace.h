// core/host/base/functrace.h: the guest function-trace profiler: inclusive and self time and
// calls per traced guest function, bracketed by an instrumented caller; host time spent
// outside the game fiber is not charged. Records only the thread that entered first. With no
// table installed nothing is traced and the report prints nothing.
#pragma once
#include <cstdint>

enum { FUNCTRACE_STACK_DEPTH = 512, FUNCTRACE_REPORT_LINES = 20 };

struct FuncTraceEntry {
    uint64_t key;
    uint32_t guest_addr;
    const char *name;
};

// Installs the functions to trace (the table must stay valid); before the first enter.
void functrace_set_table(const FuncTraceEntry *table, int count);
// Bracket one traced guest call. The first enter sets the trace up (no table: unavailable).
// Deeper than 512 calls, enters are counted as overflows and their leaves consumed.
void functrace_enter(uint64_t key);
void functrace_leave(void);
// 1 while the trace runs.
int functrace_active(void);
// Bracket every switch from the game fiber to the host fiber.
void functrace_pause(void);
void functrace_resume(void);
// At exit: one function record per called function to the span profiler, then on stderr
// "[func-trace] ..." with the top 20 by self time and the overflow note.
void functrace_report(void);
// As a fresh process: no table, not started (tests).
void functrace_reset(void);
// Tests: calls, self and inclusive ns of the function with key; -1 when unknown.
int functrace_stats(uint64_t key, uint64_t *calls, int64_t *self_ns, int64_t *total_ns);
