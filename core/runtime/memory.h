// core/runtime/memory.h: the guest machine: the one CPU context, 2 MiB of RAM, the 1 KiB
// scratchpad, the decoding of guest addresses, the ten memory callbacks and the PSX-EXE boot
// loader. Everything here belongs to the simulation thread; nothing locks.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    PSX_RAM_BYTES = 0x200000u,        // guest physical 0x00000000..0x001FFFFF
    PSX_SCRATCHPAD_BYTES = 0x400u,    // guest physical 0x1F800000..0x1F8003FF
    PSX_SCRATCHPAD_BASE = 0x1F800000u,
    PSX_TIMER2_ADDR = 0x1F801120u,    // root counter 2 value register
    PSX_BIOS_ROM_BASE = 0x1FC00000u,  // 512 KiB BIOS ROM window
    PSX_BIOS_ROM_BYTES = 0x80000u,
    PSX_EXE_HEADER_BYTES = 2048u,
    PSX_DEFAULT_STACK = 0x801FFFF0u,
    PSX_BOOT_RA = 0xBFC03D60u,        // a return address inside the BIOS ROM window
};

// The run's one CPU context (zeroed until psx_cpu_reset).
CPUState *psx_cpu_context(void);

// Zeroes the context, RAM and the scratchpad, then installs the ten memory callbacks in slot
// order.
void psx_cpu_reset(CPUState *cpu);

// Sets the context's fast_ram_bytes from its ten callbacks: every change of a callback is
// followed by this call before compiled code runs again on the context, else compiled code
// goes on accessing RAM in place (or calls the callbacks though they are the defaults).
void psx_cpu_note_callbacks(CPUState *cpu);

// The memory callbacks (the context argument is not used). Unmapped reads give 0, unmapped
// writes vanish. A 16- or 32-bit access that runs past the end of RAM, the scratchpad or a
// window reads zeros for the bytes beyond the end and drops them on write.
uint32_t psx_read32(CPUState *cpu, uint32_t addr);
void psx_write32(CPUState *cpu, uint32_t addr, uint32_t value);
uint32_t psx_read16(CPUState *cpu, uint32_t addr);
void psx_write16(CPUState *cpu, uint32_t addr, uint32_t value);
uint32_t psx_read8(CPUState *cpu, uint32_t addr);
void psx_write8(CPUState *cpu, uint32_t addr, uint32_t value);
uint32_t psx_lwl(CPUState *cpu, uint32_t addr, uint32_t rt);
uint32_t psx_lwr(CPUState *cpu, uint32_t addr, uint32_t rt);
void psx_swl(CPUState *cpu, uint32_t addr, uint32_t rt);
void psx_swr(CPUState *cpu, uint32_t addr, uint32_t rt);

// Host pointers of RAM (2 MiB) and the scratchpad (1 KiB); guest RAM offset of an address.
uint8_t *psx_ram_base(void);
uint8_t *psx_scratchpad_base(void);
uint32_t psx_ram_offset(uint32_t addr);

// Host pointer of a guest address in RAM, the scratchpad or a live window; NULL for 0 and for
// every other address. Callers reading several bytes keep to the region's end themselves.
void *psx_guest_ptr(uint32_t addr);

// Copies size bytes into guest memory at addr through the same decoding. A RAM target is cut
// at the end of RAM (warning); a scratchpad or window target copies nothing (warning); an
// unmapped target logs an error and copies nothing.
void psx_load(uint32_t addr, const void *src, uint32_t size);

// Loads a PSX-EXE image into RAM and sets pc, gp, sp, fp and ra to start it. 0 on success,
// 1 on failure (with a log line, tag "boot"); sizes from the header are checked in 64 bits.
int tindrel_psx_boot(CPUState *cpu, const uint8_t *image, size_t image_size);

// The timer-2 word that 16- and 32-bit reads of 0x1F801120 return (0 until set).
void psx_timer2_set(uint16_t value);
uint16_t psx_timer2_get(void);

// Bytes read from the BIOS ROM window since start (diagnostic).
uint64_t psx_bios_rom_reads(void);
