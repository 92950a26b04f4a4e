// refcore/refx_xa_standin.cpp: no CD-XA decoder exists yet, so no stream ever plays: Play
// starts nothing and the game's music stays silent.
#include "refcore/refx_xa.h"

void RefX_XA_Play(int sector, int file, int channel) {}
void RefX_XA_Stop(void) {}
int RefX_XA_IsPlaying(void)
{
    return 0;
}
void RefX_XA_Stream(int sectors) {}
void RefX_XA_SetVolume(float gain) {}
