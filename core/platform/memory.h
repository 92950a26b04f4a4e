// core/platform/memory.h: large long-lived buffers (the in-memory disc image) with fewer and
// cheaper page faults, and whole files mapped into memory.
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

// Maps the whole regular file at path read-only and private; its size in *size. Null on
// failure (errno set; EINVAL for an empty file). Released by plat_large_free (the same size).
// Pages of the file that are cut away while it is mapped raise SIGBUS when touched (see
// plat_bus_guard in crash.h).
void *plat_map_file(const char *path, size_t *size);
// Pulls the pages of [p, p + size) of a file mapping in at once (MADV_POPULATE_READ; where the
// kernel lacks it, each page is read). 0, or -1 with errno: EFAULT when part of the range lies
// past the file's end.
int plat_populate_read(const void *p, size_t size);
