// core/platform/memory.h: whole files mapped into memory (the in-memory disc image) and pulled
// in with few and cheap page faults, and large buffers kept for the life of the process.
#pragma once
#include <cstddef>

// size bytes of zeroed, page-aligned memory that the kernel is asked to back with huge pages
// (advice only: without them the block still works), for a buffer the process keeps to its
// end (it is never released). Null on failure (errno set).
void *plat_large_alloc(size_t size);

// Maps the whole regular file at path read-only and private; its size in *size. Null on
// failure (errno set; EINVAL for an empty file or one that is not regular). Released by
// plat_unmap_file. Pages of the file that are cut away while it is mapped raise SIGBUS when
// touched (see plat_bus_guard in crash.h).
void *plat_map_file(const char *path, size_t *size);
// Releases a mapping of plat_map_file (the same size); null does nothing.
void plat_unmap_file(void *p, size_t size);
// Pulls the pages of [p, p + size) of a file mapping in at once (MADV_POPULATE_READ; where the
// kernel lacks it, each page is read). 0, or -1 with errno: EFAULT when part of the range lies
// past the file's end.
int plat_populate_read(const void *p, size_t size);
