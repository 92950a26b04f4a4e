// core/runtime/audio_dump.h: the audio dump of the VBL tick: while armed, each tick drains the
// reference SPU's capture ring into the file TINDREL_AUDIO_DUMP names (s16 stereo 44,100 Hz,
// headerless). Simulation thread.
#pragma once

// Arms (1) or disarms (0) the dump; the boot arms it when TINDREL_AUDIO_DUMP is given.
void audio_dump_arm(int on);
// One tick's step: opens the file on first use (a missing or unopenable path warns once and
// the dump stays idle), drains the ring, reports a change of the dropped-frame count and
// flushes. Nothing while disarmed.
void audio_dump_step(void);
// Closes the file and disarms (a second run in one process, tests).
void audio_dump_reset(void);
