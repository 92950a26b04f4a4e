// core/host/base/functrace.cpp: see functrace.h.
#include "core/host/base/functrace.h"
#include "core/host/base/profiler.h"
#include "core/platform/clock.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Measures calls, inclusive time and self time per function from matched enter and leave calls.
// The first enter builds a hash index over the installed table and ties the trace to its thread;
// after that, enter pushes a frame and leave pops it, adding its time to the function's totals and
// to the caller's frame. Pause and resume shift the clock those frames use, so time between them
// is charged to nobody. The report then sorts the totals by self time. All of it shares one static
// record, so the table must be installed before the first enter.
struct FuncStats {
    int64_t inclusive_ns, self_ns;
    uint64_t calls;
};
struct Frame {
    int index;                  // -1: a key not in the table
    int64_t start_ns;           // on the trace clock (paused time taken out)
    // Inclusive time of the direct callees that have already returned; leave subtracts it to get
    // self time.
    int64_t callees_ns;
};
struct FuncTrace {              // the traced thread only, once set up
    const FuncTraceEntry *table;
    int count;
    int state;                  // 0 not started, 1 running, -1 unavailable
    FuncStats *stats;
    int *index;                 // open addressing over keys, -1 = empty
    uint32_t index_mask;
    Frame stack[FUNCTRACE_STACK_DEPTH];
    int depth;
    // Refused enters whose leaves are still to come, while overflows keeps the running total for
    // the report.
    int overflow_pending;
    int overflows;
    int64_t paused_total_ns, pause_start_ns;
};
static FuncTrace s_ft;
static thread_local bool t_traced;   // set on the traced thread at set-up

// The index mask keeps only low bits and a multiply carries only upwards, so the shifts fold the
// high bits down to where they count.
static uint64_t mix(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// Linear probing with no bound on the loop: it ends because setup makes at least twice as many
// slots as keys, so an empty one is always reached.
static int lookup(uint64_t key)
{
    for (uint32_t i = (uint32_t)mix(key) & s_ft.index_mask;; i = (i + 1) & s_ft.index_mask) {
        const int f = s_ft.index[i];
        if (f < 0) return -1;
        if (s_ft.table[f].key == key) return f;
    }
}

static void setup(void)
{
    // Assumes failure first, so each early return leaves the trace unavailable and later enters do
    // not try again.
    s_ft.state = -1;
    if (!s_ft.table || s_ft.count <= 0) return;
    // A power of two, so a mask can replace the modulo: 5 functions need at least 10 slots and get
    // 16, with mask 15.
    uint32_t slots = 1;
    while (slots < 2u * (uint32_t)s_ft.count) slots <<= 1;
    s_ft.stats = (FuncStats *)calloc((size_t)s_ft.count, sizeof *s_ft.stats);
    s_ft.index = (int *)malloc(slots * sizeof *s_ft.index);
    if (!s_ft.stats || !s_ft.index) {
        free(s_ft.stats);
        free(s_ft.index);
        s_ft.stats = nullptr;
        s_ft.index = nullptr;
        return;
    }
    std::fill(s_ft.index, s_ft.index + slots, -1);
    s_ft.index_mask = slots - 1;
    // With a duplicate key the lower table index is placed first on the probe path, so lookup
    // finds that one.
    for (int f = 0; f < s_ft.count; f++) {
        uint32_t i = (uint32_t)mix(s_ft.table[f].key) & s_ft.index_mask;
        while (s_ft.index[i] >= 0) i = (i + 1) & s_ft.index_mask;
        s_ft.index[i] = f;
    }
    t_traced = true;
    s_ft.state = 1;
}

static bool on_traced_thread(void) { return s_ft.state == 1 && t_traced; }
static int64_t trace_now(void) { return plat_now_ns() - s_ft.paused_total_ns; }

void functrace_set_table(const FuncTraceEntry *table, int count)
{
    s_ft.table = table;
    s_ft.count = count;
}

void functrace_enter(uint64_t key)
{
    if (s_ft.state == 0) setup();
    if (!on_traced_thread()) return;
    if (s_ft.depth >= FUNCTRACE_STACK_DEPTH) {
        s_ft.overflow_pending++;
        s_ft.overflows++;
        return;
    }
    // An unknown key still gets a frame, so that its leave pairs up and its time counts as callee
    // time of the caller. The lookup runs before the clock is read, which keeps its cost out of
    // this call.
    s_ft.stack[s_ft.depth++] = {lookup(key), trace_now(), 0};
}

void functrace_leave(void)
{
    if (!on_traced_thread()) return;
    // Refused enters are the innermost calls, so their leaves arrive before that of any frame on
    // the stack.
    if (s_ft.overflow_pending > 0) {
        s_ft.overflow_pending--;
        return;
    }
    if (s_ft.depth == 0) return;
    const Frame f = s_ft.stack[--s_ft.depth];
    const int64_t elapsed = trace_now() - f.start_ns;
    if (f.index >= 0) {
        FuncStats &s = s_ft.stats[f.index];
        s.inclusive_ns += elapsed;
        // A call lasting 100 ns whose callees took 30 adds 100 to inclusive and 70 to self, and
        // the caller's callee time then grows by the full 100.
        s.self_ns += elapsed - f.callees_ns;
        s.calls++;
    }
    if (s_ft.depth > 0) s_ft.stack[s_ft.depth - 1].callees_ns += elapsed;
}

int functrace_active(void) { return s_ft.state == 1; }

void functrace_pause(void)
{
    if (on_traced_thread()) s_ft.pause_start_ns = plat_now_ns();
}

void functrace_resume(void)
{
    // A pause from 500 to 800 adds 300, so a call open across it comes out 300 ns shorter.
    if (on_traced_thread()) s_ft.paused_total_ns += plat_now_ns() - s_ft.pause_start_ns;
}

void functrace_report(void)
{
    if (s_ft.state != 1 || s_ft.count <= 0) return;
    int *order = (int *)malloc((size_t)s_ft.count * sizeof *order);
    if (!order) return;
    int n = 0;
    // Gathers table indices rather than copies, leaving out functions with no completed call.
    for (int f = 0; f < s_ft.count; f++)
        if (s_ft.stats[f].calls) order[n++] = f;
    std::sort(order, order + n,
              [](int a, int b) { return s_ft.stats[a].self_ns > s_ft.stats[b].self_ns; });
    // The profiler gets every called function, while the stderr list below stops at its line
    // limit.
    for (int i = 0; i < n; i++) {
        const FuncTraceEntry &e = s_ft.table[order[i]];
        const FuncStats &s = s_ft.stats[order[i]];
        td_prof_func_summary(td_prof_name_id(e.name), e.guest_addr, s.calls,
                             (uint64_t)(s.self_ns / 1000), (uint64_t)(s.inclusive_ns / 1000));
    }
    fprintf(stderr, "[func-trace] %d functions called; top by self-time (us total):\n", n);
    for (int i = 0; i < n && i < FUNCTRACE_REPORT_LINES; i++) {
        const FuncTraceEntry &e = s_ft.table[order[i]];
        const FuncStats &s = s_ft.stats[order[i]];
        fprintf(stderr, "  0x%08x %-28s calls=%llu self=%llu total=%llu\n", e.guest_addr,
                e.name ? e.name : "?", (unsigned long long)s.calls,
                (unsigned long long)(s.self_ns / 1000),
                (unsigned long long)(s.inclusive_ns / 1000));
    }
    if (s_ft.overflows)
        fprintf(stderr, "[func-trace] note: stack exceeded %d frames %d times\n",
                (int)FUNCTRACE_STACK_DEPTH, s_ft.overflows);
    free(order);
}

void functrace_reset(void)
{
    free(s_ft.stats);
    free(s_ft.index);
    // Returns the state to 0, so the next enter runs setup again.
    s_ft = FuncTrace{};
    t_traced = false;
}

int functrace_stats(uint64_t key, uint64_t *calls, int64_t *self_ns, int64_t *total_ns)
{
    // Checked before the lookup, because the index exists only while the trace runs.
    if (s_ft.state != 1) return -1;
    const int f = lookup(key);
    if (f < 0) return -1;
    *calls = s_ft.stats[f].calls;
    *self_ns = s_ft.stats[f].self_ns;
    *total_ns = s_ft.stats[f].inclusive_ns;
    return 0;
}
