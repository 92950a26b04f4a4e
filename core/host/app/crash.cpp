// core/host/app/crash.cpp: see crash.h. Everything the report runs is async-signal-safe: a
// fixed buffer, our own number formatting, write(2).
#include "core/host/app/crash.h"
#include "core/host/base/log.h"
#include "core/mods/mod_loader.h"
#include "core/mods/sdk_symbols.h"
#include "core/platform/crash.h"
#include "core/platform/thread.h"
#include "core/runtime/mods_services.h"
#include <atomic>
#include <cerrno>
#include <cstring>

// Turns a host crash into one text report and writes it to the terminal and the log file.
// crash_install records the calling thread and registers report; crash_set_cpu publishes the guest
// context whenever one exists. On a fault, report loads both from s_host and hands them with the
// platform's crash info to crash_format_report, which classifies the fault and appends host
// registers, guest registers and mod attribution through the put helpers into a fixed buffer. The
// fields are atomic because the handler can interrupt any thread.
struct CrashHost {              // set before the first fault; the handler only reads
    std::atomic<long> main_tid;
    std::atomic<CPUState *> cpu;
};
static CrashHost s_host;

enum : uint32_t {
    EX_BREAKPOINT = 0x80000003u,
    EX_ACCESS_VIOLATION = 0xC0000005u,
    EX_ILLEGAL_INSTRUCTION = 0xC000001Du,
    EX_INT_DIVIDE_BY_ZERO = 0xC0000094u,
    EX_INT_OVERFLOW = 0xC0000095u,
    EX_PRIV_INSTRUCTION = 0xC0000096u,
    EX_STACK_OVERFLOW = 0xC00000FDu,
    EX_STACK_BUFFER_OVERRUN = 0xC0000409u,
};
// A fault this close below or above the stack pointer is the stack running out.
static const uint64_t STACK_OVERFLOW_REACH = 64 * 1024;

// Lookup is a linear scan, so the order of the rows has no effect.
struct ExceptionName {
    uint32_t code;
    const char *name;
};
static const ExceptionName EXCEPTION_NAMES[] = {
    {EX_BREAKPOINT, "EXCEPTION_BREAKPOINT"},
    {EX_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION"},
    {EX_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {EX_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {EX_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW"},
    {EX_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION"},
    {EX_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW"},
    {EX_STACK_BUFFER_OVERRUN, "STATUS_STACK_BUFFER_OVERRUN"},
};

const char *crash_exception_name(uint32_t code)
{
    for (const ExceptionName &e : EXCEPTION_NAMES)
        if (e.code == code) return e.name;
    return "?";
}

// Maps the platform's fault kind to a Windows-style code. A kind without a case yields the raw
// signal number, which the name table lacks: signal 6 prints as "? (0x00000006)".
uint32_t crash_exception_code(const PlatCrashInfo *info)
{
    switch (info->kind) {
    case PLAT_CRASH_ACCESS: {
        const uint64_t a = info->fault_addr, sp = info->rsp;
        // Subtracting the smaller from the larger keeps the unsigned distance from wrapping. With
        // sp 0x7000 and a fault at 0x6FF8 the distance is 8, so it counts as stack overflow.
        const uint64_t dist = a > sp ? a - sp : sp - a;
        // A zero sp means no usable stack pointer; without that test, a null dereference would lie
        // within reach of it and be misnamed.
        if (info->has_fault_addr && sp && dist < STACK_OVERFLOW_REACH) return EX_STACK_OVERFLOW;
        return EX_ACCESS_VIOLATION;
    }
    case PLAT_CRASH_ILLEGAL: return EX_ILLEGAL_INSTRUCTION;
    case PLAT_CRASH_PRIVILEGED: return EX_PRIV_INSTRUCTION;
    case PLAT_CRASH_INT_DIVIDE: return EX_INT_DIVIDE_BY_ZERO;
    case PLAT_CRASH_INT_OVERFLOW: return EX_INT_OVERFLOW;
    }
    return (uint32_t)info->signo;
}

// ---- formatting without stdio ----

struct Out {
    char *buf;
    // len counts the characters stored and stays below size, so the terminator has room.
    size_t size, len;
};

// Text that does not fit is dropped without an error, so a small buffer gives a truncated report.
// The +1 reserves the terminator's byte: size 8 stores at most 7 characters.
static void put(Out *o, const char *s)
{
    for (; *s; s++)
        if (o->len + 1 < o->size) o->buf[o->len++] = *s;
}

// Digits come out lowest first and are reversed before output. Zero padding goes in before the
// reversal, so it ends up in front: 0x1A with min_digits 8 gives "0000001A".
static void put_hex(Out *o, uint64_t v, int min_digits, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[17];
    int n = 0;
    // The body runs once even for zero, which therefore prints as "0".
    do {
        tmp[n++] = digits[v & 15];
        v >>= 4;
    } while (v && n < 16);
    while (n < min_digits && n < 16) tmp[n++] = '0';
    char rev[18];
    for (int i = 0; i < n; i++) rev[i] = tmp[n - 1 - i];
    rev[n] = 0;
    put(o, rev);
}

static void put_dec(Out *o, uint64_t v)
{
    // The largest 64-bit value has 20 decimal digits.
    char tmp[21];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    char rev[22];
    for (int i = 0; i < n; i++) rev[i] = tmp[n - 1 - i];
    rev[n] = 0;
    put(o, rev);
}

static void put_reg(Out *o, const char *label, uint32_t v)
{
    put(o, label);
    put(o, "=0x");
    put_hex(o, v, 8, true);
}

// Prints the nearest symbol plus an offset, such as name+0x10, or the bare address when the lookup
// returns null.
static void put_guest_symbol(Out *o, const char *what, uint32_t addr)
{
    uint32_t off = 0;
    const char *name = sdk_symbol_for_address(addr, &off);
    put(o, "  ");
    put(o, what);
    put(o, " = ");
    if (name) {
        put(o, name);
        put(o, "+0x");
        put_hex(o, off, 1, true);
    } else {
        put(o, "0x");
        put_hex(o, addr, 8, true);
        put(o, " (no symbol)");
    }
    put(o, "\n");
}

// Decodes the x86 page-fault error code. The fetch bit is tested first: 0x14 gives "DEP", 0x06
// "write", 0x04 "read". Without an error code the answer defaults to "read".
static const char *access_kind(const PlatCrashInfo *info)
{
    if (!info->has_error_code) return "read";
    if (info->error_code & 0x10) return "DEP";   // instruction fetch
    if (info->error_code & 0x02) return "write";
    return "read";
}

// Returns the length without the terminator, or 0 when there is no buffer. cpu may be null.
size_t crash_format_report(const PlatCrashInfo *info, long main_tid, const CPUState *cpu,
                           char *out, size_t size)
{
    if (!out || !size) return 0;
    Out o = {out, size, 0};
    const uint32_t code = crash_exception_code(info);
    put(&o, "\n=== tindrel crash: ");
    put(&o, crash_exception_name(code));
    put(&o, " (0x");
    put_hex(&o, code, 8, true);
    put(&o, ") thread=");
    put_dec(&o, (uint64_t)info->tid);
    if (info->tid == main_tid) put(&o, " (main)");
    put(&o, " ===\n");
    // A fault reclassified as stack overflow skips this line, since its code differs.
    if (code == EX_ACCESS_VIOLATION && info->has_fault_addr) {
        put(&o, "  fault addr=0x");
        put_hex(&o, info->fault_addr, 1, false);
        put(&o, " kind=");
        put(&o, access_kind(info));
        put(&o, "\n");
    }
    put(&o, "  host RIP=0x");
    put_hex(&o, info->rip, 1, false);
    put(&o, " RSP=0x");
    put_hex(&o, info->rsp, 1, false);
    put(&o, " RBP=0x");
    put_hex(&o, info->rbp, 1, false);
    put(&o, "\n");
    if (cpu) {
        put(&o, "  ");
        put_reg(&o, "pc", cpu->pc);
        // MIPS numbering: 31 is ra, 29 sp, 28 gp, 2 and 3 the results, 4 and 5 the first
        // arguments.
        put_reg(&o, " ra", cpu->gpr[31]);
        put_reg(&o, " sp", cpu->gpr[29]);
        put_reg(&o, " gp", cpu->gpr[28]);
        put(&o, "\n  ");
        put_reg(&o, "v0", cpu->gpr[2]);
        put_reg(&o, " v1", cpu->gpr[3]);
        put_reg(&o, " a0", cpu->gpr[4]);
        put_reg(&o, " a1", cpu->gpr[5]);
        put(&o, "\n");
        put_guest_symbol(&o, "guest pc", cpu->pc);
        put_guest_symbol(&o, "guest ra", cpu->gpr[31]);
    } else {
        put(&o, "  (no CPUState registered)\n");
    }
    // The three attributions are independent, so one report can carry several.
    uint32_t overridden = 0;
    if (const char *mod = mods_services()->mod_override_current_owner(&overridden)) {
        put(&o, "  MOD ATTRIBUTION: inside override of 0x");
        put_hex(&o, overridden, 8, true);
        put(&o, " registered by mod '");
        put(&o, mod);
        put(&o, "'\n");
    }
    // A mod's constructors and entry run before the game does: a crash there is the mod's,
    // whatever guest registers the report shows.
    if (const char *loading = mod_loading_now(nullptr)) {
        put(&o, "  MOD ATTRIBUTION: while loading mod '");
        put(&o, loading);
        put(&o, "' (its constructors or tindrel_mod_entry); the next start leaves it disabled\n");
    }
    if (const char *section = mod_section_running()) {
        put(&o, "  MOD ATTRIBUTION: inside the UI section of mod '");
        put(&o, section);
        put(&o, "'; the next start leaves it disabled\n");
    }
    // put writes no terminator, so it is added once here; len is at most size - 1.
    out[o.len] = 0;
    return o.len;
}

// ---- the handler ----

// 4 KiB holds the whole report; it lives in the handler's frame on the alternate stack.
static void report(const PlatCrashInfo *info)
{
    char text[4096];
    const size_t n = crash_format_report(info, s_host.main_tid.load(), s_host.cpu.load(), text,
                                         sizeof text);
    // While the log file is open, stderr is the log pipe, and the process dies before the
    // pipe's reader drains it: write to the terminal and the file directly.
    int terminal = 2, file = -1;
    tindrel_log_crash_fds(&terminal, &file);
    plat_crash_write(terminal, text, n);
    plat_crash_write(file, text, n);
    // Comes after both writes, so the report is already out if marking the mod fails.
    mod_section_crash_mark();
}

// Call it on the main thread: the caller's id is what earns "(main)" in a report. On failure it
// only logs, and the program runs on without a handler.
void crash_install(void)
{
    // Stored before the handler goes in, so even an immediate fault sees the right id.
    s_host.main_tid.store(plat_thread_id());
    if (plat_crash_install(report) != 0) {
        tindrel_logf(TD_LOG_ERROR, "crash", "cannot install the crash handler: %s",
                     strerror(errno));
        return;
    }
    tindrel_logf(TD_LOG_INFO, "boot",
                 "crash handler installed (sigaction on SIGSEGV/SIGBUS/SIGILL/SIGFPE/SIGABRT, "
                 "alternate stack)");
}

// Keeps the pointer, not a copy, so the report shows registers as they are at the fault. The
// context must outlive its registration; pass null before freeing it.
void crash_set_cpu(CPUState *cpu) { s_host.cpu.store(cpu); }
