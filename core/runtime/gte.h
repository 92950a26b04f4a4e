// core/runtime/gte.h: the console's geometry coprocessor for the compiled game. The module
// moves words in and out of the GTE registers itself (recomp/src/gte_regs.h); each command
// has its own entry, and gte_execute runs any command word on the CPU context's 64 GTE words.
// Game fiber only; nothing is locked.
#pragma once
#include <cstdint>
#include "recomp/src/psx_cpu.h"

extern "C" {
// Runs the command in bits 0-5 of command (sf = bit 19, lm = bit 10, MVMVA's mx = bits 17-18,
// v = bits 15-16, cv = bits 13-14) on cpu->cop2_data/cop2_ctrl, kept in the form
// gte_regs.h's writes leave them; the command stores only the registers it changes.
void gte_execute(CPUState *cpu, uint32_t command);

// Each command's own entry: the same as gte_execute with a word of that code (the compiled
// game passes its instruction word, a constant).
void gte_rtps(CPUState *cpu, uint32_t cmd);
void gte_rtpt(CPUState *cpu, uint32_t cmd);
void gte_nclip(CPUState *cpu, uint32_t cmd);
void gte_avsz3(CPUState *cpu, uint32_t cmd);
void gte_avsz4(CPUState *cpu, uint32_t cmd);
void gte_op(CPUState *cpu, uint32_t cmd);
void gte_mvmva(CPUState *cpu, uint32_t cmd);
void gte_sqr(CPUState *cpu, uint32_t cmd);
void gte_gpf(CPUState *cpu, uint32_t cmd);
void gte_gpl(CPUState *cpu, uint32_t cmd);
void gte_dpcs(CPUState *cpu, uint32_t cmd);
void gte_dpct(CPUState *cpu, uint32_t cmd);
void gte_intpl(CPUState *cpu, uint32_t cmd);
void gte_dpcl(CPUState *cpu, uint32_t cmd);
void gte_ncs(CPUState *cpu, uint32_t cmd);
void gte_nct(CPUState *cpu, uint32_t cmd);
void gte_nccs(CPUState *cpu, uint32_t cmd);
void gte_ncct(CPUState *cpu, uint32_t cmd);
void gte_cc(CPUState *cpu, uint32_t cmd);
void gte_ncds(CPUState *cpu, uint32_t cmd);
void gte_ncdt(CPUState *cpu, uint32_t cmd);
void gte_cdp(CPUState *cpu, uint32_t cmd);

// Unsaturated 16.16 screen X (IR1 x n + OFX) of the last three projected vertices, latest
// first; the particle-culling and sparkle patch points read it.
extern int64_t gte_sx_history[3];
// Guest address of the GTE instruction, left by the module before a call when it wants the
// diagnostics to see it.
extern uint32_t tindrel_gte_caller_pc;
}

// The stored form at the context's edges (savestates, snapshots, other GTE engines): export
// copies the 32 data words to out with the derived words (SXYP, IRGB, ORGB, LZCR) filled in, so
// every word holds what a read returns; import takes any 64 words by the write rules into the
// context's kept form (the derived words are not kept and become 0).
void gte_words_export(const uint32_t data[32], uint32_t out[32]);
void gte_words_import(uint32_t data[32], uint32_t ctrl[32]);

// Unknown command codes run since start.
uint32_t gte_unimplemented_count(void);
