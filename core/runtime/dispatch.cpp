// core/runtime/dispatch.cpp: module registration, call_by_address, psx_override_dispatch and
// the diagnostics that watch every overridable entry.
#include "core/runtime/dispatch.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/fiber.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/paths.h"
#include "core/platform/exit.h"
#include "core/runtime/memory.h"
#include "core/runtime/bios.h"
#include "core/runtime/cd.h"
#include "core/runtime/vbl.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "dispatch";

static int unregistered_dispatch(CPUState *, uint32_t addr)
{
    fprintf(stderr,
            "tindrel: dispatch to 0x%08X before a recomp module was registered — game main must "
            "call tindrel_recomp_register()\n",
            addr);
    fflush(stderr);
    abort();
}

static const RecompModuleDescriptor BUILTIN_MODULE = {
    TINDREL_RECOMP_ABI_VERSION, "unregistered", "", unregistered_dispatch};

struct HangEntry {
    uint32_t pc, ra, sp;
};
struct MissEntry {
    uint32_t addr, count; // count 0: free
};

struct DispatchState { // simulation thread; zero-initialised except the module pointer
    const RecompModuleDescriptor *module;
    PsxOverrideHook hook;
    PsxClaimList claims; // the hook's declared addresses; null: it may claim any

    MissEntry misses[STUB_MISS_TRACKER];
    int tracker_full;

    // The watchdog's count, VBL and ring C live in psx_entry_gate, which compiled code
    // advances itself on the entries that need nothing else.
    int env_read;
    uint32_t threshold;
    int tripped;
    HangEntry ring_a[HANG_RING_A];
    uint32_t ring_a_idx;
    HangEntry ring_b[HANG_RING_B];
    uint32_t ring_b_idx;

    uint32_t pad_read_addr;

    uint32_t halt_addr, halt_hits, halt_count;
    int halted;
    const char *halt_ram_path, *halt_cpu_path;

    uint32_t anchor_addr, anchor_hits, anchor_count;
    PsxAnchorCallback anchor_cb;
    FILE *anchor_log;
};
static DispatchState s_d = {.module = &BUILTIN_MODULE, .threshold = HANG_THRESHOLD_DEFAULT,
                            .halt_hits = 1, .anchor_hits = 1};

static_assert(HANG_RING_C == sizeof psx_entry_gate.ring / sizeof psx_entry_gate.ring[0] &&
                  (HANG_RING_C & (HANG_RING_C - 1)) == 0,
              "ring C is the gate's ring");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "compiled code reads the VBL counter as a plain word");
PsxEntryGate psx_entry_gate;

static void gate_mark(uint32_t addr)
{
    const uint32_t i = (addr >> 2) & 4095u;
    if (addr) psx_entry_gate.marks[i >> 5] |= 1u << (i & 31u);
}
static int gate_marked(uint32_t addr)
{
    const uint32_t i = (addr >> 2) & 4095u;
    return (psx_entry_gate.marks[i >> 5] >> (i & 31u)) & 1u;
}

// Marks every address the dispatch must see: the armed diagnostics' and the hook's declared
// ones. Called after every change of them, before anything that can run guest code.
static void marks_rebuild(void)
{
    memset(psx_entry_gate.marks, 0, sizeof psx_entry_gate.marks);
    gate_mark(s_d.pad_read_addr);
    gate_mark(s_d.halt_addr);
    gate_mark(s_d.anchor_addr);
    if (s_d.hook && s_d.claims) s_d.claims(gate_mark);
}

// Brings the gate's switches and watchdog bound in step with the state: called after every
// change of it, before anything that can run guest code.
static void gate_update(void)
{
    PsxEntryGate &g = psx_entry_gate;
    g.vbl_word = reinterpret_cast<const uint32_t *>(&tindrel_vbl);
    g.open = s_d.env_read && (!s_d.hook || s_d.claims);
    // The count runs with the watchdog off too: its spin step is where a guest that never
    // reaches its next VBL can still be stopped.
    g.watch = !s_d.tripped;
    // The next count at which the watchdog does more than count and record in ring C: every
    // entry while ring A fills, the spin step, the trip.
    uint64_t due = s_d.threshold ? (uint64_t)s_d.threshold + 1u : 0xFFFFFFFFu;
    const uint64_t next = (uint64_t)g.count + 1u;
    if (next <= HANG_RING_A - 1) due = next;
    const uint64_t spin = next | 0x7FFu;
    if (spin < due) due = spin;
    g.due = due > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)due;
}

int tindrel_recomp_register(const RecompModuleDescriptor *desc)
{
    if (!desc || desc->abi_version != TINDREL_RECOMP_ABI_VERSION) {
        tindrel_logf(TD_LOG_ERROR, TAG, "recomp module refused: abi_version %u != %u",
                     desc ? desc->abi_version : 0u, TINDREL_RECOMP_ABI_VERSION);
        return -1;
    }
    s_d.module = desc;
    tindrel_logf(TD_LOG_INFO, TAG, "recomp module registered (codegen=%s rom=%s)",
                 desc->codegen_stamp ? desc->codegen_stamp : "?",
                 desc->rom_stamp && *desc->rom_stamp ? desc->rom_stamp : "-");
    return 0;
}

const RecompModuleDescriptor *psx_recomp_module(void) { return s_d.module; }
void psx_override_hook_set(PsxOverrideHook hook) { psx_override_hook_set_declared(hook, nullptr); }

void psx_override_hook_set_declared(PsxOverrideHook hook, PsxClaimList claims)
{
    s_d.hook = hook;
    s_d.claims = claims;
    marks_rebuild();
    gate_update();
}

void psx_override_claim(uint32_t addr) { gate_mark(addr); }
void psx_override_claims_rebuild(void) { marks_rebuild(); }
void psx_host_yield(void) { co_switch_to_host(); }

static void stub_miss(CPUState *cpu, uint32_t addr)
{
    const uint32_t ra = cpu ? cpu->gpr[31] : 0, sp = cpu ? cpu->gpr[29] : 0;
    int free_slot = -1;
    for (int i = 0; i < STUB_MISS_TRACKER; i++) {
        MissEntry &e = s_d.misses[i];
        if (e.count == 0) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (e.addr != addr) continue;
        e.count++;
        if ((e.count & (e.count - 1)) == 0)
            tindrel_logf(TD_LOG_WARN, TAG, "stub miss 0x%08X (#%u) ra=0x%08X sp=0x%08X", addr,
                         e.count, ra, sp);
        return;
    }
    if (free_slot >= 0) {
        s_d.misses[free_slot] = {addr, 1};
        tindrel_logf(TD_LOG_WARN, TAG,
                     "stub miss 0x%08X (#1) ra=0x%08X sp=0x%08X — likely overlay/untranslated",
                     addr, ra, sp);
    } else if (!s_d.tracker_full) {
        s_d.tracker_full = 1;
        tindrel_logf(TD_LOG_WARN, TAG, "miss-tracker full; further unknown-addr warnings "
                     "suppressed");
    }
}

void psx_last_entry(uint32_t *pc, uint32_t *ra)
{
    const PsxEntryGate &g = psx_entry_gate;
    const PsxEntryRecord &r = g.ring[(g.ring_idx + HANG_RING_C - 1) % HANG_RING_C];
    *pc = r.pc;
    *ra = r.ra;
}

uint32_t psx_stub_miss_count(uint32_t addr)
{
    for (const MissEntry &e : s_d.misses)
        if (e.count && e.addr == addr) return e.count;
    return 0;
}


static void read_env(void)
{
    s_d.env_read = 1;
    s_d.threshold = (uint32_t)env_switch_int(ENV_HANG_THRESHOLD, s_d.threshold);
    gate_update();
}

static const char *env_or(const char *name, const char *fallback)
{
    const char *e = env_switch_named(name);
    return e && *e ? e : fallback;
}

// Writes n bytes to a new file; 0, or -1 when it cannot be opened or written whole.
static int write_file(const char *path, const void *bytes, size_t n, size_t *written)
{
    FILE *f = fopen(path, "wb");
    if (!f) return -1;
    *written = fwrite(bytes, 1, n, f);
    return fclose(f) == 0 && *written == n ? 0 : -1;
}

static void put_u32(FILE *f, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    fwrite(b, 1, 4, f);
}

static void put_ring(FILE *f, const HangEntry *ring, uint32_t cap, uint32_t idx)
{
    put_u32(f, cap);
    put_u32(f, idx);
    for (uint32_t i = 0; i < cap; i++) {
        put_u32(f, ring[i].pc);
        put_u32(f, ring[i].ra);
        put_u32(f, ring[i].sp);
    }
}

[[noreturn]] static void exit_now(int code)
{
    fflush(stdout);
    fflush(stderr);
    tindrel_log_flush();
    plat_exit_now(code);
}

[[noreturn]] static void watchdog_trip(uint32_t addr)
{
    s_d.tripped = 1;
    gate_update();
    // Beside the log, never into whatever folder the program was started from.
    char logs[1024], trace_default[1100], ram_default[1100];
    if (paths_dir_for("logs", logs, sizeof logs, 1) != 0) snprintf(logs, sizeof logs, ".");
    snprintf(trace_default, sizeof trace_default, "%s/hang-trace.bin", logs);
    snprintf(ram_default, sizeof ram_default, "%s/hang-ram.bin", logs);
    const char *trace = env_or("TINDREL_HANG_TRACE", trace_default);
    const char *ram = env_or("TINDREL_HANG_RAM", ram_default);
    if (FILE *f = fopen(trace, "wb")) {
        fwrite("HNG2", 1, 4, f);
        put_ring(f, s_d.ring_a, HANG_RING_A, s_d.ring_a_idx);
        put_ring(f, s_d.ring_b, HANG_RING_B, s_d.ring_b_idx);
        const PsxEntryGate &g = psx_entry_gate;
        put_u32(f, HANG_RING_C);
        put_u32(f, g.ring_idx);
        for (const PsxEntryRecord &r : g.ring) {
            put_u32(f, r.pc);
            put_u32(f, r.ra);
            put_u32(f, r.sp);
        }
        fclose(f);
    }
    size_t written;
    write_file(ram, psx_ram_base(), PSX_RAM_BYTES, &written);
    tindrel_logf(TD_LOG_ERROR, "watchdog",
                 "hang detected: %u dispatch entries since tindrel_vbl=%u (trip addr=0x%08X), "
                 "wrote trace=%s ram=%s — exiting",
                 psx_entry_gate.count, psx_entry_gate.vbl, addr, trace, ram);
    exit_now(2);
}

// Every 2,048 entries at one VBL: the gate read again, the CD schedule's spin step, and a stop
// (a quit request, the run's frame or time limit) honoured here, within 2,048 entries, instead
// of when the watchdog's bound is reached minutes later. Out of line, so the watchdog's per-entry
// work stays inlined in the dispatch.
static __attribute__((noinline, cold)) void spin_step(CPUState *cpu)
{
    gate_update();
    cdsched_spin_step(cpu);
    if (psx_stop_due()) psx_host_yield();
}

static inline void watchdog(CPUState *cpu, uint32_t addr)
{
    PsxEntryGate &g = psx_entry_gate;
    const HangEntry e = {addr, cpu ? cpu->gpr[31] : 0, cpu ? cpu->gpr[29] : 0};
    const uint32_t v = tindrel_vbl.load(std::memory_order_relaxed);
    if (v == g.vbl) {
        if (++g.count > s_d.threshold && s_d.threshold) watchdog_trip(addr);
        if ((g.count & 0x7FF) == 0x7FF) spin_step(cpu);
        if (g.count <= HANG_RING_A - 1) {
            s_d.ring_a[s_d.ring_a_idx] = e;
            s_d.ring_a_idx = (s_d.ring_a_idx + 1) % HANG_RING_A;
        }
    } else {
        memcpy(s_d.ring_b, s_d.ring_a, sizeof s_d.ring_b);
        s_d.ring_b_idx = s_d.ring_a_idx;
        g.vbl = v;
        g.count = 0;
        s_d.ring_a[s_d.ring_a_idx] = e;
        s_d.ring_a_idx = (s_d.ring_a_idx + 1) % HANG_RING_A;
    }
    g.ring[g.ring_idx] = {e.pc, e.ra, e.sp};
    g.ring_idx = (g.ring_idx + 1) % HANG_RING_C;
    gate_update();
}

void psx_pad_read_probe_set(uint32_t addr)
{
    s_d.pad_read_addr = addr;
    marks_rebuild();
    gate_update();
}

void psx_halt_at_pc_set(uint32_t addr, uint32_t hits, const char *ram_path, const char *cpu_path)
{
    s_d.halt_addr = addr;
    s_d.halt_hits = hits ? hits : 1;
    s_d.halt_count = 0;
    s_d.halted = 0;
    s_d.halt_ram_path = ram_path;
    s_d.halt_cpu_path = cpu_path;
    marks_rebuild();
    gate_update();
}

static void halt_write_cpu(const CPUState *cpu, uint32_t addr, const char *path)
{
    FILE *f = fopen(path, "wb");
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, "halt-at-pc", "cpu fopen %s failed: %s", path, strerror(errno));
        return;
    }
    fwrite("CSv1", 1, 4, f);
    put_u32(f, 0);
    for (int i = 1; i < 32; i++) put_u32(f, cpu->gpr[i]);
    put_u32(f, addr);
    put_u32(f, cpu->hi);
    put_u32(f, cpu->lo);
    for (int i = 0; i < 96; i++) put_u32(f, 0);
    fclose(f);
    tindrel_logf(TD_LOG_INFO, "halt-at-pc",
                 "cpu wrote 528 bytes to %s (pc=0x%08X gp=0x%08X sp=0x%08X ra=0x%08X)", path, addr,
                 cpu->gpr[28], cpu->gpr[29], cpu->gpr[31]);
}

[[noreturn]] static void halt_now(CPUState *cpu, uint32_t addr)
{
    s_d.halted = 1;
    const char *path = s_d.halt_ram_path ? s_d.halt_ram_path : "./ram.bin";
    FILE *f = fopen(path, "wb");
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, "halt-at-pc", "fopen %s failed: %s", path, strerror(errno));
    } else {
        const size_t n = fwrite(psx_ram_base(), 1, PSX_RAM_BYTES, f);
        if (fclose(f) != 0 || n != PSX_RAM_BYTES)
            tindrel_logf(TD_LOG_ERROR, "halt-at-pc", "short write to %s: %zu of %zu bytes", path,
                         n, (size_t)PSX_RAM_BYTES);
        else
            tindrel_logf(TD_LOG_INFO, "halt-at-pc", "halted at PC=0x%08X, wrote %zu bytes to %s",
                         addr, n, path);
    }
    if (cpu && s_d.halt_cpu_path) halt_write_cpu(cpu, addr, s_d.halt_cpu_path);
    exit_now(0);
}

void psx_anchor_set(uint32_t addr, uint32_t hits, PsxAnchorCallback callback)
{
    s_d.anchor_addr = addr;
    s_d.anchor_hits = hits ? hits : 1;
    s_d.anchor_count = 0;
    s_d.anchor_cb = callback;
    marks_rebuild();
    gate_update();
}

uint32_t psx_anchor_hit_count(void) { return s_d.anchor_count; }
uint32_t psx_anchor_hit_target(void) { return s_d.anchor_hits; }

static void anchor_hit(CPUState *cpu, uint32_t addr)
{
    const uint32_t n = ++s_d.anchor_count;
    const int reached = n >= s_d.anchor_hits;
    if (reached) cdsched_anchor_step(cpu, n - s_d.anchor_hits);
    if (n == 1) {
        const char *path = env_switch_text(ENV_ANCHOR_VBL_LOG);
        if (path && *path && (s_d.anchor_log = fopen(path, "w"))) fputs("# hit vbl\n", s_d.anchor_log);
    }
    if (s_d.anchor_log) {
        fprintf(s_d.anchor_log, "%u %d\n", n, (int)tindrel_vbl.load(std::memory_order_relaxed));
        fflush(s_d.anchor_log);
    }
    if (reached && s_d.anchor_cb) s_d.anchor_cb(addr);
}

void call_by_address(CPUState *cpu, uint32_t addr)
{
    if (s_d.module->dispatch_fn(cpu, addr)) return;
    if (psx_bios_call(cpu, addr)) return;
    stub_miss(cpu, addr);
    // A miss is an entry too: a storm of them with the VBL counter standing still (a call that
    // has no compiled body, taken again and again) trips the watchdog instead of spinning.
    if (!s_d.env_read) read_env();
    if (!s_d.tripped) watchdog(cpu, addr);
    if (cpu) cpu->gpr[2] = cpu->gpr[3] = 0;
    psx_host_yield();
}

int psx_override_dispatch(CPUState *cpu, uint32_t addr)
{
    if (!s_d.env_read) read_env();
    if (!s_d.tripped) watchdog(cpu, addr);
    if (s_d.pad_read_addr == addr && s_d.pad_read_addr) pace_pad_read_probe();
    if (s_d.halt_addr == addr && s_d.halt_addr && !s_d.halted &&
        ++s_d.halt_count >= s_d.halt_hits)
        halt_now(cpu, addr);
    if (s_d.anchor_addr == addr && s_d.anchor_addr) anchor_hit(cpu, addr);
    if (!s_d.hook) return 0;
    // A hook with declared claims is asked at its marked addresses only, also on the entries
    // that come out for the watchdog.
    if (s_d.claims && !gate_marked(addr)) return 0;
    return s_d.hook(cpu, addr);
}
