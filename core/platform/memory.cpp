// core/platform/memory.cpp: anonymous mappings with transparent huge pages and batched
// population (MADV_POPULATE_WRITE, Linux 5.14).
#include "core/platform/memory.h"
#include <cstdint>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static const size_t PAGE = 4096;

void *plat_large_alloc(size_t size)
{
    if (size == 0) return nullptr;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, size, MADV_HUGEPAGE); // advice only: without it the block still works
    return p;
}

void plat_large_free(void *p, size_t size)
{
    if (p) munmap(p, size);
}

int plat_prefault_write(void *p, size_t size)
{
    // The range must start on a page; round outwards to whole pages.
    const uintptr_t start = (uintptr_t)p & ~(uintptr_t)(PAGE - 1);
    const uintptr_t end = ((uintptr_t)p + size + PAGE - 1) & ~(uintptr_t)(PAGE - 1);
    return madvise((void *)start, end - start, MADV_POPULATE_WRITE) == 0 ? 0 : -1;
}
