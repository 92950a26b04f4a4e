// core/runtime/handoff.h: session handoff: a new process resumes a running game from a
// savestate file (--resume-handoff), loads it on its first frame step, continues from the
// saved frame and deletes the file; and a handoff armed at a frame (TINDREL_HANDOFF_AT) or
// requested, which this platform cannot perform: it is reported once. Simulation thread.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <cstdint>

// Called by the boot: keeps the resume path (null or empty: none) and reads the armed frame
// from TINDREL_HANDOFF_AT (0x.. hexadecimal, a leading 0 octal, else decimal).
void handoff_arm(const char *resume_path);
// A handoff at the next frame step.
void handoff_request(void);
// Once per frame from the frame loop: the resume at the first step (tindrel_frame takes the
// saved frame); then a due handoff reported as unavailable, once.
void handoff_step(CPUState *cpu);
// The armed frame (0 = none).
uint32_t handoff_armed_frame(void);
// Back to a fresh process (tests).
void handoff_reset(void);
