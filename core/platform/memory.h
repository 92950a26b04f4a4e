// core/platform/memory.h: large long-lived buffers (the in-memory disc image) with fewer and
// cheaper page faults.
#pragma once
#include <cstddef>

// size bytes of zeroed, page-aligned memory that the kernel is asked to back with large
// pages. Null on failure (errno set). Released only by plat_large_free.
void *plat_large_alloc(size_t size);
// Releases a block of plat_large_alloc (the same size).
void plat_large_free(void *p, size_t size);
// Faults in the pages of [p, p + size) for writing in one call, instead of one fault per
// page on first write. 0, or -1 when the kernel cannot (the pages then fault as usual).
int plat_prefault_write(void *p, size_t size);
