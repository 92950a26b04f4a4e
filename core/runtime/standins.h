// core/runtime/standins.h: services the guest machine calls whose own subsystems are still to
// come. Each keeps its caller's contract with the answer of an absent or idle subsystem; the
// owning subsystem replaces it under the same name.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <atomic>
#include <cstdint>

// The VBL counter lives with the VBL tick.
#include "core/runtime/vbl.h"

// BIOS: the A0/B0/C0 entries (none handled yet: 0) and the low-RAM vectors (none written).
int psx_bios_call(CPUState *cpu, uint32_t addr);
void bios_install_vectors(uint8_t *ram);

// CD-ROM controller registers 0x1F801800..3: no controller answers yet (0), writes vanish.
int cdreg_read8(uint32_t addr, uint8_t *value);
void cdreg_write8(uint32_t addr, uint8_t value);

// CD read completion scheduling: the watchdog's spin step and the reference anchor step
// (no schedule yet: nothing to do).
void cdsched_spin_step(CPUState *cpu);
void cdsched_anchor_step(CPUState *cpu, uint32_t hits_over_target);
