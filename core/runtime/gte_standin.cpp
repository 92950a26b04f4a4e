// core/runtime/gte_standin.cpp: the GTE's exports until the GTE itself is part of the
// runtime: commands leave the registers as they are and nothing is ever projected.
#include "core/runtime/gte.h"

int64_t gte_sx_history[3];
uint32_t tindrel_gte_caller_pc;

void gte_execute(CPUState *cpu, uint32_t command) {}
