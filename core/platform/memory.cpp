// core/platform/memory.cpp: anonymous blocks with huge-page advice, file mappings and their
// batched population (MADV_POPULATE_READ, Linux 5.14).
#include "core/platform/memory.h"
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

static const size_t PAGE = 4096;

void *plat_large_alloc(size_t size)
{
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, size, MADV_HUGEPAGE); // advice only
    return p;
}

void plat_unmap_file(void *p, size_t size)
{
    if (p) munmap(p, size);
}

void *plat_map_file(const char *path, size_t *size)
{
    // Non-blocking: a FIFO's open never waits for a writer (it is refused below).
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_size <= 0) err = EINVAL;
    if (err) {
        close(fd);
        errno = err;
        return nullptr;
    }
    void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int e = errno;
    close(fd); // the mapping keeps the file
    if (p == MAP_FAILED) {
        errno = e;
        return nullptr;
    }
    *size = (size_t)st.st_size;
    return p;
}

int plat_populate_read(const void *p, size_t size)
{
    if (size == 0) return 0;
    const uintptr_t start = (uintptr_t)p & ~(uintptr_t)(PAGE - 1);
    const uintptr_t end = ((uintptr_t)p + size + PAGE - 1) & ~(uintptr_t)(PAGE - 1);
    for (;;) {
        if (madvise((void *)start, end - start, MADV_POPULATE_READ) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EINVAL) return -1;
        break;
    }
    // An older kernel: one read per page faults each in.
    for (uintptr_t a = start; a < end; a += PAGE) (void)*(volatile const uint8_t *)a;
    return 0;
}
