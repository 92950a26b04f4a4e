// core/disc/refx_cdfs_standin.h: the reference renderer's CD calls the disc cache makes, until
// the reference renderer's CD layer provides them. The program links the stand-in library
// td_disc_standins; tests link their own recording versions.
#pragma once
#include <cstdint>

// Called by the CD layer before each read from an in-memory image with the byte range
// [offset, end) it is about to copy, the element count and 0. It returns before the copy.
typedef void (*RefX_CDFS_ReadObserver)(int64_t offset, int64_t end, uint64_t count,
                                       uint64_t reserved);

// Installs the read observer; null removes it.
void RefX_CDFS_SetReadObserver(RefX_CDFS_ReadObserver observer);
// Selects an in-memory disc image of size bytes; track and sector_size replace the current
// ones only when above 0.
void RefX_CDFS_Init_Mem(const uint8_t *base, uint64_t size, int track, int sector_size);
