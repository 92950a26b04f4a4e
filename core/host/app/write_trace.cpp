// core/host/app/write_trace.cpp: see write_trace.h.
#include "core/host/app/write_trace.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/platform/fs.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Logs guest word stores by swapping the 32-bit write callback of a CPU context for one that
// prints a CSV row and then passes the store on to the callback it replaced. write_trace_begin
// checks the tick range, opens the file and arms the swap; write_trace_end undoes it. Both work on
// the one record s_wt, so only one context is armed at a time.
static const char TAG[] = "write-trace";
static const char DEFAULT_PATH[] = "/tmp/write-trace.csv";

enum : int64_t { RANGE_UNREAD = -2, RANGE_OFF = -1 };

struct WriteTrace {                 // simulation thread
    int64_t start, end;             // RANGE_UNREAD before the first call, RANGE_OFF when off
    FILE *file;                     // opened at the first traced call, kept open
    bool open_failed_logged;
    uint32_t calls;                 // traced calls over the run
    bool active;
    CPUState *cpu;                  // the context being traced
    psx_write32_fn saved;           // its write callback before arming
};
static WriteTrace s_wt = {RANGE_UNREAD, RANGE_UNREAD, nullptr, false, 0, false, nullptr, nullptr};

static void read_range(void)
{
    // Set first, so that an unset or unreadable text leaves the trace off and the switch is not
    // read again.
    s_wt.start = s_wt.end = RANGE_OFF;
    const char *e = env_switch_text(ENV_WRITE_TRACE_FRAMES);
    if (!e || !*e) return;
    int a = 0, b = 0;
    if (sscanf(e, "%d-%d", &a, &b) == 2 && a <= b) {
        s_wt.start = a;
        s_wt.end = b;
    } else if (sscanf(e, "%d", &a) == 1) {
        s_wt.start = s_wt.end = a;
    } else {
        tindrel_logf(TD_LOG_WARN, TAG, "TINDREL_WRITE_TRACE_FRAMES=%s is not N or A-B: off", e);
        return;
    }
    tindrel_logf(TD_LOG_INFO, TAG, "tracing ticks %lld-%lld", (long long)s_wt.start,
                 (long long)s_wt.end);
}

static void traced_write32(CPUState *cpu, uint32_t addr, uint32_t value)
{
    if (s_wt.active && s_wt.file)
        fprintf(s_wt.file, "%u,%u,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X\n", tindrel_frame,
                s_wt.calls, addr, value, cpu->gpr[25], cpu->gpr[1], cpu->gpr[24]);
    // Without this the guest's store would be lost while it is traced.
    if (s_wt.saved) s_wt.saved(cpu, addr, value);
}

static bool open_file(void)
{
    const char *path = env_switch_text(ENV_WRITE_TRACE_PATH);
    if (!path || !*path) path = DEFAULT_PATH;
    FILE *f = plat_fopen_write_nofollow(path);
    if (!f) {
        if (!s_wt.open_failed_logged)
            tindrel_logf(TD_LOG_WARN, TAG, "cannot open %s: %s (tried again at the next call)",
                         path, strerror(errno));
        s_wt.open_failed_logged = true;
        return false;
    }
    fputs("frame,call,addr,value,t9,at,t8\n", f);
    s_wt.file = f;
    tindrel_logf(TD_LOG_INFO, TAG, "writing to %s", path);
    return true;
}

void write_trace_begin(CPUState *cpu)
{
    if (s_wt.start == RANGE_UNREAD) read_range();
    if (s_wt.start == RANGE_OFF || s_wt.active || !cpu) return;
    const int64_t tick = tindrel_frame;
    if (tick < s_wt.start || tick > s_wt.end) return;
    // Comes before the count, so a call whose file cannot be opened takes no number.
    if (!s_wt.file && !open_file()) return;
    s_wt.calls++;
    s_wt.cpu = cpu;
    // Saved before the swap; the other way round traced_write32 would forward to itself without
    // end.
    s_wt.saved = cpu->write32;
    cpu->write32 = traced_write32;
    psx_cpu_note_callbacks(cpu);
    s_wt.active = true;
}

void write_trace_end(CPUState *cpu)
{
    // An end for another context leaves the armed one as it is.
    if (!s_wt.active || cpu != s_wt.cpu) return;
    cpu->write32 = s_wt.saved;
    psx_cpu_note_callbacks(cpu);
    s_wt.cpu = nullptr;
    s_wt.saved = nullptr;
    s_wt.active = false;
    fflush(s_wt.file);
}

void write_trace_reset(void)
{
    // The callback goes back first, because clearing the record below forgets it.
    if (s_wt.active && s_wt.cpu) {
        s_wt.cpu->write32 = s_wt.saved;
        psx_cpu_note_callbacks(s_wt.cpu);
    }
    if (s_wt.file) fclose(s_wt.file);
    s_wt = WriteTrace{RANGE_UNREAD, RANGE_UNREAD, nullptr, false, 0, false, nullptr, nullptr};
}
