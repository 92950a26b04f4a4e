// refcore/refx_xa.h: the CD-XA audio player as the CD replacements use it: start a stream at a
// sector with a file and channel filter (negative = any), stop it, ask whether it plays, and
// pump it. Simulation thread.
#pragma once

void RefX_XA_Play(int sector, int file, int channel);
void RefX_XA_Stop(void);
int RefX_XA_IsPlaying(void);
// Streams up to sectors sectors (8 when sectors <= 0).
void RefX_XA_Stream(int sectors);
// The CD-XA stream's gain.
void RefX_XA_SetVolume(float gain);
