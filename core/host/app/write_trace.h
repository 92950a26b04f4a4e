// core/host/app/write_trace.h: the guest write trace: every 32-bit guest store one routine
// makes during a range of ticks (TINDREL_WRITE_TRACE_FRAMES: "A-B" or "N"), written as CSV
// "frame,call,addr,value,t9,at,t8" to TINDREL_WRITE_TRACE_PATH (default
// "/tmp/write-trace.csv"). The override hook brackets the routine's body with begin and end.
// Simulation thread (the game fiber).
#pragma once
#include "recomp/src/psx_cpu.h"

// On the first call reads the range. When the trace is on and tindrel_frame lies in it: opens
// the file when not yet open (truncated, a symbolic link refused; on failure nothing happens
// now and the next call tries again), counts the call and puts the tracing write callback in
// place of the context's 32-bit write callback. Does not nest: a second begin before end
// does nothing.
void write_trace_begin(CPUState *cpu);
// When armed: puts the saved callback back, disarms and flushes the file (it stays open).
void write_trace_end(CPUState *cpu);
// Closes the file and forgets the range, as in a fresh process (tests).
void write_trace_reset(void);
