/* recomp/src/psx_cpu.h: the guest CPU context shared by the program and the generated game
 * module. The layout is an ABI: savestates store the first 528 bytes as the "cpu" section and
 * compiled code reaches every field by offset. C (gnu99) and C++ both include this file. */
#ifndef TINDREL_PSX_CPU_H
#define TINDREL_PSX_CPU_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CPUState CPUState;

/* Guest memory callbacks: tools (the sub-tick view, the write census) can swap them for a while
 * and put them back. Compiled code accesses RAM and the scratchpad itself only while all ten are
 * the defaults, which it reads from fast_ram_bytes at every access; otherwise it calls them at
 * every access, with the guest registers in gpr current. */
typedef uint32_t (*psx_read32_fn)(CPUState *cpu, uint32_t addr);
typedef void (*psx_write32_fn)(CPUState *cpu, uint32_t addr, uint32_t value);
typedef uint32_t (*psx_read16_fn)(CPUState *cpu, uint32_t addr);
typedef void (*psx_write16_fn)(CPUState *cpu, uint32_t addr, uint32_t value);
typedef uint32_t (*psx_read8_fn)(CPUState *cpu, uint32_t addr);
typedef void (*psx_write8_fn)(CPUState *cpu, uint32_t addr, uint32_t value);
/* lwl/lwr take the register's old value and return the merged one; swl/swr store the
 * register's bytes that the unaligned store covers. */
typedef uint32_t (*psx_lwx_fn)(CPUState *cpu, uint32_t addr, uint32_t old_value);
typedef void (*psx_swx_fn)(CPUState *cpu, uint32_t addr, uint32_t value);

struct CPUState {
    uint32_t gpr[32]; /* r0..r31; r0 is kept 0 by compiled code */
    uint32_t pc;
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t cop2_data[32]; /* GTE data registers */
    uint32_t cop2_ctrl[32]; /* GTE control registers */
    uint32_t cpu_spare;     /* cleared at reset and carried with the block */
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
    /* PSX_CPU_FAST_RAM_BYTES while all ten callbacks above are the runtime's defaults, else 0:
     * compiled code accesses an address in place when its physical address plus the access's
     * size is at most this (one compare, no pointer compares). Whoever changes a callback sets
     * it again (the program through psx_cpu_note_callbacks). Not part of the saved block. */
    uint32_t fast_ram_bytes;
};

#define PSX_CPU_FAST_RAM_BYTES 0x200000u

#define PSX_CPU_REGISTER_BLOCK_BYTES 528u

#ifdef __cplusplus
#define PSX_STATIC_ASSERT static_assert
#else
#define PSX_STATIC_ASSERT _Static_assert
#endif
PSX_STATIC_ASSERT(offsetof(CPUState, gpr) == 0, "gpr");
PSX_STATIC_ASSERT(offsetof(CPUState, pc) == 128, "pc");
PSX_STATIC_ASSERT(offsetof(CPUState, hi) == 132, "hi");
PSX_STATIC_ASSERT(offsetof(CPUState, lo) == 136, "lo");
PSX_STATIC_ASSERT(offsetof(CPUState, cop0) == 140, "cop0");
PSX_STATIC_ASSERT(offsetof(CPUState, cop2_data) == 268, "cop2_data");
PSX_STATIC_ASSERT(offsetof(CPUState, cop2_ctrl) == 396, "cop2_ctrl");
PSX_STATIC_ASSERT(offsetof(CPUState, cpu_spare) == 524, "cpu_spare");
PSX_STATIC_ASSERT(offsetof(CPUState, read32) == 528, "read32");
PSX_STATIC_ASSERT(offsetof(CPUState, write32) == 536, "write32");
PSX_STATIC_ASSERT(offsetof(CPUState, read16) == 544, "read16");
PSX_STATIC_ASSERT(offsetof(CPUState, write16) == 552, "write16");
PSX_STATIC_ASSERT(offsetof(CPUState, read8) == 560, "read8");
PSX_STATIC_ASSERT(offsetof(CPUState, write8) == 568, "write8");
PSX_STATIC_ASSERT(offsetof(CPUState, lwl) == 576, "lwl");
PSX_STATIC_ASSERT(offsetof(CPUState, lwr) == 584, "lwr");
PSX_STATIC_ASSERT(offsetof(CPUState, swl) == 592, "swl");
PSX_STATIC_ASSERT(offsetof(CPUState, swr) == 600, "swr");
PSX_STATIC_ASSERT(offsetof(CPUState, fast_ram_bytes) == 608, "fast_ram_bytes");
PSX_STATIC_ASSERT(sizeof(CPUState) == 616, "CPUState is 616 bytes");

#ifdef __cplusplus
}
#endif
#endif
