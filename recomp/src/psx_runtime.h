/* recomp/src/psx_runtime.h: the contract between the program and the game module.
 *
 * The program exports every function and data word declared in the first half; compiled game
 * code calls them and nothing else of the program. The module exports the descriptor
 * tindrel_game_recomp_module and the 31 functions declared in the second half; the program's
 * loader refuses a module that lacks any of them. C (gnu99) and C++ both include this file. */
#ifndef TINDREL_PSX_RUNTIME_H
#define TINDREL_PSX_RUNTIME_H
#include "psx_cpu.h"
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- What the program exports --------------------------------------------------------- */

/* Runs guest code at a guest address: the module's compiled body, else a BIOS entry (0xA0,
 * 0xB0, 0xC0), else a counted miss that returns 0 in v0 and v1 and gives up the rest of the
 * VBL. Every guest jump or call whose target compiled code does not know goes here. */
void call_by_address(CPUState *cpu, uint32_t addr);

/* Called on entry of every overridable guest function with the function's own address,
 * before its body (compiled code asks psx_entry_check, which calls it when the entry needs
 * it). Non-zero: the call was handled; the body must not run and the function returns to its
 * caller (the handler has set v0/v1 as the function would). */
int psx_override_dispatch(CPUState *cpu, uint32_t addr);

/* The entry gate: compiled code reads it on entry of every overridable function and runs
 * the common case of psx_override_dispatch itself, calling it only when something it must see
 * is armed or due. The program keeps the gate in step with its own state after every change.
 * An entry at addr calls psx_override_dispatch while open is 0 (an override hook that may claim
 * any address is set), or while bit (addr >> 2) & 4095 of marks is set (an armed diagnostic's
 * address, or one the hook may claim); otherwise, while watch is non-zero, it calls it when count + 1 reaches due
 * or the VBL counter *vbl_word (read relaxed-atomically) differs from vbl, and else adds 1 to
 * count and records {addr, ra, sp} at ring[ring_idx], advancing ring_idx modulo 512. */
typedef struct PsxEntryRecord {
    uint32_t pc, ra, sp;
} PsxEntryRecord;
typedef struct PsxEntryGate {
    uint32_t open, watch;
    uint32_t count, due, vbl, ring_idx;
    const uint32_t *vbl_word;
    uint32_t marks[128];
    PsxEntryRecord ring[512];
} PsxEntryGate;
extern PsxEntryGate psx_entry_gate;

/* What compiled code runs on entry of an overridable function at addr, with the gate's rule
 * above; the answer is psx_override_dispatch's. */
static inline int psx_entry_check(CPUState *cpu, uint32_t addr)
{
    PsxEntryGate *g = &psx_entry_gate;
    const uint32_t i = (addr >> 2) & 4095u;
    if (!g->open || ((g->marks[i >> 5] >> (i & 31u)) & 1u))
        return psx_override_dispatch(cpu, addr);
    if (g->watch) {
        const uint32_t n = g->count + 1u;
        if (n >= g->due || __atomic_load_n(g->vbl_word, __ATOMIC_RELAXED) != g->vbl)
            return psx_override_dispatch(cpu, addr);
        PsxEntryRecord *r = &g->ring[g->ring_idx];
        g->count = n;
        r->pc = addr;
        r->ra = cpu->gpr[31];
        r->sp = cpu->gpr[29];
        g->ring_idx = (g->ring_idx + 1u) & 511u;
    }
    return 0;
}

/* The SYSCALL instruction; code is the instruction's 20-bit code field. */
void psx_syscall(CPUState *cpu, uint32_t code);

/* One GTE command (the COP2 instruction word; bits 0-5 the command). The module moves values
 * between guest registers and cop2_data/cop2_ctrl itself (gte_regs.h). */
void gte_execute(CPUState *cpu, uint32_t cmd);

/* Each GTE command's own entry, named by its mnemonic: the same as gte_execute with an
 * instruction word of that code. Compiled code calls these with the word as a constant. */
#define PSX_GTE_COMMANDS(X)                                                                      \
    X(0x01, rtps) X(0x30, rtpt) X(0x06, nclip) X(0x2D, avsz3) X(0x2E, avsz4) X(0x0C, op)        \
    X(0x12, mvmva) X(0x28, sqr) X(0x3D, gpf) X(0x3E, gpl) X(0x10, dpcs) X(0x2A, dpct)           \
    X(0x11, intpl) X(0x29, dpcl) X(0x1E, ncs) X(0x20, nct) X(0x1B, nccs) X(0x3F, ncct)          \
    X(0x1C, cc) X(0x13, ncds) X(0x16, ncdt) X(0x14, cdp)
#define PSX_GTE_DECLARE(code, name) void gte_##name(CPUState *cpu, uint32_t cmd);
PSX_GTE_COMMANDS(PSX_GTE_DECLARE)
#undef PSX_GTE_DECLARE

/* The guest address of the GTE instruction about to run; written by the module before each
 * command when it wants diagnostics to see it. */
extern uint32_t tindrel_gte_caller_pc;

/* Guest RAM (2 MiB, guest physical 0) followed at once by the scratchpad (1 KiB, guest physical
 * 0x1F800000): the bytes the default memory callbacks decode to. */
extern uint8_t psx_guest_memory[0x200000 + 0x400];

/* The ten memory callbacks psx_cpu_reset installs, in slot order. While every callback of the
 * context is the default (the context's fast_ram_bytes is then PSX_CPU_FAST_RAM_BYTES), compiled
 * code may access RAM and the scratchpad in psx_guest_memory itself, exactly as the callbacks
 * would; once any one is replaced (fast_ram_bytes 0) it calls them all. */
typedef struct PsxMemoryCallbacks {
    psx_read32_fn read32;
    psx_write32_fn write32;
    psx_read16_fn read16;
    psx_write16_fn write16;
    psx_read8_fn read8;
    psx_write8_fn write8;
    psx_lwx_fn lwl;
    psx_lwx_fn lwr;
    psx_swx_fn swl;
    psx_swx_fn swr;
} PsxMemoryCallbacks;
extern const PsxMemoryCallbacks psx_memory_defaults;

/* Base of the game's model data; the module links it, the terrain path reads it. */
extern uint32_t psx_runtime_g_velk_image_base;

/* The program's logger: level 0 trace .. 4 error, a short subsystem tag, printf format. */
void tindrel_logf(unsigned level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define PSX_LOG_TRACE 0u
#define PSX_LOG_DEBUG 1u
#define PSX_LOG_INFO 2u
#define PSX_LOG_WARN 3u
#define PSX_LOG_ERROR 4u

/* Environment-vertex probe: compiled code may call it at a patched site with six words. */
void tindrel_envvert_probe(CPUState *cpu, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t e, uint32_t f);

/* Reports a reached SDK function that has no replacement: prints and aborts, or, with
 * TINDREL_PSYQ_STUB_CONTINUE on, prints once per name and returns. Registers unchanged. */
void psyq_stub_hit(const char *name, uint32_t addr, CPUState *cpu);

/* The SDK entry points: psyq_<name>, psyq_func_<ADDR>, psyq_D_<ADDR> (see psyq_list.h). */
#define PSYQ_NAME(n) void psyq_##n(CPUState *cpu);
#define PSYQ_FUNC(a) void psyq_func_##a(CPUState *cpu);
#define PSYQ_DATA(a) void psyq_D_##a(CPUState *cpu);
#include "psyq_list.h"
#undef PSYQ_NAME
#undef PSYQ_FUNC
#undef PSYQ_DATA

/* Patch points: compiled code calls these at patched call sites in place of the replaced
 * instruction sequence. Each returns what the replaced sequence computed and latches a
 * decision that the guarded byte stores below consult. */
uint32_t psx_runtime_vstream_moby(uint32_t word);   /* frame word -> guest address (or 0) */
uint32_t psx_runtime_vstream_halved(uint32_t word); /* the same, field counted in halves */
uint32_t psx_runtime_cone_widen_permoby(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t psx_runtime_cone_widen_shaded(uint32_t a, uint32_t b);
void psx_runtime_dist_gate_lower(int32_t x);
void psx_runtime_dist_gate_upper(int32_t x);
void psx_runtime_mwasdrawn_clear_store(CPUState *cpu, uint32_t addr, uint32_t value);
void psx_runtime_mwasdrawn_store(CPUState *cpu, uint32_t addr, uint32_t value);
void psx_runtime_part_drawn_store(CPUState *cpu, uint32_t addr, uint32_t value);
uint32_t psx_runtime_part_cull_sx1(uint32_t a, uint32_t b);
uint32_t psx_runtime_part_cull_sx2(uint32_t a, uint32_t b);
uint32_t psx_runtime_part_cull_4vert(uint32_t a);
uint32_t psx_runtime_sparkle_canon_sx(void);

/* ---- What the module exports ---------------------------------------------------------- */

#define TINDREL_RECOMP_ABI_VERSION 1u

/* The module is compiled with hidden visibility, so that its own calls between files are direct
 * (no PLT, no interposition); what the program looks up carries this mark. */
#define PSX_MODULE_EXPORT __attribute__((visibility("default")))

/* Runs the compiled body for a guest address on the context: non-zero when the module has
 * compiled code for it, 0 (nothing run) otherwise. */
typedef int (*psx_dispatch_fn)(CPUState *cpu, uint32_t addr);

/* The module's one data export, named tindrel_game_recomp_module. The program reads it in
 * place for as long as the module is loaded. */
typedef struct RecompModuleDescriptor {
    uint32_t abi_version;      /* TINDREL_RECOMP_ABI_VERSION */
    const char *codegen_stamp; /* "fnv1a-<16 hex>-O2", or NULL */
    const char *rom_stamp;     /* "fnv1a:<16 hex>", or NULL */
    psx_dispatch_fn dispatch_fn;
} RecompModuleDescriptor;

extern PSX_MODULE_EXPORT const RecompModuleDescriptor tindrel_game_recomp_module;

#ifdef __cplusplus
#define PSX_RT_STATIC_ASSERT static_assert
#else
#define PSX_RT_STATIC_ASSERT _Static_assert
#endif
PSX_RT_STATIC_ASSERT(offsetof(RecompModuleDescriptor, abi_version) == 0, "abi_version");
PSX_RT_STATIC_ASSERT(offsetof(RecompModuleDescriptor, codegen_stamp) == 8, "codegen_stamp");
PSX_RT_STATIC_ASSERT(offsetof(RecompModuleDescriptor, rom_stamp) == 16, "rom_stamp");
PSX_RT_STATIC_ASSERT(offsetof(RecompModuleDescriptor, dispatch_fn) == 24, "dispatch_fn");
PSX_RT_STATIC_ASSERT(sizeof(RecompModuleDescriptor) == 32, "descriptor is 32 bytes");

/* One compiled overlay: the magic it carries as its first word (at the overlay load address),
 * its name and the dispatch of its compiled code. */
typedef struct kelto_overlay_entry_t {
    uint32_t magic;
    const char *name;
    psx_dispatch_fn dispatch;
} kelto_overlay_entry_t;

/* The compiled guest functions the program calls directly, in the order the loader binds
 * them: X(ADDR) for each required export func_<ADDR>. */
#define RECOMP_REQUIRED_GUEST_FUNCS(X)                                                          \
    X(800168DC) X(80017FE4) X(800181AC) X(80018880) X(800189F0) X(800190D4) X(8001C694)        \
    X(8001ED5C) X(8001F798) X(80020F34) X(80022A2C) X(80023AC4) X(800258F0) X(80034358)        \
    X(8003DFA4) X(8004EBA8) X(8004F000) X(8004F4BC) X(8004FEA0) X(80050240) X(80050BE0)        \
    X(800573C8) X(800580F4) X(800584C4) X(80058864) X(80058D64) X(80059A48) X(80059F8C)

/* Each runs the compiled body of the game's function at that address on the context. */
#define RECOMP_DECLARE_GUEST_FUNC(a) PSX_MODULE_EXPORT void func_##a(CPUState *cpu);
RECOMP_REQUIRED_GUEST_FUNCS(RECOMP_DECLARE_GUEST_FUNC)
#undef RECOMP_DECLARE_GUEST_FUNC

/* The compiled overlays: make the one with this magic active (unknown magic: none active),
 * the active one's magic (0 when none), and the table row of a magic (NULL when unknown). */
PSX_MODULE_EXPORT void kelto_set_active_overlay_by_magic(uint32_t magic);
PSX_MODULE_EXPORT uint32_t kelto_get_active_overlay_magic(void);
PSX_MODULE_EXPORT const kelto_overlay_entry_t *kelto_overlay_find(uint32_t magic);

#ifdef __cplusplus
}
#endif
#endif
