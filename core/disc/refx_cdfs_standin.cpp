// core/disc/refx_cdfs_standin.cpp: no CD layer reads the image yet, so there is nothing to
// install the observer or the in-memory image into.
#include "core/disc/refx_cdfs_standin.h"

void RefX_CDFS_SetReadObserver(RefX_CDFS_ReadObserver observer) {}

void RefX_CDFS_Init_Mem(const uint8_t *base, uint64_t size, int track, int sector_size) {}
