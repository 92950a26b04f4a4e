// core/runtime/gte.h: the console's geometry coprocessor for the compiled game. The module
// moves words in and out of the GTE registers itself (recomp/src/gte_regs.h); gte_execute
// runs one command on the CPU context's 64 GTE words. Game fiber only; nothing is locked.
#pragma once
#include <cstdint>
#include "recomp/src/psx_cpu.h"

extern "C" {
// Runs the command in bits 0-5 of command (sf = bit 19, lm = bit 10, MVMVA's mx = bits 17-18,
// v = bits 15-16, cv = bits 13-14) on cpu->cop2_data/cop2_ctrl. Afterwards every GTE word of
// the context holds what a read of that register returns.
void gte_execute(CPUState *cpu, uint32_t command);

// Unsaturated 16.16 screen X (IR1 x n + OFX) of the last three projected vertices, latest
// first; the particle-culling and sparkle patch points read it.
extern int64_t gte_sx_history[3];
// Guest address of the GTE instruction, left by the module before a call when it wants the
// diagnostics to see it.
extern uint32_t tindrel_gte_caller_pc;
}

// Unknown command codes run since start.
uint32_t gte_unimplemented_count(void);
